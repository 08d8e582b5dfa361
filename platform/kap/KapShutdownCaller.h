/// \file
/// KapShutdownCaller: the process-wide list of callbacks that run when a host shuts the framework down.
#pragma once

#include <mutex>
#include <vector>

/// Implemented by what must let go of framework objects when a host shuts the framework down; registered
/// with KapShutdownCaller.
class KapOnShutdownCallback {
public:
    /// Called once by KapShutdownCaller::Shutdown.
    virtual void OnShutdown() = 0;

protected:
    ~KapOnShutdownCallback() = default;
};

/// The callbacks that run when a host shuts the framework down, one list for the process.
class KapShutdownCaller {
public:
    /// The process's list.
    static KapShutdownCaller& GetSingleton();

    /// A callback registered twice is kept once.
    void RegisterCallback(KapOnShutdownCallback* callback);
    /// For a module about to be unloaded: its callbacks must not outlive its code. Also during a shutdown: a
    /// callback not yet called is then not called.
    void UnregisterCallback(KapOnShutdownCallback* callback);
    /// Runs every registered callback once, the latest registered first, and forgets them; a callback may
    /// register itself again later. Hosts call this when they shut the framework down.
    void Shutdown();

private:
    std::mutex m_mutex;
    std::vector<KapOnShutdownCallback*> m_callbacks;
    // Those of a shutdown in progress that have not been called yet.
    std::vector<KapOnShutdownCallback*> m_running;
};
