// The bash completions made from the programs' --help: bash sources a built completion file, the test sets the
// words on the command line as bash would, calls the function the file registered and reads what it offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;

// What the completion of `words` (the program's name first, the word being completed last) offers, in a
// shell whose working folder is `folder`/files.
std::set<std::string> Offered(const TempFolder& folder, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {LX_BASH_PATH,
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     "source \"$1\" || exit 3; cd \"$2\" || exit 3; shift 2\n"
                                     "read -r _ _ function _ <<<\"$(complete -p \"$1\")\" || exit 3\n"
                                     "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                     "\"$function\" && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     "bash",
                                     std::string(LX_COMPLETION_DIR) + "/" + words.front(),
                                     folder / "files"};
    argv.insert(argv.end(), words.begin(), words.end());
    Child shell(argv, folder / "bash.err", NoInput());
    const std::optional<std::string> out = shell.ReadRest(After(kPatience));
    EXPECT_EQ(shell.ExitCode(After(kPatience)), 0) << shell.Stderr();
    std::set<std::string> offered;
    for (const std::string& line : SplitLines(out.value_or("")))
        if (!line.empty()) offered.insert(line);
    return offered;
}

TEST(Completion, OffersCommandsOptionsAndTheirValuesFromTheHelp) {
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> expected;
        bool exact;  // else the offer holds at least `expected`
    };
    const Case cases[] = {
        {{"lxcomm-host", "-"},
         {"--module", "--progid", "--via", "--dispatch", "--json", "--interval", "--count", "--timeout",
          "--stop-at-eof", "--help"},
         false},
        {{"lxcomm-host", "--ti"}, {"--timeout"}, true},
        {{"lxcomm-host", "--via", ""}, {"com", "xpcom"}, true},
        {{"lxcomm-host", "--via", "x"}, {"xpcom"}, true},
        {{"lxcomm-host", "--module", ""}, {"a.so", "sub"}, true},  // a file
        {{"lxcomm-host", "--count", ""}, {}, true},                // a number: nothing to offer
        {{"lxcomm-host", "--json", ""}, {"a.so", "sub"}, true},    // DIR after an option without a value
        {{"lxcomm-peer", ""}, {"follow", "rotate", "send", "stream"}, true},
        {{"lxcomm-peer", "fo"}, {"follow"}, true},
        {{"lxcomm-peer", "follow", "chat", "--"}, {"--from-start", "--json", "--count", "--timeout"}, false},
        {{"lxcomm-peer", "stream", "chat", "5", "--s"}, {"--seed"}, true},
        {{"lxcomm-peer", "send", "chat", "s"}, {"sub"}, true},  // past the command: files, never commands
        {{"lxregsvr", "-"}, {"-u", "--system", "--help"}, false},
        {{"lxregsvr", "a"}, {"a.so"}, true},
        {{"lxcreate", "--h"}, {"--help"}, true},
    };
    TempFolder folder;
    std::filesystem::create_directories(folder / "files/sub");
    AppendFile(folder / "files/a.so", "");
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& word : c.words) label += "[" + word + "]";
        const std::set<std::string> offered = Offered(folder, c.words);
        if (c.exact)
            EXPECT_EQ(offered, c.expected) << label;
        else
            EXPECT_TRUE(std::includes(offered.begin(), offered.end(), c.expected.begin(), c.expected.end()))
                << label << ": " << ::testing::PrintToString(offered);
    }
}

}  // namespace
