#include "posix/FileWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "posix/Trace.h"

namespace {

// What a folder's watch reports: the changes to a file in it that can bring new lines or a new file, and
// the folder's own end.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Through a watch's own instance the folder tells only of names and of its own end, so that another file's
// writes do not wake the watch, and the file itself tells of what it holds.
constexpr std::uint32_t kOwnFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kOwnFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// What tells that a folder's watch has ended.
constexpr std::uint32_t kFolderEnd = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// What puts another file, or none, under a name.
constexpr std::uint32_t kNameChange = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// A read of an inotify instance: room for many events. A read that left room for the longest event emptied
// the queue.
constexpr std::size_t kEventBuffer = 16384;
bool QueueEmptied(ssize_t n) {
    return static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= kEventBuffer;
}

// The user's limit on inotify instances, fs.inotify.max_user_instances (its usual default where it cannot be read).
int UserInstanceLimit() {
    std::ifstream limit("/proc/sys/fs/inotify/max_user_instances");
    int instances = 0;
    return limit >> instances && instances > 0 ? instances : 128;
}

// File systems whose other machines' writes inotify never reports: the timer serves beside it.
constexpr std::array<std::uint32_t, 14> kRemoteFileSystems{
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs and the like)
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x6B414653,  // AFS (kAFS)
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
};

bool IsRemoteFolder(const std::string& folder) {
    struct statfs info {};
    if (statfs(folder.c_str(), &info) != 0) return false;
    const auto type = static_cast<std::uint32_t>(info.f_type);
    return std::find(kRemoteFileSystems.begin(), kRemoteFileSystems.end(), type) != kRemoteFileSystems.end();
}

[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void AddToSet(int epoll, int fd) {
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) ThrowSystemError("epoll_ctl");
}

// Reads a counter descriptor (eventfd, timerfd) empty; it is non-blocking.
void Empty(int fd) noexcept {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// The path's folder and the file's name in it.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// realpath(3), or "" when the path leads nowhere (yet).
std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// What `path` resolves to when a symbolic link is on the way (the file is one, or its folder goes through
// one): "FOLDER|FILE", each as realpath gives it, FILE "" while there is none; "" without links.
std::string LinkResolution(const std::string& path) {
    const std::string folder = SplitPath(path).first;
    struct stat status {};
    const bool fileIsLink = ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    const std::string realFolder = RealPath(folder);
    std::filesystem::path lexical = std::filesystem::path(folder).is_absolute()
                                        ? std::filesystem::path(folder)
                                        : std::filesystem::current_path() / folder;
    std::string plain = lexical.lexically_normal().string();
    if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    if (!fileIsLink && (realFolder.empty() || realFolder == plain)) return {};
    return realFolder + "|" + RealPath(path);
}

// The process-wide inotify service: the instances of their own that watches hold, within the budget; and beyond
// it one shared instance, one watch per folder, shared by the file watches that hear it, each for one name.
// Never destroyed, so that watches that outlive static destruction still find it.
// How many times this process is a child made by fork since the service began: counted in the child by an
// atfork handler, so that telling a child on every use costs no system call.
std::atomic<unsigned> g_forks{0};

class WatchHub {
public:
    static WatchHub& Get() {
        static WatchHub* const hub = [] {
            pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
            return new WatchHub;
        }();
        return *hub;
    }

    std::mutex& Mutex() noexcept { return m_mutex; }
    int Instance() const noexcept { return m_inotify.Get(); }

    // A watch's own instance, and its watches of the file itself (the one the path leads to, through links too).
    struct Own {
        UniqueFd instance;
        std::vector<int> fileWatches;
    };

    // With the lock held: the watch's own instance, or nullptr when it shares the process's.
    Own* OwnOf(const FileWatch& watch) noexcept {
        const auto it = m_own.find(&watch);
        return it == m_own.end() ? nullptr : &it->second;
    }
    // With the lock held: a new instance of its own for `watch`, or nullptr (and why not in ShareReason()) when
    // the budget is spent or the system gives none.
    Own* MakeOwn(const FileWatch& watch) {
        if (static_cast<int>(m_own.size()) >= Budget()) {
            m_shareReason = "the budget of " + std::to_string(Budget()) + " instances of its own is spent";
            return nullptr;
        }
        UniqueFd instance(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!instance) {
            m_shareReason = std::string("no instance of its own: ") + std::strerror(errno);
            return nullptr;
        }
        Own& own = m_own[&watch];
        own = {std::move(instance), {}};
        return &own;
    }
    void DropOwn(const FileWatch& watch) noexcept { m_own.erase(&watch); }
    const std::string& ShareReason() const noexcept { return m_shareReason; }

    int Budget() const noexcept { return m_budget >= 0 ? m_budget : m_defaultBudget; }
    void SetBudget(int instances) noexcept { m_budget = instances; }

    // With the lock held: `watch` exists, or exists no more.
    void Add(FileWatch& watch) { m_watches.insert(&watch); }
    void Remove(FileWatch& watch) noexcept { m_watches.erase(&watch); }

    // With the lock held, on every use: in a child made by fork, the instance and each watch's descriptors
    // are the parent's open files, whose events a read here would take from the parent, and whose watches
    // and sets a change here would change there. The child lets go of its copies and makes its own.
    void RenewAfterFork() {
        const unsigned forks = g_forks.load(std::memory_order_relaxed);
        if (forks == m_forks) return;
        m_forks = forks;
        m_folders.clear();
        m_inotify.Close();  // the child's copy only: the parent's instance and its watches stay
        m_own.clear();      // likewise
        for (FileWatch* watch : m_watches) watch->Renew();
    }

    // With the lock held: `watch` hears `name` in `folder`. Gives the instance's watch of the folder, or -1
    // and why not in `failure`.
    int Watch(FileWatch& watch, const std::string& folder, const std::string& name, std::string& failure) {
        if (!m_inotify) {
            m_inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!m_inotify) {
                failure = std::string("no inotify instance: ") + std::strerror(errno);
                return -1;
            }
        }
        const int folderWatch = inotify_add_watch(m_inotify.Get(), folder.c_str(), kFolderEvents);
        if (folderWatch < 0) {
            failure = "the folder cannot be watched: " + std::string(std::strerror(errno));
            CloseIfUnused();
            return -1;
        }
        m_folders[folderWatch].emplace_back(&watch, name);
        return folderWatch;
    }

    // With the lock held: `watch` no longer hears the folder.
    void Unwatch(const FileWatch& watch, int folderWatch) noexcept {
        const auto it = m_folders.find(folderWatch);
        if (it == m_folders.end()) return;
        std::erase_if(it->second, [&](const auto& entry) { return entry.first == &watch; });
        if (it->second.empty()) Forget(it->first, true);
    }

    // With the lock held: reads every pending event and signals the watches they concern, except `draining`,
    // which clears its own signal next anyway (it still learns when its file may have been replaced).
    void Dispatch(FileWatch* draining) {
        if (!m_inotify) return;
        alignas(struct inotify_event) char buffer[kEventBuffer];
        for (;;) {
            const ssize_t n = read(m_inotify.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                Deliver(*event, draining);
            }
            // Room left for the longest event: the queue was empty. One that came since keeps the instance
            // readable, so its waiter wakes again.
            if (QueueEmptied(n)) return;
        }
    }

private:
    void Deliver(const struct inotify_event& event, FileWatch* draining) {
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto& [folderWatch, entries] : m_folders)
                for (const auto& entry : entries) entry.first->Signal(true);
            return;
        }
        const auto it = m_folders.find(event.wd);
        if (it == m_folders.end()) return;  // a watch given up already
        if (event.mask & kFolderEnd) {
            // The folder is gone or elsewhere: its watchers hear it no more, until it can be watched again.
            const auto entries = it->second;
            Forget(event.wd, !(event.mask & IN_IGNORED));
            for (const auto& entry : entries) {
                if (event.mask & IN_UNMOUNT) entry.first->FolderUnmounted();
                entry.first->Signal(true);
                entry.first->FolderGone(event.wd);
            }
            return;
        }
        if (event.len == 0) return;
        const std::string_view name(event.name);  // zero-padded
        const bool replaced = event.mask & kNameChange;
        for (const auto& entry : it->second)
            if (entry.second == name && (entry.first != draining || replaced)) entry.first->Signal(replaced);
    }

    void Forget(int folderWatch, bool removeWatch) noexcept {
        if (removeWatch) inotify_rm_watch(m_inotify.Get(), folderWatch);
        m_folders.erase(folderWatch);
        CloseIfUnused();
    }

    // No watch hears a folder, so no epoll set holds the instance: it goes, and comes back when needed.
    void CloseIfUnused() noexcept {
        if (m_folders.empty()) m_inotify.Close();
    }

    std::mutex m_mutex;
    unsigned m_forks = g_forks.load();  // the forks counted when the descriptors were made in this process
    std::set<FileWatch*> m_watches;
    UniqueFd m_inotify;
    std::map<int, std::vector<std::pair<FileWatch*, std::string>>> m_folders;  // by the instance's watch
    std::map<const FileWatch*, Own> m_own;
    // Half of the user's limit: the process's own instances leave the other half to other programs.
    const int m_defaultBudget = UserInstanceLimit() / 2;
    int m_budget = -1;          // set by SetOwnInstanceBudget, else -1
    std::string m_shareReason;  // why the last watch to ask had no instance of its own
};

}  // namespace

std::span<const std::uint32_t> FileWatch::RemoteFileSystems() noexcept { return kRemoteFileSystems; }

void FileWatch::SetOwnInstanceBudget(int instances) noexcept {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    hub.SetBudget(instances < 0 ? -1 : instances);
}

int FileWatch::OwnInstanceBudget() noexcept {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    return hub.Budget();
}

FileWatch::Options FileWatch::Options::FromEnvironment() {
    Options options;
    const char* off = std::getenv("LX_NO_INOTIFY");
    options.useInotify = !off || *off == '\0' || std::strcmp(off, "0") == 0;
    return options;
}

FileWatch::FileWatch(const std::string& path, const Options& options) : m_options(options), m_path(path) {
    m_epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll) ThrowSystemError("epoll_create1");
    m_signal = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_signal) ThrowSystemError("eventfd");
    AddToSet(m_epoll.Get(), m_signal.Get());
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    hub.RenewAfterFork();
    hub.Add(*this);
    Attach();
    // Named once, as a watch begins: it wakes for the changes of every sharing watch's folders.
    if (m_inotifyFd >= 0 && !hub.OwnOf(*this) && TraceEnabled())
        TraceLine(m_path + ": sharing the process's inotify instance: " + hub.ShareReason());
}

FileWatch::~FileWatch() {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    hub.RenewAfterFork();
    hub.Remove(*this);
    Detach();
}

namespace {
// Puts a new descriptor made by `make` in the place of `fd`, under the same number, so that a handle given
// out stays valid.
void Replace(int fd, int made, const char* what) {
    if (made < 0) ThrowSystemError(what);
    const int placed = dup3(made, fd, O_CLOEXEC);
    close(made);
    if (placed < 0) ThrowSystemError("dup3");
}
}  // namespace

void FileWatch::Renew() {
    Replace(m_epoll.Get(), epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    Replace(m_signal.Get(), eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    AddToSet(m_epoll.Get(), m_signal.Get());
    if (m_timer) {
        Replace(m_timer.Get(), timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
        AddToSet(m_epoll.Get(), m_timer.Get());
        m_timerArmed = false;
    }
    m_inotifyFd = -1;
    m_heard.clear();
    Attach();
    // What changed while the parent's instance heard it is the parent's: the child looks again.
    m_signalled = false;
    Signal(true);
}

void FileWatch::Attach() {
    const auto [folder, name] = SplitPath(m_path);
    m_resolved = LinkResolution(m_path);
    m_replaced = false;
    if (!m_options.useInotify) return ArmTimer(true, "inotify is switched off (LX_NO_INOTIFY)");
    m_heard = {{folder, name, -1}};
    if (!m_resolved.empty()) {
        const std::string target = m_resolved.substr(m_resolved.find('|') + 1);
        if (!target.empty()) {
            const auto [targetFolder, targetName] = SplitPath(target);
            m_heard.push_back({targetFolder, targetName, -1});
        }
    }
    WatchHub& hub = WatchHub::Get();
    std::string failure;
    WatchHub::Own* own = hub.MakeOwn(*this);
    for (Heard& heard : m_heard) {
        heard.folderWatch = own ? HearOwn(own->instance.Get(), heard, own->fileWatches, failure)
                                : hub.Watch(*this, heard.folder, heard.name, failure);
        struct stat status {};
        if (heard.folderWatch >= 0 && ::stat(heard.folder.c_str(), &status) == 0) {
            heard.device = status.st_dev;
            heard.inode = status.st_ino;
        }
    }
    if (m_heard.front().folderWatch < 0) {
        if (own) {
            hub.DropOwn(*this);
            for (Heard& heard : m_heard) heard.folderWatch = -1;
        }
        return ArmTimer(true, failure);
    }
    const int instance = own ? own->instance.Get() : hub.Instance();
    if (m_inotifyFd != instance) AddToSet(m_epoll.Get(), instance);
    m_inotifyFd = instance;
    const bool remote = m_options.isRemoteFolder ? m_options.isRemoteFolder(folder) : IsRemoteFolder(folder);
    const std::chrono::nanoseconds period =
        remote ? std::min<std::chrono::nanoseconds>(m_options.fallbackPeriod, kRemotePeriod) : m_options.fallbackPeriod;
    if (m_mountsChange)
        return ArmTimer(
            true, "the folder's file system was unmounted: a mount over it again is looked for at each tick", period);
    if (remote) return ArmTimer(true, "a network file system: remote writers are looked for every 100 ms", period);
    if (!m_resolved.empty())
        return ArmTimer(true, "a symbolic link on the way: a change behind it is seen once a second");
    ArmTimer(false, {});
}

void FileWatch::Detach() noexcept {
    WatchHub& hub = WatchHub::Get();
    // Out of the set before the instance closes: a forked child's copy would keep it open, and readable here.
    if (m_inotifyFd >= 0) epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_inotifyFd, nullptr);
    m_inotifyFd = -1;
    if (hub.OwnOf(*this)) {
        hub.DropOwn(*this);
    } else {
        for (const Heard& heard : m_heard)
            if (heard.folderWatch >= 0) hub.Unwatch(*this, heard.folderWatch);
    }
    m_heard.clear();
}

int FileWatch::HearOwn(int instance, const Heard& heard, std::vector<int>& fileWatches, std::string& failure) {
    const int folderWatch = inotify_add_watch(instance, heard.folder.c_str(), kOwnFolderEvents);
    if (folderWatch < 0) {
        failure = "the folder cannot be watched: " + std::string(std::strerror(errno));
        return -1;
    }
    // Where the name leads now (through a link too); while there is no file, its creation is heard in the folder.
    const std::string file = heard.folder == "/" ? "/" + heard.name : heard.folder + "/" + heard.name;
    const int fileWatch = inotify_add_watch(instance, file.c_str(), kOwnFileEvents);
    if (fileWatch >= 0) fileWatches.push_back(fileWatch);
    return folderWatch;
}

void FileWatch::TakeOwnEvents(int instance, std::vector<int>& fileWatches) {
    alignas(struct inotify_event) char buffer[kEventBuffer];
    for (;;) {
        const ssize_t n = read(instance, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                m_replaced = true;
                continue;
            }
            const auto file = std::find(fileWatches.begin(), fileWatches.end(), event->wd);
            if (file != fileWatches.end()) {
                // The file is gone, or its file system: the name may lead to another one now.
                if (event->mask & (IN_IGNORED | IN_UNMOUNT)) m_replaced = true;
                if (event->mask & IN_IGNORED) fileWatches.erase(file);
                continue;
            }
            if (event->mask & kFolderEnd) {
                if (std::none_of(m_heard.begin(), m_heard.end(),
                                 [&](const Heard& h) { return h.folderWatch == event->wd; }))
                    continue;  // ended already
                if (event->mask & IN_UNMOUNT) FolderUnmounted();
                m_replaced = true;
                FolderGone(event->wd);
                continue;
            }
            if (event->len == 0) continue;
            const std::string_view name(event->name);  // zero-padded
            for (const Heard& heard : m_heard)
                if (heard.folderWatch == event->wd && heard.name == name) m_replaced = true;
        }
        if (QueueEmptied(n)) return;
    }
}

bool FileWatch::FolderReplaced() const {
    struct stat status {};
    const Heard& heard = m_heard.front();
    return ::stat(heard.folder.c_str(), &status) != 0 || status.st_dev != heard.device || status.st_ino != heard.inode;
}

bool FileWatch::Moved() const {
    if (m_resolved.empty() && !m_replaced) return false;
    return LinkResolution(m_path) != m_resolved;
}

void FileWatch::Drain() {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    hub.RenewAfterFork();
    // A watch of its own instance has only its own events to take: the shared instance is not its to read.
    WatchHub::Own* own = hub.OwnOf(*this);
    if (own)
        TakeOwnEvents(own->instance.Get(), own->fileWatches);
    else
        hub.Dispatch(this);
    if (std::exchange(m_signalled, false)) Empty(m_signal.Get());
    if (m_timer) Empty(m_timer.Get());
    const bool unheard = m_heard.empty() || m_heard.front().folderWatch < 0;
    // Its own instance watches the file itself: another file under the name is watched anew.
    const bool refile = own && m_replaced;
    if (m_options.useInotify && (unheard || refile || Moved() || (m_mountsChange && FolderReplaced()))) {
        Detach();
        Attach();
    }
    m_replaced = false;
}

bool FileWatch::HasOwnInstance() const noexcept {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    return hub.OwnOf(*this) != nullptr;
}

FileWatch::Serving FileWatch::Mode() const noexcept {
    const std::lock_guard lock(WatchHub::Get().Mutex());
    if (m_heard.empty() || m_heard.front().folderWatch < 0) return Serving::Timer;
    return m_timerArmed ? Serving::EventsAndTimer : Serving::Events;
}

std::chrono::nanoseconds FileWatch::TimerPeriod() const {
    const std::lock_guard lock(WatchHub::Get().Mutex());
    struct itimerspec setting {};
    if (!m_timer || timerfd_gettime(m_timer.Get(), &setting) != 0) return {};
    return std::chrono::seconds(setting.it_interval.tv_sec) + std::chrono::nanoseconds(setting.it_interval.tv_nsec);
}

void FileWatch::Signal(bool replaced) noexcept {
    m_replaced = m_replaced || replaced;
    if (std::exchange(m_signalled, true)) return;  // readable already
    const std::uint64_t one = 1;
    while (write(m_signal.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void FileWatch::FolderGone(int folderWatch) {
    for (Heard& heard : m_heard)
        if (heard.folderWatch == folderWatch) heard.folderWatch = -1;
    if (m_heard.front().folderWatch < 0) {
        if (m_inotifyFd >= 0) epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_inotifyFd, nullptr);
        m_inotifyFd = -1;
        ArmTimer(true, "the folder went away; watching it again once it is back");
    }
}

void FileWatch::ArmTimer(bool on, const std::string& reason) { ArmTimer(on, reason, m_options.fallbackPeriod); }

void FileWatch::ArmTimer(bool on, const std::string& reason, std::chrono::nanoseconds period) {
    if (on == m_timerArmed) return;
    if (on && !m_timer) {
        m_timer = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!m_timer) ThrowSystemError("timerfd_create");
        AddToSet(m_epoll.Get(), m_timer.Get());
    }
    if (!m_timer) return;
    struct itimerspec setting {};
    if (on) {
        period = std::max(period, std::chrono::nanoseconds(1));
        setting.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000000);
        setting.it_interval.tv_nsec = static_cast<long>(period.count() % 1000000000);
        setting.it_value = setting.it_interval;
    }
    if (timerfd_settime(m_timer.Get(), 0, &setting, nullptr) != 0) ThrowSystemError("timerfd_settime");
    if (!on) Empty(m_timer.Get());
    m_timerArmed = on;
    if (on && TraceEnabled()) TraceLine(m_path + ": waiting by the timer: " + reason);
}
