// lxcomm-peer: the counterpart side of the message channel, for people and scripts. It appends messages to
// DIR/ToOrinServer.txt and follows DIR/FromOrinServer.txt. It never loads the component; it numbers, appends,
// reads and marks the message files with the component's own rules (CommunicationManager/messaging), and
// waits on the platform's file watch, as the component does. Each command has a file of its own in peer/;
// here are the help text and the choice of the command.
//
//   lxcomm-peer [--verbose] send DIR TYPE TEXT1 TEXT2
//   lxcomm-peer [--verbose] follow DIR [--from-start] [--json] [--count N] [--timeout S] [--position FILE]
//   lxcomm-peer [--verbose] stream DIR COUNT [--seed N] [--max-chunk BYTES] [--rate PER_SECOND]
//   lxcomm-peer [--verbose] rotate DIR [--file to|from] [--keep N] [--if-larger SIZE]
#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CommandLine.h"
#include "common/Program.h"
#include "peer/PeerCommand.h"
#include "posix/Trace.h"

namespace lxpeer {

const char kUsage[] =
    "Usage: lxcomm-peer [--verbose] send DIR TYPE TEXT1 TEXT2\n"
    "  or:  lxcomm-peer [--verbose] follow DIR [OPTION]...\n"
    "  or:  lxcomm-peer [--verbose] stream DIR COUNT [OPTION]...\n"
    "  or:  lxcomm-peer [--verbose] rotate DIR [OPTION]...\n"
    "Play the counterpart: append messages to DIR/ToOrinServer.txt and follow\n"
    "DIR/FromOrinServer.txt.\n"
    "\n"
    "Commands:\n"
    "  send     append one message to DIR/ToOrinServer.txt, numbered one above the\n"
    "           highest Id in the file, and print its Id. TYPE is custom,\n"
    "           intermediate, stop, progress, message or 1, 2, 4, 8, 16. Its\n"
    "           options come before DIR: TEXT1 and TEXT2 are taken as they are.\n"
    "           A message line holds at most 1048576 bytes, line end included; a\n"
    "           longer one is refused. The line goes in whole with one write, and\n"
    "           no line another writer appended is touched. When it was glued onto\n"
    "           a line a writer left unfinished, that line is made unreadable (its\n"
    "           first byte becomes '#') and the message is appended again, whole.\n"
    "  follow   print the messages appended to DIR/FromOrinServer.txt:\n"
    "           ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2 (control characters in texts as\n"
    "           \\r, \\xHH, \\u009b..., a backslash as \\\\), or one JSON object a line.\n"
    "           A file replaced, truncated or written anew (even under the same\n"
    "           inode) is read again from its start. SIGINT and SIGTERM stop it\n"
    "           cleanly; so does its reader going away, quietly. Output always ends\n"
    "           after a whole line.\n"
    "  stream   append COUNT generated messages to DIR/ToOrinServer.txt in writes\n"
    "           of random sizes that split lines anywhere, as fast as it can or\n"
    "           spread out at the given rate: a load for testing a reader. Message\n"
    "           n has the texts \"message n\" and \"payload n \u00FC\" followed by n % 40\n"
    "           letters 'x'; its type is the (n % 5)th of the five above, from 0.\n"
    "  rotate   rename DIR/ToOrinServer.txt and DIR/FromOrinServer.txt aside\n"
    "           (NAME.1, older ones shifted, the oldest beyond --keep dropped) and\n"
    "           start new ones: the new ToOrinServer.txt holds a copy of the line\n"
    "           with the highest Id, so that numbering goes on above it; the new\n"
    "           FromOrinServer.txt is empty. A file behind a symbolic link is\n"
    "           rotated where the link leads. Run as root, it acts as the owner of\n"
    "           DIR (unless root owns DIR).\n"
    "\n"
    "Options of follow:\n"
    "  --from-start       start at the beginning of the file, not at its end\n"
    "  --json             print each message as one JSON object a line\n"
    "  --count N          stop after N messages\n"
    "  --timeout S        stop after S seconds; over 1e9: never. What the file\n"
    "                       holds at the start is printed even with --timeout 0\n"
    "  --position FILE    keep the read position in FILE and resume from it\n"
    "\n"
    "Options of stream:\n"
    "  --seed N           seed of the random write sizes\n"
    "  --max-chunk BYTES  the largest write (default 4096)\n"
    "  --rate PER_SECOND  messages a second (default: as fast as it can)\n"
    "\n"
    "Options of rotate:\n"
    "  --file to|from     only ToOrinServer.txt (to) or FromOrinServer.txt (from)\n"
    "  --keep N           keep N old files, at most 1000 (default 5)\n"
    "  --if-larger SIZE   only a file larger than SIZE bytes (suffixes k, M, G)\n"
    "\n"
    "Other options:\n"
    "  --verbose          name on standard error each line skipped and why, each\n"
    "                       change found in a followed file, each torn line marked\n"
    "                       and each fallback to the timer (as LX_TRACE=1 does)\n"
    "  -h, --help         display this help and exit\n"
    "  --version          output version information and exit\n"
    "\n"
    "Options and operands come in any order (send's options before DIR, --verbose\n"
    "before or after the command), -- ends the options, and a long option may be\n"
    "shortened while it stays unambiguous.\n"
    "\n"
    "Exit status:\n"
    "  0       done, or follow stopped as asked: --count reached, or --timeout\n"
    "          without --count\n"
    "  1       a failure: a file or the output that cannot be read or written\n"
    "  2       wrong usage, or follow's --timeout ended it before --count\n"
    "          messages came\n"
    "  128+N   follow ended by signal N after a clean shutdown: SIGINT (130) and\n"
    "          SIGTERM (143), or SIGPIPE (141) when its reader went away; it ends\n"
    "          by the signal itself, as a shell expects\n";

}  // namespace lxpeer

namespace {

using namespace lxpeer;

// The commands by name.
constexpr struct {
    std::string_view name;
    int (*run)(const std::vector<std::string>& command);
} kCommands[] = {{"send", Send}, {"follow", Follow}, {"stream", Stream}, {"rotate", Rotate}};

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit is reported like any write failure, instead of the signal ending the program.
    signal(SIGXFSZ, SIG_IGN);
    try {
        // The common options before the command; the command and what follows it go to the command, which
        // takes them too.
        std::optional<int> answered;
        std::vector<std::string> args =
            lxprogram::ReadOptions(std::vector<std::string>(argv, argv + argc), kCommonOptions, true,
                                   [&](std::size_t index, const char*) {
                                       if (index == kVerbose) SetTraceEnabled(true);
                                       if (index == kHelp) answered = lxprogram::PrintHelp(kProgram, kUsage);
                                       if (index == kVersion) answered = lxprogram::PrintVersion(kProgram);
                                       return !answered;
                                   })
                .operands;
        if (answered) return *answered;
        if (args.empty()) throw UsageError("a command is missing: send, follow, stream or rotate");
        const std::string& command = args[0];
        for (const auto& [name, run] : kCommands)
            if (command == name) return run(args);
        throw UsageError("unknown command: " + command);
    } catch (const UsageError& e) {
        return lxprogram::WrongUsage(kProgram, e.what());
    } catch (const Failure& e) {
        lxprogram::Error(kProgram, e.what());
        return 1;
    }
}
