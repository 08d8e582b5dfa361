// The programs' standard output after a stop request: what was read for the reader still goes out while the
// reader takes it, and once it has been cut short it stays so, so that a follower never records a position
// beyond what went out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "tools/common/Output.h"

namespace {

// A stop request for the length of a test.
class StopRequested {
public:
    StopRequested() { stopsignals::g_stopRequested = SIGTERM; }
    ~StopRequested() { stopsignals::g_stopRequested = 0; }
};

std::string ManyLines() {
    std::string lines;
    for (int n = 1; lines.size() < 3 * lxtext::Output::kBlockBytes; ++n) lines += "line " + std::to_string(n) + "\n";
    return lines;
}

TEST(OutputAfterAStop, EverythingGoesOutToAReaderThatReads) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    });
    const std::string lines = ManyLines();
    bool complete = true;
    {
        lxtext::Output out(ends[1]);
        const StopRequested stop;
        // In batches of whole lines, as a follower's looks hand them on; every other one made in place in the
        // output's block, as the programs make their lines.
        for (std::size_t at = 0, batch = 0; at < lines.size(); ++batch) {
            const std::size_t lf = lines.find('\n', std::min(lines.size() - 1, at + 1000));
            const std::size_t end = lf == std::string::npos ? lines.size() : lf + 1;
            const std::string_view piece = std::string_view(lines).substr(at, end - at);
            if (batch % 2 == 0) {
                complete = out.Append(piece) && complete;
            } else {
                std::string* const block = out.Block();
                if (!block) {
                    ADD_FAILURE() << "no block while the output is neither failed nor cut short";
                    break;
                }
                *block += piece;
                complete = out.Appended() && complete;
            }
            at = end;
        }
        complete = out.Flush() && complete;
    }
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(complete);
    EXPECT_EQ(got, lines);
}

TEST(OutputAfterAStop, AReaderThatTakesNothingCutsItShortForGood) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The pipe is full: nothing more goes in until someone reads.
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    while (write(ends[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
    lxtext::Output out(ends[1], 0.0);
    const StopRequested stop;
    const std::string lines = ManyLines();
    EXPECT_FALSE(out.Append(lines));
    // Later lines are dropped too, and no flush reports the output complete again.
    EXPECT_FALSE(out.Append("more\n"));
    EXPECT_EQ(out.Block(), nullptr);
    EXPECT_FALSE(out.Flush());
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
