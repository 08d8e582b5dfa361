// Program: what every program of the package does the same way at its edges: --version, wrong usage in the
// GNU form with status 2, and errors as one line on standard error that starts with the program's name.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#ifndef LX_VERSION
#error "LX_VERSION (the package version) must be defined by the build"
#endif

namespace lxprogram {

// Exit status of wrong usage: an unknown option, a missing or malformed argument.
constexpr int kWrongUsage = 2;

// A text on one line. Descriptions made for a message box put their subject on an indented second line
// ("Unable to open message file\n PATH."): each line break, with the blanks after it, becomes ": ", and
// breaks at the end are dropped.
inline std::string OneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            line += text[i];
            continue;
        }
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
        line += ": ";
    }
    return line;
}

// "PROGRAM: TEXT" on standard error as one line, written with one write so that it never mixes with another
// process's lines.
inline void Error(std::string_view program, std::string_view text) {
    std::string line(program);
    line += ": ";
    line += OneLine(text);
    line += '\n';
    std::fflush(stderr);
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;  // nowhere left to say it
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Wrong usage: what is wrong, then where to look, as GNU programs do. Gives the exit status.
inline int WrongUsage(std::string_view program, std::string_view what) {
    Error(program, what);
    std::fprintf(stderr, "Try '%.*s --help'.\n", static_cast<int>(program.size()), program.data());
    return kWrongUsage;
}

// --version: the program, the package and its version on the first line. Gives the exit status.
inline int PrintVersion(std::string_view program) {
    std::printf("%.*s (LXCommunicationManager) %s\n", static_cast<int>(program.size()), program.data(), LX_VERSION);
    return 0;
}

// --help: the text on standard output. Gives the exit status.
inline int PrintHelp(const char* text) {
    std::fputs(text, stdout);
    return 0;
}

}  // namespace lxprogram
