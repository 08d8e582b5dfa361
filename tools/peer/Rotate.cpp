// lxcomm-peer rotate: renames the message files aside and starts new ones, numbering going on across.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "CommunicationManager/messaging/FileLook.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Rotation.h"
#include "peer/PeerCommand.h"

namespace lxpeer {

namespace {

// A size in bytes, with a suffix k, M or G for powers of 1024.
std::int64_t ParseSize(const std::string& text) {
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        const std::string_view units = "kMG";
        if (const std::size_t at = units.find(digits.back()); at != std::string_view::npos) {
            unit = std::int64_t{1} << (10 * (at + 1));
            digits.pop_back();
        }
    }
    try {
        return ParseNumber(digits.empty() ? text : digits, "size", 0, INT64_MAX / unit) * unit;
    } catch (const UsageError&) {
        throw UsageError("invalid size: " + text);  // named as given, suffix and all
    }
}

// Run as root (a system timer), rotate acts as the folder's owner: names in a folder that its owner controls
// must not lead root to rename or create files elsewhere.
void ActAsOwnerOf(const std::string& dir) {
    if (::geteuid() != 0) return;
    struct stat status {};
    // A folder that is not there has nothing to rotate, whoever asks.
    if (::stat(dir.c_str(), &status) != 0 || status.st_uid == 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(status.st_gid, status.st_gid, status.st_gid) != 0 ||
        ::setresuid(status.st_uid, status.st_uid, status.st_uid) != 0)
        FailWith(errno, "cannot act as the owner of " + dir);
}

}  // namespace

int Rotate(const std::vector<std::string>& command) {
    bool to = true, from = true;
    RotationOptions options;
    enum OptionIndex { kFile, kKeep, kIfLarger };  // the rows below, in order
    const CommandArguments read = ReadCommand(
        command, OptionsOf({{"file", true}, {"keep", true}, {"if-larger", true}}),
        [&](std::size_t option, const char* value) {
            if (option == kFile) {
                const std::string which = value;
                if (which != "to" && which != "from") throw UsageError("--file takes to or from, not " + which);
                to = which == "to";
                from = !to;
            }
            if (option == kKeep)
                options.keep = static_cast<int>(ParseNumber(value, "count of files to keep", 1, kRotatedNamesLooked));
            if (option == kIfLarger) options.ifLarger = ParseSize(value);
        });
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.empty()) throw UsageError("rotate needs DIR");
    CheckOperandCount(args, 1);
    CheckDir(args);
    ActAsOwnerOf(args[0]);
    std::string printed;
    for (const auto& [chosen, name, carry] :
         {std::tuple{to, kIncomingFileName, true}, std::tuple{from, kOutgoingFileName, false}}) {
        if (!chosen) continue;
        const std::string path = FilePath(args[0], name);
        options.carryHighest = carry;
        try {
            if (const std::optional<std::string> rotated = RotateMessageFile(path, options))
                printed += "rotated " + *rotated + " to " + *rotated + ".1\n";
        } catch (const std::system_error& e) {
            throw Failure(e.what());
        }
    }
    const int error = lxprogram::WriteOut(printed);
    return error != 0 ? lxprogram::WriteError(kProgram, error) : 0;
}

}  // namespace lxpeer
