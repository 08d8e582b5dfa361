// FileWatch: a descriptor that becomes readable when one file may have changed, for callers that wait on it
// with poll or an event loop. The watch owns the descriptor; the caller only waits on it.
//
// One inotify instance serves every watch of the process (the per-user limit on instances is small), with
// one inotify watch per folder shared by the watches of files in that folder. Nothing runs on a thread of
// its own, so whoever drains decides where an event goes: each watch's descriptor is an epoll set holding
// the shared inotify descriptor, the watch's own event descriptor and, when it serves by timer, a timer.
// Drain() reads every pending inotify event and signals the event descriptor of each watch whose file it
// names; the readiness the shared descriptor gives is therefore not filtered by name, and a wake-up caused
// by another file of a watched folder is possible (the following read finds nothing new).
//
// Where inotify cannot serve, the timer makes the descriptor readable once a period (a second by default):
// when inotify is switched off (LX_NO_INOTIFY set to anything but "" or "0"), when no instance or watch
// can be had, while the folder does not exist, and beside inotify on network file systems, whose remote
// writers inotify does not see. A watch without inotify tries again at each Drain().
#pragma once

#include <time.h>

#include <chrono>
#include <string>

#include "posix/PosixFile.h"

class FileWatch {
public:
    struct Options {
        // Read the inotify events of the process; false serves by timer alone.
        bool useInotify = true;
        // The timer's period where it serves.
        std::chrono::nanoseconds fallbackPeriod = std::chrono::seconds(1);

        // The defaults, with inotify off when LX_NO_INOTIFY says so.
        static Options FromEnvironment();
    };

    enum class Serving {
        Events,          // inotify alone
        EventsAndTimer,  // inotify, and the timer for writers it does not see (network file systems)
        Timer,           // the timer alone
    };

    // Watches the file at `path` (a folder and a name). Throws std::system_error when the descriptors of the
    // watch itself cannot be made.
    explicit FileWatch(const std::string& path, const Options& options = Options::FromEnvironment());
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // The descriptor to wait on: readable when the file may hold something new.
    int Handle() const noexcept { return m_epoll.Get(); }

    // Takes what made the descriptor readable: passes on the shared instance's events to the watches they
    // concern, then clears this watch's signal and timer. A change after it makes the descriptor readable
    // again, so a caller that drains, then reads the file, loses no wake-up.
    void Drain();

    Serving Mode() const noexcept;
    // The timer's period, read back from the timer; zero while no timer serves.
    std::chrono::nanoseconds TimerPeriod() const;

    // For the process-wide service: this watch's folder and name, and its signal.
    const std::string& Folder() const noexcept { return m_folder; }
    const std::string& Name() const noexcept { return m_name; }
    void Signal() noexcept;
    // The service attached or detached this watch (its folder's inotify watch came or went).
    void SetAttached(int inotifyFd, int folderWatch, bool remote);
    void SetDetached();
    int FolderWatch() const noexcept { return m_folderWatch; }

private:
    void ArmTimer(bool on);

    const Options m_options;
    std::string m_folder;
    std::string m_name;
    UniqueFd m_epoll;
    UniqueFd m_signal;         // eventfd, written when an event names this watch's file
    bool m_signalled = false;  // m_signal holds a count; read and written under the service's lock
    UniqueFd m_timer;          // timerfd, armed while the timer serves
    int m_inotifyFd = -1;      // the shared instance while it is in the epoll set
    int m_folderWatch = -1;    // the shared instance's watch of the folder, or -1
    bool m_timerArmed = false;
};
