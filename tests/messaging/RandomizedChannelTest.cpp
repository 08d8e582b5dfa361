// A peer appends 100,000 messages in chunks of random sizes that split lines anywhere (also between the
// carriage return and the line feed), with invalid lines among them, while the component polls with an
// advancing clock: every message must arrive exactly once, in order, with its texts intact.
#include <gtest/gtest.h>

#include <random>

#include "support/MessagingTestSupport.h"

namespace {

struct Expected {
    LONG type;
    std::string text1, text2;
};

std::string RandomText(std::mt19937& random) {
    static const char* const pieces[] = {
        "a", "Z", "7", " ", "  ", "step", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x99\x82", "-", "=", "\"", "\\", "\x01"};
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 8)(random);
    for (int i = 0; i < count; ++i)
        text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    return text;
}

TEST(RandomizedChannel, EveryMessageArrivesOnceInOrderAndIntact) {
    constexpr int kMessages = 100000;
    constexpr unsigned kSeed = 20240611;
    std::mt19937 random(kSeed);
    SCOPED_TRACE(kSeed);

    // The peer's whole output, and what the component must deliver from it.
    std::string stream;
    std::vector<Expected> expected;
    expected.reserve(kMessages);
    static const char* const keywords[] = {"custom", "intermediate", "stop", "progress", "message"};
    static const LONG types[] = {1, 2, 4, 8, 16};
    int id = 0;
    while (expected.size() < kMessages) {
        const int roll = std::uniform_int_distribution<int>(0, 99)(random);
        if (roll == 0) {
            stream += "garbage line\r\n";
            continue;
        }
        if (roll == 1) {
            stream += std::to_string(id) + "\tstop\trepeated Id\t\r\n";  // not above the last: dropped
            continue;
        }
        id += std::uniform_int_distribution<int>(1, 3)(random);
        const std::size_t kind = std::uniform_int_distribution<std::size_t>(0, 4)(random);
        Expected message{types[kind], RandomText(random), RandomText(random)};
        stream += std::to_string(id) + "\t" + keywords[kind] + "\t" + message.text1 + "\t" + message.text2;
        stream += roll == 2 ? "\n" : "\r\n";
        expected.push_back(std::move(message));
    }

    testsupport::TempFolder folder;
    testsupport::TestClock clock;
    const auto root = testsupport::MakeRoot(folder.Path());
    testsupport::Component component(root.Get());
    testsupport::DeliveryLog log;
    log.reserve(kMessages);
    testsupport::RecordingSink sink(0, log);
    LONG cookie;
    ASSERT_EQ(component->Advise(&sink, &cookie), S_OK);

    const std::string incoming = folder / "ToOrinServer.txt";
    std::size_t written = 0;
    while (written < stream.size()) {
        const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 4096)(random);
        const std::string_view piece = std::string_view(stream).substr(written, chunk);
        testsupport::AppendToFile(incoming, piece);
        written += piece.size();
        // Mostly in a new second; sometimes in the same one, when the poll must read nothing.
        if (std::uniform_int_distribution<int>(0, 3)(random) != 0) clock.Advance(1);
        ASSERT_EQ(component.Poll(), S_OK);
    }
    clock.Advance(1);
    ASSERT_EQ(component.Poll(), S_OK);

    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(log[i].type, expected[i].type) << i;
        ASSERT_EQ(log[i].Text1(), expected[i].text1) << i;
        ASSERT_EQ(log[i].Text2(), expected[i].text2) << i;
    }
    EXPECT_EQ(component.LastIncomingId(), id);
    EXPECT_EQ(component.ReadPosition().offset, static_cast<std::int64_t>(stream.size()));
}

}  // namespace
