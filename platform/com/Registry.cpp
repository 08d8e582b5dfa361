#include "com/Registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "posix/PosixFile.h"

namespace fs = std::filesystem;

namespace {

bool ValidKey(std::string_view key) {
    if (key.empty() || key.front() == '/' || key.back() == '/') return false;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

bool ValidText(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

fs::path RegistryFolder() {
    if (const char* folder = std::getenv("LX_REGISTRY"); folder && *folder) return folder;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fs::path(data) / "lx-registry";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local/share/lx-registry";
}

HRESULT RegistryWrite(std::string_view key, const RegistryValues& values) {
    if (!ValidKey(key)) return E_INVALIDARG;
    std::string content;
    for (const auto& [name, value] : values) {
        if (name.empty() || !ValidText(name) || name.find('=') != std::string::npos || !ValidText(value))
            return E_INVALIDARG;
        content += name + "=" + value + "\n";
    }
    const fs::path target = RegistryFolder() / fs::path(std::string(key));
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return E_FAIL;
    std::random_device random;
    const fs::path temporary = target.string() + ".tmp" + std::to_string(random());
    UniqueFd file = OpenFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!file) return E_FAIL;
    const bool ok = WriteAll(file.Get(), content) && ::fsync(file.Get()) == 0;
    if (!file.Close() || !ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return E_FAIL;
    }
    return S_OK;
}

std::optional<RegistryValues> RegistryRead(std::string_view key) {
    if (!ValidKey(key)) return std::nullopt;
    const fs::path file = RegistryFolder() / fs::path(std::string(key));
    // A folder of entries opens like a file but is not an entry.
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    RegistryValues values;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

HRESULT RegistryRemove(std::string_view key) {
    if (!ValidKey(key)) return E_INVALIDARG;
    const fs::path target = RegistryFolder() / fs::path(std::string(key));
    std::error_code error;
    if (!fs::remove(target, error)) return error ? E_FAIL : S_FALSE;
    // Tidy the key's own folders that are now empty, counted from the key itself: comparing paths with the
    // store's root would miss a root spelt with a trailing slash and climb out of the store.
    fs::path folder = target.parent_path();
    for (auto levels = std::count(key.begin(), key.end(), '/'); levels > 0; --levels) {
        if (!fs::is_empty(folder, error) || error) break;
        fs::remove(folder, error);
        folder = folder.parent_path();
    }
    return S_OK;
}
