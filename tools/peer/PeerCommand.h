// PeerCommand: what lxcomm-peer's commands share: reading a command's options, the checks of its operands,
// the paths and descriptors of the message files, and a failure as the program reports it. Each command is
// one function, given its arguments from the command's name on, that gives the exit status.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/CommandLine.h"
#include "common/Program.h"
#include "posix/PosixFile.h"
#include "posix/Trace.h"

namespace lxpeer {

inline constexpr char kProgram[] = "lxcomm-peer";
// The help text, which --help prints before or after the command.
extern const char kUsage[];

// A failure: one line on standard error, status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using lxprogram::ParseNumber;
using lxprogram::UsageError;

// The options every command takes, before or after it: they close each command's table, in this order.
inline constexpr lxprogram::Option kCommonOptions[] = {{"verbose"}, {"help", false, 'h'}, {"version"}};
enum CommonOption { kVerbose, kHelp, kVersion };

// A command's options, then the common ones.
inline std::vector<lxprogram::Option> OptionsOf(std::initializer_list<lxprogram::Option> own) {
    std::vector<lxprogram::Option> options(own);
    options.insert(options.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
    return options;
}

// What a command was given: its operands, or the status of --help or --version answered.
struct CommandArguments {
    std::vector<std::string> operands;
    std::optional<int> answered;
};

// Reads `args` (the command first) by the command's table `options` (OptionsOf). `handle(index, value)` takes
// each of the command's own options; the common ones are served here.
template <class Handler>
CommandArguments ReadCommand(const std::vector<std::string>& args, const std::vector<lxprogram::Option>& options,
                             Handler&& handle) {
    const std::size_t own = options.size() - std::size(kCommonOptions);
    CommandArguments read;
    // send's texts may begin with '-': its options end at DIR.
    const bool optionsFirst = args[0] == "send";
    read.operands = lxprogram::ReadOptions(args, options, optionsFirst, [&](std::size_t index, const char* value) {
                        if (index < own) {
                            handle(index, value);
                            return true;
                        }
                        switch (index - own) {
                            case kVerbose: SetTraceEnabled(true); return true;
                            case kHelp: read.answered = lxprogram::PrintHelp(kProgram, kUsage); return false;
                            default: read.answered = lxprogram::PrintVersion(kProgram); return false;
                        }
                    }).operands;
    return read;
}

// No operand beyond the `count` a command takes.
void CheckOperandCount(const std::vector<std::string>& operands, std::size_t count);

// Throws a Failure: `what`, then the system's text of `error` (or of errno).
[[noreturn]] void FailWith(int error, const std::string& what);
[[noreturn]] void FailErrno(const std::string& what);

// DIR, the first argument of every command, once its options are read (--help among them answers first).
// Empty, it would name the files of the root folder.
void CheckDir(const std::vector<std::string>& args);

// DIR/NAME.txt
std::string FilePath(const std::string& dir, std::string_view name);

// The calendar clock in seconds, for the appender's look at a line left unfinished.
double CalendarNow();

// The incoming file opened for appending (created), with the peers' exclusive flock on it for the caller's
// read-then-append: the peer's writers wait for each other, so two never pick the same Id, and one that
// waited while a rotation renamed the file goes to the new one. The component takes no lock and is
// unaffected by it; so are writers that are not ours, whose lines are safe anyway.
UniqueFd OpenIncomingLocked(const std::string& path);

// A descriptor to read the incoming file through, which the appending one, write-only, cannot.
UniqueFd OpenIncomingToRead(const std::string& path);

// The commands: each takes its arguments from its name on and gives the exit status.
int Send(const std::vector<std::string>& command);
int Follow(const std::vector<std::string>& command);
int Stream(const std::vector<std::string>& command);
int Rotate(const std::vector<std::string>& command);

}  // namespace lxpeer
