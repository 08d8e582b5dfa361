// What every program does the same way at its edges, through the real programs: --help and --version, wrong
// usage, output that ends after a whole line when a stop comes while it is blocked, and a quiet end, by
// SIGPIPE, when the reader goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "E2eProcess.h"
#include "support/SharedCases.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;  // seconds any single wait may take before the test fails

struct Ended {
    int code;
    std::string out;
    std::string err;
};

Ended RunToEnd(const TempFolder& folder, const std::vector<std::string>& argv) {
    Child child(argv, folder / "child.err", NoInput());
    const std::optional<std::string> out = child.ReadRest(After(kPatience));
    const std::optional<int> code = child.ExitCode(After(kPatience));
    if (!out || !code) throw std::runtime_error(argv[0] + " did not end");
    return {*code, *out, child.Stderr()};
}

const struct {
    const char* name;
    const char* path;
} kPrograms[] = {
    {"lxcomm-host", LX_HOST_PATH},
    {"lxcomm-peer", LX_PEER_PATH},
    {"lxregsvr", LX_REGSVR_PATH},
    {"lxcreate", LX_CREATE_PATH},
};

// Help and version go to standard output in the form manual pages are made from, and nothing else is done:
// lxregsvr loads no module called --help, lxcreate looks up no program identifier.
TEST(Programs, HelpAndVersionAreAnsweredByEveryProgram) {
    TempFolder folder;
    for (const auto& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const std::string name = program.name;
        const Ended help = RunToEnd(folder, {program.path, "--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\n  -h, --help "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\nExit status:\n"), std::string::npos) << help.out;

        const Ended version = RunToEnd(folder, {program.path, "--version"});
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, name + " (LXCommunicationManager) " + LX_VERSION + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "lx-registry"));
}

// Output that cannot be written is reported as coreutils report it, with status 1. A message that went in is
// still in the file, and the error names its Id.
TEST(Programs, OutputThatCannotBeWrittenIsAFailure) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    ChildOptions full = NoInput();
    full.outputPath = "/dev/full";
    const std::string noSpace = "write error: No space left on device";
    std::vector<std::pair<std::vector<std::string>, std::string>> cases;
    for (const auto& program : kPrograms) {
        const std::string name = program.name;
        cases.push_back({{program.path, "--help"}, name + ": " + noSpace});
        cases.push_back({{program.path, "--version"}, name + ": " + noSpace});
    }
    cases.push_back({{LX_PEER_PATH, "follow", dir, "--help"}, "lxcomm-peer: " + noSpace});
    cases.push_back({{LX_HOST_PATH, dir, "--timeout", "0"}, "lxcomm-host: " + noSpace});
    cases.push_back({{LX_PEER_PATH, "follow", dir, "--from-start", "--timeout", "0"}, "lxcomm-peer: " + noSpace});
    cases.push_back({{LX_PEER_PATH, "send", dir, "stop", "a", "b"},
                     "lxcomm-peer: the message went in as 2, but its Id could not be printed: " + noSpace});
    const std::string message = "1\tprogress\tto be\tprinted\r\n";
    folder.Write("ToOrinServer.txt", message);
    folder.Write("FromOrinServer.txt", message);
    for (const auto& [argv, error] : cases) {
        SCOPED_TRACE(argv[0] + " " + argv[1]);
        Child child(argv, folder / "child.err", full);
        EXPECT_EQ(child.ExitCode(After(kPatience)), 1);
        EXPECT_EQ(child.Stderr(), error + "\n");
    }
    EXPECT_EQ(ReadFile(folder / "ToOrinServer.txt"), message + "2\tstop\ta\tb\r\n");
}

// Wrong usage is one line naming what is wrong and a pointer to --help, with status 2, in every program.
TEST(Programs, WrongUsageIsOneLineAndAPointerToHelp) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    const struct {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{LX_HOST_PATH, dir, "--bogus"}, "lxcomm-host: unknown option: --bogus"},
        {{LX_HOST_PATH}, "lxcomm-host: DIR is missing"},
        {{LX_HOST_PATH, dir, "--count"}, "lxcomm-host: --count needs a value"},
        {{LX_HOST_PATH, dir, "--timeout", "nan"}, "lxcomm-host: invalid timeout: nan"},
        {{LX_PEER_PATH}, "lxcomm-peer: a command is missing: send, follow, stream or rotate"},
        {{LX_PEER_PATH, "fetch", dir}, "lxcomm-peer: unknown command: fetch"},
        {{LX_PEER_PATH, "follow", dir, "--bogus"}, "lxcomm-peer: unknown option: --bogus"},
        {{LX_PEER_PATH, "send", dir, "Stop", "a", "b"}, "lxcomm-peer: unknown type: Stop"},
        {{LX_PEER_PATH, "stream", dir, "many"}, "lxcomm-peer: invalid COUNT: many"},
        {{LX_PEER_PATH, "stream", "", "1"}, "lxcomm-peer: DIR is empty"},
        {{LX_REGSVR_PATH, "--bogus", "m.so"}, "lxregsvr: unknown option: --bogus"},
        {{LX_REGSVR_PATH, "", "m.so"}, "lxregsvr: MODULE is empty"},
        {{LX_CREATE_PATH, "--bogus"}, "lxcreate: unknown option: --bogus"},
        {{LX_CREATE_PATH, ""}, "lxcreate: PROGID is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Ended run = RunToEnd(folder, c.argv);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        const std::string name = c.error.substr(0, c.error.find(':'));
        EXPECT_EQ(run.err, c.error + "\nTry '" + name + " --help'.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "ToOrinServer.txt"));
}

// The command lines of tests/cases/command-lines.json, which python3 -m lxcomm is held to as well: GNU habits
// (options and operands in any order, --opt=value, --, abbreviations, --help after a command) and the texts of
// what is wrong. Every --help fits 80 columns.
TEST(CommandLines, AreReadAsTheSharedTableSays) {
    std::map<std::string, std::string> paths;
    for (const auto& program : kPrograms) paths[program.name] = program.path;
    std::map<std::string, std::string> helps;
    for (const auto& [name, path] : paths) {
        TempFolder folder;
        const Ended help = RunToEnd(folder, {path, "--help"});
        ASSERT_EQ(help.code, 0) << name;
        helps[name] = help.out;
        EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
        for (const std::string& line : SplitLines(help.out)) EXPECT_LE(line.size(), 80u) << name << ": " << line;
    }
    const std::string message = "1\tprogress\tStep one\tdone\r\n";
    for (const testsupport::Json& c : testsupport::LoadCases("command-lines", "cases")) {
        for (const std::string name : c.at("programs")) {
            if (!paths.count(name)) continue;  // python3 -m lxcomm: python/tests/test_main.py
            TempFolder folder;
            folder.Write("ToOrinServer.txt", message);
            folder.Write("FromOrinServer.txt", message);
            const auto fill = [&](std::string text) {
                for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
                    text.replace(at, 5, folder.Path().string());
                return text;
            };
            std::vector<std::string> argv{paths[name]};
            std::string label = name;
            for (const std::string arg : c.at("args")) {
                argv.push_back(fill(arg));
                label += " [" + arg + "]";
            }
            SCOPED_TRACE(label);
            ChildOptions options = NoInput();
            options.environment["LX_REGISTRY"] = folder / "registry";
            Child child(argv, folder / "child.err", options);
            const std::optional<std::string> out = child.ReadRest(After(kPatience));
            EXPECT_EQ(child.ExitCode(After(kPatience)), c.at("status").get<int>());
            const std::string expected = c.value("out", "");
            EXPECT_EQ(out, expected == "help" ? helps[name] : expected);
            std::string err;
            for (const std::string& line : SplitLines(child.Stderr()))
                if (!line.starts_with("lx-trace: ")) err += line + "\n";
            std::string expectedErr;
            if (c.contains("error")) expectedErr = name + ": " + fill(c.at("error")) + "\n";
            if (c.contains("error") && c.at("status") == 2) expectedErr += "Try '" + name + " --help'.\n";
            EXPECT_EQ(err, expectedErr);
        }
    }
}

// lxcreate --list: the program identifiers that a lookup finds, sorted, each once, across the stores it reads;
// none is no failure. An entry that lookups would not trust is not listed, nor one being written.
TEST(CommandLines, LxcreateListsTheRegisteredProgramIdentifiers) {
    TempFolder folder;
    ChildOptions options = NoInput();
    options.environment["LX_REGISTRY"] = folder / "registry";
    const auto run = [&](const std::vector<std::string>& argv) {
        Child child(argv, folder / "child.err", options);
        const std::optional<std::string> out = child.ReadRest(After(kPatience));
        return std::make_tuple(child.ExitCode(After(kPatience)), out.value_or("(no end)"), child.Stderr());
    };
    EXPECT_EQ(run({LX_CREATE_PATH, "--list"}), std::make_tuple(std::optional<int>(0), std::string(), std::string()));
    ASSERT_EQ(std::get<0>(run({LX_REGSVR_PATH, LX_MODULE_PATH})), 0);
    const auto [code, listed, err] = run({LX_CREATE_PATH, "--list"});
    EXPECT_EQ(code, 0) << err;
    const std::vector<std::string> names = SplitLines(listed);
    ASSERT_FALSE(names.empty()) << err;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << listed;
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << listed;
    // Each one listed is found by a lookup.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::get<0>(run({LX_CREATE_PATH, name})), 0);
    }
    // Beside them: one being written, one that names no class, one that others may write.
    const std::filesystem::path progIds = folder / "registry/ProgID";
    AppendFile(progIds / (names[0] + ".tmp12345"), "clsid=" + ReadFile(progIds / names[0]).substr(6));
    AppendFile(progIds / "No.Class", "name=value\n");
    AppendFile(progIds / "Open.To.All", ReadFile(progIds / names[0]));
    std::filesystem::permissions(progIds / "Open.To.All", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    const auto [againCode, again, againErr] = run({LX_CREATE_PATH, "--list"});
    EXPECT_EQ(againCode, 0);
    EXPECT_EQ(again, listed);
    EXPECT_NE(againErr.find("Open.To.All"), std::string::npos) << againErr;  // named as lookups name it
}

// A backlog of messages in both files, the same lines: the host reads one, the follower the other.
// Message n is "progress", "message n" and a text of `width` letters.
std::string Backlog(int count, std::size_t width) {
    std::string lines;
    const std::string text(width, 'x');
    for (int n = 1; n <= count; ++n)
        lines += std::to_string(n) + "\tprogress\tmessage " + std::to_string(n) + "\t" + text + "\r\n";
    return lines;
}

void WriteBacklog(const TempFolder& folder, int count, std::size_t width) {
    const std::string lines = Backlog(count, width);
    folder.Write("ToOrinServer.txt", lines);
    folder.Write("FromOrinServer.txt", lines);
}

using Printed = std::function<std::string(int n, const std::string& text)>;

const Printed kHostPlain = [](int n, const std::string& text) {
    return "progress\tmessage " + std::to_string(n) + "\t" + text;
};
const Printed kHostJson = [](int n, const std::string& text) {
    return "{\"id\":" + std::to_string(n) + ",\"type\":8,\"keyword\":\"progress\",\"text1\":\"message " +
           std::to_string(n) + "\",\"text2\":\"" + text + "\"}";
};
const Printed kFollowPlain = [](int n, const std::string& text) {
    return std::to_string(n) + "\tprogress\tmessage " + std::to_string(n) + "\t" + text;
};

// The host (no arguments before the folder) or the peer (a command before it), with its folder and options.
std::vector<std::string> Command(const std::vector<std::string>& args, const TempFolder& folder,
                                 const std::vector<std::string>& options) {
    std::vector<std::string> argv{args.empty() ? LX_HOST_PATH : LX_PEER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(folder.Path().string());
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// Stopped while its output is blocked, a program ends its output after a whole line. Lines that fit in a
// pipe at once are never begun unless they go in whole, so a reader that reads only after the program has
// ended finds whole lines; a longer line begun is finished while the reader goes on reading after the stop.
TEST(Programs, OutputEndsAfterAWholeLineWhenStoppedWhileBlocked) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // after the program, before the folder
        std::vector<std::string> options;
        Printed printed;
        std::size_t width;  // of each message's second text
        int signal;         // 0: the timeout stops it
        bool readsOn;       // the reader reads while the program stops, else only once it has ended
        int code;
    } cases[] = {
        {"host, SIGTERM", {}, {}, kHostPlain, 20, SIGTERM, false, -SIGTERM},
        {"host --json, timeout", {}, {"--json", "--timeout", "1"}, kHostJson, 20, 0, false, 0},
        {"follow, SIGINT", {"follow"}, {"--from-start"}, kFollowPlain, 20, SIGINT, false, -SIGINT},
        {"host, long lines, SIGTERM", {}, {}, kHostPlain, 20000, SIGTERM, true, -SIGTERM},
        {"follow, long lines, SIGTERM", {"follow"}, {"--from-start"}, kFollowPlain, 20000, SIGTERM, true, -SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const int count = c.width > 1000 ? 300 : 100000;  // some MB: far more than a pipe holds
        WriteBacklog(folder, count, c.width);
        const std::vector<std::string> argv = Command(c.args, folder, c.options);
        Child child(argv, folder / "child.err", NoInput());

        const std::string text(c.width, 'x');
        std::string out;
        if (c.signal) {
            const std::optional<std::string> first = child.ReadLine(After(kPatience));
            ASSERT_EQ(first, c.printed(1, text));
            out = *first + "\n";
            child.Signal(c.signal);
        }
        if (c.readsOn) out += child.ReadRest(After(kPatience)).value_or("(no end)");
        EXPECT_EQ(child.ExitCode(After(kPatience)), c.code) << child.Stderr();
        if (!c.readsOn) out += child.ReadRest(After(kPatience)).value_or("(no end)");
        EXPECT_EQ(child.Stderr(), "");

        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n') << "ends with: " << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
        const std::vector<std::string> lines = SplitLines(out);
        EXPECT_LT(lines.size(), static_cast<std::size_t>(count)) << "it was not stopped while blocked";
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], c.printed(static_cast<int>(i) + 1, text)) << "line " << i + 1;
    }
}

// A reader that goes away (as `head` does) ends a program quietly, by SIGPIPE as coreutils end: while it
// writes a backlog, and while it is idle with nothing new to print.
TEST(Programs, EndQuietlyWhenTheReaderGoesAway) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // after the program, before the folder
        std::vector<std::string> options;
        int backlog;
        std::size_t read;  // lines read before the reader goes
    } cases[] = {
        {"host with a backlog", {}, {}, 100000, 2},
        {"host idle", {}, {}, 1, 1},
        {"follow with a backlog", {"follow"}, {"--from-start"}, 100000, 2},
        {"follow idle", {"follow"}, {"--from-start"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        WriteBacklog(folder, c.backlog, 20);
        const std::vector<std::string> argv = Command(c.args, folder, c.options);
        // The host's standard input stays open: it is not what ends it.
        Child child(argv, folder / "child.err");
        EXPECT_EQ(child.ReadLines(c.read, After(kPatience)).size(), c.read);
        child.CloseOutput();
        EXPECT_EQ(child.ExitCode(After(kPatience)), -SIGPIPE) << child.Stderr();
        EXPECT_EQ(child.Stderr(), "");
    }
}

}  // namespace
