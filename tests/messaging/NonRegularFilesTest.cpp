// Message files that are not regular files: a FIFO or a device in a file's place never hangs a call, a FIFO
// is never read from, and devices can still be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::Line;

class NonRegularFiles : public testsupport::ChannelTest {};

TEST_F(NonRegularFiles, AnIncomingFileThatIsNotRegularCountsAsMissing) {
    struct Case {
        const char* name;
        bool fifo;        // else a link to /dev/null
        bool withWriter;  // the FIFO has a writer holding a message in it
    };
    for (const Case c : {Case{"FIFO without a writer", true, false}, Case{"FIFO with a writer", true, true},
                         Case{"character device", false, false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(incoming);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(incoming.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/null", incoming);
        UniqueFd writer;
        const std::string pending = Line(1, "stop", "a");
        if (c.withWriter) {
            writer = UniqueFd(::open(incoming.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            ASSERT_TRUE(writer);
            ASSERT_TRUE(WriteAll(writer.Get(), pending));
        }
        testsupport::Component fresh(root.Get());
        testsupport::RecordingSink sink(0, log);
        LONG cookie;
        EXPECT_EQ(fresh->Advise(&sink, &cookie), S_OK);
        EXPECT_EQ(fresh.Poll(), S_OK);
        EXPECT_EQ(fresh.LastPollTime(), -500);  // no read completed: the next call tries again
        EXPECT_TRUE(log.empty());
        if (c.withWriter) {
            std::string left(pending.size() + 1, '\0');
            EXPECT_EQ(::read(writer.Get(), left.data(), left.size()), static_cast<ssize_t>(pending.size()));
            EXPECT_EQ(left.substr(0, pending.size()), pending);  // not eaten
        }
    }
}

TEST_F(NonRegularFiles, AnOutgoingFIFOWithoutAReaderFailsLikeAnyOpenFailure) {
    ASSERT_EQ(::mkfifo(outgoing.c_str(), 0600), 0);
    EXPECT_EQ(component.Write(4, "x"), E_UNEXPECTED);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Unable to open message file\n " + outgoing + ".");
    // With a reader the line goes to it, like to a device.
    const UniqueFd reader(::open(outgoing.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(component.Write(4, "y"), S_OK);
    char line[64] = {};
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(::read(reader.Get(), line, sizeof line))), "2\tstop\ty\t\r\n");
}

TEST_F(NonRegularFiles, AnOutgoingCharacterDeviceIsWritten) {
    std::filesystem::create_symlink("/dev/null", outgoing);
    EXPECT_EQ(component.Write(4, "x"), S_OK);
    EXPECT_EQ(component.Write(4, "y"), S_OK);
}

}  // namespace
