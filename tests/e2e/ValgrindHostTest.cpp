// A host under valgrind's memcheck, through the whole road (load, create, connect, replay, post, poll, stop,
// release, unload): no errors and no leaks.
#include <gtest/gtest.h>

#include "E2eProcess.h"

namespace {

using namespace e2e;

// Each road gets its own temporary folder, with two incoming lines in place before the host
// starts; the test then posts one message, waits for the host to end and checks what it printed,
// returned and wrote.
TEST(HostUnderValgrind, HasNoErrorsAndNoLeaks) {
    const std::vector<std::string> roads[] = {{"--dispatch"}, {"--via", "xpcom"}};
    for (const std::vector<std::string>& road : roads) {
        SCOPED_TRACE(road.back());
        TempFolder folder;
        const std::string dir = folder.Path().string();
        AppendFile(folder / "ToOrinServer.txt", "1\tprogress\tStep one\tdone\r\n2\tstop\tall\tdone\r\n");
        // A leak counts as an error only through --errors-for-leak-kinds, and an error reaches the
        // exit status only through --error-exitcode; --quiet keeps valgrind's banner out of the
        // stderr expected to be empty.
        std::vector<std::string> argv{LX_VALGRIND_PATH,
                                      "--quiet",
                                      "--error-exitcode=99",
                                      "--leak-check=full",
                                      "--show-leak-kinds=definite,indirect,possible",
                                      "--errors-for-leak-kinds=definite,indirect,possible",
                                      LX_HOST_PATH,
                                      dir,
                                      "--stop-at-eof"};
        // Appended after LX_HOST_PATH, these arguments go to the host, not to valgrind.
        argv.insert(argv.end(), road.begin(), road.end());
        Child host(argv, folder / "valgrind.err");
        host.Write("message\tunder\tvalgrind\n");
        host.CloseInput();
        // The host prints messages without their id and with a bare newline.
        EXPECT_EQ(host.ReadRest(After(240)), "progress\tStep one\tdone\nstop\tall\tdone\n");
        EXPECT_EQ(host.ExitCode(After(240)), 0) << host.Stderr();
        EXPECT_EQ(host.Stderr(), "");
        EXPECT_EQ(ReadFile(folder / "FromOrinServer.txt"), "1\tmessage\tunder\tvalgrind\r\n");
    }
}

}  // namespace
