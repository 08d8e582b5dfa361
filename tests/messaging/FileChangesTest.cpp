// Whatever is done to the incoming file between polls (rotated, truncated, re-created, swapped, rewritten),
// a poll loses no message, repeats none and keeps the file's order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommunicationManager/messaging/ReadPosition.h"
#include "support/MessagingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AppendToFile;
using testsupport::Line;
using testsupport::OverwriteFile;

// Message `id` as a line of one width for every Id up to 99999, so that files of different messages can be
// of one size. Its first text is "m<id>".
std::string FixedLine(int id) {
    const std::string number = std::to_string(id);
    return Line(id, "progress", "m" + number, std::string(2 * (5 - number.size()), '.'));
}

std::string FixedLines(int first, int last) {
    std::string lines;
    for (int id = first; id <= last; ++id) lines += FixedLine(id);
    return lines;
}

std::vector<int> Ids(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// An over-long line a peer has not finished: 1.5 MiB without a line feed (never a message: its Id is 0).
const std::string kOverLongUnfinished = "0\tprogress\t" + std::string(3 * kMaxMessageLineBytes / 2, 'z');

class FileChanges : public ::testing::Test {
protected:
    testsupport::TempFolder top;
    testsupport::TempFolder elsewhere;
    testsupport::TestClock clock;
    const fs::path project = top.Path() / "project";
    const std::string incoming = (project / "ToOrinServer.txt").string();
    testsupport::DeliveryLog log;

    // The Ids delivered to the sink since the last call, read back from the first texts.
    std::vector<int> Delivered() {
        std::vector<int> ids;
        for (const testsupport::Delivery& d : log) ids.push_back(std::stoi(d.Text1().substr(1)));
        log.clear();
        return ids;
    }
};

TEST_F(FileChanges, LoseNothingAndRepeatNothing) {
    struct Case {
        const char* name;
        std::string before;  // what the file holds at the first poll
        std::function<void()> change;
        std::vector<int> expected;  // what the poll after the change delivers
        bool throughLink = false;   // the file's name is a symbolic link to a file elsewhere
    };
    // Each new file goes on with the Ids where the old one stopped, as a peer numbers them; lines it shares
    // with the old file keep their Ids and are not delivered again.
    const std::string hundred = FixedLines(1, 100);
    const std::string samePrefix = FixedLines(1, 50) + FixedLines(101, 200);
    const auto deleteAndWrite = [this](const std::string& content) {
        fs::remove(incoming);
        AppendToFile(incoming, content);
    };
    const Case cases[] = {
        {"rotated: renamed away, a new file in its place", hundred,
         [&] {
             fs::rename(incoming, incoming + ".1");
             AppendToFile(incoming, FixedLines(101, 150));
         },
         Ids(101, 150)},
        {"truncated in place and refilled", hundred, [&] { OverwriteFile(incoming, FixedLines(101, 160)); },
         Ids(101, 160)},
        {"deleted and written anew", hundred, [&] { deleteAndWrite(FixedLines(101, 160)); }, Ids(101, 160)},
        {"truncated and refilled, the first KiB unchanged", hundred, [&] { OverwriteFile(incoming, samePrefix); },
         Ids(101, 200)},
        {"deleted and written anew, the first KiB unchanged", hundred, [&] { deleteAndWrite(samePrefix); },
         Ids(101, 200)},
        {"over-long unfinished first line, then truncated and refilled", kOverLongUnfinished,
         [&] { OverwriteFile(incoming, FixedLines(1, 60000)); }, Ids(1, 60000)},
        {"over-long unfinished first line, then deleted and written anew", kOverLongUnfinished,
         [&] { deleteAndWrite(FixedLines(1, 60000)); }, Ids(1, 60000)},
        {"over-long unfinished first line, then refilled behind the same first KiB", kOverLongUnfinished,
         [&] { OverwriteFile(incoming, kOverLongUnfinished.substr(0, 2000) + "\r\n" + FixedLines(1, 60000)); },
         Ids(1, 60000)},
        {"a symbolic link swapped to another file", hundred,
         [&] {
             const std::string other = elsewhere / "b.txt";
             OverwriteFile(other, samePrefix);
             fs::create_symlink(other, incoming + ".new");
             fs::rename(incoming + ".new", incoming);
         },
         Ids(101, 200), true},
        {"the folder replaced", hundred,
         [&] {
             fs::rename(project, top.Path() / "old-project");
             fs::create_directory(project);
             AppendToFile(incoming, FixedLines(101, 150));
         },
         Ids(101, 150)},
        {"rewritten to the same size", hundred,
         [&] { OverwriteFile(incoming, FixedLines(1, 50) + FixedLines(101, 150)); }, Ids(101, 150)},
        {"rewritten to the same size, then appended to", hundred,
         [&] { OverwriteFile(incoming, FixedLines(1, 50) + FixedLines(101, 151)); }, Ids(101, 151)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top.Path());
        fs::create_directories(project);
        if (c.throughLink) {
            OverwriteFile(elsewhere / "a.txt", c.before);
            fs::create_symlink(elsewhere / "a.txt", incoming);
        } else {
            OverwriteFile(incoming, c.before);
        }
        testsupport::Component component(testsupport::MakeRoot(project.string()).Get());
        testsupport::RecordingSink sink(0, log);
        LONG cookie;
        ASSERT_EQ(component->Advise(&sink, &cookie), S_OK);
        ASSERT_EQ(Delivered(), c.before == kOverLongUnfinished ? std::vector<int>{} : Ids(1, 100));
        c.change();
        clock.Advance(1);
        EXPECT_EQ(component.Poll(), S_OK);
        EXPECT_EQ(Delivered(), c.expected);
        // The position stands behind the last line: what comes next is delivered alone.
        const int next = c.expected.back() + 1;
        AppendToFile(incoming, FixedLine(next));
        clock.Advance(1);
        EXPECT_EQ(component.Poll(), S_OK);
        EXPECT_EQ(Delivered(), std::vector<int>{next});
    }
}

// The bytes before the position are looked at when the file has grown or its change time moved; an idle file
// costs one read of its head. Driven with made-up change times, so that the rule does not hang on how finely
// a file system keeps them.
TEST_F(FileChanges, AFileOfTheSameSizeIsCheckedBehindItsHeadWhenItsChangeTimeMoved) {
    fs::create_directories(project);
    OverwriteFile(incoming, FixedLines(1, 100));
    // Adopts the position for the file as it is now; one that starts again from the top is then moved behind
    // the whole file, as a read would. Tells whether the position was kept.
    const auto adopt = [&](ReadPosition& position, long changeTime) {
        const UniqueFd fd = OpenFile(incoming.c_str(), O_RDONLY);
        struct stat status {};
        EXPECT_EQ(::fstat(fd.Get(), &status), 0);
        status.st_ctim = {1000, changeTime};
        position.Adopt(fd.Get(), status);
        const bool kept = position.offset != 0;
        if (!kept) {
            position.offset = static_cast<std::int64_t>(status.st_size);
            position.Record(fd.Get());
        }
        return kept;
    };
    ReadPosition position;
    adopt(position, 1);
    // The same size and the same first KiB, other lines behind it.
    ASSERT_EQ((FixedLines(1, 50) + FixedLines(101, 150)).size(), FixedLines(1, 100).size());
    OverwriteFile(incoming, FixedLines(1, 50) + FixedLines(101, 150));
    ReadPosition sameTime = position;
    EXPECT_TRUE(adopt(sameTime, 1)) << "nothing tells it from the old file: same head, same change time";
    EXPECT_FALSE(adopt(position, 2)) << "its change time moved: the bytes before the position tell it";
    EXPECT_TRUE(adopt(position, 2)) << "unchanged since";
}

}  // namespace
