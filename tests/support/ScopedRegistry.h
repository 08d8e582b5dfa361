// Points LX_REGISTRY at a folder of the test's own for its lifetime; children started meanwhile inherit it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TempFolder.h"

namespace testsupport {

class ScopedRegistry {
public:
    ScopedRegistry() {
        if (const char* previous = std::getenv("LX_REGISTRY")) m_previous = previous;
        setenv("LX_REGISTRY", Path().c_str(), 1);
    }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;
    ~ScopedRegistry() {
        if (m_previous)
            setenv("LX_REGISTRY", m_previous->c_str(), 1);
        else
            unsetenv("LX_REGISTRY");
    }
    std::filesystem::path Path() const { return m_folder.Path() / "registry"; }

private:
    TempFolder m_folder;
    std::optional<std::string> m_previous;
};

}  // namespace testsupport
