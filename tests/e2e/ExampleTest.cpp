// The event-loop host of docs/hosts.md talks with lxcomm-peer. (The documents' test checks that they show
// each example whole.)
#include <gtest/gtest.h>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;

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
