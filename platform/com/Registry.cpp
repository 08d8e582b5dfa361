#include "com/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>

#include "posix/PosixFile.h"

// The build passes the installation's own folder; other builds of these sources (the fuzzers) take the default
// prefix.
#ifndef LX_SYSTEM_REGISTRY_FOLDER
#define LX_SYSTEM_REGISTRY_FOLDER "/usr/local/share/lx-registry"
#endif

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kEntryMode = 0644;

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

std::vector<std::string> KeyParts(std::string_view key) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= key.size();) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        parts.emplace_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool ValidText(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

std::string Reason(int error) { return std::system_category().message(error); }

struct SystemStore {
    std::mutex mutex;
    std::optional<fs::path> replacement;
};

SystemStore& TheSystemStore() {
    static SystemStore store;
    return store;
}

std::atomic<bool> g_writeSystemStore{false};

std::optional<std::string> PasswordHome(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// Why a folder or entry may not be trusted, or empty when it may: it must belong to the current user or
// root and be writable by no one else.
std::string Distrust(const struct stat& status) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return "owned by uid " + std::to_string(status.st_uid) + ", not by you or root";
    if (status.st_mode & S_IWOTH) return "writable by others";
    if (status.st_mode & S_IWGRP) return "writable by its group";
    return {};
}

// What stands in the way at `path`, said of the entry itself ("writable by others") or of a folder above it
// ("/store/CLSID is writable by others").
struct Refusal {
    std::string path;
    std::string reason;
    std::string Text(const fs::path& entry) const { return path == entry.string() ? reason : path + " is " + reason; }
};

// Why an open with O_NOFOLLOW failed: a symbolic link is named as one, whatever error the kernel chose.
std::string OpenFailure(int dir, const std::string& name, int error) {
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return "a symbolic link";
    return "unreadable: " + Reason(error);
}

UniqueFd OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
}

// The outcome of one step of a walk down a store: an open descriptor, nothing there, or a refusal.
struct Step {
    UniqueFd fd;
    bool absent = false;
    std::optional<Refusal> refusal;
};

// The step for a folder just opened as `fd`: absent, refused with `whyNotOpened()` when it did not open (called
// while errno still tells why), or checked by its owner and mode.
Step CheckFolder(UniqueFd fd, const fs::path& path, const std::function<std::string()>& whyNotOpened) {
    Step step;
    step.fd = std::move(fd);
    if (!step.fd) {
        if (errno == ENOENT)
            step.absent = true;
        else
            step.refusal = Refusal{path.string(), whyNotOpened()};
        return step;
    }
    struct stat status {};
    if (::fstat(step.fd.Get(), &status) != 0)
        step.refusal = Refusal{path.string(), "unreadable: " + Reason(errno)};
    else if (std::string why = Distrust(status); !why.empty())
        step.refusal = Refusal{path.string(), why};
    return step;
}

// Opens the store folder itself. A symbolic link here is followed: the folders above are not checked
// either, and whoever can change them can change the link.
Step OpenStore(const fs::path& store) {
    return CheckFolder(OpenFile(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), store,
                       [] { return "unreadable: " + Reason(errno); });
}

// Opens the folder `name` in `dir`, never through a symbolic link, and checks it.
Step OpenFolder(int dir, const fs::path& path, const std::string& name) {
    return CheckFolder(OpenAt(dir, name, O_RDONLY | O_DIRECTORY), path, [&] { return OpenFailure(dir, name, errno); });
}

// One line on standard error, written at once so that it never mixes with another.
void Warn(const std::string& text) {
    const std::string line = "lx-registry: " + text + "\n";
    (void)WriteAll(STDERR_FILENO, line);
}

enum class Found { Absent, Entry, Ignored };

Found ReadEntry(const fs::path& store, std::string_view key, RegistryValues& values) {
    const fs::path entry = store / fs::path(std::string(key));
    const auto ignore = [&](const Refusal& refusal) {
        Warn("ignoring " + entry.string() + ": " + refusal.Text(entry));
        return Found::Ignored;
    };
    const std::vector<std::string> parts = KeyParts(key);
    Step folder = OpenStore(store);
    fs::path path = store;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (folder.absent) return Found::Absent;
        if (folder.refusal) return ignore(*folder.refusal);
        path /= parts[i];
        folder = OpenFolder(folder.fd.Get(), path, parts[i]);
    }
    if (folder.absent) return Found::Absent;
    if (folder.refusal) return ignore(*folder.refusal);

    // Never blocks: a FIFO in an entry's place is refused below, not waited on.
    const UniqueFd file = OpenAt(folder.fd.Get(), parts.back(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        if (errno == ENOENT) return Found::Absent;
        // A folder of entries opens like a file but is not an entry.
        if (errno == EISDIR) return Found::Absent;
        return ignore({entry.string(), OpenFailure(folder.fd.Get(), parts.back(), errno)});
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return ignore({entry.string(), "unreadable: " + Reason(errno)});
    if (S_ISDIR(status.st_mode)) return Found::Absent;
    if (!S_ISREG(status.st_mode)) return ignore({entry.string(), "not a regular file"});
    if (std::string why = Distrust(status); !why.empty()) return ignore({entry.string(), why});

    std::string content;
    char block[4096];
    for (std::int64_t at = 0;;) {
        const ssize_t got = ReadFileAt(file.Get(), block, sizeof block, at);
        if (got < 0) return ignore({entry.string(), "unreadable: " + Reason(errno)});
        if (got == 0) break;
        content.append(block, static_cast<std::size_t>(got));
        at += got;
    }
    values.clear();
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string_view line(content.data() + start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    // A relative module path would be looked up from whatever folder the process happens to be in.
    if (key.starts_with("CLSID/"))
        if (const auto module = values.find("module");
            module != values.end() && !module->second.empty() && !fs::path(module->second).is_absolute())
            return ignore({entry.string(), "the module path is not absolute: " + module->second});
    return Found::Entry;
}

// Creates `folder` and any missing folders above it, each writable by its owner only whatever the umask.
bool CreateFolders(const fs::path& folder, bool exactModes) {
    fs::path path;
    for (const fs::path& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), kFolderMode) == 0) {
            if (exactModes && ::chmod(path.c_str(), kFolderMode) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

HRESULT Fail(std::string* failure, const fs::path& entry, const std::string& reason) {
    if (failure) *failure = "cannot write " + entry.string() + ": " + reason;
    return E_FAIL;
}

}  // namespace

std::optional<fs::path> RegistryUserFolder(const char* dataHome, const char* home, uid_t uid) {
    if (dataHome && fs::path(dataHome).is_absolute()) return fs::path(dataHome) / "lx-registry";
    std::optional<std::string> homeFolder;
    if (home && fs::path(home).is_absolute())
        homeFolder = home;
    else
        homeFolder = PasswordHome(uid);
    if (!homeFolder || !fs::path(*homeFolder).is_absolute()) return std::nullopt;
    return fs::path(*homeFolder) / ".local/share/lx-registry";
}

fs::path RegistrySystemFolder() {
    SystemStore& store = TheSystemStore();
    std::lock_guard lock(store.mutex);
    return store.replacement ? *store.replacement : fs::path(LX_SYSTEM_REGISTRY_FOLDER);
}

void RegistrySetSystemFolder(std::optional<fs::path> folder) {
    SystemStore& store = TheSystemStore();
    std::lock_guard lock(store.mutex);
    store.replacement = std::move(folder);
}

void RegistryChooseSystemStore(bool system) { g_writeSystemStore = system; }

fs::path RegistryFolder() {
    if (const char* folder = std::getenv("LX_REGISTRY"); folder && *folder) return folder;
    if (g_writeSystemStore) return RegistrySystemFolder();
    return RegistryUserFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ::geteuid()).value_or(fs::path());
}

std::vector<fs::path> RegistryReadFolders() {
    if (const char* folder = std::getenv("LX_REGISTRY"); folder && *folder) return {folder};
    std::vector<fs::path> folders;
    if (auto user = RegistryUserFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ::geteuid()))
        folders.push_back(std::move(*user));
    folders.push_back(RegistrySystemFolder());
    return folders;
}

HRESULT RegistryWrite(std::string_view key, const RegistryValues& values, std::string* failure) {
    const auto invalid = [&](const char* why) {
        if (failure) *failure = "cannot write " + std::string(key) + ": " + why;
        return E_INVALIDARG;
    };
    if (!ValidKey(key)) return invalid("not a plain relative key");
    std::string content;
    for (const auto& [name, value] : values) {
        if (name.empty() || !ValidText(name) || name.find('=') != std::string::npos || !ValidText(value))
            return invalid("a name or value that would break the line format");
        content += name + "=" + value + "\n";
    }
    const fs::path store = RegistryFolder();
    if (store.empty()) return Fail(failure, std::string(key), "there is no home folder for the registry store");
    const fs::path entry = store / fs::path(std::string(key));
    // The machine's store is read by every user, whatever the umask of whoever registers.
    const char* override = std::getenv("LX_REGISTRY");
    const bool exactModes = g_writeSystemStore && !(override && *override);
    if (!CreateFolders(store, exactModes)) return Fail(failure, entry, Reason(errno));

    const std::vector<std::string> parts = KeyParts(key);
    Step folder = OpenStore(store);
    fs::path path = store;
    for (std::size_t i = 0;; ++i) {
        if (folder.refusal) return Fail(failure, entry, folder.refusal->Text(entry));
        if (folder.absent) return Fail(failure, entry, path.string() + " vanished while being written");
        if (i + 1 == parts.size()) break;
        path /= parts[i];
        const bool created = ::mkdirat(folder.fd.Get(), parts[i].c_str(), kFolderMode) == 0;
        if (!created && errno != EEXIST) return Fail(failure, entry, Reason(errno));
        folder = OpenFolder(folder.fd.Get(), path, parts[i]);
        if (created && exactModes && folder.fd && ::fchmod(folder.fd.Get(), kFolderMode) != 0)
            return Fail(failure, entry, Reason(errno));
    }

    std::random_device random;
    const std::string temporary = parts.back() + ".tmp" + std::to_string(random());
    UniqueFd file = OpenAt(folder.fd.Get(), temporary, O_WRONLY | O_CREAT | O_EXCL, kEntryMode);
    if (!file) return Fail(failure, entry, Reason(errno));
    bool ok = WriteAll(file.Get(), content) && (!exactModes || ::fchmod(file.Get(), kEntryMode) == 0) &&
              ::fsync(file.Get()) == 0;
    int error = errno;
    if (!file.Close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(folder.fd.Get(), temporary.c_str(), folder.fd.Get(), parts.back().c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(folder.fd.Get(), temporary.c_str(), 0);
        return Fail(failure, entry, Reason(error));
    }
    return S_OK;
}

std::optional<RegistryValues> RegistryRead(std::string_view key) {
    if (!ValidKey(key)) return std::nullopt;
    RegistryValues values;
    for (const fs::path& store : RegistryReadFolders())
        if (ReadEntry(store, key, values) == Found::Entry) return values;
    return std::nullopt;
}

HRESULT RegistryRemove(std::string_view key) {
    if (!ValidKey(key)) return E_INVALIDARG;
    const fs::path store = RegistryFolder();
    if (store.empty()) return S_FALSE;
    const fs::path target = store / fs::path(std::string(key));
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
