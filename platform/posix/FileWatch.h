/// \file
/// FileWatch: a descriptor that becomes readable when one file may have changed, for callers that wait on it
/// with poll or an event loop. The watch owns the descriptor; the caller only waits on it.
///
/// Nothing runs on a thread of its own, and an inotify descriptor's readiness cannot be split between the
/// watches that wait on it: so that a change wakes the watch of its file alone, each watch reads an inotify
/// instance of its own while the process's own instances stay within a budget (half of the user's limit,
/// fs.inotify.max_user_instances, by default; the rest is left to other programs). There the file is watched
/// by itself for what it holds (modified, written and closed, attributes changed, truncation included) and its
/// folder for names only (created, moved, deleted, and the folder's own end), so that another file's append
/// wakes nothing; another name coming or going in the folder still does, and the drain after it finds nothing.
/// The budget counts this process's instances alone: processes of one user that each make many watches can
/// spend the user's limit between them, and their later watches then share an instance, or serve by the timer.
///
/// Beyond the budget, or when no instance of its own can be had, a watch shares the process's one instance,
/// with one inotify watch per folder shared by the watches of files in that folder: each watch's descriptor is
/// an epoll set holding the shared inotify descriptor, the watch's own event descriptor and, when it serves by
/// timer, a timer. Drain() of a sharing watch reads every pending event of the shared instance and signals the
/// event descriptor of each watch whose file it names; the readiness the shared descriptor gives is therefore
/// not filtered by name, and every sharing watch wakes for any change in a watched folder (the following read
/// finds nothing new).
///
/// Where inotify cannot serve, the timer makes the descriptor readable once a period (a second by default):
/// when inotify is switched off (LX_NO_INOTIFY set to anything but "" or "0"), when no instance or watch
/// can be had, while the folder does not exist, and beside inotify on network file systems, whose remote
/// writers inotify does not see; there it beats every kRemotePeriod at most, so that a remote append is seen
/// soon (the reader asks the server for the file's size, which costs little while it is unchanged). A watch
/// without inotify tries again at each Drain().
///
/// A path that goes through a symbolic link (the file is one, or a folder on the way) is watched where it
/// leads as well: the folder of the file it resolves to hears that file's changes. What a link on the way
/// may be changed to cannot be watched, so the timer serves beside inotify there, and each Drain() resolves
/// the path again and watches anew when it leads elsewhere (a watch of its own instance does so too when the
/// file's name is given to another file, since it watches the file itself). A child made by fork that goes
/// on using a watch gets descriptors and an instance of its own at its first use of it (construction, Drain,
/// destruction), so that it neither takes the parent's events nor changes the parent's watches. With tracing
/// on (posix/Trace.h), each fallback to the timer is named with its reason, and so is each watch that shares
/// the process's instance.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "posix/PosixFile.h"

/// A watch of one file: a descriptor that becomes readable when the file may have changed (see the file's
/// description).
class FileWatch {
public:
    /// How a watch is served; hosts take FromEnvironment().
    struct Options {
        /// Read the inotify events of the process; false serves by timer alone.
        bool useInotify = true;
        /// The timer's period where it serves.
        std::chrono::nanoseconds fallbackPeriod = std::chrono::seconds(1);
        /// Whether a folder lies on a network file system, whose remote writers inotify does not see; empty:
        /// by its statfs type, against RemoteFileSystems(). Tests stand in for a network mount with it.
        std::function<bool(const std::string& folder)> isRemoteFolder;

        /// The defaults, with inotify off when LX_NO_INOTIFY says so.
        static Options FromEnvironment();
    };

    /// How a watch hears of changes.
    enum class Serving {
        Events,          ///< inotify alone
        EventsAndTimer,  ///< inotify, and the timer for writers it does not see (network file systems)
        Timer,           ///< the timer alone
    };

    /// The timer's longest period beside inotify on a network file system.
    static constexpr std::chrono::milliseconds kRemotePeriod{100};

    /// The statfs types (f_type) of the network file systems beside which the timer serves.
    static std::span<const std::uint32_t> RemoteFileSystems() noexcept;

    /// How many inotify instances of their own the process's watches may hold at once: half of the user's
    /// limit unless set. SetOwnInstanceBudget sets it for the watches (re)attached from then on, for a host that
    /// needs the user's instances elsewhere and for tests; a negative count restores the default.
    ///@{
    static void SetOwnInstanceBudget(int instances) noexcept;
    static int OwnInstanceBudget() noexcept;
    ///@}

    /// Watches the file at `path` (a folder and a name). Throws std::system_error when the descriptors of the
    /// watch itself cannot be made.
    explicit FileWatch(const std::string& path, const Options& options = Options::FromEnvironment());
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    /// The descriptor to wait on: readable when the file may hold something new.
    int Handle() const noexcept { return m_epoll.Get(); }

    /// Takes what made the descriptor readable: passes on the shared instance's events to the watches they
    /// concern, then clears this watch's signal and timer. A change after it makes the descriptor readable
    /// again, so a caller that drains, then reads the file, loses no wake-up.
    void Drain();

    /// How the watch is served now.
    Serving Mode() const noexcept;
    /// Whether the watch reads an inotify instance of its own (else it shares the process's, or has none).
    bool HasOwnInstance() const noexcept;
    /// The timer's period, read back from the timer; zero while no timer serves.
    std::chrono::nanoseconds TimerPeriod() const;

    /// For the process-wide service: signals this watch (`replaced`: the file may have been replaced, by a
    /// link perhaps), and the service lost one of its folders' watches.
    ///@{
    void Signal(bool replaced = false) noexcept;
    void FolderGone(int folderWatch);
    /// \cond
    ///@}
    /// The service lost the watch of the path's folder to an unmount (see m_mountsChange).
    [[gnu::visibility("hidden")]] void FolderUnmounted() noexcept { m_mountsChange = true; }
    /// In a child made by fork: makes this watch's descriptors its own, under the same numbers, and watches
    /// anew through the child's instance. The service's alone: not part of the library's interface.
    [[gnu::visibility("hidden")]] void Renew();
    /// \endcond

private:
    // One folder this watch hears, by the service's watch of it, and the name of the file in it.
    struct Heard {
        std::string folder;
        std::string name;
        int folderWatch = -1;
        std::uint64_t device = 0, inode = 0;  ///< the folder watched (after a mount over it, another one)
    };

    // With the service's lock held: resolves the path and hears the folders it leads to, as far as the
    // instance and the folders allow; then arms the timer where it must serve.
    void Attach();
    void Detach() noexcept;
    // Whether the path leads elsewhere than when it was last resolved.
    bool Moved() const;
    // Whether the path's folder is another than the one watched (a file system mounted over it, or taken away).
    [[gnu::visibility("hidden")]] bool FolderReplaced() const;
    // Arms the timer at `period`, the options' fallbackPeriod unless given; or stops it.
    [[gnu::visibility("hidden")]] void ArmTimer(bool on, const std::string& reason, std::chrono::nanoseconds period);
    void ArmTimer(bool on, const std::string& reason);
    // With the service's lock held: watches the heard folder's names and the file itself through the watch's
    // own instance; gives the folder's watch, or -1 and why not in `failure`.
    [[gnu::visibility("hidden")]] int HearOwn(int instance, const Heard& heard, std::vector<int>& fileWatches,
                                              std::string& failure);
    // With the service's lock held: reads the pending events of the watch's own instance, noting a replaced
    // file and a folder gone.
    [[gnu::visibility("hidden")]] void TakeOwnEvents(int instance, std::vector<int>& fileWatches);

    const Options m_options;
    const std::string m_path;
    UniqueFd m_epoll;
    UniqueFd m_signal;           // eventfd, written when an event names this watch's file
    bool m_signalled = false;    // m_signal holds a count; read and written under the service's lock
    UniqueFd m_timer;            // timerfd, armed while the timer serves
    int m_inotifyFd = -1;        // the instance (its own or the shared one) while it is in the epoll set
    std::vector<Heard> m_heard;  // the path's folder first, then where its links lead
    std::string m_resolved;      // what the path resolved to through its links, or "" without links
    bool m_replaced = false;     // an event may have put another file, a link perhaps, in the path's place
    bool m_timerArmed = false;
    // The folder's file system was unmounted once: a file system mounted over the path again would hide the
    // folder watched, so the timer serves beside inotify and each Drain() looks whether the path's folder is
    // still the one watched.
    bool m_mountsChange = false;
};
