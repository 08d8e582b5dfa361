// lxcomm-peer as a process on real files: numbering and whole-line appends of send, and follow's reading of
// complete lines only, across a replaced file, with its JSON form and exit statuses.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <csignal>
#include <set>

#include "E2eProcess.h"

namespace {

using namespace e2e;

// Runs the peer to its end; gives its exit code and standard output.
std::pair<int, std::string> RunPeer(const TempFolder& folder, std::vector<std::string> args) {
    args.insert(args.begin(), LX_PEER_PATH);
    Child peer(args, folder / "peer.err", NoInput());
    const std::optional<std::string> out = peer.ReadRest(After(30));
    const std::optional<int> code = peer.ExitCode(After(30));
    if (!out || !code) throw std::runtime_error("lxcomm-peer did not end");
    return {*code, *out};
}

TEST(PeerSend, NumbersAboveTheHighestValidIdAndEndsADanglingLine) {
    TempFolder folder;
    const std::string incoming = folder / "ToOrinServer.txt";
    const std::string before =
        "3\tstop\ta\tb\r\n"
        "9\tStop\tnot a keyword\r\n"
        "2147483648\tstop\tout of range\r\n"
        "5 x\tprogress\tblank after the Id\r\n"
        "7\tmessage\tunfinished";
    AppendFile(incoming, before);

    const auto [code, out] = RunPeer(folder, {"send", folder.Path().string(), "custom", "one two", "three\tfour\r\n"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "8\n");
    EXPECT_EQ(ReadFile(incoming), before + "\r\n8\tcustom\tone two\tthree four  \r\n");
}

TEST(PeerSend, StartsAtOneAndTakesTypeNumbers) {
    TempFolder folder;
    EXPECT_EQ(RunPeer(folder, {"send", folder.Path().string(), "8", "", ""}), std::make_pair(0, std::string("1\n")));
    EXPECT_EQ(ReadFile(folder / "ToOrinServer.txt"), "1\tprogress\t\t\r\n");
}

TEST(PeerSend, RefusesBadArgumentsAndWritesNothing) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"send", dir, "Stop", "a", "b"}, "unknown type: Stop"},
        {{"send", dir, "3", "a", "b"}, "unknown type: 3"},
        {{"send", dir, "stop", "a"}, "send needs DIR TYPE TEXT1 TEXT2"},
        {{"send", dir + "/missing", "stop", "a", "b"}, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(RunPeer(folder, c.args).first, 1);
        EXPECT_NE(ReadFile(folder / "peer.err").find(c.error), std::string::npos) << ReadFile(folder / "peer.err");
        EXPECT_FALSE(std::filesystem::exists(folder / "ToOrinServer.txt"));
    }
}

TEST(PeerSend, ConcurrentSendersNeverShareAnId) {
    TempFolder folder;
    constexpr int kSenders = 12;
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(std::make_unique<Child>(std::vector<std::string>{LX_PEER_PATH, "send", folder.Path().string(),
                                                                           "message", "sender", std::to_string(i)},
                                                  folder / ("send" + std::to_string(i) + ".err"), NoInput()));
    for (auto& sender : senders) ASSERT_EQ(sender->ExitCode(After(30)), 0);

    std::set<int> ids, senderNumbers;
    for (const std::string& line : SplitLines(ReadFile(folder / "ToOrinServer.txt"))) {
        int id = 0, sender = -1;
        char tail = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d\tmessage\tsender\t%d%c", &id, &sender, &tail), 3) << line;
        EXPECT_EQ(tail, '\r');
        ids.insert(id);
        senderNumbers.insert(sender);
    }
    EXPECT_EQ(ids.size(), kSenders);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), kSenders);
    EXPECT_EQ(senderNumbers.size(), kSenders);
}

TEST(PeerFollow, PrintsOnlyCompleteLinesAndStartsAgainOnAReplacedFile) {
    TempFolder folder;
    const std::string outgoing = folder / "FromOrinServer.txt";
    AppendFile(outgoing, "1\tprogress\tStep one\tdone\r\nnot a message\r\n2\tstop\t\t\r\n");
    Child follow({LX_PEER_PATH, "follow", folder.Path().string(), "--from-start"}, folder / "follow.err", NoInput());
    EXPECT_EQ(follow.ReadLines(2, After(20)), (std::vector<std::string>{"1\tprogress\tStep one\tdone", "2\tstop\t\t"}));

    // A line in two pieces is printed once, whole: had the first piece been printed, it would come first.
    AppendFile(outgoing, "3\tmessage\tha");
    AppendFile(outgoing, "lf one\tx\r\n");
    EXPECT_EQ(follow.ReadLine(After(20)), "3\tmessage\thalf one\tx");

    // A new file renamed over the old one is read from its start, though it is shorter than the old position.
    const std::string replacement = folder / "replacement.txt";
    AppendFile(replacement, "1\tcustom\tnew\tfile\r\n");
    std::filesystem::rename(replacement, outgoing);
    EXPECT_EQ(follow.ReadLine(After(20)), "1\tcustom\tnew\tfile");
    follow.Signal(SIGTERM);
    EXPECT_EQ(follow.ExitCode(After(20)), 0);
}

TEST(PeerFollow, StartsAtTheCurrentEnd) {
    TempFolder folder;
    const std::string outgoing = folder / "FromOrinServer.txt";
    AppendFile(outgoing, "1\tprogress\told\tline\r\n");
    // The follower has taken its start position once it closes the file after its first look.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, outgoing.c_str(), IN_CLOSE_NOWRITE), 0);
    Child follow({LX_PEER_PATH, "follow", folder.Path().string(), "--count", "1"}, folder / "follow.err", NoInput());
    struct pollfd pfd {
        watch, POLLIN, 0
    };
    ASSERT_EQ(poll(&pfd, 1, MillisecondsUntil(After(20))), 1);
    close(watch);

    AppendFile(outgoing, "2\tstop\tnew\tline\r\n");
    EXPECT_EQ(follow.ReadRest(After(20)), "2\tstop\tnew\tline\n");
    EXPECT_EQ(follow.ExitCode(After(20)), 0);
}

TEST(PeerFollow, JsonEscapesTextsAndReplacesInvalidUtf8) {
    TempFolder folder;
    AppendFile(folder / "FromOrinServer.txt", "4\tintermediate\tsay \"hi\" \\ \x01\tbad \xFF\xC3 \xC3\xBC\r\n");
    const auto [code, out] =
        RunPeer(folder, {"follow", folder.Path().string(), "--from-start", "--json", "--count", "1"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out,
              "{\"id\":4,\"type\":2,\"keyword\":\"intermediate\",\"text1\":\"say \\\"hi\\\" \\\\ \\u0001\","
              "\"text2\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD \xC3\xBC\"}\n");
}

// A carriage return or an escape sequence in a text reaches the terminal as visible escapes.
TEST(PeerFollow, PlainFormEscapesControlCharacters) {
    TempFolder folder;
    AppendFile(folder / "FromOrinServer.txt", "2\tmessage\tover\rwrite \x1b[2J\tC:\\dir \x7f\r\n");
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--from-start", "--count", "1"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "2\tmessage\tover\\rwrite \\x1b[2J\tC:\\\\dir \\x7f\n");
}

// A FIFO in the file's place neither blocks the follower nor feeds it: it is treated as missing.
TEST(PeerFollow, AFifoInPlaceOfTheFileIsTreatedAsMissing) {
    TempFolder folder;
    ASSERT_EQ(mkfifo((folder / "FromOrinServer.txt").c_str(), 0644), 0);
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--count", "1", "--timeout", "0.2"});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
}

// Stopped while its output is blocked (a reader that does not read), it still ends at once.
TEST(PeerFollow, StopsWhileItsOutputIsBlocked) {
    TempFolder folder;
    std::string backlog;
    for (int n = 1; n <= 100000; ++n) backlog += std::to_string(n) + "\tmessage\tline " + std::to_string(n) + "\t\r\n";
    AppendFile(folder / "FromOrinServer.txt", backlog);
    const struct {
        const char* name;
        std::vector<std::string> extra;
        int signal;
        int code;
    } cases[] = {
        {"SIGTERM", {}, SIGTERM, 0},
        {"SIGINT", {}, SIGINT, 0},
        {"timeout", {"--count", "200000", "--timeout", "0.5"}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{LX_PEER_PATH, "follow", folder.Path().string(), "--from-start"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Child follow(args, folder / "follow.err", NoInput());
        if (c.signal) {
            ASSERT_TRUE(follow.ReadLine(After(20)));  // running, and writing more than the pipe holds
            follow.Signal(c.signal);
        }
        EXPECT_EQ(follow.ExitCode(After(20)), c.code) << follow.Stderr();
    }
}

// A timeout too long for a deadline means none, rather than one that has already passed.
TEST(PeerFollow, AnEndlessTimeoutWaitsForTheCount) {
    for (const char* timeout : {"1e12", "inf"}) {
        SCOPED_TRACE(timeout);
        TempFolder folder;
        const std::string outgoing = folder / "FromOrinServer.txt";
        AppendFile(outgoing, "1\tstop\tfirst\t\r\n");
        Child follow(
            {LX_PEER_PATH, "follow", folder.Path().string(), "--from-start", "--count", "2", "--timeout", timeout},
            folder / "follow.err", NoInput());
        EXPECT_EQ(follow.ReadLine(After(20)), "1\tstop\tfirst\t");
        AppendFile(outgoing, "2\tstop\tsecond\t\r\n");
        EXPECT_EQ(follow.ReadRest(After(20)), "2\tstop\tsecond\t\n");
        EXPECT_EQ(follow.ExitCode(After(20)), 0) << follow.Stderr();
    }
}

TEST(PeerFollow, RefusesBadTimeouts) {
    TempFolder folder;
    for (const char* timeout : {"-1", "nan", "", "5s"}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(RunPeer(folder, {"follow", folder.Path().string(), "--timeout", timeout}).first, 1);
        EXPECT_NE(ReadFile(folder / "peer.err").find(std::string("invalid timeout: ") + timeout), std::string::npos)
            << ReadFile(folder / "peer.err");
    }
}

// A parent that starts it with the stop signals blocked can still stop it.
TEST(PeerFollow, StopsOnSigtermInheritedBlocked) {
    TempFolder folder;
    sigset_t stopSignals, saved;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stopSignals, &saved), 0);
    Child follow({LX_PEER_PATH, "follow", folder.Path().string()}, folder / "follow.err", NoInput());
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
    // Sent at once: blocked from the start, it waits pending until follow's wait lets it in.
    follow.Signal(SIGTERM);
    EXPECT_EQ(follow.ExitCode(After(20)), 0) << follow.Stderr();
}

TEST(PeerFollow, TimeoutBeforeTheCountEndsWithStatus2) {
    TempFolder folder;
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--count", "1", "--timeout", "0.2"});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
}

}  // namespace
