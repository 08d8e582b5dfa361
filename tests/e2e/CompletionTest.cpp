// The bash completions made from the programs' --help: bash sources a built completion file, the test sets the
// words on the command line as bash would, calls the function the file registered and reads what it offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 60;

// What the completion of `words` offers, in a shell whose working folder is `folder`/files. The program comes
// first, by its name or a path (its completion is the one of that name in `completions`), the word being
// completed last.
std::set<std::string> Offered(const TempFolder& folder, const std::vector<std::string>& words,
                              std::map<std::string, std::string> environment, const std::string& completions) {
    const std::string name = std::filesystem::path(words.front()).filename();
    std::vector<std::string> argv = {LX_BASH_PATH,
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     "source \"$1\" || exit 3; cd \"$2\" || exit 3; name=$3; shift 3\n"
                                     "read -r _ _ function _ <<<\"$(complete -p \"$name\")\" || exit 3\n"
                                     "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                     "\"$function\" && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     "bash",
                                     completions + "/" + name,
                                     folder / "files",
                                     name};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildOptions options = NoInput();
    options.environment = std::move(environment);
    Child shell(argv, folder / "bash.err", options);
    const std::optional<std::string> out = shell.ReadRest(After(kPatience));
    EXPECT_EQ(shell.ExitCode(After(kPatience)), 0) << shell.Stderr();
    std::set<std::string> offered;
    for (const std::string& line : SplitLines(out.value_or("")))
        if (!line.empty()) offered.insert(line);
    return offered;
}

struct Case {
    std::vector<std::string> words;
    std::set<std::string> expected;
    bool exact;  // else the offer holds at least `expected`
};

void Check(const TempFolder& folder, const Case& c, const std::map<std::string, std::string>& environment = {},
           const std::string& completions = LX_COMPLETION_DIR) {
    std::string label;
    for (const std::string& word : c.words) label += "[" + word + "]";
    const std::set<std::string> offered = Offered(folder, c.words, environment, completions);
    if (c.exact)
        EXPECT_EQ(offered, c.expected) << label;
    else
        EXPECT_TRUE(std::includes(offered.begin(), offered.end(), c.expected.begin(), c.expected.end()))
            << label << ": " << ::testing::PrintToString(offered);
}

// A folder `files` holding the file a.so and the folder sub.
void MakeFiles(const TempFolder& folder) {
    std::filesystem::create_directories(folder / "files/sub");
    AppendFile(folder / "files/a.so", "");
}

TEST(Completion, OffersCommandsOptionsAndTheirValuesFromTheHelp) {
    const std::set<std::string> types = {"custom", "intermediate", "stop", "progress", "message"};
    const Case cases[] = {
        {{"lxcomm-host", "-"},
         {"--module", "--progid", "--via", "--dispatch", "--json", "--interval", "--after", "--count", "--timeout",
          "--stop-at-eof", "--verbose", "--help", "--version"},
         false},
        {{"lxcomm-host", "--ti"}, {"--timeout"}, true},
        {{"lxcomm-host", "--via", ""}, {"com", "xpcom"}, true},
        {{"lxcomm-host", "--via", "x"}, {"xpcom"}, true},
        {{"lxcomm-host", "--via=x"}, {"--via=xpcom"}, true},    // one word: the option stays in front
        {{"lxcomm-host", "--via", "=", "x"}, {"xpcom"}, true},  // as bash splits it at "=" by default
        {{"lxcomm-host", "--via", "="}, {"com", "xpcom"}, true},
        {{"lxcomm-host", "--module", ""}, {"a.so", "sub"}, true},  // a file
        {{"lxcomm-host", "--module=a"}, {"--module=a.so"}, true},
        {{"lxcomm-host", "--count", ""}, {}, true},            // a number: nothing to offer
        {{"lxcomm-host", ""}, {"sub"}, true},                  // DIR: folders only
        {{"lxcomm-host", "--json", ""}, {"sub"}, true},        // DIR after an option without a value
        {{"lxcomm-host", "--count", "3", ""}, {"sub"}, true},  // DIR after an option and its value
        {{"lxcomm-host", "--count=3", ""}, {"sub"}, true},
        {{"lxcomm-host", "chat", ""}, {}, true},  // one DIR only
        {{"lxcomm-peer", ""}, {"follow", "rotate", "send", "stream"}, true},
        {{"lxcomm-peer", "fo"}, {"follow"}, true},
        {{"lxcomm-peer", "--verbose", ""}, {"follow", "rotate", "send", "stream"}, true},
        {{"lxcomm-peer", "-"}, {"--verbose", "--help", "--version"}, false},
        {{"lxcomm-peer", "send", ""}, {"sub"}, true},
        {{"lxcomm-peer", "follow", ""}, {"sub"}, true},
        {{"lxcomm-peer", "stream", "s"}, {"sub"}, true},
        {{"lxcomm-peer", "rotate", "--keep", "2", ""}, {"sub"}, true},
        {{"lxcomm-peer", "send", "chat", ""}, types, true},  // TYPE after send DIR
        {{"lxcomm-peer", "--verbose", "send", "chat", "s"}, {"stop"}, true},
        {{"lxcomm-peer", "send", "chat", "stop", ""}, {}, true},  // a text: nothing, never commands
        {{"lxcomm-peer", "follow", "chat", "--"},
         {"--from-start", "--json", "--count", "--timeout", "--position", "--verbose"},
         false},
        {{"lxcomm-peer", "follow", "chat", "--position", ""}, {"a.so", "sub"}, true},
        {{"lxcomm-peer", "follow", "chat", "--count", "2", "--j"}, {"--json"}, true},
        {{"lxcomm-peer", "stream", "chat", "5", "--s"}, {"--seed"}, true},
        {{"lxcomm-peer", "send", "chat", "--s"}, {}, true},  // another command's option
        {{"lxcomm-peer", "rotate", "chat", "--file", ""}, {"to", "from"}, true},
        {{"lxcomm-peer", "rotate", "chat", "--file="}, {"--file=to", "--file=from"}, true},
        {{"lxregsvr", "-"}, {"-u", "--system", "--help"}, false},
        {{"lxregsvr", "a"}, {"a.so"}, true},
        {{"lxregsvr", "-u", ""}, {"a.so", "sub"}, true},  // MODULE: files
        {{"lxcreate", "--h"}, {"--help"}, true},
        {{"lxcreate", "Name", ""}, {}, true},  // INTERFACE-ID: nothing to offer
    };
    TempFolder folder;
    MakeFiles(folder);
    for (const Case& c : cases) Check(folder, c);
}

// The program identifiers registered where the completion runs, as `lxcreate --list` prints them, for
// lxcomm-host --progid and lxcreate's PROGID; lxcreate is the one beside the program completed, or on the PATH.
TEST(Completion, OffersTheRegisteredProgramIdentifiers) {
    TempFolder folder;
    MakeFiles(folder);
    const std::map<std::string, std::string> environment = {{"LX_REGISTRY", folder / "registry"}};
    ChildOptions options = NoInput();
    options.environment = environment;
    Child regsvr({LX_REGSVR_PATH, LX_MODULE_PATH}, folder / "regsvr.err", options);
    ASSERT_EQ(regsvr.ExitCode(After(kPatience)), 0) << regsvr.Stderr();

    const std::string progId = "LXContainer.CommunicationManager";
    const std::set<std::string> registered = {progId, progId + ".1"};
    const Case cases[] = {
        {{LX_HOST_PATH, "--progid", ""}, registered, true},
        {{LX_HOST_PATH, "--progid", progId + "."}, {progId + ".1"}, true},
        {{LX_HOST_PATH, "--progid=LX"}, {"--progid=" + progId, "--progid=" + progId + ".1"}, true},
        {{LX_HOST_PATH, "--progid", "Nothing"}, {}, true},
        {{LX_CREATE_PATH, ""}, registered, true},
    };
    for (const Case& c : cases) Check(folder, c, environment);

    // Without an lxcreate beside the program, the one on the PATH; a program named without a path is found there.
    std::map<std::string, std::string> onPath = environment;
    onPath["PATH"] = std::filesystem::path(LX_CREATE_PATH).parent_path().string() + ":/usr/bin:/bin";
    Check(folder, {{"/nowhere/lxcomm-host", "--progid", ""}, registered, true}, onPath);
    Check(folder, {{"lxcomm-host", "--progid", ""}, registered, true}, onPath);
    Check(folder, {{"lxcreate", "LX"}, registered, true}, onPath);
    // Nothing registered: nothing offered, and nothing on standard error.
    Check(folder, {{LX_CREATE_PATH, ""}, {}, true}, {{"LX_REGISTRY", folder / "empty"}});
    EXPECT_EQ(ReadFile(folder / "bash.err"), "");
}

// The shapes a help may take once reflowed to a narrow width, in a program of the test's own: usage lines
// continued on deeper lines, a sentence that spells out a placeholder broken across lines, option
// descriptions on the next line, and continuation lines that mention options.
TEST(Completion, MadeFromAReflowedHelp) {
    TempFolder folder;
    MakeFiles(folder);
    const std::string help =
        "Usage: lxfixture [--verbose] copy DIR TYPE\n"
        "                 [--into DIR] [--mode fast|slow]\n"
        "                 [--count N]\n"
        "  or:  lxfixture [--verbose] show FILE\n"
        "Copy or show things.\n"
        "\n"
        "Commands:\n"
        "  copy     copy into a folder; TYPE is red,\n"
        "           green or blue\n"
        "  show     print a file\n"
        "\n"
        "Options of copy:\n"
        "  --into DIR  the folder to copy\n"
        "              into\n"
        "  --mode fast|slow\n"
        "              how fast\n"
        "  -n, --count N\n"
        "              how many, as with\n"
        "              --number 3\n"
        "\n"
        "Other options:\n"
        "  --verbose   say more\n"
        "  -h, --help  display this help and exit\n";
    AppendFile(folder / "help.txt", help);
    const std::string program = folder / "lxfixture";
    AppendFile(program, "#!/bin/sh\ncat \"$(dirname \"$0\")/help.txt\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder / "completions");
    Child make(
        {LX_CMAKE_PATH, "-DPROGRAM=" + program, "-DNAME=lxfixture", "-DOUTPUT=" + (folder / "completions/lxfixture"),
         "-P", std::string(LX_SOURCE_DIR) + "/cmake/MakeCompletion.cmake"},
        folder / "cmake.err", NoInput());
    ASSERT_EQ(make.ExitCode(After(kPatience)), 0) << make.Stderr();

    const Case cases[] = {
        {{"lxfixture", ""}, {"copy", "show"}, true},
        {{"lxfixture", "copy", ""}, {"sub"}, true},
        {{"lxfixture", "copy", "d", ""}, {"red", "green", "blue"}, true},
        {{"lxfixture", "copy", "d", "red", "-"},
         {"--into", "--mode", "--count", "-n", "--verbose", "-h", "--help"},
         true},
        {{"lxfixture", "copy", "--into", ""}, {"sub"}, true},
        {{"lxfixture", "copy", "--mode=s"}, {"--mode=slow"}, true},
        {{"lxfixture", "copy", "-n", "2", ""}, {"sub"}, true},
        {{"lxfixture", "show", "-"}, {"--verbose", "-h", "--help"}, true},
        {{"lxfixture", "show", ""}, {"a.so", "sub"}, true},
    };
    for (const Case& c : cases) Check(folder, c, {}, folder / "completions");
}

}  // namespace
