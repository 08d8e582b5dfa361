// Sends this process's standard error (descriptor 2) to a file of its own for a scope, so a test can read
// what the code under test reported there; the original is put back when it goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/TempFolder.h"

namespace testsupport {

class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        const int file = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_saved < 0 || file < 0 || ::dup2(file, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture");
        ::close(file);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    ~CapturedStderr() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    // Everything written to standard error since the capture began.
    std::string Text() const {
        std::fflush(stderr);
        return ReadWholeFile(Path());
    }

private:
    std::string Path() const { return m_folder / "stderr"; }

    TempFolder m_folder;
    int m_saved = -1;
};

}  // namespace testsupport
