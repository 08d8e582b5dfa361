// OutgoingChannel on its own: numbering to the last Id, the path look-up through the locations it is given, and
// the file at the path written whatever became of the one written before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "CommunicationManager/messaging/OutgoingChannel.h"
#include "messaging/ProjectFilesSupport.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::ReadWholeFile;

TEST(OutgoingChannel, NumbersNeverOverflow) {
    testsupport::ProjectFiles project;
    const std::string& path = project.outgoing;
    OutgoingChannel channel(project.files, KapClockNow, std::numeric_limits<std::int32_t>::max() - 1);
    const KapBSTR last("last"), more("one too many");
    channel.Post(4, last, nullptr);
    try {
        channel.Post(4, more, nullptr);
        FAIL() << "a number past the last was handed out";
    } catch (const KapResult& failure) {
        EXPECT_EQ(failure.GetHResult(), E_UNEXPECTED);
        EXPECT_EQ(failure.GetDescription(),
                  "No message number left: this object has already numbered 2147483647 messages.");
    }
    EXPECT_EQ(ReadWholeFile(path), "2147483647\tstop\tlast\t\r\n");
    EXPECT_EQ(channel.OutgoingCount(), std::numeric_limits<std::int32_t>::max());
}

TEST(OutgoingChannel, AFailedPathLookUpUsesUpTheNumberAndIsAskedAgain) {
    testsupport::ProjectFiles project;
    const std::string& path = project.outgoing;
    OutgoingChannel channel(project.files, KapClockNow);
    const KapBSTR text("x");
    project.project.result = E_ACCESSDENIED;
    EXPECT_THROW(channel.Post(1, text, nullptr), KapResult);
    project.project.result = S_OK;
    channel.Post(1, text, nullptr);
    channel.Post(1, text, nullptr);
    EXPECT_EQ(project.project.calls, 2);
    EXPECT_EQ(ReadWholeFile(path), "2\tcustom\tx\t\r\n3\tcustom\tx\t\r\n");
    EXPECT_EQ(channel.WritePath(), path);
}

// Whatever became of the file the last message went into (its descriptor possibly kept), the next message goes
// into the file at the path, and the file renamed away keeps what it held. A file in its place that ends in an
// unfinished line of exactly the old file's size is still looked at: where the old file ended says nothing of it.
TEST(OutgoingChannel, TheNextMessageGoesIntoTheFileAtThePath) {
    const std::string first = "1\tcustom\tx\t\r\n", second = "2\tcustom\tx\t\r\n";
    struct Case {
        const char* name;
        const char* aside;   // where the first file went, or nullptr when nowhere
        const char* placed;  // what was put at the path afterwards, or nullptr for nothing
        std::string atPath;  // the file at the path after the second message
    };
    const Case cases[] = {
        {"renamed away", ".1", nullptr, second},
        {"renamed away, an empty one in its place", ".1", "", second},
        {"deleted", nullptr, nullptr, second},
        {"deleted, a whole line in its place", nullptr, "9\tstop\ta\t\r\n", "9\tstop\ta\t\r\n" + second},
        {"renamed away, as long a fragment in its place", ".1", "9\tstop\tabcdef", "#\tstop\tabcdef" + second + second},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ProjectFiles project;
        const std::string& path = project.outgoing;
        OutgoingChannel channel(project.files, KapClockNow);
        const KapBSTR text("x");
        channel.Post(1, text, nullptr);
        if (c.aside)
            std::filesystem::rename(path, path + c.aside);
        else
            std::filesystem::remove(path);
        if (c.placed) testsupport::AppendToFile(path, c.placed);
        channel.Post(1, text, nullptr);
        EXPECT_EQ(ReadWholeFile(path), c.atPath);
        if (c.aside) {
            EXPECT_EQ(ReadWholeFile(path + c.aside), first);
        }
    }
}

// A file truncated where it lies is the same file: the next message goes at its new end.
TEST(OutgoingChannel, AFileTruncatedInPlaceIsWrittenAtItsEnd) {
    testsupport::ProjectFiles project;
    const std::string& path = project.outgoing;
    OutgoingChannel channel(project.files, KapClockNow);
    const KapBSTR text("x");
    channel.Post(1, text, nullptr);
    std::filesystem::resize_file(path, 0);
    channel.Post(1, text, nullptr);
    testsupport::AppendToFile(path, "9\tstop\ta");  // a fragment left by someone else
    channel.Post(1, text, nullptr);
    EXPECT_EQ(ReadWholeFile(path), "2\tcustom\tx\t\r\n#\tstop\ta3\tcustom\tx\t\r\n3\tcustom\tx\t\r\n");
}

}  // namespace
