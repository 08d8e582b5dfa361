// WriteMessage: numbering, the outgoing line, and every way appending to the outgoing file can fail.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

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

TEST_F(PostingFailures, OutgoingFolderMissing) {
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

TEST_F(PostingFailures, DeviceFull) {
    diskManager.composedPath = "/dev/full";
    ExpectFailure(E_UNEXPECTED, "Unable to write message file\n /dev/full.");
    EXPECT_EQ(component.OutgoingCount(), 1);
}

TEST_F(PostingFailures, TypeWithoutKeywordStillNeedsTheFile) {
    diskManager.composedPath = folder / "missing/FromOrinServer.txt";
    EXPECT_EQ(component.Write(3, "a", "b"), E_UNEXPECTED);
}

}  // namespace
