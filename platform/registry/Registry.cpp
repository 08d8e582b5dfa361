#include "registry/Registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "posix/PosixFile.h"

// The machine's stores, as the build passes them: relative to the installed library's folder, so that a copy
// installed under any prefix finds its own (or absolute, as /etc/lx-registry is for an installation under
// /usr); as configured, for the build tree's library (in LX_BUILD_LIBRARY_FOLDER) and a library whose folder
// cannot be told. Other builds of these sources (the fuzzers) take those of the default prefix.
#ifndef LX_CONFIGURED_PACKAGE_REGISTRY_FOLDER
#define LX_CONFIGURED_PACKAGE_REGISTRY_FOLDER "/usr/local/share/lx-registry"
#endif
#ifndef LX_CONFIGURED_ADMIN_REGISTRY_FOLDER
#define LX_CONFIGURED_ADMIN_REGISTRY_FOLDER "/usr/local/etc/lx-registry"
#endif
#ifndef LX_PACKAGE_REGISTRY_FOLDER
#define LX_PACKAGE_REGISTRY_FOLDER LX_CONFIGURED_PACKAGE_REGISTRY_FOLDER
#endif
#ifndef LX_ADMIN_REGISTRY_FOLDER
#define LX_ADMIN_REGISTRY_FOLDER LX_CONFIGURED_ADMIN_REGISTRY_FOLDER
#endif
#ifndef LX_BUILD_LIBRARY_FOLDER
#define LX_BUILD_LIBRARY_FOLDER ""
#endif

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kEntryMode = 0644;

// An entry is written whole under NAME.tmpDIGITS, then renamed into place.
constexpr std::string_view kWritingSuffix = ".tmp";

bool BeingWritten(std::string_view name) {
    const std::size_t at = name.rfind(kWritingSuffix);
    if (at == std::string_view::npos || at + kWritingSuffix.size() == name.size()) return false;
    return name.find_first_not_of("0123456789", at + kWritingSuffix.size()) == std::string_view::npos;
}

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
    std::optional<fs::path> replacement;         // of the administrator's store
    std::optional<fs::path> packageReplacement;  // of the package store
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

    // The size is looked at first, and no more than one byte past the limit is read whatever it says: a file
    // may still grow, and a sparse one costs nothing on disk.
    const std::string tooLarge = "larger than " + std::to_string(kRegistryEntryLimit) + " bytes";
    if (status.st_size > static_cast<off_t>(kRegistryEntryLimit)) return ignore({entry.string(), tooLarge});
    std::string content;
    char block[4096];
    for (std::int64_t at = 0;;) {
        const std::size_t wanted = std::min(sizeof block, kRegistryEntryLimit + 1 - content.size());
        const ssize_t got = ReadFileAt(file.Get(), block, wanted, at);
        if (got < 0) return ignore({entry.string(), "unreadable: " + Reason(errno)});
        if (got == 0) break;
        content.append(block, static_cast<std::size_t>(got));
        at += got;
        if (content.size() > kRegistryEntryLimit) return ignore({entry.string(), tooLarge});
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

// Any object of this library: where it lies tells where the library was loaded from.
const char kInThisLibrary = 0;

// The real folder of the library this code was loaded in; empty for the build tree's library (which reads
// the stores of the prefix it was configured for) and when it cannot be told.
fs::path InstalledLibraryFolder() {
    static const fs::path folder = [] {
        Dl_info info{};
        char resolved[PATH_MAX];
        if (!::dladdr(&kInThisLibrary, &info) || !info.dli_fname || !::realpath(info.dli_fname, resolved))
            return fs::path();
        const fs::path found = fs::path(resolved).parent_path();
        return found == fs::path(LX_BUILD_LIBRARY_FOLDER) ? fs::path() : found;
    }();
    return folder;
}

// A machine store: `relative` taken from the installed library's folder (the real one, so that a library
// reached through /lib on a merged /usr still finds /usr/share), or `configured` when there is none.
fs::path InstalledStore(const char* relative, const char* configured) {
    const fs::path store(relative);
    if (store.is_absolute()) return store;
    const fs::path library = InstalledLibraryFolder();
    if (library.empty()) return configured;
    return (library / store).lexically_normal();
}

// Why one step on the way to a named file may not be trusted, or empty when it may: the rule of the store
// for its owner and mode, except that a symbolic link's own mode means nothing and a sticky folder may be
// writable by anyone.
std::string DistrustStep(const struct stat& status) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return "owned by uid " + std::to_string(status.st_uid) + ", not by you or root";
    if (S_ISLNK(status.st_mode) || (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX))) return {};
    return Distrust(status);
}

std::optional<std::string> ReadLinkOf(int fd) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = ::readlinkat(fd, "", target.data(), target.size());
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The steps of a path, in order, put before those still pending; empty ones and "." are left out.
void PrependSteps(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> steps;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start && path.substr(start, end - start) != ".") steps.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.begin(), steps.begin(), steps.end());
}

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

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
    {
        std::lock_guard lock(store.mutex);
        if (store.replacement) return *store.replacement;
    }
    return InstalledStore(LX_ADMIN_REGISTRY_FOLDER, LX_CONFIGURED_ADMIN_REGISTRY_FOLDER);
}

fs::path RegistryPackageFolder() {
    SystemStore& store = TheSystemStore();
    {
        std::lock_guard lock(store.mutex);
        if (store.packageReplacement) return *store.packageReplacement;
    }
    return InstalledStore(LX_PACKAGE_REGISTRY_FOLDER, LX_CONFIGURED_PACKAGE_REGISTRY_FOLDER);
}

void RegistrySetSystemFolder(std::optional<fs::path> folder) {
    SystemStore& store = TheSystemStore();
    std::lock_guard lock(store.mutex);
    store.replacement = std::move(folder);
}

void RegistrySetPackageFolder(std::optional<fs::path> folder) {
    SystemStore& store = TheSystemStore();
    std::lock_guard lock(store.mutex);
    store.packageReplacement = std::move(folder);
}

bool RegistryPackageHolds(std::string_view key) {
    if (const char* folder = std::getenv("LX_REGISTRY"); folder && *folder) return false;
    if (!ValidKey(key)) return false;
    struct stat status {};
    return ::lstat((RegistryPackageFolder() / fs::path(std::string(key))).c_str(), &status) == 0;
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
    folders.push_back(RegistryPackageFolder());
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
    const std::string temporary = parts.back() + std::string(kWritingSuffix) + std::to_string(random());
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

std::vector<std::string> RegistryKeysUnder(std::string_view key) {
    std::set<std::string> names;
    for (const fs::path& store : RegistryReadFolders()) {
        std::error_code error;
        for (fs::directory_iterator entry(store / key, error), end; !error && entry != end; entry.increment(error)) {
            std::string name = entry->path().filename().string();
            if (!BeingWritten(name)) names.insert(std::move(name));
        }
    }
    return {names.begin(), names.end()};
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

RegistryNamedFile RegistryOpenNamedFile(const std::string& path) {
    RegistryNamedFile result;
    const std::string named = fs::path(path).lexically_normal().string();
    const auto fail = [&](bool refused, const std::string& where, const std::string& why) {
        result.fd = UniqueFd();
        result.refused = refused;
        result.why = where == named ? why : where + (refused ? " is " : ": ") + why;
        return std::move(result);
    };
    if (!fs::path(path).is_absolute()) return fail(true, named, "not an absolute path");

    // The folders walked through, each open and checked, from the root folder down: ".." goes back up this
    // chain, so it leads where the walk came from, and a link's absolute target starts again from the root.
    struct Folder {
        UniqueFd fd;
        std::string path;
    };
    std::vector<Folder> folders;
    {
        UniqueFd root = OpenFile("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status {};
        if (!root || ::fstat(root.Get(), &status) != 0) return fail(false, "/", Reason(errno));
        if (std::string why = DistrustStep(status); !why.empty()) return fail(true, "/", why);
        folders.push_back({std::move(root), "/"});
    }
    std::deque<std::string> pending;
    PrependSteps(pending, path);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (folders.size() > 1) folders.pop_back();
            continue;
        }
        const Folder& parent = folders.back();
        const std::string where = parent.path == "/" ? "/" + name : parent.path + "/" + name;
        // O_PATH with O_NOFOLLOW opens a link itself, so the link checked is the link read.
        UniqueFd step = OpenAt(parent.fd.Get(), name, O_PATH);
        struct stat status {};
        if (!step || ::fstat(step.Get(), &status) != 0) return fail(false, where, Reason(errno));
        if (std::string why = DistrustStep(status); !why.empty()) return fail(true, where, why);
        if (S_ISLNK(status.st_mode)) {
            if (++links > kLinkLimit) return fail(false, named, Reason(ELOOP));
            const std::optional<std::string> target = ReadLinkOf(step.Get());
            if (!target) return fail(false, where, Reason(errno));
            if (target->empty()) return fail(false, where, Reason(ENOENT));
            if (target->front() == '/') folders.resize(1);
            PrependSteps(pending, *target);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            if (pending.empty()) return fail(true, where, "a folder, not a regular file");
            folders.push_back({std::move(step), where});
            continue;
        }
        if (!pending.empty()) return fail(false, where, Reason(ENOTDIR));
        if (!S_ISREG(status.st_mode)) return fail(true, where, "not a regular file");
        // The file is opened for reading by the same name in the same checked folder, and must be the file
        // just checked: only its owner or the folder's could have renamed another in between.
        UniqueFd file = OpenAt(parent.fd.Get(), name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        struct stat opened {};
        if (!file || ::fstat(file.Get(), &opened) != 0) return fail(false, where, Reason(errno));
        if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
            return fail(true, where, "replaced while it was checked");
        if (std::string why = DistrustStep(opened); !why.empty()) return fail(true, where, why);
        result.fd = std::move(file);
        return result;
    }
    // The path ends at a folder: at the root, or through "..".
    return fail(true, named, "a folder, not a regular file");
}
