// CommandLine: a program's (or one command's) options read by glibc's getopt_long, the GNU way: options and
// operands in any order, --opt=value and --opt value, -- ending the options, unambiguous abbreviations of
// long options. getopt_long's own messages are off; wrong usage becomes a UsageError with the program's
// texts, which python3 -m lxcomm gives word for word.
#pragma once

#include <getopt.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lxprogram {

// Wrong usage: a missing or malformed argument, an unknown option or command. Its text follows "PROGRAM: ".
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Option {
    const char* name;         // the long name, without "--"
    bool takesValue = false;  // a value always follows (--name=VALUE or --name VALUE)
    char letter = 0;          // its short form (-x), or 0
};

// What ReadOptions found besides the options it handed on.
struct ReadArguments {
    std::vector<std::string> operands;  // in order, -- left out
    bool stopped = false;               // the handler stopped the reading (--help answered): operands not read
};

namespace detail {

inline constexpr std::string_view kUnknown = "unknown option: ";

inline std::string Problem(int result, const char* argument, std::span<const Option> options, int base) {
    const int found = optopt;
    if (found > 0 && found < base) {  // a short option
        const std::string letter(1, static_cast<char>(found));
        return result == ':' ? "-" + letter + " needs a value" : std::string(kUnknown) + "-" + letter;
    }
    const std::string_view text = std::string_view(argument).substr(2);
    const std::string_view name = text.substr(0, text.find('='));
    if (found >= base) {
        const std::string full = options[static_cast<std::size_t>(found - base)].name;
        if (result == ':') return "--" + full + " needs a value";
        return "option '--" + full + "' doesn't allow an argument";
    }
    // getopt_long tells neither an ambiguous abbreviation from an unknown name nor the candidates: the table
    // does, in its order.
    std::string possibilities;
    int matches = 0;
    for (const Option& option : options)
        if (std::string_view(option.name).starts_with(name)) {
            possibilities += std::string(" '--") + option.name + "'";
            ++matches;
        }
    if (matches > 1) return "option '--" + std::string(name) + "' is ambiguous; possibilities:" + possibilities;
    return std::string(kUnknown) + argument;
}

}  // namespace detail

// Reads `args` (args[0] names the program or the command) by the table `options`: hands each option found,
// in order, to `handle(index in the table, value or nullptr)`, which gives false to stop the reading (after
// --help or --version) and throws UsageError for a value it refuses. An unknown option is told after the
// others, wrong usage of a known one (a missing value, a value given to a flag, an ambiguous abbreviation) at
// once. With `optionsFirst` the options end at the first operand, so that what follows it is taken as it is
// (texts that may begin with '-').
template <class Handler>
ReadArguments ReadOptions(std::vector<std::string> args, std::span<const Option> options, bool optionsFirst,
                          Handler&& handle) {
    // Long options are told by values past every character, short ones by their letter.
    constexpr int kBase = 256;
    std::string letters = optionsFirst ? "+:" : ":";
    std::vector<struct option> longOptions;
    for (std::size_t i = 0; i < options.size(); ++i) {
        longOptions.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument, nullptr,
                               kBase + static_cast<int>(i)});
        if (options[i].letter) {
            letters += options[i].letter;
            if (options[i].takesValue) letters += ':';
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    std::string unknown;  // the first unknown option
    opterr = 0;
    optind = 0;  // 0, not 1: glibc starts afresh, also for a second reading in the same process
    for (;;) {
        const int result = getopt_long(argc, argv.data(), letters.c_str(), longOptions.data(), nullptr);
        if (result == -1) break;
        std::size_t index = options.size();
        if (result >= kBase) {
            index = static_cast<std::size_t>(result - kBase);
        } else if (result != '?' && result != ':') {
            for (index = 0; index < options.size() && options[index].letter != result;) ++index;
        }
        if (index >= options.size()) {
            std::string problem = detail::Problem(result, argv[optind - 1], options, kBase);
            // An unknown option is told once the others are read, so that --help anywhere still answers;
            // python3 -m lxcomm's argparse goes the same way. Any other problem is told at once.
            if (!problem.starts_with(detail::kUnknown)) throw UsageError(problem);
            if (unknown.empty()) unknown = std::move(problem);
            continue;
        }
        if (!handle(index, static_cast<const char*>(optarg))) return {{}, true};
    }
    if (!unknown.empty()) throw UsageError(unknown);
    ReadArguments read;
    for (int i = optind; i < argc; ++i) read.operands.emplace_back(argv[i]);
    return read;
}

// A decimal number within [minimum, maximum] given for WHAT; else a UsageError "invalid WHAT: TEXT".
inline long long ParseNumber(std::string_view text, const char* what, long long minimum, long long maximum) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno == ERANGE || value < minimum || value > maximum)
        throw UsageError(std::string("invalid ") + what + ": " + copy);
    return value;
}

}  // namespace lxprogram
