// Program: what every program of the package does the same way at its edges: --version, wrong usage in the
// GNU form with status 2, errors as one line on standard error that starts with the program's name, and
// output that could not be written reported as coreutils do, with status 1.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "posix/PosixFile.h"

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
    WriteAll(STDERR_FILENO, line);  // when it fails, there is nowhere left to say so
}

// Wrong usage: what is wrong, then where to look, as GNU programs do. Gives the exit status.
inline int WrongUsage(std::string_view program, std::string_view what) {
    Error(program, what);
    std::fprintf(stderr, "Try '%.*s --help'.\n", static_cast<int>(program.size()), program.data());
    return kWrongUsage;
}

// Writes all of `text` to standard output, going on after a signal. Gives 0, or the errno of the failure,
// which the caller reports (WriteError).
inline int WriteOut(std::string_view text) { return WriteAll(STDOUT_FILENO, text) ? 0 : errno; }

// What coreutils say when standard output could not be written.
inline std::string WriteErrorText(int error) { return std::string("write error: ") + std::strerror(error); }

// Reports that standard output could not be written. Gives the exit status of a failure.
inline int WriteError(std::string_view program, int error) {
    Error(program, WriteErrorText(error));
    return 1;
}

// Flushes what stdio holds for standard output, whose failure is reported as WriteError does. Gives `status`,
// or 1 when the output could not be written. Programs that print with stdio end through it.
inline int FinishOutput(std::string_view program, int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    return WriteError(program, errno != 0 ? errno : EIO);
}

// --version: the program, the package and its version on the first line. Gives the exit status.
inline int PrintVersion(std::string_view program) {
    const std::string text = std::string(program) + " (LXCommunicationManager) " LX_VERSION "\n";
    const int error = WriteOut(text);
    return error != 0 ? WriteError(program, error) : 0;
}

// --help: the text on standard output. Gives the exit status.
inline int PrintHelp(std::string_view program, std::string_view text) {
    const int error = WriteOut(text);
    return error != 0 ? WriteError(program, error) : 0;
}

}  // namespace lxprogram
