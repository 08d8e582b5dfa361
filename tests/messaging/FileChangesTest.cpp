// Whatever is done to the incoming file between polls (rotated, truncated, re-created, swapped, rewritten,
// marked), a poll loses no message, repeats none and keeps the file's order: the cases of
// tests/cases/file-changes.json, which every reader of the message files is held to. The component delivers
// only rising Ids of what a reader finds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommunicationManager/messaging/ReadPosition.h"
#include "support/MessagingTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/SharedCases.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AppendToFile;
using testsupport::Json;
using testsupport::Line;
using testsupport::OverwriteFile;

class FileChanges : public ::testing::Test {
protected:
    testsupport::TestClock clock;
    testsupport::DeliveryLog log;

    // The first texts delivered to the sink since the last call.
    std::vector<std::string> Delivered() {
        std::vector<std::string> texts;
        for (const testsupport::Delivery& d : log) texts.push_back(d.Text1());
        log.clear();
        return texts;
    }
};

// What the component delivers of what a reader finds: each message above the last Id delivered.
std::vector<std::string> RisingIds(const Json& prints, int& lastId) {
    std::vector<std::string> texts;
    for (const auto& [id, text] : testsupport::CasePrints(prints))
        if (id > lastId) {
            lastId = id;
            texts.push_back(text);
        }
    return texts;
}

TEST_F(FileChanges, LoseNothingAndRepeatNothing) {
    for (const Json& c : testsupport::LoadCases("file-changes", "cases")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const testsupport::ScopedEnv identity(
            "LX_FILE_IDENTITY", c.contains("identity") ? c["identity"].get<std::string>().c_str() : nullptr);
        testsupport::TempFolder top;
        const testsupport::CaseFolder folder(top.Path(), c, "ToOrinServer.txt");
        for (const Json& step : c["before"]) folder.Apply(step);
        testsupport::Component component(testsupport::MakeRoot(folder.Folder().string()).Get());
        testsupport::RecordingSink sink(0, log);
        LONG cookie;
        ASSERT_EQ(component->Advise(&sink, &cookie), S_OK);
        int lastId = 0;
        EXPECT_EQ(Delivered(), RisingIds(c["prints"], lastId));
        for (const Json& look : c["looks"]) {
            for (const Json& step : look["steps"]) folder.Apply(step);
            clock.Advance(1);
            EXPECT_EQ(component.Poll(), S_OK);
            EXPECT_EQ(Delivered(), RisingIds(look["prints"], lastId));
        }
        // The position stands behind the last line: what comes next is delivered alone.
        AppendToFile(folder.File(), Line(lastId + 1, "message", "next"));
        clock.Advance(1);
        EXPECT_EQ(component.Poll(), S_OK);
        EXPECT_EQ(Delivered(), std::vector<std::string>{"next"});
    }
}

// The bytes before the position are looked at when the file has grown or its change time moved; an idle file
// costs one read of its head. Driven with made-up change times, so that the rule does not hang on how finely
// a file system keeps them.
TEST_F(FileChanges, AFileOfTheSameSizeIsCheckedBehindItsHeadWhenItsChangeTimeMoved) {
    testsupport::TempFolder folder;
    const std::string incoming = folder / "ToOrinServer.txt";
    const auto lines = [](int first, int last) {
        return testsupport::CaseContent(Json::array({{{"lines", {"line", first, last, 32}}}}));
    };
    OverwriteFile(incoming, lines(1, 100));
    // Checks the file as it is now, with a made-up change time, and acts on the verdict; a position that starts
    // again is then moved behind the whole file, as a read would.
    const auto check = [&](ReadPosition& position, long changeTime) {
        const UniqueFd fd = OpenFile(incoming.c_str(), O_RDONLY);
        struct stat status {};
        EXPECT_EQ(::fstat(fd.Get(), &status), 0);
        status.st_ctim = {1000, changeTime};
        const FileChange change = position.Check(fd.Get(), status);
        position.Follow(change, status);
        if (position.offset == 0) {
            position.offset = static_cast<std::int64_t>(status.st_size);
            position.Record(fd.Get(), change);
        }
        return change;
    };
    ReadPosition position;
    EXPECT_EQ(check(position, 1), FileChange::First);
    // The same size and the same first KiB, other lines behind it.
    ASSERT_EQ((lines(1, 50) + lines(101, 150)).size(), lines(1, 100).size());
    OverwriteFile(incoming, lines(1, 50) + lines(101, 150));
    ReadPosition sameTime = position;
    EXPECT_EQ(check(sameTime, 1), FileChange::Same) << "nothing tells it from the old file: same head, same time";
    EXPECT_EQ(check(position, 2), FileChange::Rewritten) << "its change time moved: the bytes before tell it";
    EXPECT_EQ(check(position, 2), FileChange::Same) << "unchanged since";
}

// Each change has its verdict, and only those that make the file another one start the reading again. A mark
// is not a rewrite: a line's first byte become '#' is the one change the format allows inside a file.
TEST_F(FileChanges, EachChangeHasItsVerdict) {
    const std::string before = Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c");
    const struct {
        const char* name;
        std::function<void(const std::string& path)> change;
        FileChange verdict;
    } cases[] = {
        {"nothing", [](const std::string&) {}, FileChange::Same},
        {"appended", [](const std::string& path) { AppendToFile(path, Line(4, "stop", "d")); }, FileChange::Grown},
        {"a line marked", [&](const std::string& path) { OverwriteFile(path, "#" + before.substr(1)); },
         FileChange::Marked},
        {"a line marked behind another",
         [&](const std::string& path) {
             std::string marked = before;
             marked[Line(1, "stop", "a").size()] = '#';
             OverwriteFile(path, marked + Line(4, "stop", "d"));
         },
         FileChange::Marked},
        {"a '#' inside a line",
         [&](const std::string& path) { OverwriteFile(path, before.substr(0, 3) + "#" + before.substr(4)); },
         FileChange::Rewritten},
        {"a line end marked",
         [&](const std::string& path) {
             std::string marked = before;
             marked[Line(1, "stop", "a").size() - 1] = '#';
             OverwriteFile(path, marked);
         },
         FileChange::Rewritten},
        {"truncated", [](const std::string& path) { OverwriteFile(path, Line(1, "stop", "a")); },
         FileChange::Truncated},
        {"replaced", [&](const std::string& path) { testsupport::ReplaceFile(path, before); }, FileChange::Replaced},
        {"rewritten", [&](const std::string& path) { OverwriteFile(path, Line(7, "stop", "x") + before.substr(11)); },
         FileChange::Rewritten},
    };
    // Checked by its own reads, and through the reader made for the check, which reads the bytes before the
    // position with its first block when the file grew.
    for (const auto& c : cases)
        for (const bool throughReader : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (throughReader ? ", through the reader" : ""));
            testsupport::TempFolder folder;
            const std::string path = folder.Write("ToOrinServer.txt", before);
            ReadPosition position;
            {
                const UniqueFd fd = OpenFile(path.c_str(), O_RDONLY);
                struct stat status {};
                ASSERT_EQ(::fstat(fd.Get(), &status), 0);
                position.Follow(position.Check(fd.Get(), status), status);
                position.offset = static_cast<std::int64_t>(before.size());
                position.Record(fd.Get(), FileChange::First);
            }
            c.change(path);
            const UniqueFd fd = OpenFile(path.c_str(), O_RDONLY);
            struct stat status {};
            ASSERT_EQ(::fstat(fd.Get(), &status), 0);
            std::optional<LineReader> lines;
            if (throughReader) lines.emplace(fd.Get(), position);
            const FileChange verdict = position.Check(fd.Get(), status, lines ? &*lines : nullptr);
            EXPECT_EQ(verdict, c.verdict) << Describe(verdict);
            position.Follow(verdict, status);
            EXPECT_EQ(position.offset, StartsOver(verdict) ? 0 : static_cast<std::int64_t>(before.size()));
            // What the reader then hands out is what lies behind the position.
            if (lines && !StartsOver(verdict)) {
                const ReadLine* next = lines->Next();
                const std::string behind = testsupport::ReadWholeFile(path).substr(before.size());
                EXPECT_EQ(next ? std::string(next->text) + "\r\n" : "", behind);
            }
        }
}

}  // namespace
