// Finds the type library file in a folder by the identifier on its library statement, as registration needs.
#pragma once

#include <filesystem>
#include <optional>

#include "osk/OskDescription.h"

struct OskLibraryFile {
    std::filesystem::path path;  // absolute
    OskLibrary library;
};

// The "*.idl" file in `folder` (the first by name) that parses and describes `libraryId`; files that do not
// parse are passed over.
std::optional<OskLibraryFile> OskFindLibraryFile(const std::filesystem::path& folder, REFGUID libraryId);
