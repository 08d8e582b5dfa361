/*
 * Collects the .idl files that lie directly in a folder, then parses them in path order until one
 * declares the wanted identifier. Only the identifier is compared, not the version, so the first
 * match in that order wins.
 */
#include "osk/OskLibraryFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "osk/OskParser.h"

namespace fs = std::filesystem;

std::optional<OskLibraryFile> OskFindLibraryFile(const fs::path& folder, REFGUID libraryId) {
    std::error_code error;
    std::vector<fs::path> candidates;
    // A folder that cannot be opened sets `error`, which ends the loop at once and leads to
    // nullopt.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().extension() == ".idl" && entry->is_regular_file(error)) candidates.push_back(entry->path());
    // Directory order is unspecified; sorting makes the choice repeatable.
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& candidate : candidates) {
        std::ifstream in(candidate, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        try {
            OskLibrary library = OskParseTypeLibrary(text.str(), candidate.string());
            if (library.id == libraryId) return OskLibraryFile{fs::absolute(candidate, error), std::move(library)};
        } catch (const OskParseError&) {
            // Not ours, or not a type library we can read: keep looking.
        }
    }
    return std::nullopt;
}
