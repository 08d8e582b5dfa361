// OutgoingChannel on its own: numbering to the last Id and the path look-up through the locations it is given.
#include <gtest/gtest.h>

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

}  // namespace
