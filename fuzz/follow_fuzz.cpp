// Fuzzes a follower's reading of a message file as others change it: the input is a script of appends (of
// bytes that make lines, fragments and marks), torn lines marked (read ones or not), the file replaced by a
// new one renamed over it, the file rotated (renamed aside as NAME.1, older ones moved up, a new one in its
// place), and looks. Checks what a follower relies on: each look hands out the complete lines added since the
// last, each once and in file order, every one of them as the file holds it then; a mark is never taken for
// a rewrite; the file read before is read to its end through the descriptor kept of it, then every file
// rotated after it, from its start (unless it was renamed over, which leaves nothing to find them by), then
// the file at the path.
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

// Removes the rotated names an earlier input left (they have no gaps).
void RemoveRotated(const std::string& path) {
    for (int n = 1; ::unlink(RotatedName(path, n).c_str()) == 0; ++n) {
    }
}

// What the model knows of one file the follower has yet to finish.
struct Model {
    std::string content;        // what the file holds
    std::int64_t consumed = 0;  // how far the follower has taken its lines
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kAlphabet = "1\tmessage\tx\r\n#2\t7";
    const std::string& path = FilePath();
    RemoveRotated(path);
    Write(path, "", O_CREAT | O_TRUNC);
    // The files the follower has to read, oldest first: the one it reads (whose descriptor it keeps once it
    // has looked), those rotated after it, and last the one at the path, which appends and marks go to.
    std::vector<Model> chain(1);
    bool markedRead = false;  // a line of the file it reads was marked after it read it (the mark may be seen
                              // late: an unchanged size and change time spare the look at the bytes before)
    bool looked = false;
    bool frontGone = false;  // the file the follower reads was renamed over: it has no name to be found by
    int made = 0;
    ReadPosition position;
    UniqueFd kept;
    LeftFile left;
    Model leftModel;  // the file the follower turned away from last; the model appends only at the path
    // Checks the lines `lines` hands out against `model` from where it was consumed on: each complete line, in
    // order.
    const auto expectLines = [&](LineReader* lines, Model& model) {
        while (const ReadLine* line = lines ? lines->Next() : nullptr) {
            const std::size_t end = model.content.find('\n', static_cast<std::size_t>(model.consumed));
            Require(end != std::string::npos);
            std::string_view expected =
                std::string_view(model.content)
                    .substr(static_cast<std::size_t>(model.consumed), end - static_cast<std::size_t>(model.consumed));
            if (expected.ends_with('\r')) expected.remove_suffix(1);
            Require(line->text == expected);
            model.consumed = static_cast<std::int64_t>(end + 1);
            Require(position.offset == model.consumed);
        }
        Require(model.content.find('\n', static_cast<std::size_t>(model.consumed)) == std::string::npos);
    };
    // A new file for the path; its first line tells it from every other.
    const auto newFile = [&](Script& script) {
        std::string bytes = "r" + std::to_string(++made) + "\n";
        for (unsigned n = script.Next() % 40; n > 0; --n) bytes += kAlphabet[script.Next() % kAlphabet.size()];
        Write(path + ".new", bytes, O_CREAT | O_TRUNC);
        return bytes;
    };
    Script script{data, size};
    while (script.More()) {
        Model& current = chain.back();
        switch (script.Next() % 5) {
            case 0: {  // append bytes of the alphabet
                std::string bytes;
                for (unsigned n = script.Next() % 40; n > 0; --n) bytes += kAlphabet[script.Next() % kAlphabet.size()];
                Write(path, bytes, O_APPEND);
                current.content += bytes;
                break;
            }
            case 1: {  // mark the first byte of a line, which is never a line end
                std::vector<std::size_t> starts;
                for (std::size_t i = 0; i < current.content.size(); ++i)
                    if ((i == 0 || current.content[i - 1] == '\n') && current.content[i] != '\n') starts.push_back(i);
                if (starts.empty()) break;
                const std::size_t at = starts[script.Next() % starts.size()];
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                Require(fd >= 0 && ::pwrite(fd, "#", 1, static_cast<off_t>(at)) == 1);
                ::close(fd);
                current.content[at] = '#';
                markedRead = markedRead || (chain.size() == 1 && static_cast<std::int64_t>(at) < current.consumed);
                break;
            }
            case 2: {  // a new file renamed over the file: the old one is gone, unless the follower keeps it
                const std::string bytes = newFile(script);
                Require(::rename((path + ".new").c_str(), path.c_str()) == 0);
                const bool readsIt = looked && chain.size() == 1;
                if (readsIt)
                    frontGone = true;
                else
                    chain.pop_back();
                chain.push_back({bytes, 0});
                break;
            }
            case 3: {  // rotated: the old names moved up, the file renamed aside as NAME.1, a new one in place
                int last = 0;
                while (::access(RotatedName(path, last + 1).c_str(), F_OK) == 0) ++last;
                for (int n = last; n >= 1; --n)
                    Require(::rename(RotatedName(path, n).c_str(), RotatedName(path, n + 1).c_str()) == 0);
                Require(::rename(path.c_str(), RotatedName(path, 1).c_str()) == 0);
                const std::string bytes = newFile(script);
                Require(::rename((path + ".new").c_str(), path.c_str()) == 0);
                if (!looked) chain.pop_back();  // a follower that has not looked starts at the path
                chain.push_back({bytes, 0});
                break;
            }
            default: {  // a look: the rest of the file read, every file rotated after it, the file at the path
                FileLook look(path, position, kept, left);
                // What the left file holds beyond its last complete line can only be a line never finished.
                if (look.ReadingLeft()) {
                    expectLines(look.Lines(), leftModel);
                    Require(look.NextFile());
                }
                Require(look.Found());
                const FileChange change = look.Change();
                Require(change == FileChange::First || change == FileChange::Same || change == FileChange::Grown ||
                        (markedRead && change == FileChange::Marked));
                Require((change == FileChange::First) == !looked);
                expectLines(look.Lines(), chain.front());
                // After a file that has no name the follower turns to the path: the files rotated between are
                // not known to have come after it.
                if (frontGone) chain.erase(chain.begin() + 1, chain.end() - 1);
                for (std::size_t i = 1; i < chain.size(); ++i) {
                    Require(look.NextFile());
                    Require(look.Change() == FileChange::Replaced);
                    expectLines(look.Lines(), chain[i]);
                }
                Require(!look.NextFile());
                look.Complete();
                if (chain.size() > 1) leftModel = chain[chain.size() - 2];
                // A file turned to was read whole: no line of it was marked after it was read.
                if (chain.size() > 1) markedRead = false;
                chain.erase(chain.begin(), chain.end() - 1);
                frontGone = false;
                looked = true;
            }
        }
    }
    return 0;
}
