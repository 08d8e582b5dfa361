// The README's C++ hosts: the README shows each example file whole, and the event-loop host built from it
// talks with lxcomm-peer.
#include <gtest/gtest.h>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;

// The install test also builds the minimal host from the README's text against an installed copy.
TEST(Examples, TheReadmeShowsEachProgramWhole) {
    const std::string readme = testsupport::ReadWholeFile(std::string(LX_SOURCE_DIR) + "/README.md");
    for (const char* example : {"minimal_host.cpp", "event_loop_host.cpp"}) {
        const std::string program = testsupport::ReadWholeFile(std::string(LX_SOURCE_DIR) + "/examples/" + example);
        ASSERT_FALSE(program.empty()) << example;
        EXPECT_NE(readme.find("```cpp\n" + program + "```\n"), std::string::npos) << example;
    }
}

TEST(EventLoopExample, HearsTheHistoryThenEachMessageAndPostsItsInput) {
    TempFolder folder;
    const std::string dir = folder.Path().string();
    EXPECT_EQ(Peer(folder, {"send", dir, "progress", "before", "start"}), "1\n");
    Child host({LX_EVENT_LOOP_HOST_PATH, dir}, folder / "host.err");
    EXPECT_EQ(host.ReadLine(After(kPatience)), "8\tbefore\tstart");
    EXPECT_EQ(Peer(folder, {"send", dir, "message", "while", "running"}), "2\n");
    EXPECT_EQ(host.ReadLine(After(kPatience)), "16\twhile\trunning");
    host.Write("posted by the example\n");
    EXPECT_EQ(Peer(folder, {"follow", dir, "--from-start", "--count", "1", "--timeout", "60"}),
              "1\tmessage\tposted by the example\t\n");
    EXPECT_EQ(Peer(folder, {"send", dir, "stop", "bye", ""}), "3\n");
    EXPECT_EQ(host.ReadLine(After(kPatience)), "4\tbye\t");
    EXPECT_EQ(host.ExitCode(After(kPatience)), 0) << host.Stderr();
    EXPECT_EQ(host.Stderr(), "");
}

// A folder that does not exist is named once, instead of a wait for ever.
TEST(EventLoopExample, SaysSoWhenItsFolderDoesNotExist) {
    TempFolder folder;
    const std::string missing = folder / "typo";
    Child host({LX_EVENT_LOOP_HOST_PATH, missing}, folder / "host.err");
    EXPECT_EQ(host.ExitCode(After(kPatience)), 1);
    EXPECT_EQ(host.Stderr(), "event_loop_host: " + missing + ": No such file or directory\n");
}

}  // namespace
