// lxcomm-peer as a process on real files: numbering and whole-line appends of send, torn writes made
// unreadable, and follow's reading of complete lines only, across files changed in every way, with its JSON
// form and exit statuses.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "E2eProcess.h"
#include "support/SharedCases.h"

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

// The text1 of each JSON line follow printed.
std::vector<std::string> Text1s(const std::vector<std::string>& json) {
    std::vector<std::string> texts;
    for (const std::string& line : json) {
        const std::size_t from = line.find("\"text1\":\"");
        const std::size_t to = from == std::string::npos ? from : line.find('"', from + 9);
        texts.push_back(to == std::string::npos ? "unparsed: " + line : line.substr(from + 9, to - from - 9));
    }
    return texts;
}

std::vector<std::string> FirstTexts(const std::vector<std::pair<int, std::string>>& messages) {
    std::vector<std::string> texts;
    for (const auto& message : messages) texts.push_back(message.second);
    return texts;
}

// Waits until some process reads a file in the folder of `path`, after start(): the follower has looked at it.
// (Each look reads the file's first bytes, or the one it kept open when that was renamed away within the
// folder or deleted.)
void WaitForAReader(const std::string& path, const std::function<void()>& start) {
    FolderActivity reads(std::filesystem::path(path).parent_path(), DN_ACCESS);
    start();
    EXPECT_TRUE(reads.Wait(After(20)));
}

// A message line as a reader that takes only rising Ids reads it (the component's incoming rule): Id, keyword,
// text1, text2, the carriage return. nullopt for an invalid line.
struct ReadMessage {
    long id;
    std::string text1;
    std::string text2;
};
std::optional<ReadMessage> ParseMessage(const std::string& line) {
    static const std::set<std::string> kKeywords{"custom", "intermediate", "stop", "progress", "message"};
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    if (fields.size() < 4 || fields[0].empty() || fields[0].find_first_not_of("0123456789") != std::string::npos ||
        fields[0].size() > 9 || !kKeywords.count(fields[1]))
        return std::nullopt;
    std::string text2 = fields[3];
    if (!text2.empty() && text2.back() == '\r') text2.pop_back();
    return ReadMessage{std::stol(fields[0]), fields[2], text2};
}

// The texts (text1) a rising-Id reader takes from the file's complete lines.
std::vector<std::string> RisingIdTexts(const std::string& content) {
    std::vector<std::string> texts;
    long last = 0;
    std::string_view rest(content);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        const std::optional<ReadMessage> message = ParseMessage(std::string(rest.substr(0, lf)));
        if (!message || message->id <= last) continue;
        last = message->id;
        texts.push_back(message->text1);
    }
    return texts;
}

// The Ids of complete lines count, valid ones only; an unfinished last line's does not. The send appends its
// line whole, and the unfinished line it was glued onto is marked, then the line is appended again: it can
// never become a message, and no line someone else wrote whole is touched.
TEST(PeerSend, NumbersAboveTheHighestValidIdAndNeverTakesAnUnfinishedLine) {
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
    EXPECT_EQ(out, "6\n");
    std::string marked = before;
    marked[marked.rfind('\n') + 1] = '#';
    const std::string line = "6\tcustom\tone two\tthree four  \r\n";
    EXPECT_EQ(ReadFile(incoming), marked + line + line);
}

// How far a send has read the incoming file is kept in the file's extended attribute, and trusted only while
// the bytes before that place hold: the cases of tests/cases/numbering.json.
TEST(PeerSend, NumbersFromWhatTheFilesAttributeSaysWhileItHolds) {
    for (const testsupport::Json& c : testsupport::LoadCases("numbering", "cases")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        TempFolder folder;
        const std::string incoming = folder.Write("ToOrinServer.txt", testsupport::Bytes(c["content"]));
        const std::string attribute =
            c.contains("attribute") ? c["attribute"].get<std::string>() : c["value"].get<std::string>();
        if (setxattr(incoming.c_str(), "user.lxcomm.numbering", attribute.data(), attribute.size(), 0) != 0)
            GTEST_SKIP() << "this file system keeps no extended attributes";
        const auto [code, out] = RunPeer(folder, {"send", folder.Path().string(), "stop", "x", ""});
        EXPECT_EQ(code, 0) << ReadFile(folder / "peer.err");
        EXPECT_EQ(out, std::to_string(c["next"].get<int>()) + "\n");
        // The send's own numbering counts from now on.
        EXPECT_EQ(RunPeer(folder, {"send", folder.Path().string(), "stop", "y", ""}).second,
                  std::to_string(c["next"].get<int>() + 1) + "\n");
    }
}

// Whatever happens to the file, follow prints every line it did not print before once, in order: the cases of
// tests/cases/file-changes.json, which every reader is held to. The follower has printed (or, with nothing to
// print, read) what a look finds before the next look's steps are taken.
TEST(PeerFollow, PrintsEachLineOnceWhateverHappensToTheFile) {
    for (const testsupport::Json& c : testsupport::LoadCases("file-changes", "cases")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        TempFolder top;
        const testsupport::CaseFolder folder(top.Path(), c, "FromOrinServer.txt");
        for (const testsupport::Json& step : c["before"]) folder.Apply(step);
        std::vector<std::vector<std::string>> looks{FirstTexts(testsupport::CasePrints(c["prints"]))};
        for (const testsupport::Json& look : c["looks"])
            looks.push_back(FirstTexts(testsupport::CasePrints(look["prints"])));
        looks.push_back({"appended at the end"});
        std::size_t total = 0;
        for (const auto& texts : looks) total += texts.size();
        ChildOptions options = NoInput();
        if (!c.value("inotify", true)) options.environment["LX_NO_INOTIFY"] = "1";
        if (c.contains("identity")) options.environment["LX_FILE_IDENTITY"] = c["identity"];
        std::unique_ptr<Child> follow;
        const auto start = [&] {
            follow = std::make_unique<Child>(
                std::vector<std::string>{LX_PEER_PATH, "follow", folder.Folder().string(), "--from-start", "--json",
                                         "--count", std::to_string(total), "--timeout", "60"},
                top / "follow.err", options);
        };
        // A follower that finds nothing has read the file once it closes it.
        if (looks[0].empty() && std::filesystem::is_regular_file(folder.File()))
            WaitForAReader(folder.File(), start);
        else
            start();
        EXPECT_EQ(Text1s(follow->ReadLines(looks[0].size(), After(20))), looks[0]);
        for (std::size_t i = 0; i < c["looks"].size(); ++i) {
            const testsupport::Json& look = c["looks"][i];
            // A look that finds nothing: the steps after it wait until the follower has read them.
            const bool findsNothing = looks[i + 1].empty();
            const auto steps = [&] {
                for (const testsupport::Json& step : look["steps"]) folder.Apply(step);
            };
            if (findsNothing)
                WaitForAReader(folder.File(), steps);
            else
                steps();
            EXPECT_EQ(Text1s(follow->ReadLines(looks[i + 1].size(), After(20))), looks[i + 1]);
        }
        AppendFile(folder.File(), "9999\tmessage\tappended at the end\t\r\n");
        EXPECT_EQ(Text1s(follow->ReadLines(1, After(20))), looks.back());
        EXPECT_EQ(follow->ReadRest(After(20)), "");
        EXPECT_EQ(follow->ExitCode(After(20)), 0) << follow->Stderr();
    }
}

// follow prints the lines of tests/cases/message-lines.json that are messages, each once and in order, and
// with --verbose names every other one with its reason.
TEST(PeerFollow, ReadsTheSharedTablesLines) {
    TempFolder folder;
    const testsupport::Json cases = testsupport::LoadCases("message-lines", "read");
    std::string content, expectedTrace;
    std::vector<std::string> expected;
    const std::string outgoing = folder / "FromOrinServer.txt";
    for (const testsupport::Json& c : cases) {
        const std::string line = testsupport::LineBytes(c["line"]);
        if (c.contains("message")) {
            const testsupport::Json& m = c["message"];
            expected.push_back(std::to_string(m[0].get<int>()) + "\t" + std::to_string(m[1].get<int>()));
        } else {
            expectedTrace += "lx-trace: " + outgoing + ": byte " + std::to_string(content.size()) +
                             ": skipped: " + c["skipped"].get<std::string>() + "\n";
        }
        content += line;
    }
    AppendFile(outgoing, content);
    const auto [code, out] = RunPeer(folder, {"--verbose", "follow", folder.Path().string(), "--from-start", "--json",
                                              "--count", std::to_string(expected.size())});
    EXPECT_EQ(code, 0);
    std::vector<std::string> printed;
    for (const std::string& json : SplitLines(out)) {
        int id = 0, type = 0;
        std::sscanf(json.c_str(), "{\"id\":%d,\"type\":%d", &id, &type);
        printed.push_back(std::to_string(id) + "\t" + std::to_string(type));
    }
    EXPECT_EQ(printed, expected);
    std::string trace;
    for (const std::string& line : SplitLines(ReadFile(folder / "peer.err")))
        if (line.find(": skipped: ") != std::string::npos) trace += line + "\n";
    EXPECT_EQ(trace, expectedTrace);
}

// Runs `lxcomm-peer send` with its file-size limit at `limit` bytes; gives its exit code.
int SendUnderSizeLimit(const TempFolder& folder, const std::string& dir, rlim_t limit, const std::string& text) {
    struct rlimit saved {};
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) throw std::runtime_error("getrlimit");
    struct rlimit lowered = saved;
    lowered.rlim_cur = limit;
    // The child inherits the limit; this process has it only while it starts the child.
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit");
    Child send({LX_PEER_PATH, "send", dir, "message", text, "cut"}, folder / "cut.err", NoInput());
    setrlimit(RLIMIT_FSIZE, &saved);
    return send.ExitCode(After(30)).value_or(-1000);
}

// A send whose write goes in only part-way (a file-size limit cuts it at many points, within the line end
// that ends someone's unfinished line too) fails with one error line and leaves nothing a reader takes, even
// once someone ends the line: the next send's message arrives, and a reader taking rising Ids finds exactly
// the messages reported as written.
TEST(PeerSend, AWriteCutShortLeavesNothingReadable) {
    // The limit holds for the error file too: the lines before make room for the error line.
    const std::string lines = "1\tmessage\tone\t" + std::string(400, 'o') + "\r\n2\tmessage\ttwo\t\r\n";
    const struct {
        const char* name;
        std::string before;
    } files[] = {
        {"after complete lines", lines},
        {"after an unfinished line", lines + "9\tmessage\tunfinis"},
    };
    for (const auto& file : files) {
        for (const rlim_t cut : {0, 1, 2, 3, 12, 30}) {
            SCOPED_TRACE(std::string(file.name) + ", cut at " + std::to_string(cut));
            TempFolder folder;
            const std::string dir = folder.Path().string();
            const std::string incoming = folder.Write("ToOrinServer.txt", file.before);
            const std::string text = "cut short at " + std::to_string(cut) + std::string(40, '.');
            EXPECT_EQ(SendUnderSizeLimit(folder, dir, file.before.size() + cut, text), 1);
            const std::vector<std::string> errors = SplitLines(ReadFile(folder / "cut.err"));
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind("lxcomm-peer: cannot write " + incoming, 0), 0u) << errors[0];
            // What went in is unreadable by itself, whoever ends the line: the next writer may take no care.
            EXPECT_EQ(RisingIdTexts(ReadFile(incoming) + "\r\n"), (std::vector<std::string>{"one", "two"}));

            const auto [code, out] = RunPeer(folder, {"send", dir, "message", "after", "x"});
            EXPECT_EQ(code, 0) << ReadFile(folder / "peer.err");
            EXPECT_EQ(RisingIdTexts(ReadFile(incoming)), (std::vector<std::string>{"one", "two", "after"}))
                << ReadFile(incoming);
        }
    }
}

// The same on a full file system: the send that does not fit fails, its fragment unreadable; once there is
// room again the next one arrives. Needs root for the small tmpfs.
TEST(PeerSend, AFullFileSystemLeavesNothingReadable) {
    TempFolder folder;
    const std::string dir = folder / "small";
    std::filesystem::create_directory(dir);
    if (geteuid() != 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};

    // One page of filler to free later; the message file ends 20 bytes short of the last page.
    AppendFile(dir + "/filler", std::string(4096, 'f'));
    const std::string incoming = dir + "/ToOrinServer.txt";
    const std::string padding(4096 - 20 - 16 - 13, 'p');
    const std::string before = "1\tmessage\tone\t\r\n2\tmessage\t" + padding + "\t\r\n";
    AppendFile(incoming, before);
    ASSERT_EQ(std::filesystem::file_size(incoming), 4096u - 20);

    const auto [full, fullOut] = RunPeer(folder, {"send", dir, "message", "does not fit", std::string(60, 'x')});
    EXPECT_EQ(full, 1);
    EXPECT_EQ(fullOut, "");
    const std::vector<std::string> errors = SplitLines(ReadFile(folder / "peer.err"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("lxcomm-peer: cannot write " + incoming, 0), 0u) << errors[0];
    EXPECT_GT(std::filesystem::file_size(incoming), before.size());  // part of the line went in
    EXPECT_EQ(RisingIdTexts(ReadFile(incoming) + "\r\n"), (std::vector<std::string>{"one", padding}));

    std::filesystem::remove(dir + "/filler");
    const auto [code, out] = RunPeer(folder, {"send", dir, "message", "after", "x"});
    EXPECT_EQ(code, 0) << ReadFile(folder / "peer.err");
    EXPECT_EQ(RisingIdTexts(ReadFile(incoming)), (std::vector<std::string>{"one", padding, "after"}));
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
        int code;  // 2: wrong usage
        const char* error;
    } cases[] = {
        {{"send", dir, "Stop", "a", "b"}, 2, "unknown type: Stop"},
        {{"send", dir, "3", "a", "b"}, 2, "unknown type: 3"},
        {{"send", dir, "stop", "a"}, 2, "send needs DIR TYPE TEXT1 TEXT2"},
        {{"send", dir + "/missing", "stop", "a", "b"}, 1, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(RunPeer(folder, c.args).first, c.code);
        EXPECT_NE(ReadFile(folder / "peer.err").find(c.error), std::string::npos) << ReadFile(folder / "peer.err");
        EXPECT_FALSE(std::filesystem::exists(folder / "ToOrinServer.txt"));
    }
}

// Another writer that appends whole lines, one write each and taking no lock, loses none of them beside sends
// running in a loop: a send never takes another's line still being copied in for an unfinished one. Each
// line, the other writer's and the sends', is in the file once and whole, and nothing is marked. Lines of a
// few bytes and of many kilobytes (whose copying takes long enough to be met half done); LX_STRESS_TIMES
// multiplies the number of sends, for a longer run by hand.
TEST(PeerSend, NeverTouchesALineThatAnotherWriterAppendsWhole) {
    const char* times = std::getenv("LX_STRESS_TIMES");
    const int sends = 150 * (times ? std::max(1, std::atoi(times)) : 1);
    // Bytes of a line, and how many the writer may write while one send runs: the file stays small however
    // slow a send is.
    for (const auto& [bytes, perSend] :
         {std::pair<std::size_t, int>{50, 20000}, std::pair<std::size_t, int>{100000, 20}}) {
        SCOPED_TRACE(std::to_string(bytes) + "-byte lines");
        TempFolder folder;
        const std::string incoming = folder / "ToOrinServer.txt";
        const auto plainLine = [bytes = bytes](int n) {
            std::string line = "plain " + std::to_string(n) + " ";
            line.append(bytes - line.size() - 2, 'w');
            return line + "\r\n";
        };
        // The writer writes while a send runs, up to its quota.
        std::mutex mutex;
        std::condition_variable changed;
        int quota = 0;
        bool stop = false;
        int written = 0;
        std::thread writer([&] {
            const int fd = open(incoming.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || quota > 0; });
                    if (stop) break;
                    --quota;
                }
                const std::string line = plainLine(written + 1);
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
                const std::lock_guard lock(mutex);
                ++written;
            }
            close(fd);
        });
        const auto setQuota = [&](int lines, bool end) {
            const std::lock_guard lock(mutex);
            quota = lines;
            stop = end;
            changed.notify_all();
        };
        std::vector<std::string> sent;
        for (int i = 0; i < sends; ++i) {
            setQuota(perSend, false);
            const auto [code, out] = RunPeer(folder, {"send", folder.Path().string(), "message", "sent", "x"});
            setQuota(0, false);
            if (code != 0) break;
            sent.push_back(out.substr(0, out.size() - 1) + "\tmessage\tsent\tx");
        }
        setQuota(0, true);
        writer.join();
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(sends)) << ReadFile(folder / "peer.err");
        std::multiset<std::string> lines;
        for (std::string& line : SplitLines(ReadFile(incoming))) {
            if (line.ends_with('\r')) line.pop_back();
            lines.insert(line);
        }
        std::multiset<std::string> expected(sent.begin(), sent.end());
        for (int n = 1; n <= written; ++n) {
            const std::string line = plainLine(n);
            expected.insert(line.substr(0, line.size() - 2));
        }
        std::size_t marked = 0;
        for (const std::string& line : lines) marked += line.starts_with('#');
        EXPECT_EQ(marked, 0u) << "of " << written << " lines written beside " << sends << " sends";
        EXPECT_TRUE(lines == expected) << lines.size() << " lines, " << expected.size() << " expected";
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
    EXPECT_EQ(follow.ExitCode(After(20)), -SIGTERM);
}

TEST(PeerFollow, StartsAtTheCurrentEnd) {
    TempFolder folder;
    const std::string outgoing = folder / "FromOrinServer.txt";
    AppendFile(outgoing, "1\tprogress\told\tline\r\n");
    // The follower has taken its start position once it has read the file.
    std::unique_ptr<Child> follow;
    WaitForAReader(outgoing, [&] {
        follow = std::make_unique<Child>(
            std::vector<std::string>{LX_PEER_PATH, "follow", folder.Path().string(), "--count", "1"},
            folder / "follow.err", NoInput());
    });
    AppendFile(outgoing, "2\tstop\tnew\tline\r\n");
    EXPECT_EQ(follow->ReadRest(After(20)), "2\tstop\tnew\tline\n");
    EXPECT_EQ(follow->ExitCode(After(20)), 0);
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

// A carriage return or an escape sequence in a text reaches the terminal as visible escapes: one begun by
// ESC, by the C1 control CSI (U+009B), or by the byte 0x9B that is not UTF-8 (tests/cases/plain-text.json has
// the rule).
TEST(PeerFollow, PlainFormEscapesControlCharacters) {
    TempFolder folder;
    AppendFile(folder / "FromOrinServer.txt",
               "2\tmessage\tover\rwrite \x1b[2J\tC:\\dir \x7f \xC2\x9B[2J \x9B[2J \xE9\r\n");
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--from-start", "--count", "1"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "2\tmessage\tover\\rwrite \\x1b[2J\tC:\\\\dir \\x7f \\u009b[2J \\x9b[2J \xE9\n");
}

// A FIFO in the file's place neither blocks the follower nor feeds it: it is treated as missing.
TEST(PeerFollow, AFifoInPlaceOfTheFileIsTreatedAsMissing) {
    TempFolder folder;
    ASSERT_EQ(mkfifo((folder / "FromOrinServer.txt").c_str(), 0644), 0);
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--count", "1", "--timeout", "0.2"});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
}

// Stopped while its output is blocked (a reader that does not read), it still ends at once: by the signal,
// after its clean shutdown, or by the timeout.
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
        {"SIGTERM", {}, SIGTERM, -SIGTERM},
        {"SIGINT", {}, SIGINT, -SIGINT},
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
        EXPECT_EQ(RunPeer(folder, {"follow", folder.Path().string(), "--timeout", timeout}).first, 2);
        EXPECT_NE(ReadFile(folder / "peer.err").find(std::string("invalid timeout: ") + timeout), std::string::npos)
            << ReadFile(folder / "peer.err");
    }
}

// What the commands refuse before they begin, and with which status, whether inotify or the timer would serve
// the wait: the cases of tests/cases/peer-refusals.json, which the Python peer is held to as well.
TEST(PeerCommands, RefuseTheSharedTablesCasesWithOrWithoutInotify) {
    TempFolder folder;
    folder.Write("file", "");
    const std::string dir = folder.Path().string();
    const auto filled = [&](const testsupport::Json& text) {
        std::string value = text.get<std::string>();
        if (const std::size_t at = value.find("{dir}"); at != std::string::npos) value.replace(at, 5, dir);
        return value;
    };
    for (const char* noInotify : {"", "1"}) {
        ChildOptions options = NoInput();
        options.environment["LX_NO_INOTIFY"] = noInotify;
        for (const testsupport::Json& c : testsupport::LoadCases("peer-refusals", "cases")) {
            std::vector<std::string> argv{LX_PEER_PATH};
            for (const testsupport::Json& arg : c["args"]) argv.push_back(filled(arg));
            SCOPED_TRACE(std::string("LX_NO_INOTIFY=") + noInotify + " " + c["args"].dump());
            Child peer(argv, folder / "peer.err", options);
            EXPECT_EQ(peer.ReadRest(After(30)), "");
            const int status = c["status"].get<int>();
            EXPECT_EQ(peer.ExitCode(After(30)), status);
            EXPECT_EQ(peer.Stderr(),
                      "lxcomm-peer: " + filled(c["error"]) + "\n" + (status == 2 ? "Try 'lxcomm-peer --help'.\n" : ""));
        }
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
    EXPECT_EQ(follow.ExitCode(After(20)), -SIGTERM) << follow.Stderr();
}

TEST(PeerFollow, TimeoutBeforeTheCountEndsWithStatus2) {
    TempFolder folder;
    const auto [code, out] = RunPeer(folder, {"follow", folder.Path().string(), "--count", "1", "--timeout", "0.2"});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
}

}  // namespace
