// lxcomm-peer send: appends one message to the incoming file with the next Id, and prints the Id.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Numbering.h"
#include "peer/PeerCommand.h"
#include "peer/PeerLines.h"

namespace lxpeer {

namespace {

// The limit every reader applies: a longer line would never arrive.
void CheckLineLength(const std::string& line) {
    if (line.size() > kMaxMessageLineBytes)
        throw Failure("the message is too long: a message line holds at most " + std::to_string(kMaxMessageLineBytes) +
                      " bytes, line end included");
}

}  // namespace

int Send(const std::vector<std::string>& command) {
    const CommandArguments read = ReadCommand(command, OptionsOf({}), [](std::size_t, const char*) {});
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.size() != 4) throw UsageError("send needs DIR TYPE TEXT1 TEXT2");
    CheckDir(args);
    const std::optional<std::int32_t> type = ParseType(args[1]);
    if (!type) throw UsageError("unknown type: " + args[1]);
    std::string line;
    // Refused before the file is even created when it is too long with the shortest Id.
    AppendMessageLine(line, 1, *type, args[2], args[3]);
    CheckLineLength(line);
    const std::string path = FilePath(args[0], kIncomingFileName);
    UniqueFd file = OpenIncomingLocked(path);
    const UniqueFd reader = OpenIncomingToRead(path);
    Numbering numbering = ReadNumbering(reader.Get());
    if (numbering.highest == INT32_MAX) throw Failure("the Ids in " + path + " have reached 2147483647");
    const std::int32_t id = numbering.highest + 1;
    line.clear();
    AppendMessageLine(line, id, *type, args[2], args[3]);
    CheckLineLength(line);
    LineAppender appender(CalendarNow);
    if (const int error = appender.Append(file.Get(), path, line)) FailWith(error, "cannot write " + path);
    // The line follows what was read: the numbering goes on behind it. Anything else came between (a
    // writer that is not ours): the next send reads on from where this one did.
    // Where the line ended is read from the file by the appender: an offset may lag behind a server's append.
    const std::int64_t end = appender.LastLineEnd();
    if (end >= 0 && end - static_cast<std::int64_t>(line.size()) == numbering.end) numbering = {id, end};
    RecordNumbering(reader.Get(), numbering);
    if (!file.Close()) FailErrno("cannot close " + path);
    // The message is in the file whatever happens now: a caller that cannot read its Id is told which it is.
    if (const int error = lxprogram::WriteOut(std::to_string(id) + "\n"))
        throw Failure("the message went in as " + std::to_string(id) +
                      ", but its Id could not be printed: " + lxprogram::WriteErrorText(error));
    return 0;
}

}  // namespace lxpeer
