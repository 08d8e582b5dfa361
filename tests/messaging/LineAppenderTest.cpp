// The appender where the file system does not behave as a local one: an append that lands at the file's real
// end while the descriptor's offset says otherwise, a mark that goes to the end, and the descriptor the
// outgoing file is opened with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/TornLine.h"
#include "support/MessagingTestSupport.h"
#include "support/TempFolder.h"

namespace {

using testsupport::OverwriteFile;
using testsupport::ReadWholeFile;

// As on a network mount, the server appends at the file's real end while this machine's kernel sets the
// descriptor's offset from its own idea of the size: the line goes in at the end, the offset is left
// where this appender's last line ended plus the line, as if nobody else had appended since.
struct ServerAppend {
    std::string path;
    off_t believedSize = 0;
    ssize_t operator()(int fd, const char* bytes, std::size_t size) {
        const UniqueFd server = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const ssize_t written = ::write(server.Get(), bytes, size);
        believedSize += written;
        ::lseek(fd, believedSize, SEEK_SET);
        return written;
    }
};

// Another machine appended a whole line and then left one unfinished: this machine's line is glued onto that
// fragment, though the offset says it followed its own last line. The fragment is found by reading the file's
// end, marked, and the line appended again, whole; the other machine's whole line is left as it is.
TEST(LineAppender, FindsItsLineByTheFileNotByTheOffset) {
    testsupport::TempFolder folder;
    const std::string path = folder / "FromOrinServer.txt";
    const std::string first = "1\tmessage\tmine\t\r\n", second = "2\tmessage\tmine again\t\r\n";
    OverwriteFile(path, "");
    const UniqueFd fd = OpenFile(path.c_str(), O_RDWR | O_CLOEXEC);
    ServerAppend server{path};
    LineAppender appender([] { return 0.0; }, std::ref(server));
    ASSERT_EQ(appender.Append(fd.Get(), path, first), 0);
    EXPECT_EQ(appender.LastLineEnd(), static_cast<std::int64_t>(first.size()));
    const std::string remote = "7\tprogress\tremote\t\r\n", fragment = "8\tprogr";
    OverwriteFile(path, first + remote + fragment);
    ASSERT_EQ(appender.Append(fd.Get(), path, second), 0);
    const std::string file = ReadWholeFile(path);
    EXPECT_EQ(file, first + remote + "#" + fragment.substr(1) + second + second);
    EXPECT_EQ(appender.LastLineEnd(), static_cast<std::int64_t>(file.size()));
}

// A mark through a descriptor that appends lands at the end: it is found missing where it belongs, and fails.
TEST(LineAppender, AMarkThatLandsElsewhereFails) {
    testsupport::TempFolder folder;
    const std::string path = folder / "ToOrinServer.txt";
    OverwriteFile(path, "1\tstop\ta\t\r\n2\tsto");
    for (const int flags : {O_RDWR, O_RDWR | O_APPEND}) {
        const UniqueFd mender = OpenFile(path.c_str(), flags | O_CLOEXEC);
        const bool appends = flags & O_APPEND;
        EXPECT_EQ(MarkLineUnreadable(mender.Get(), 11), !appends);
        EXPECT_EQ(ReadWholeFile(path).substr(11, 1), appends ? "2" : "#");
        OverwriteFile(path, "1\tstop\ta\t\r\n2\tsto");
    }
}

// The outgoing file is opened for reading too (some network clients refuse a write-only append), still
// appending; a FIFO without a reader still fails to open, since this process must never become its reader.
TEST(LineAppender, TheOutgoingFileIsOpenedForReadingAndAppending) {
    testsupport::TempFolder folder;
    const std::string path = folder / "FromOrinServer.txt";
    const UniqueFd file = OpenForAppending(path);
    ASSERT_TRUE(file);
    const int flags = ::fcntl(file.Get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_APPEND);
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(OpenForAppending(fifo));
}

}  // namespace
