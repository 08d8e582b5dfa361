// ProcessIncomingMessages: when a poll is due, what it reads from the incoming file, and where the read
// position goes when the file grows, shrinks, is replaced or holds unfinished or over-long lines.
#include <gtest/gtest.h>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;

class Polling : public testsupport::ChannelTest {
protected:
    testsupport::RecordingSink sink{0, log};

    void SetUp() override { Advise(&sink); }

    // The texts delivered since the last call.
    std::vector<std::string> Delivered() {
        std::vector<std::string> texts;
        for (const auto& d : log) texts.push_back(d.Text1());
        log.clear();
        return texts;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(Polling, DueOnceTheWholeSecondChanges) {
    clock.Set(100.8);
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(component.Poll(), S_OK);  // the first poll of an object is always due
    EXPECT_EQ(Delivered(), Texts{"a"});

    AppendToFile(incoming, Line(2, "stop", "b"));
    clock.Set(100.9);
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(Delivered(), Texts{});
    clock.Set(101.1);  // only 0.3 s later, but a new second
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"b"});

    // A clock set back does not stop polling.
    AppendToFile(incoming, Line(3, "stop", "c"));
    clock.Set(50.2);
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"c"});
    EXPECT_EQ(component.LastPollTime(), 50);
}

TEST_F(Polling, MissingFileIsRetriedAtOnceAndReadWhenItAppears) {
    EXPECT_EQ(PollNextSecond(), S_OK);
    const std::time_t lastPoll = component.LastPollTime();
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(component.LastPollTime(), lastPoll);  // nothing completed, so nothing holds the next try back
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(component.Poll(), S_OK);  // same second: due, since the missing file was no completed read
    EXPECT_EQ(Delivered(), Texts{"a"});
}

TEST_F(Polling, EmptyFileCompletesARead) {
    AppendToFile(incoming, "");
    EXPECT_EQ(PollNextSecond(), S_OK);
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(Delivered(), Texts{});
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"a"});
}

TEST_F(Polling, ReadsOnlyWhatWasAppended) {
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "progress", "Step one", "done two"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].type, 8);
    EXPECT_EQ(log[1].Text1(), "Step one");
    EXPECT_EQ(log[1].Text2(), "done two");
    log.clear();
    AppendToFile(incoming, Line(3, "custom", "c"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"c"});
    EXPECT_EQ(component.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
}

TEST_F(Polling, KeepsOnlyRisingIds) {
    AppendToFile(incoming, Line(2, "stop", "2") + Line(3, "stop", "3") + Line(5, "stop", "5") + Line(4, "stop", "4") +
                               Line(5, "stop", "5b") + Line(6, "stop", "6"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), (Texts{"2", "3", "5", "6"}));
    EXPECT_EQ(component.LastIncomingId(), 6);
    EXPECT_EQ(component.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
}

TEST_F(Polling, InvalidLinesAreSkipped) {
    AppendToFile(incoming, "\r\n0\tstop\tzero\t\r\n-1\tstop\tneg\t\r\n1\tStop\tcase\t\r\nnoise\r\n" +
                               Line(2, "message", "ok") + "3\tstop\tlf only\tx\n");
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), (Texts{"ok", "lf only"}));
}

TEST_F(Polling, DeliversEveryFieldLayoutAndByteIntact) {
    using namespace std::string_literals;
    AppendToFile(incoming,
                 "1\tstop\r\n"                    // two fields
                 "2\tstop\tonly one\r\n"          // three fields
                 "3\tstop\t\tsecond only\r\n"     // an empty first text
                 "4\tstop\ta\tb\tc\td\r\n"        // five and more fields
                 "5\tstop\t\xFF\xC3(\tz\0z\r\n"s  // invalid UTF-8, a NUL byte
                 "6\tstop\t\xE2\x82\xAC \xF0\x9F\x99\x82\t\r\n");
    EXPECT_EQ(PollNextSecond(), S_OK);
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"", u""},   {u"only one", u""},           {u"", u"second only"},
        {u"a", u"b"}, {u"\uFFFD\uFFFD(", u"z\0z"s}, {u"\u20AC \U0001F642", u""}};
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[i].text1, expected[i].first) << i;
        EXPECT_EQ(log[i].text2, expected[i].second) << i;
    }
}

TEST_F(Polling, UnfinishedLastLineWaitsForItsLineFeed) {
    AppendToFile(incoming, Line(1, "stop", "a") + "2\tprogress\tStep o");
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"a"});
    const std::int64_t behindFirst = static_cast<std::int64_t>(Line(1, "stop", "a").size());
    EXPECT_EQ(component.ReadPosition().offset, behindFirst);
    AppendToFile(incoming, "ne\tdone\r");
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{});
    EXPECT_EQ(component.ReadPosition().offset, behindFirst);
    AppendToFile(incoming, "\n");
    EXPECT_EQ(PollNextSecond(), S_OK);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Text1(), "Step one");
    EXPECT_EQ(log[0].Text2(), "done");
}

TEST_F(Polling, StartsAgainFromTheTopWhenThePositionNoLongerBelongsToTheFile) {
    // Each case rewrites the file after messages 1 and 2 were taken in; the same poll then reads the new
    // file from its start, and the Id filter lets only messages above 2 through.
    const std::string taken = Line(1, "stop", "a") + Line(2, "stop", "b");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> rewrite;
        Texts expected;
    };
    const Case cases[] = {
        {"truncated to nothing, then a new message",
         [](const std::string& p) { testsupport::OverwriteFile(p, Line(3, "stop", "c")); }, Texts{"c"}},
        {"shorter file", [](const std::string& p) { testsupport::OverwriteFile(p, Line(5, "stop", "e")); }, Texts{"e"}},
        {"same inode, longer, no line end before the old position",
         [&](const std::string& p) {
             testsupport::OverwriteFile(p, Line(1, "stop", "aaaa") + Line(3, "stop", "c") + Line(4, "stop", "d"));
         },
         Texts{"c", "d"}},
        {"replaced by a longer file",
         [&](const std::string& p) {
             testsupport::ReplaceFile(p, taken + Line(1, "stop", "x") + Line(3, "stop", "c"));
         },
         Texts{"c"}},
        {"replaced by one of the same length",
         [&](const std::string& p) { testsupport::ReplaceFile(p, Line(3, "stop", "c") + Line(4, "stop", "d")); },
         Texts{"c", "d"}},
        {"truncated and refilled with lines as long as before",
         [](const std::string& p) {
             testsupport::OverwriteFile(p, Line(3, "stop", "c") + Line(4, "stop", "d") + Line(5, "stop", "e"));
         },
         Texts{"c", "d", "e"}},
        {"deleted and created again with lines as long as before",
         [](const std::string& p) {
             std::filesystem::remove(p);
             AppendToFile(p, Line(3, "stop", "c") + Line(4, "stop", "d") + Line(5, "stop", "e"));
         },
         Texts{"c", "d", "e"}},
        {"deleted and created again",
         [&](const std::string& p) {
             std::filesystem::remove(p);
             AppendToFile(p, Line(1, "stop", "aa") + Line(2, "stop", "bb") + Line(3, "stop", "c"));
         },
         Texts{"c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Component fresh(root.Get());
        testsupport::RecordingSink freshSink(1, log);
        LONG cookie;
        testsupport::OverwriteFile(incoming, taken);
        ASSERT_EQ(fresh->Advise(&freshSink, &cookie), S_OK);
        ASSERT_EQ(Delivered(), (Texts{"a", "b"}));
        c.rewrite(incoming);
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        EXPECT_EQ(Delivered(), c.expected);
        EXPECT_EQ(fresh.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
    }
}

TEST_F(Polling, BehindTheFirstKibibyteTheLineEndBeforeThePositionTellsARecutFile) {
    // The head that names the file is its first 1 KiB; a file rewritten with the same first line but cut into
    // lines differently behind it is told by the byte before the position, once the file has grown past it.
    const std::string first = Line(1, "stop", std::string(1100, 'a'));
    testsupport::OverwriteFile(incoming, first + Line(2, "stop", "b"));
    ASSERT_EQ(component.Poll(), S_OK);
    ASSERT_EQ(Delivered().size(), 2u);
    // The old position now falls inside message 3, which would be lost if it were trusted.
    testsupport::OverwriteFile(incoming, first + Line(3, "stop", "cccccccc") + Line(4, "stop", "d"));
    clock.Advance(1);
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(Delivered(), (Texts{"cccccccc", "d"}));
}

TEST_F(Polling, OverLongLinesAreDropped) {
    // A line of exactly the limit, line end included, is taken; one byte more and it is dropped.
    const std::string head = "1\tstop\t";
    const std::string longest = head + std::string(kMaxMessageLineBytes - head.size() - 3, 'x') + "\t\r\n";
    ASSERT_EQ(longest.size(), kMaxMessageLineBytes);
    const std::string tooLong = "2\tstop\t" + std::string(kMaxMessageLineBytes - head.size() - 2, 'y') + "\t\r\n";
    AppendToFile(incoming, longest + tooLong + Line(3, "stop", "after"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text1.size(), kMaxMessageLineBytes - head.size() - 3);
    EXPECT_EQ(log[1].Text1(), "after");
}

TEST_F(Polling, OverLongUnfinishedLineIsNeverBufferedAndSkippedOnceComplete) {
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    log.clear();
    const std::int64_t start = component.ReadPosition().offset;
    AppendToFile(incoming, "2\tstop\t" + std::string(3 * kMaxMessageLineBytes, 'z'));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(component.ReadPosition().offset, start);
    AppendToFile(incoming, "zzz\t\r\n" + Line(3, "stop", "c"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"c"});
    EXPECT_EQ(component.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
}

// Bytes this process has read from files so far.
long long BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

TEST_F(Polling, AnOverLongUnfinishedLineIsNotScannedAgain) {
    // At the start of the file and behind a line: each later poll reads only what was appended since.
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at the start of the file" : "behind a line");
        testsupport::TempFolder caseFolder;
        testsupport::Component fresh(testsupport::MakeRoot(caseFolder.Path()).Get());
        testsupport::RecordingSink freshSink(1, log);
        LONG cookie;
        ASSERT_EQ(fresh->Advise(&freshSink, &cookie), S_OK);
        const std::string path = caseFolder / "ToOrinServer.txt";
        log.clear();
        AppendToFile(path,
                     (atStart ? "" : Line(1, "stop", "a")) + "2\tstop\t" + std::string(3 * kMaxMessageLineBytes, 'z'));
        EXPECT_EQ(PollNextSecond(), S_OK);  // the fixture's component reads nothing of this folder
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        for (int poll = 0; poll < 3; ++poll) {
            AppendToFile(path, "zz");
            const long long before = BytesRead();
            clock.Advance(1);
            EXPECT_EQ(fresh.Poll(), S_OK);
            EXPECT_LT(BytesRead() - before, static_cast<long long>(kReadBlockBytes)) << poll;
        }
        AppendToFile(path, "\t\r\n" + Line(3, "stop", "c"));
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        EXPECT_EQ(Delivered(), atStart ? Texts{"c"} : (Texts{"a", "c"}));
        EXPECT_EQ(fresh.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(path).size()));
    }
}

TEST_F(Polling, LinesLongerThanTheFirstBlockAreReadWhole) {
    const std::string text(3 * kReadBlockBytes, 'q');
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", text, "end") + Line(3, "stop", "c"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].Text1(), text);
    EXPECT_EQ(log[1].Text2(), "end");
}

TEST_F(Polling, MessagesWithoutSinksAreStillTakenIn) {
    ASSERT_EQ(component->Unadvise(0), S_OK);
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(component.LastIncomingId(), 2);
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(Polling, AFailingSinkDoesNotGetTheMissedMessagesAgain) {
    sink.onMessage = [](const testsupport::Delivery& d) { return d.Text1() == "a" ? E_ACCESSDENIED : S_OK; };
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b"));
    EXPECT_EQ(PollNextSecond(), E_ACCESSDENIED);
    EXPECT_EQ(component.LastIncomingId(), 2);
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{"a"});
}

TEST_F(Polling, UnreadableFileIsNotAnError) {
    std::filesystem::create_directory(incoming);  // opens, but cannot be read as a file
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(Delivered(), Texts{});
}

}  // namespace
