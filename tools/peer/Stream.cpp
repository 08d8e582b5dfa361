// lxcomm-peer stream: a load for testing a reader. Appends generated messages to the incoming file in writes of
// random sizes that split lines anywhere, as fast as it can or at a given rate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Numbering.h"
#include "CommunicationManager/messaging/TornLine.h"
#include "peer/PeerCommand.h"

namespace lxpeer {

namespace {

// Generated load: message n's texts, as documented in the usage text.
std::string StreamText2(std::int32_t n) {
    return "payload " + std::to_string(n) + " \u00FC" + std::string(n % 40, 'x');
}

}  // namespace

int Stream(const std::vector<std::string>& command) {
    unsigned long long seed = std::random_device{}();
    long long maxChunk = 4096;
    long long rate = 0;
    enum OptionIndex { kSeed, kMaxChunk, kRate };  // the rows below, in order
    const CommandArguments read = ReadCommand(command, OptionsOf({{"seed", true}, {"max-chunk", true}, {"rate", true}}),
                                              [&](std::size_t option, const char* value) {
                                                  if (option == kSeed) seed = ParseNumber(value, "seed", 0, INT64_MAX);
                                                  if (option == kMaxChunk)
                                                      maxChunk = ParseNumber(value, "chunk size", 1, 1 << 24);
                                                  if (option == kRate) rate = ParseNumber(value, "rate", 0, INT32_MAX);
                                              });
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.size() < 2) throw UsageError("stream needs DIR COUNT");
    CheckOperandCount(args, 2);
    const long long count = ParseNumber(args[1], "COUNT", 0, INT32_MAX);
    CheckDir(args);
    const std::string path = FilePath(args[0], kIncomingFileName);
    // Locked for the whole run, so that a concurrent send neither reuses an Id nor lands inside a split line.
    UniqueFd file = OpenIncomingLocked(path);
    const std::int32_t highest = ReadNumbering(OpenIncomingToRead(path).Get()).highest;
    if (count > INT32_MAX - highest) throw Failure("the Ids would pass 2147483647");
    const auto line = [&](long long done) {
        const auto n = static_cast<std::int32_t>(highest + done);
        std::string made;
        AppendMessageLine(made, n, kMessageKeywords[static_cast<std::size_t>(n) % kMessageKeywords.size()].type,
                          "message " + std::to_string(n), StreamText2(n));
        return made;
    };
    // The first line goes in whole, by the appender's rules, so that whatever the file ends with cannot take
    // it; the rest in pieces.
    if (count > 0) {
        LineAppender appender(CalendarNow);
        if (const int error = appender.Append(file.Get(), path, line(1))) FailWith(error, "cannot write " + path);
    }
    // Where the line being written starts: when a write fails, what went in of it is made unreadable.
    std::int64_t lineStart = ::lseek(file.Get(), 0, SEEK_CUR);
    std::int64_t writtenEnd = lineStart;
    // Not WriteAll: what each write took must be known, so that the part of a line a failing write left
    // behind can be made unreadable.
    const auto writeChunk = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            const ssize_t n = write(file.Get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                // Marked through a descriptor of its own, never appending, which reads the mark back.
                if (writtenEnd > lineStart) {
                    UniqueFd mender = OpenFile(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    if (!mender) mender = OpenFile(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (mender && !MarkLineUnreadable(mender.Get(), lineStart) && TraceEnabled())
                        TraceLine(path + ": byte " + std::to_string(lineStart) + ": could not mark the part left");
                }
                FailWith(error, "cannot write " + path);
            }
            const std::string_view done = chunk.substr(0, static_cast<std::size_t>(n));
            writtenEnd += n;
            if (const std::size_t lf = done.rfind('\n'); lf != std::string_view::npos)
                lineStart = writtenEnd - n + static_cast<std::int64_t>(lf) + 1;
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
    };

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> chunkSize(1, maxChunk);
    std::string buffer;
    long long next = chunkSize(random);
    for (long long done = 2; done <= count; ++done) {
        buffer += line(done);
        while (static_cast<long long>(buffer.size()) >= next) {
            writeChunk(std::string_view(buffer).substr(0, static_cast<std::size_t>(next)));
            buffer.erase(0, static_cast<std::size_t>(next));
            next = chunkSize(random);
            // With a rate, the load is spread over time so that a reader meets it half written.
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(double(done) / rate)));
        }
    }
    writeChunk(buffer);
    const int error = lxprogram::WriteOut(std::to_string(count) + "\n");
    return error != 0 ? lxprogram::WriteError(kProgram, error) : 0;
}

}  // namespace lxpeer
