// Finds the interface definition file of a type library by the identifier on its library statement, as
// registration needs it; only the statement's name, uuid and version attributes are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "com/Guid.h"

struct KapTypeLibraryStatement {
    std::string Name;
    GUID LibraryId;
    WORD MajorVersion;
    WORD MinorVersion;  // 1.0 when the statement gives no version
};

// The first `[attributes] library Name` statement of an interface definition text, skipping comments and
// string literals; nullopt when there is none or its uuid or version attribute is malformed.
std::optional<KapTypeLibraryStatement> ReadTypeLibraryStatement(std::string_view text);

struct KapTypeLibraryFile {
    std::filesystem::path Path;  // absolute
    KapTypeLibraryStatement Statement;
};

// The "*.idl" file in `folder` (the first by name) whose library statement carries `libraryId`.
std::optional<KapTypeLibraryFile> FindTypeLibraryFile(const std::filesystem::path& folder, REFGUID libraryId);
