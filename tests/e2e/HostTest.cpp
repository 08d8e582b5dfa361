// lxcomm-host and lxcomm-peer as separate processes on real message files: messages crossing both ways on
// every creation road, a large load in random chunks, two hosts appending at once, a killed host replaced
// without loss, clean and prompt stops, its output forms, bad input, and failures reported with their
// HRESULT, description and the system's reason.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;  // seconds any single wait may take before the test fails

struct Road {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

const Road kRoads[] = {
    {"ClassObject", {}},
    {"ClassObjectByName", {"--dispatch"}},
    {"Xpcom", {"--via", "xpcom"}},
    {"XpcomByName", {"--via", "xpcom", "--dispatch"}},
};

std::unique_ptr<Child> StartHost(const TempFolder& folder, const std::vector<std::string>& args,
                                 const std::string& stderrName = "host.err", ChildOptions options = {}) {
    std::vector<std::string> argv{LX_HOST_PATH, folder.Path().string(), "--interval", "50"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, folder / stderrName, std::move(options));
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The line the host prints for message n of `lxcomm-peer stream`.
std::string StreamedEvent(int n) {
    static const char* const kKeywords[] = {"custom", "intermediate", "stop", "progress", "message"};
    return std::string(kKeywords[n % 5]) + "\tmessage " + std::to_string(n) + "\tpayload " + std::to_string(n) +
           " \xC3\xBC" + std::string(n % 40, 'x');
}

class HostRoads : public testing::TestWithParam<Road> {};

INSTANTIATE_TEST_SUITE_P(CreationRoads, HostRoads, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& road) { return std::string(road.param.name); });

TEST_P(HostRoads, MessagesCrossBothWays) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    EXPECT_EQ(Peer(folder, {"send", dir, "progress", "Step one", "of two"}), "1\n");
    auto host = StartHost(folder, With(GetParam().args, {"--count", "3"}));
    EXPECT_EQ(host->ReadLine(After(kPatience)), "progress\tStep one\tof two");

    // Peer to host, while the host runs: blanks and UTF-8 arrive intact.
    EXPECT_EQ(Peer(folder, {"send", dir, "message", " spaced  text ", "gr\xC3\xBC\xC3\x9F"}), "2\n");
    EXPECT_EQ(host->ReadLine(After(kPatience)), "message\t spaced  text \tgr\xC3\xBC\xC3\x9F");

    // Host to peer: a type without a keyword uses up its Id but writes nothing; a tab in a text becomes a blank.
    host->Write("progress\tposted\tby the host\n3\tnot\twritten\nmessage\ttab\tin\tside\r\n");
    EXPECT_EQ(Peer(folder, {"follow", dir, "--from-start", "--count", "2", "--timeout", "60"}),
              "1\tprogress\tposted\tby the host\n3\tmessage\ttab\tin side\n");

    EXPECT_EQ(Peer(folder, {"send", dir, "stop", "", ""}), "3\n");
    EXPECT_EQ(host->ReadLine(After(kPatience)), "stop\t\t");
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    EXPECT_EQ(host->Stderr(), "");
}

// Where the component gives a wait handle the host sleeps on it: with an interval of an hour messages still
// come as they are appended, on every creation road; with inotify switched off the handle's timer serves.
TEST_P(HostRoads, WakesOnTheWaitHandleInsteadOfTheInterval) {
    for (const bool inotify : {true, false}) {
        SCOPED_TRACE(inotify ? "inotify" : "timer");
        TempFolder folder;
        const std::string dir = folder.Path().string();
        ChildOptions options;
        if (!inotify) options.environment["LX_NO_INOTIFY"] = "1";
        auto host =
            StartHost(folder, With(GetParam().args, {"--interval", "3600000", "--count", "2"}), "host.err", options);
        EXPECT_EQ(Peer(folder, {"send", dir, "message", "first", ""}), "1\n");
        EXPECT_EQ(host->ReadLine(After(kPatience)), "message\tfirst\t");
        EXPECT_EQ(Peer(folder, {"send", dir, "stop", "second", ""}), "2\n");
        EXPECT_EQ(host->ReadLine(After(kPatience)), "stop\tsecond\t");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }
}

TEST_P(HostRoads, KilledHostIsReplacedWithoutLoss) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    EXPECT_EQ(Peer(folder, {"stream", dir, "300", "--seed", "1"}), "300\n");
    {
        auto host = StartHost(folder, GetParam().args);
        ASSERT_EQ(host->ReadLine(After(kPatience)), StreamedEvent(1));
        host->Signal(SIGKILL);
        EXPECT_EQ(host->ExitCode(After(kPatience)), -SIGKILL);
    }
    EXPECT_EQ(Peer(folder, {"stream", dir, "300", "--seed", "2"}), "300\n");

    // The new host's sink hears every message of the file once, in order, through the replay.
    auto host = StartHost(folder, With(GetParam().args, {"--count", "600"}), "host2.err");
    const std::vector<std::string> lines = host->ReadLines(600, After(kPatience));
    ASSERT_EQ(lines.size(), 600u);
    for (int n = 1; n <= 600; ++n) ASSERT_EQ(lines[n - 1], StreamedEvent(n));
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
}

// A host that keeps the last Id it printed and starts again --after it hears each message once: the rest of
// the history first, then what comes. Past the file's highest Id it hears nothing until a higher one comes.
TEST_P(HostRoads, ARestartedHostResumesAfterTheLastIdItPrinted) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    EXPECT_EQ(Peer(folder, {"stream", dir, "300", "--seed", "1"}), "300\n");
    const auto idOf = [](const std::string& json) {
        int id = -1;
        EXPECT_EQ(std::sscanf(json.c_str(), "{\"id\":%d,", &id), 1) << json;
        return id;
    };
    int last = 0;
    for (const int count : {120, 180}) {
        auto host = StartHost(folder, With(GetParam().args, {"--json", "--after", std::to_string(last), "--count",
                                                             std::to_string(count)}));
        const std::vector<std::string> lines = host->ReadLines(count, After(kPatience));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
        for (const std::string& line : lines) ASSERT_EQ(idOf(line), ++last);
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }
    auto host = StartHost(folder, With(GetParam().args, {"--after", "400", "--count", "1"}), "host2.err");
    EXPECT_EQ(Peer(folder, {"stream", dir, "101", "--seed", "2"}), "101\n");
    EXPECT_EQ(host->ReadLine(After(kPatience)), StreamedEvent(401));
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
}

TEST_P(HostRoads, FailingWriteIsReportedWithItsDescription) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "FromOrinServer.txt");
    auto host = StartHost(folder, GetParam().args);
    host->Write("message\tcannot\tbe written\n");
    EXPECT_EQ(host->ExitCode(After(kPatience)), 1);
    // One line, though the component's description has two.
    const std::string error = host->Stderr();
    EXPECT_EQ(error.rfind("lxcomm-host: ", 0), 0u) << error;
    EXPECT_NE(error.find("WriteMessage"), std::string::npos) << error;
    const std::string end =
        " failed: 0x8000FFFF Unable to open message file: " + (folder / "FromOrinServer.txt") + ". (Is a directory)\n";
    ASSERT_GE(error.size(), end.size());
    EXPECT_EQ(error.substr(error.size() - end.size()), end);
    EXPECT_EQ(SplitLines(error).size(), 1u) << error;
}

TEST(Host, HundredThousandMessagesInRandomChunksArriveOnceInOrderIntact) {
    TempFolder folder;
    constexpr int kMessages = 100000;
    auto host = StartHost(folder, {"--count", std::to_string(kMessages)});
    // Spread over about two seconds, so the host's reads meet lines that are half written.
    Child peer({LX_PEER_PATH, "stream", folder.Path().string(), std::to_string(kMessages), "--max-chunk", "8192",
                "--rate", "50000"},
               folder / "peer.err", NoInput());
    for (int n = 1; n <= kMessages; ++n) {
        const std::optional<std::string> line = host->ReadLine(After(kPatience));
        ASSERT_TRUE(line) << "message " << n << " did not come; " << host->Stderr();
        ASSERT_EQ(*line, StreamedEvent(n));
    }
    EXPECT_EQ(peer.ExitCode(After(kPatience)), 0) << peer.Stderr();
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    EXPECT_EQ(host->ReadRest(After(kPatience)), "");
}

TEST(Host, TwoHostsAppendingAtOnceNeverInterleaveLines) {
    TempFolder folder;
    constexpr int kLines = 3000;
    const std::string padding(300, 'p');
    std::unique_ptr<Child> hosts[2];
    std::string inputs[2];
    for (int h = 0; h < 2; ++h) {
        hosts[h] = StartHost(folder, {"--stop-at-eof"}, "host" + std::to_string(h) + ".err");
        for (int i = 1; i <= kLines; ++i)
            inputs[h] += "message\thost " + std::to_string(h) + " line " + std::to_string(i) + "\t" + padding + "\n";
    }
    for (int h = 0; h < 2; ++h) {
        hosts[h]->Write(inputs[h]);
        hosts[h]->CloseInput();
    }
    for (auto& host : hosts) ASSERT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();

    int next[2] = {1, 1};
    for (const std::string& line : SplitLines(ReadFile(folder / "FromOrinServer.txt"))) {
        int id = 0, h = -1, i = 0, end = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d\tmessage\thost %d line %d\t%n", &id, &h, &i, &end), 3) << line;
        ASSERT_TRUE(h == 0 || h == 1) << line;
        EXPECT_EQ(id, next[h]) << line;
        EXPECT_EQ(i, next[h]) << line;
        EXPECT_EQ(line.substr(static_cast<std::size_t>(end)), padding + "\r") << line;
        ++next[h];
    }
    EXPECT_EQ(next[0], kLines + 1);
    EXPECT_EQ(next[1], kLines + 1);
}

// After its clean shutdown it ends by the signal itself, as a shell expects: a script looping over it stops.
TEST(Host, StopSignalsEndItCleanlyAndByTheSignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        Peer(folder, {"send", folder.Path().string(), "custom", "ready", ""});
        auto host = StartHost(folder, {"--dispatch"});
        ASSERT_EQ(host->ReadLine(After(kPatience)), "custom\tready\t");  // running: its handlers are in place
        host->Signal(signal);
        EXPECT_EQ(host->ExitCode(After(kPatience)), -signal);
        EXPECT_EQ(host->Stderr(), "");
    }
}

TEST(Host, CountAndTimeoutEndTheRun) {
    TempFolder folder;
    for (const char* text : {"a", "b", "c"}) Peer(folder, {"send", folder.Path().string(), "stop", text, ""});
    {
        auto host = StartHost(folder, {"--count", "2"});
        EXPECT_EQ(host->ReadRest(After(kPatience)), "stop\ta\t\nstop\tb\t\n");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0);
    }
    auto host = StartHost(folder, {"--count", "4", "--timeout", "0.3"});
    EXPECT_EQ(host->ReadRest(After(kPatience)), "stop\ta\t\nstop\tb\t\nstop\tc\t\n");
    EXPECT_EQ(host->ExitCode(After(kPatience)), 2);
}

// A timeout too long for a deadline means none, rather than one that has already passed.
TEST(Host, AnEndlessTimeoutWaitsForTheCount) {
    for (const char* timeout : {"1e12", "inf"}) {
        SCOPED_TRACE(timeout);
        TempFolder folder;
        Peer(folder, {"send", folder.Path().string(), "stop", "first", ""});
        auto host = StartHost(folder, {"--count", "2", "--timeout", timeout});
        EXPECT_EQ(host->ReadLine(After(kPatience)), "stop\tfirst\t");
        Peer(folder, {"send", folder.Path().string(), "stop", "second", ""});
        EXPECT_EQ(host->ReadRest(After(kPatience)), "stop\tsecond\t\n");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }
}

TEST(Host, FindsTheComponentByProgIdThroughTheRegistryStore) {
    TempFolder folder;
    ChildOptions options;
    options.environment["LX_REGISTRY"] = folder / "registry";
    const auto registerModule = [&](std::vector<std::string> args) {
        args.insert(args.begin(), LX_REGSVR_PATH);
        args.push_back(LX_MODULE_PATH);
        ChildOptions quiet = options;
        quiet.pipeInput = false;
        Child regsvr(args, folder / "regsvr.err", quiet);
        EXPECT_EQ(regsvr.ExitCode(After(kPatience)), 0) << regsvr.ReadRest(After(kPatience)).value_or("");
    };
    registerModule({});
    Peer(folder, {"send", folder.Path().string(), "message", "found", "by name"});
    // By name through IDispatch too: the type library comes from the registry store, not from the process.
    for (const std::vector<std::string>& road : {std::vector<std::string>{}, {"--via", "xpcom", "--dispatch"}}) {
        auto host = StartHost(folder, With(road, {"--progid", "LXContainer.CommunicationManager", "--count", "1"}),
                              "host.err", options);
        EXPECT_EQ(host->ReadLine(After(kPatience)), "message\tfound\tby name");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }

    registerModule({"-u"});
    auto host = StartHost(folder, {"--progid", "LXContainer.CommunicationManager"}, "host.err", options);
    EXPECT_EQ(host->ExitCode(After(kPatience)), 1);
    EXPECT_NE(host->Stderr().find("failed: 0x80040154"), std::string::npos) << host->Stderr();
}

// Under a file-size limit the write fails and is reported like any other, instead of the signal ending it.
TEST(Host, FileSizeLimitIsReportedAsAWriteFailure) {
    TempFolder folder;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto host = StartHost(folder, {"--stop-at-eof"});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    host->Write("message\tfits\t\nmessage\t" + std::string(8000, 'x') + "\tdoes not fit\n");
    host->CloseInput();
    EXPECT_EQ(host->ExitCode(After(kPatience)), 1);
    EXPECT_NE(host->Stderr().find("WriteMessage failed: 0x8000FFFF Unable to write message file"), std::string::npos)
        << host->Stderr();
    EXPECT_NE(host->Stderr().find("(File too large)"), std::string::npos) << host->Stderr();
    EXPECT_EQ(ReadFile(folder / "FromOrinServer.txt").rfind("1\tmessage\tfits\t\r\n", 0), 0u);
}

// Texts are printed so that they can neither break the line nor reach the terminal as control sequences.
TEST(Host, OutputFormsEscapeControlCharacters) {
    TempFolder folder;
    AppendFile(folder / "ToOrinServer.txt",
               "1\tprogress\tover\rwrite \x1b[2J \xC2\x9B[2J\tC:\\dir \"q\" \xC3\xBC\r\n2\tstop\t\t\r\n");
    const struct {
        const char* form;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"plain", {}, "progress\tover\\rwrite \\x1b[2J \\u009b[2J\tC:\\\\dir \"q\" \xC3\xBC\nstop\t\t\n"},
        {"json",
         {"--json"},
         "{\"id\":1,\"type\":8,\"keyword\":\"progress\",\"text1\":\"over\\rwrite \\u001b[2J "
         "\xC2\x9B[2J\",\"text2\":\"C:\\\\dir "
         "\\\"q\\\" \xC3\xBC\"}\n{\"id\":2,\"type\":4,\"keyword\":\"stop\",\"text1\":\"\",\"text2\":\"\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        auto host = StartHost(folder, With(c.args, {"--count", "2"}));
        EXPECT_EQ(host->ReadRest(After(kPatience)), c.out);
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }
}

// Stopped while its output is blocked (a reader that does not read) in the middle of a large backlog, it
// still ends at once: by the signal, or by its timeout with status 2 as the count was not reached.
// The timeout comes whether or not the output has filled the pipe by then; either way the host must end.
TEST(Host, StopsPromptlyWhileItsOutputIsBlocked) {
    TempFolder folder;
    EXPECT_EQ(Peer(folder, {"stream", folder.Path().string(), "200000", "--seed", "3"}), "200000\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int signal;
        int code;
    } cases[] = {
        {"SIGTERM", {}, SIGTERM, -SIGTERM},
        {"SIGINT", {"--dispatch"}, SIGINT, -SIGINT},
        {"timeout", {"--count", "300000", "--timeout", "2"}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = StartHost(folder, c.args);
        if (c.signal) {
            ASSERT_EQ(host->ReadLine(After(kPatience)), StreamedEvent(1));  // more follows than the pipe holds
            host->Signal(c.signal);
        }
        EXPECT_EQ(host->ExitCode(After(20)), c.code) << host->Stderr();
    }
}

// An input line longer than readers take is refused with one message naming it; the next lines go on, and
// the host's memory stays bounded (the line is never held whole).
TEST(Host, RefusesOverlongInputLinesAndGoesOn) {
    TempFolder folder;
    auto host = StartHost(folder, {"--stop-at-eof"});
    host->Write("message\tfirst\t\n");
    host->Write("message\t" + std::string(3 << 20, 'x') + "\tlong\n");
    host->Write("message\tafter\tthe long one\n");
    host->CloseInput();
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0);
    EXPECT_EQ(host->Stderr(), "lxcomm-host: input line 2 ignored: it is longer than 1 MiB (1048576 bytes)\n");
    EXPECT_EQ(ReadFile(folder / "FromOrinServer.txt"), "1\tmessage\tfirst\t\r\n2\tmessage\tafter\tthe long one\r\n");
}

// An input line under the input limit whose message line (Id and keyword added) would pass the readers' limit
// is refused by the component; the host names it, as it names an over-long input line, and posts the rest.
TEST_P(HostRoads, WarnsAboutAnOverLimitMessageLineAndGoesOn) {
    TempFolder folder;
    auto host = StartHost(folder, With(GetParam().args, {"--stop-at-eof"}));
    // With its line feed the input line is one byte under 1 MiB; its message line is 3 bytes over.
    const std::string text(1048576 - 2 - std::string("message\t\tx").size(), 't');
    host->Write("message\tfirst\t\nmessage\t" + text + "\tx\nmessage\tafter\tthe long one\n");
    host->CloseInput();
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    EXPECT_EQ(host->Stderr(),
              "lxcomm-host: input line 2 ignored: The message is too long: a message line holds at most 1048576 "
              "bytes.\n");
    const std::vector<std::string> lines = SplitLines(ReadFile(folder / "FromOrinServer.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1\tmessage\tfirst\t\r");
    EXPECT_NE(lines[1].find("\tmessage\tafter\tthe long one\r"), std::string::npos) << lines[1];
}

// With --timeout 0 the host and the follower still print what the file holds when they start.
TEST(Host, TimeoutZeroPrintsWhatTheFileHolds) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    const std::string lines = "1\tprogress\tone\t\r\n2\tstop\ttwo\t\r\n";
    AppendFile(folder / "ToOrinServer.txt", lines);
    AppendFile(folder / "FromOrinServer.txt", lines);
    for (const char* timeout : {"0", "0.001"}) {
        SCOPED_TRACE(timeout);
        auto host = StartHost(folder, {"--timeout", timeout}, "host.err", NoInput());
        EXPECT_EQ(host->ReadRest(After(kPatience)), "progress\tone\t\nstop\ttwo\t\n");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
        EXPECT_EQ(Peer(folder, {"follow", dir, "--from-start", "--timeout", timeout}),
                  "1\tprogress\tone\t\n2\tstop\ttwo\t\n");
    }
}

// A peer that died mid-line left the start of a message; the next send must not complete it: the host
// delivers the message before it and the one sent, never the cut one. The send appends its line whole; glued
// onto the cut one, that line is marked and the message appended again. A cut line left a second or more ago
// is marked before the send appends, so that no reader can meet it glued; the file ends the same.
TEST(Host, AMessageCutByADeadPeerIsNeverDelivered) {
    for (const bool longAgo : {false, true}) {
        SCOPED_TRACE(longAgo ? "cut long ago" : "cut just now");
        TempFolder folder;
        const std::string dir = folder.Path().string();
        const std::string incoming = folder / "ToOrinServer.txt";
        const std::string cut = "2\tprogress\tStep two\tof three: transfer 1000 EU";
        AppendFile(incoming, "1\tmessage\tfirst\t\r\n" + cut);
        if (longAgo) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 5, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, incoming.c_str(), times, 0), 0);
        }
        auto host = StartHost(folder, {"--count", "2"});
        EXPECT_EQ(host->ReadLine(After(kPatience)), "message\tfirst\t");
        // The cut line never counts: the next message may take its Id.
        EXPECT_EQ(Peer(folder, {"send", dir, "message", "next", "x"}), "2\n");
        EXPECT_EQ(host->ReadRest(After(kPatience)), "message\tnext\tx\n");
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
        EXPECT_EQ(ReadFile(incoming),
                  "1\tmessage\tfirst\t\r\n#" + cut.substr(1) + "2\tmessage\tnext\tx\r\n2\tmessage\tnext\tx\r\n");
    }
}

// The host sleeps on its wait handle: a message behind a symbolic link must wake it. The incoming file as a
// link into another folder is appended to there; the project folder as a link is pointed elsewhere (ln -sfn,
// then mv -T), and the next message goes to the folder it leads to now.
TEST(Host, HearsMessagesBehindSymbolicLinks) {
    for (const bool folderLink : {false, true}) {
        SCOPED_TRACE(folderLink ? "the folder a link, pointed elsewhere" : "the file a link into another folder");
        TempFolder top;
        const std::filesystem::path dir = top.Path() / "channel";
        std::filesystem::create_directory(top.Path() / "one");
        std::filesystem::create_directory(top.Path() / "two");
        if (folderLink) {
            std::filesystem::create_directory_symlink("one", dir);
        } else {
            std::filesystem::create_directory(dir);
            std::filesystem::create_symlink("../one/ToOrinServer.txt", dir / "ToOrinServer.txt");
        }
        Child host({LX_HOST_PATH, dir.string(), "--count", "2"}, top / "host.err");
        EXPECT_EQ(Peer(top, {"send", dir.string(), "message", "first", ""}), "1\n");
        EXPECT_EQ(host.ReadLine(After(kPatience)), "message\tfirst\t");
        if (folderLink) {
            std::filesystem::create_directory_symlink("two", top.Path() / "channel.new");
            std::filesystem::rename(top.Path() / "channel.new", dir);
        }
        EXPECT_EQ(Peer(top, {"send", dir.string(), "message", "second", ""}), folderLink ? "1\n" : "2\n");
        if (folderLink) {
            // Another file: the host's rising Ids take it from an Id above the first.
            EXPECT_EQ(Peer(top, {"send", dir.string(), "message", "third", ""}), "2\n");
        }
        EXPECT_EQ(host.ReadLine(After(kPatience)), folderLink ? "message\tthird\t" : "message\tsecond\t");
        EXPECT_EQ(host.ExitCode(After(kPatience)), 0) << host.Stderr();
    }
}

// A host run twice in the same folder numbers from 1 again; a follower prints both runs, whether the second
// appends to the first run's file or writes a new one in a cleaned folder (perhaps under the same inode).
TEST(Host, AFollowerPrintsEveryRunOfARestartedHost) {
    for (const bool cleaned : {false, true}) {
        SCOPED_TRACE(cleaned ? "cleaned folder" : "same file");
        TempFolder folder;
        const std::string dir = folder.Path().string();
        Child follow({LX_PEER_PATH, "follow", dir, "--from-start", "--count", "6", "--timeout", "60"},
                     folder / "follow.err", NoInput());
        for (const char* run : {"first", "second"}) {
            if (cleaned) std::filesystem::remove(folder / "FromOrinServer.txt");
            auto host = StartHost(folder, {"--stop-at-eof"});
            host->Write(std::string("message\t") + run + " 1\t\nmessage\t" + run + " 2\t\nmessage\t" + run + " 3\t\n");
            host->CloseInput();
            EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
            const std::string r(run);
            EXPECT_EQ(follow.ReadLines(3, After(kPatience)),
                      (std::vector<std::string>{"1\tmessage\t" + r + " 1\t", "2\tmessage\t" + r + " 2\t",
                                                "3\tmessage\t" + r + " 3\t"}));
        }
        EXPECT_EQ(follow.ExitCode(After(kPatience)), 0) << follow.Stderr();
    }
}

// Three hosts append to one outgoing file while another writer dies mid-line a few times. Every host's every
// message is in the file exactly once as a valid line, and no valid line holds a fragment glued to a message.
TEST(Host, HostsAppendingBesideAWriterKilledMidLineLoseAndGlueNothing) {
    TempFolder folder;
    const std::string outgoing = folder / "FromOrinServer.txt";
    constexpr int kHosts = 3, kRounds = 5, kPerRound = 600;
    std::vector<std::unique_ptr<Child>> hosts;
    for (int h = 0; h < kHosts; ++h)
        hosts.push_back(StartHost(folder, {"--stop-at-eof"}, "host" + std::to_string(h) + ".err"));
    for (int round = 0; round < kRounds; ++round) {
        for (int h = 0; h < kHosts; ++h) {
            std::string input;
            for (int n = round * kPerRound + 1; n <= (round + 1) * kPerRound; ++n)
                input += "message\thost " + std::to_string(h) + " line " + std::to_string(n) + "\t\n";
            hosts[h]->Write(input);
        }
        // The first half of a line goes in with one write; the writer is killed before the second.
        const std::string half = "9\tmessage\tkilled writer " + std::to_string(round) + " half";
        Child writer({"/bin/sh", "-c", "printf '%s' \"$1\" >> \"$2\"; kill -KILL $$; printf 'rest\\r\\n' >> \"$2\"",
                      "sh", half, outgoing},
                     folder / "writer.err", NoInput());
        EXPECT_EQ(writer.ExitCode(After(kPatience)), -SIGKILL);
    }
    for (auto& host : hosts) {
        host->CloseInput();
        EXPECT_EQ(host->ExitCode(After(kPatience)), 0) << host->Stderr();
    }

    std::map<std::string, int> seen;  // text1 of each valid line, how often
    std::set<std::pair<std::string, std::string>> idAndText;
    for (const std::string& line : SplitLines(ReadFile(outgoing))) {
        if (line.empty() || line[0] < '1' || line[0] > '9') continue;  // not a message line
        const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1), tab3 = line.find('\t', tab2 + 1);
        if (tab3 == std::string::npos || line.back() != '\r' || line.compare(tab1, tab2 - tab1, "\tmessage") != 0)
            continue;  // a fragment left at the end, or a marked line
        const std::string text1 = line.substr(tab2 + 1, tab3 - tab2 - 1);
        EXPECT_EQ(line.find("killed"), std::string::npos) << "glued: " << line;
        EXPECT_EQ(line.substr(tab3), "\t\r") << "glued: " << line;
        ++seen[text1];
        EXPECT_TRUE(idAndText.emplace(line.substr(0, tab1), text1).second) << "twice: " << line;
    }
    for (int h = 0; h < kHosts; ++h)
        for (int n = 1; n <= kRounds * kPerRound; ++n) {
            const std::string text = "host " + std::to_string(h) + " line " + std::to_string(n);
            ASSERT_EQ(seen[text], 1) << text;
        }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kHosts * kRounds * kPerRound));
}

// An incoming file that exists but cannot be read is named once on standard error, and polling goes on. A
// message read in between counts as the file readable: when it becomes unreadable again, that is named again.
TEST(Host, WarnsOnceAboutAnUnreadableIncomingFile) {
    TempFolder folder;
    const std::string incoming = folder / "ToOrinServer.txt";
    std::filesystem::create_directory(incoming);
    auto host = StartHost(folder, {"--count", "2"});
    const std::string warning = "lxcomm-host: warning: cannot read " + incoming + ": Is a directory; polling goes on\n";
    // Woken by each write to a file in the folder, the host's standard error file among them.
    FolderActivity writes(folder.Path().string(), DN_MODIFY);
    const auto awaitStderr = [&](const std::string& expected) {
        for (const auto deadline = After(kPatience); host->Stderr() != expected; writes.Arm())
            if (!writes.Wait(deadline)) break;
        ASSERT_EQ(host->Stderr(), expected);
    };
    awaitStderr(warning);

    std::filesystem::remove(incoming);
    Peer(folder, {"send", folder.Path().string(), "message", "readable", "again"});
    EXPECT_EQ(host->ReadLine(After(kPatience)), "message\treadable\tagain");
    EXPECT_EQ(host->Stderr(), warning);

    // Set aside and put back, so that the next message is numbered above the first one.
    std::filesystem::rename(incoming, incoming + ".aside");
    std::filesystem::create_directory(incoming);
    awaitStderr(warning + warning);
    std::filesystem::remove(incoming);
    std::filesystem::rename(incoming + ".aside", incoming);
    Peer(folder, {"send", folder.Path().string(), "message", "and", "again"});
    EXPECT_EQ(host->ReadLine(After(kPatience)), "message\tand\tagain");
    EXPECT_EQ(host->ExitCode(After(kPatience)), 0);
    EXPECT_EQ(host->Stderr(), warning + warning);
}

TEST(Host, HelpIsPrintedWhereverItStands) {
    TempFolder folder;
    for (const std::vector<std::string>& args : {std::vector<std::string>{LX_HOST_PATH, "--help"},
                                                 {LX_HOST_PATH, folder.Path().string(), "--help"},
                                                 {LX_HOST_PATH, folder.Path().string(), "--count", "1", "-h"}}) {
        Child host(args, folder / "host.err", NoInput());
        const std::optional<std::string> out = host.ReadRest(After(kPatience));
        EXPECT_EQ(host.ExitCode(After(kPatience)), 0);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->rfind("Usage: lxcomm-host DIR", 0), 0u) << *out;
        EXPECT_NE(out->find("--json"), std::string::npos);
        EXPECT_EQ(host.Stderr(), "");
    }
}

// Each failure to start is one line naming the program; wrong usage has its own status (and a pointer to
// --help, see ProgramTest.cpp).
TEST(Host, StartFailuresAreReported) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    const std::string file = folder.Write("file", "");
    const struct {
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {{LX_HOST_PATH, dir + "/missing"}, 1, "Opening " + dir + "/missing failed: 0x80070057 It does not exist."},
        {{LX_HOST_PATH, file}, 1, "Opening " + file + " failed: 0x80070057 It is not a folder."},
        {{LX_HOST_PATH, dir, "--module", dir + "/none.so"}, 1, "Loading " + dir + "/none.so failed: 0x80004005"},
        {{LX_HOST_PATH, dir, "--module", LX_PLATFORM_PATH},
         1,
         std::string("Loading ") + LX_PLATFORM_PATH + " failed: 0x80004005 It is not a component module"},
        {{LX_HOST_PATH, dir, "--progid", "No.Such.Thing"}, 1, "Looking up No.Such.Thing failed: 0x80040154"},
        {{LX_HOST_PATH, dir, "--via", "corba"}, 2, "--via takes com or xpcom"},
        // Empty, a module path or program identifier would mean the default module.
        {{LX_HOST_PATH, dir, "--module", ""}, 2, "--module is empty"},
        {{LX_HOST_PATH, dir, "--progid", ""}, 2, "--progid is empty"},
        {{LX_HOST_PATH, "", dir}, 2, "DIR is empty"},
        {{LX_HOST_PATH, dir, "--interval", "0"}, 2, "invalid interval: 0"},
        {{LX_HOST_PATH, dir, "--timeout", "-1"}, 2, "invalid timeout: -1"},
        {{LX_HOST_PATH, dir, "--after", "-1"}, 2, "invalid Id: -1"},
        {{LX_HOST_PATH, dir, "--after", "2147483648"}, 2, "invalid Id: 2147483648"},
    };
    ChildOptions options = NoInput();
    options.environment["LX_REGISTRY"] = folder / "registry";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Child host(c.args, folder / "host.err", options);
        EXPECT_EQ(host.ExitCode(After(kPatience)), c.code);
        const std::vector<std::string> lines = SplitLines(host.Stderr());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("lxcomm-host: " + c.error, 0), 0u) << host.Stderr();
        // One line, not a second report from the unloading; wrong usage adds "Try 'lxcomm-host --help'."
        EXPECT_EQ(lines.size(), c.code == 2 ? 2u : 1u) << host.Stderr();
    }
}

}  // namespace
