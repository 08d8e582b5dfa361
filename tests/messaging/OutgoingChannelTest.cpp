// OutgoingChannel on its own: numbering to the last Id and the path look-up it is given.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "CommunicationManager/messaging/OutgoingChannel.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::ReadWholeFile;

TEST(OutgoingChannel, NumbersNeverOverflow) {
    testsupport::TempFolder folder;
    const std::string path = folder / "FromOrinServer.txt";
    OutgoingChannel channel([&] { return path; }, KapClockNow, std::numeric_limits<std::int32_t>::max() - 1);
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
    testsupport::TempFolder folder;
    const std::string path = folder / "FromOrinServer.txt";
    int asked = 0;
    OutgoingChannel channel(
        [&]() -> std::string {
            if (++asked == 1) throw std::runtime_error("no project");
            return path;
        },
        KapClockNow);
    const KapBSTR text("x");
    EXPECT_THROW(channel.Post(1, text, nullptr), std::runtime_error);
    channel.Post(1, text, nullptr);
    channel.Post(1, text, nullptr);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ReadWholeFile(path), "2\tcustom\tx\t\r\n3\tcustom\tx\t\r\n");
    EXPECT_EQ(channel.WritePath(), path);
}

}  // namespace
