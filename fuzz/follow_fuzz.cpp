// Fuzzes a follower's reading of a message file as others change it: the input is a script of appends (of
// bytes that make lines, fragments and marks), torn lines marked (read ones or not), the file replaced by a
// new one, and looks. Checks what a follower relies on: each look hands out the complete lines added since
// the last, each once and in file order, every one of them as the file holds it then; a mark is never taken
// for a rewrite; a file replaced is read to its end through the descriptor kept of it, and the new one from
// its start.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommunicationManager/messaging/FileLook.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// The followed file, in a folder of this process's own.
const std::string& FilePath() {
    static const std::string path = [] {
        char folder[] = "/tmp/lx-follow-fuzz-XXXXXX";
        Require(::mkdtemp(folder) != nullptr);
        return std::string(folder) + "/FromOrinServer.txt";
    }();
    return path;
}

void Write(const std::string& path, std::string_view bytes, int flags) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    Require(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Reads the script one byte at a time; 0 once it is used up.
struct Script {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    unsigned Next() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kAlphabet = "1\tmessage\tx\r\n#2\t7";
    const std::string& path = FilePath();
    Write(path, "", O_CREAT | O_TRUNC);
    std::string content;        // what the file holds
    std::int64_t consumed = 0;  // how far the follower has taken lines
    bool markedRead = false;    // a line it had read was marked since the file was new (the mark may be seen late:
                                // an unchanged size and change time spare the look at the bytes before)
    // The file the follower reads (it keeps its descriptor) when it was first replaced since its last look,
    // and how far it had taken lines of it; nothing before the first look.
    std::optional<std::string> replaced;
    std::int64_t replacedAt = 0;
    bool looked = false;
    int replacements = 0;
    ReadPosition position;
    UniqueFd kept;
    // Checks the lines `lines` hands out against `text` from `from` on: each complete line, in order.
    const auto expectLines = [&](LineReader* lines, const std::string& text, std::int64_t& from) {
        while (const ReadLine* line = lines ? lines->Next() : nullptr) {
            const std::size_t end = text.find('\n', static_cast<std::size_t>(from));
            Require(end != std::string::npos);
            std::string_view expected =
                std::string_view(text).substr(static_cast<std::size_t>(from), end - static_cast<std::size_t>(from));
            if (expected.ends_with('\r')) expected.remove_suffix(1);
            Require(line->text == expected);
            from = static_cast<std::int64_t>(end + 1);
            Require(position.offset == from);
        }
        Require(text.find('\n', static_cast<std::size_t>(from)) == std::string::npos);
    };
    Script script{data, size};
    while (script.More()) {
        switch (script.Next() % 4) {
            case 0: {  // append bytes of the alphabet
                std::string bytes;
                for (unsigned n = script.Next() % 40; n > 0; --n) bytes += kAlphabet[script.Next() % kAlphabet.size()];
                Write(path, bytes, O_APPEND);
                content += bytes;
                break;
            }
            case 1: {  // mark the first byte of a line, which is never a line end
                std::vector<std::size_t> starts;
                for (std::size_t i = 0; i < content.size(); ++i)
                    if ((i == 0 || content[i - 1] == '\n') && content[i] != '\n') starts.push_back(i);
                if (starts.empty()) break;
                const std::size_t at = starts[script.Next() % starts.size()];
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                Require(fd >= 0 && ::pwrite(fd, "#", 1, static_cast<off_t>(at)) == 1);
                ::close(fd);
                content[at] = '#';
                markedRead = markedRead || static_cast<std::int64_t>(at) < consumed;
                break;
            }
            case 2: {  // a new file renamed into the file's place; its first line tells it from every other
                std::string bytes = "r" + std::to_string(++replacements) + "\n";
                for (unsigned n = script.Next() % 40; n > 0; --n) bytes += kAlphabet[script.Next() % kAlphabet.size()];
                Write(path + ".new", bytes, O_CREAT | O_TRUNC);
                Require(::rename((path + ".new").c_str(), path.c_str()) == 0);
                if (looked && !replaced) {
                    replaced = content;
                    replacedAt = consumed;
                }
                content = bytes;
                consumed = 0;
                markedRead = false;
                break;
            }
            default: {  // a look: the rest of the file read before when it was replaced, then the file there
                FileLook look(path, position, kept);
                Require(look.Found());
                const FileChange change = look.Change();
                if (replaced) {
                    // The old file, through the descriptor kept of it: what was added to it before it went.
                    Require(change == FileChange::Same || change == FileChange::Grown || change == FileChange::Marked);
                    expectLines(look.Lines(), *replaced, replacedAt);
                    Require(look.NextFile());
                    // Another inode than the old one, which is still open.
                    Require(look.Change() == FileChange::Replaced);
                } else {
                    Require(change == FileChange::First || change == FileChange::Same || change == FileChange::Grown ||
                            (markedRead && change == FileChange::Marked));
                }
                expectLines(look.Lines(), content, consumed);
                Require(!look.NextFile());
                look.Complete();
                replaced.reset();
                looked = true;
            }
        }
    }
    return 0;
}
