// WriteMessage: numbering, the outgoing line, and every way appending to the outgoing file can fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "posix/Trace.h"
#include "support/CapturedStderr.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::ChannelTest;
using testsupport::ReadWholeFile;

using Posting = ChannelTest;

TEST_F(Posting, NumbersFromOneAndWritesOnlyKnownTypes) {
    EXPECT_EQ(component.Write(8, "Step one", "done"), S_OK);
    EXPECT_EQ(component.Write(0, "never", "written"), S_OK);
    EXPECT_EQ(component.Write(6, "two bits", "none"), S_OK);
    EXPECT_EQ(component.Write(4, "", ""), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tprogress\tStep one\tdone\r\n4\tstop\t\t\r\n");
    EXPECT_EQ(component.OutgoingCount(), 4);
}

TEST_F(Posting, TypeWithoutKeywordStillCreatesTheFileEmpty) {
    EXPECT_EQ(component.Write(32, "a", "b"), S_OK);
    EXPECT_TRUE(std::filesystem::exists(outgoing));
    EXPECT_EQ(ReadWholeFile(outgoing), "");
}

TEST_F(Posting, TextsCannotBreakTheLine) {
    EXPECT_EQ(component.Write(16, "x\r\n2\tstop\tforged\t", "tab\there"), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tmessage\tx  2 stop forged \ttab here\r\n");
}

TEST_F(Posting, NullTextsAreEmpty) {
    EXPECT_EQ(component->WriteMessage(1, nullptr, nullptr), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tcustom\t\t\r\n");
}

TEST_F(Posting, AppendsToWhatIsThere) {
    testsupport::AppendToFile(outgoing, "7\tstop\told\t\r\n");
    EXPECT_EQ(component.Write(2, "new", ""), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "7\tstop\told\t\r\n1\tintermediate\tnew\t\r\n");
}

TEST_F(Posting, AMessageGluedOntoAnUnfinishedLineIsWrittenAgainWhole) {
    struct Case {
        const char* name;
        std::string before, after;
    };
    const Case cases[] = {
        {"torn line", "5\tstop\tpart", "#\tstop\tpart1\tcustom\tnew\t\r\n1\tcustom\tnew\t\r\n"},
        {"torn inside the line end", "5\tstop\tx\t\r", "#\tstop\tx\t\r1\tcustom\tnew\t\r\n1\tcustom\tnew\t\r\n"},
        {"whole line, line feed only", "5\tstop\tx\t\n", "5\tstop\tx\t\n1\tcustom\tnew\t\r\n"},
        {"empty file", "", "1\tcustom\tnew\t\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::OverwriteFile(outgoing, c.before);
        testsupport::Component fresh(root.Get());
        EXPECT_EQ(fresh.Write(1, "new"), S_OK);
        EXPECT_EQ(ReadWholeFile(outgoing), c.after);
    }
}

TEST_F(Posting, AnotherWritersTornLineIsHandledToo) {
    EXPECT_EQ(component.Write(1, "a"), S_OK);
    testsupport::AppendToFile(outgoing, "9\tstop\tpar");
    EXPECT_EQ(component.Write(1, "b"), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tcustom\ta\t\r\n#\tstop\tpar2\tcustom\tb\t\r\n2\tcustom\tb\t\r\n");
}

// An unfinished line left a second or more ago (by the clock against the file's change) is provably dead: it
// is marked before the append, so that no reader can meet the glued line whole; a fresher one only after it,
// since it may be another writer's line still going in. The file ends the same either way.
TEST_F(Posting, AnUnfinishedLineLeftLongAgoIsMarkedBeforeTheAppend) {
    const struct {
        double age;  // seconds between the file's change and the clock
        const char* traced;
    } cases[] = {{0.5, "marked a line glued onto an unfinished one"},
                 {1.0, "marked a dead unfinished line before appending"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traced);
        testsupport::OverwriteFile(outgoing, "0\tstop\tbefore\t\r\n9\tstop\tpar");
        struct stat status {};
        ASSERT_EQ(::stat(outgoing.c_str(), &status), 0);
        clock.Set(static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec * 1e-9 + c.age);
        testsupport::Component fresh(root.Get());
        SetTraceEnabled(true);
        std::string traced;
        {
            testsupport::CapturedStderr captured;
            EXPECT_EQ(fresh.Write(1, "new"), S_OK);
            traced = captured.Text();
        }
        SetTraceEnabled(false);
        EXPECT_EQ(traced, "lx-trace: " + outgoing + ": byte 16: " + c.traced + "\n");
        EXPECT_EQ(ReadWholeFile(outgoing), "0\tstop\tbefore\t\r\n#\tstop\tpar1\tcustom\tnew\t\r\n1\tcustom\tnew\t\r\n");
    }
}

TEST_F(Posting, ATornLineIsFoundHoweverFarBackItStarts) {
    // The glued line's start is looked for back to the longest line readers take; farther back the glued line
    // is too long for any reader and is left as it is.
    struct Case {
        const char* name;
        std::size_t fragment;  // bytes of the torn line, its "9<TAB>" included
        bool marked;
    };
    const Case cases[] = {
        {"within one step back", 100, true},
        {"several steps back", 10000, true},
        {"longer than readers take", kMaxMessageLineBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::OverwriteFile(outgoing, "0\tstop\tbefore\t\r\n9\t" + std::string(c.fragment - 2, 'x'));
        testsupport::Component fresh(root.Get());
        EXPECT_EQ(fresh.Write(1, "new"), S_OK);
        const std::string content = ReadWholeFile(outgoing);
        EXPECT_EQ(content.substr(content.find("\r\n") + 2, 1), c.marked ? "#" : "9");
        using Messages = std::vector<std::pair<std::int32_t, std::string>>;
        EXPECT_EQ(testsupport::RisingIdMessages(outgoing), (Messages{{1, "new"}}));
    }
}

TEST_F(Posting, LinesLongerThanReadersTakeAreRefused) {
    // "1<TAB>stop<TAB>" and "<TAB><CR><LF>" around Text1: 10 bytes besides it.
    const std::string longest(kMaxMessageLineBytes - 10, 'x');
    EXPECT_EQ(component.Write(4, longest + "y"), E_INVALIDARG);
    EXPECT_EQ(testsupport::TakeErrorInfo().description,
              "The message is too long: a message line holds at most 1048576 bytes.");
    EXPECT_FALSE(std::filesystem::exists(outgoing));         // nothing written
    EXPECT_EQ(component.Write(4, longest.substr(1)), S_OK);  // Id 2: one digit, as long as Id 1
    EXPECT_EQ(ReadWholeFile(outgoing).size(), kMaxMessageLineBytes - 1);
    EXPECT_EQ(component.OutgoingCount(), 2);
    EXPECT_EQ(component.Write(4, "after"), S_OK);
    EXPECT_TRUE(ReadWholeFile(outgoing).ends_with("3\tstop\tafter\t\r\n"));
}

TEST_F(Posting, EachObjectNumbersFromOne) {
    testsupport::Component other(root.Get());
    EXPECT_EQ(component.Write(1, "first", ""), S_OK);
    EXPECT_EQ(other.Write(1, "second", ""), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tcustom\tfirst\t\r\n1\tcustom\tsecond\t\r\n");
}

// The descriptors this process holds on `path`.
int DescriptorsOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// Whatever descriptor of the outgoing file the object keeps between messages, it lets it go at disconnection
// (a file rotated meanwhile is not held open), and after the next connection it writes the file at the path.
TEST_F(Posting, TheOutgoingFileIsLetGoAtDisconnection) {
    EXPECT_EQ(component.Write(1, "first", ""), S_OK);
    std::filesystem::rename(outgoing, outgoing + ".1");
    component.Disconnect();
    EXPECT_EQ(DescriptorsOn(outgoing + ".1"), 0);
    component.Connect(root.Get());
    EXPECT_EQ(component.Write(1, "second", ""), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing + ".1"), "1\tcustom\tfirst\t\r\n");
    EXPECT_EQ(ReadWholeFile(outgoing), "2\tcustom\tsecond\t\r\n");
}

TEST_F(Posting, OutOfMemoryWhileCopyingTheTextsStillUsesUpTheNumber) {
    // A BSTR whose length prefix claims more than can ever be copied: copying it fails before reading a unit.
    struct {
        std::uint32_t length = 0xFFFFFFF0u;
        OLECHAR text[2] = {u'x', 0};
    } forged;
    EXPECT_EQ(component->WriteMessage(8, forged.text, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(component.Write(8, "next", ""), S_OK);
    EXPECT_EQ(ReadWholeFile(outgoing), "2\tprogress\tnext\t\r\n");
}

// While it lives, a file this process writes grows to `bytes` at most: a write beyond stops short or fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_previousHandler(::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        const rlimit limited{bytes, m_previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        ::signal(SIGXFSZ, m_previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    sighandler_t m_previousHandler;
};

// A file system of two pages mounted on a folder of its own while it lives: a full disk on demand.
class TinyFileSystem {
public:
    static constexpr std::size_t kPage = 4096;
    TinyFileSystem() { m_mounted = ::mount("tmpfs", m_folder.Path().c_str(), "tmpfs", 0, "size=8k") == 0; }
    ~TinyFileSystem() {
        if (m_mounted) ::umount2(m_folder.Path().c_str(), MNT_DETACH);
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::filesystem::path& Path() const { return m_folder.Path(); }

private:
    testsupport::TempFolder m_folder;
    bool m_mounted = false;
};

// Message 2 goes in only part-way, cut after `cut` of its bytes by `cutWrite`, which runs the write; message
// 3 is written normally afterwards. A reader that keeps rising Ids then finds exactly messages 1 and 3.
// `prepare` runs once message 1 is in, with the file's path.
void ExpectTornWriteUnread(const std::filesystem::path& folder, std::size_t cut,
                           const std::function<void(const std::string&)>& prepare,
                           const std::function<HRESULT(testsupport::Component&)>& cutWrite) {
    testsupport::Component component(testsupport::MakeRoot(folder.string()).Get());
    const std::string path = (folder / "FromOrinServer.txt").string();
    ASSERT_EQ(component.Write(8, "first", "one"), S_OK);
    prepare(path);
    const std::size_t before = testsupport::ReadWholeFile(path).size();
    EXPECT_EQ(cutWrite(component), E_UNEXPECTED);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Unable to write message file\n " + path + ".");
    EXPECT_EQ(testsupport::ReadWholeFile(path).size(), before + cut) << "the fragment stays, unreadable";
    EXPECT_EQ(component.Write(4, "third", "three"), S_OK);
    using Messages = std::vector<std::pair<std::int32_t, std::string>>;
    EXPECT_EQ(testsupport::RisingIdMessages(path), (Messages{{1, "first"}, {3, "third"}}));
}

// Where a write of "2<TAB>progress<TAB>of three: transfer 1000 EU<TAB>second<CR><LF>" is cut: nothing written,
// inside the Id, the keyword, the texts, the line end.
const std::size_t kCuts[] = {0, 1, 2, 5, 30, 44, 45};

TEST(TornWrites, AWriteCutShortByAFileSizeLimitNeverReachesAReader) {
    for (const std::size_t cut : kCuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        testsupport::TempFolder caseFolder;
        std::size_t before = 0;
        ExpectTornWriteUnread(
            caseFolder.Path(), cut, [&](const std::string& path) { before = testsupport::ReadWholeFile(path).size(); },
            [&](testsupport::Component& c) {
                const FileSizeLimit limit(before + cut);
                return c.Write(8, "of three: transfer 1000 EU", "second");
            });
    }
}

TEST(TornWrites, AWriteCutShortByAFullDiskNeverReachesAReader) {
    for (const std::size_t cut : kCuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        const TinyFileSystem disk;
        if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system takes root";
        // One page holds other data; the message file is filled up to `cut` bytes short of the other page's
        // end, with a line no reader takes. Once the cut write failed the other data goes, freeing a page.
        const std::string ballast = (disk.Path() / "ballast").string();
        testsupport::AppendToFile(ballast, std::string(TinyFileSystem::kPage, 'b'));
        ExpectTornWriteUnread(
            disk.Path(), cut,
            [&](const std::string& path) {
                const std::size_t size = testsupport::ReadWholeFile(path).size();
                testsupport::AppendToFile(path,
                                          "0\t" + std::string(TinyFileSystem::kPage - cut - size - 4, 'f') + "\r\n");
            },
            [&](testsupport::Component& c) {
                const HRESULT hr = c.Write(8, "of three: transfer 1000 EU", "second");
                std::filesystem::remove(ballast);
                return hr;
            });
    }
}

// While it lives, file access checks run as an unprivileged user, so that a read-only file is read-only
// even for a test running as root. Only this thread is affected.
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess() : m_previous(setfsuid(65534)) {}
    ~UnprivilegedFileAccess() { setfsuid(m_previous); }

private:
    int m_previous;
};

// The composed outgoing path comes from a test disk manager.
class PostingFailures : public ::testing::Test {
protected:
    testsupport::TempFolder folder;
    testsupport::FakeProject project{folder / "project.lxproj"};
    testsupport::FakeDiskManager diskManager;
    KapComPtr<ILXContainerRootServer> root = testsupport::MakeRoot(&project, &diskManager);
    testsupport::Component component{root.Get()};

    void ExpectFailure(HRESULT hr, const std::string& description) {
        EXPECT_EQ(component.Write(8, "a", "b"), hr);
        EXPECT_EQ(testsupport::TakeErrorInfo().description, description);
    }
};

TEST_F(PostingFailures, AMissingFolderFailsThePostWhichUsesUpItsId) {
    const std::string path = folder / "missing/FromOrinServer.txt";
    diskManager.composedPath = path;
    ExpectFailure(E_UNEXPECTED, "Unable to open message file\n " + path + ".");
    // Once the cause is gone the next message carries the next number: the failed one used up Id 1.
    std::filesystem::create_directory(folder / "missing");
    EXPECT_EQ(component.Write(8, "a", "b"), S_OK);
    EXPECT_EQ(ReadWholeFile(path), "2\tprogress\ta\tb\r\n");
}

TEST_F(PostingFailures, ReadOnlyOutgoingFile) {
    const std::string path = folder / "FromOrinServer.txt";
    testsupport::OverwriteFile(path, "");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    {
        UnprivilegedFileAccess unprivileged;
        ExpectFailure(E_UNEXPECTED, "Unable to open message file\n " + path + ".");
    }
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST_F(PostingFailures, AFileThisProcessMayOnlyWriteIsStillWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
    // Its last line torn: that cannot be looked at without read access, so the first line is glued on; the
    // second lands behind the first and needs no look.
    const std::string path = folder / "FromOrinServer.txt";
    testsupport::OverwriteFile(path, "5\tstop\tpart");
    std::filesystem::permissions(path, std::filesystem::perms::group_write);
    // The test's file access keeps the group of root: the group's bits are the ones checked.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::group_exec, std::filesystem::perm_options::add);
    {
        UnprivilegedFileAccess unprivileged;
        EXPECT_EQ(component.Write(8, "a", "b"), S_OK);
        EXPECT_EQ(component.Write(8, "c", "d"), S_OK);
    }
    EXPECT_EQ(ReadWholeFile(path), "5\tstop\tpart1\tprogress\ta\tb\r\n2\tprogress\tc\td\r\n");
}

TEST_F(PostingFailures, AFullDeviceFailsThePost) {
    diskManager.composedPath = "/dev/full";
    ExpectFailure(E_UNEXPECTED, "Unable to write message file\n /dev/full.");
    EXPECT_EQ(component.OutgoingCount(), 1);
}

TEST_F(PostingFailures, TypeWithoutKeywordStillNeedsTheFile) {
    diskManager.composedPath = folder / "missing/FromOrinServer.txt";
    EXPECT_EQ(component.Write(3, "a", "b"), E_UNEXPECTED);
}

}  // namespace
