#include "posix/FileWatch.h"

#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// What a folder's watch reports: the changes to a file in it that can bring new lines or a new file, and
// the folder's own end.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

// The process-wide inotify service: one instance, one watch per folder shared by the file watches in it.
// Never destroyed, so that watches that outlive static destruction still find it.
class WatchHub {
public:
    static WatchHub& Get() {
        static WatchHub* const hub = new WatchHub;
        return *hub;
    }

    std::mutex& Mutex() noexcept { return m_mutex; }

    // With the lock held: gives the watch its folder's inotify watch, when the instance and the folder allow.
    void Attach(FileWatch& watch) {
        if (!m_inotify) {
            m_inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!m_inotify) return;  // instances exhausted: the timer serves, and Drain tries again
        }
        const int folderWatch = inotify_add_watch(m_inotify.Get(), watch.Folder().c_str(), kFolderEvents);
        if (folderWatch < 0) {
            CloseIfUnused();
            return;  // no such folder yet, or no watches left
        }
        std::vector<FileWatch*>& watchers = m_folders[folderWatch];
        try {
            watch.SetAttached(m_inotify.Get(), folderWatch, IsRemoteFolder(watch.Folder()));
            watchers.push_back(&watch);
        } catch (...) {
            if (watchers.empty()) Forget(folderWatch, true);
            throw;
        }
    }

    // With the lock held: the watch no longer hears its folder.
    void Detach(FileWatch& watch) noexcept {
        const auto it = m_folders.find(watch.FolderWatch());
        if (it == m_folders.end()) return;
        std::erase(it->second, &watch);
        if (it->second.empty()) Forget(it->first, true);
    }

    // With the lock held: reads every pending event and signals the watches they concern, except `draining`,
    // which clears its own signal next anyway.
    void Dispatch(const FileWatch* draining) {
        if (!m_inotify) return;
        alignas(struct inotify_event) char buffer[16384];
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
            if (static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
        }
    }

private:
    void Deliver(const struct inotify_event& event, const FileWatch* draining) {
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto& [folderWatch, watchers] : m_folders)
                for (FileWatch* watch : watchers)
                    if (watch != draining) watch->Signal();
            return;
        }
        const auto it = m_folders.find(event.wd);
        if (it == m_folders.end()) return;  // a watch given up already
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // The folder is gone or elsewhere: its watchers serve by timer until it can be watched again.
            const std::vector<FileWatch*> watchers = it->second;
            Forget(event.wd, !(event.mask & IN_IGNORED));
            for (FileWatch* watch : watchers) {
                watch->Signal();
                watch->SetDetached();
            }
            return;
        }
        if (event.len == 0) return;
        const std::string_view name(event.name);  // zero-padded
        for (FileWatch* watch : it->second)
            if (watch != draining && watch->Name() == name) watch->Signal();
    }

    void Forget(int folderWatch, bool removeWatch) noexcept {
        if (removeWatch) inotify_rm_watch(m_inotify.Get(), folderWatch);
        m_folders.erase(folderWatch);
        CloseIfUnused();
    }

    // No watch is attached, so no epoll set holds the instance: it goes, and comes back when needed.
    void CloseIfUnused() noexcept {
        if (m_folders.empty()) m_inotify.Close();
    }

    std::mutex m_mutex;
    UniqueFd m_inotify;
    std::map<int, std::vector<FileWatch*>> m_folders;  // by the instance's watch of the folder
};

}  // namespace

FileWatch::Options FileWatch::Options::FromEnvironment() {
    Options options;
    const char* off = std::getenv("LX_NO_INOTIFY");
    options.useInotify = !off || *off == '\0' || std::strcmp(off, "0") == 0;
    return options;
}

FileWatch::FileWatch(const std::string& path, const Options& options) : m_options(options) {
    const std::size_t slash = path.rfind('/');
    m_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    m_name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll) ThrowSystemError("epoll_create1");
    m_signal = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_signal) ThrowSystemError("eventfd");
    AddToSet(m_epoll.Get(), m_signal.Get());
    const std::lock_guard lock(WatchHub::Get().Mutex());
    if (m_options.useInotify) WatchHub::Get().Attach(*this);
    if (m_folderWatch < 0) ArmTimer(true);
}

FileWatch::~FileWatch() {
    const std::lock_guard lock(WatchHub::Get().Mutex());
    WatchHub::Get().Detach(*this);
}

void FileWatch::Drain() {
    WatchHub& hub = WatchHub::Get();
    const std::lock_guard lock(hub.Mutex());
    hub.Dispatch(this);
    if (std::exchange(m_signalled, false)) Empty(m_signal.Get());
    if (m_timer) Empty(m_timer.Get());
    if (m_options.useInotify && m_folderWatch < 0) hub.Attach(*this);
}

FileWatch::Serving FileWatch::Mode() const noexcept {
    const std::lock_guard lock(WatchHub::Get().Mutex());
    if (m_folderWatch < 0) return Serving::Timer;
    return m_timerArmed ? Serving::EventsAndTimer : Serving::Events;
}

std::chrono::nanoseconds FileWatch::TimerPeriod() const {
    const std::lock_guard lock(WatchHub::Get().Mutex());
    struct itimerspec setting {};
    if (!m_timer || timerfd_gettime(m_timer.Get(), &setting) != 0) return {};
    return std::chrono::seconds(setting.it_interval.tv_sec) + std::chrono::nanoseconds(setting.it_interval.tv_nsec);
}

void FileWatch::Signal() noexcept {
    if (std::exchange(m_signalled, true)) return;  // readable already
    const std::uint64_t one = 1;
    while (write(m_signal.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void FileWatch::SetAttached(int inotifyFd, int folderWatch, bool remote) {
    if (m_inotifyFd != inotifyFd) AddToSet(m_epoll.Get(), inotifyFd);
    m_inotifyFd = inotifyFd;
    m_folderWatch = folderWatch;
    ArmTimer(remote);
}

void FileWatch::SetDetached() {
    if (m_inotifyFd >= 0) epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_inotifyFd, nullptr);
    m_inotifyFd = -1;
    m_folderWatch = -1;
    ArmTimer(true);
}

void FileWatch::ArmTimer(bool on) {
    if (on == m_timerArmed) return;
    if (on && !m_timer) {
        m_timer = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!m_timer) ThrowSystemError("timerfd_create");
        AddToSet(m_epoll.Get(), m_timer.Get());
    }
    if (!m_timer) return;
    struct itimerspec setting {};
    if (on) {
        const auto period = std::max(m_options.fallbackPeriod, std::chrono::nanoseconds(1));
        setting.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000000);
        setting.it_interval.tv_nsec = static_cast<long>(period.count() % 1000000000);
        setting.it_value = setting.it_interval;
    }
    if (timerfd_settime(m_timer.Get(), 0, &setting, nullptr) != 0) ThrowSystemError("timerfd_settime");
    if (!on) Empty(m_timer.Get());
    m_timerArmed = on;
}
