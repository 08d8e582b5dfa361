#include "kap/KapShutdownCaller.h"

#include <algorithm>

// Never destroyed: a module unloaded while the process exits unregisters its callbacks after ordinary static
// objects may already be gone.
KapShutdownCaller& KapShutdownCaller::GetSingleton() {
    static KapShutdownCaller& instance = *new KapShutdownCaller;
    return instance;
}

void KapShutdownCaller::RegisterCallback(KapOnShutdownCallback* callback) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_callbacks.begin(), m_callbacks.end(), callback) == m_callbacks.end())
        m_callbacks.push_back(callback);
}

void KapShutdownCaller::UnregisterCallback(KapOnShutdownCallback* callback) {
    std::lock_guard lock(m_mutex);
    std::erase(m_callbacks, callback);
    std::erase(m_running, callback);
}

void KapShutdownCaller::Shutdown() {
    std::unique_lock lock(m_mutex);
    m_running.insert(m_running.end(), m_callbacks.begin(), m_callbacks.end());
    m_callbacks.clear();
    // Each is called outside the lock, so that a callback may register again (for the next shutdown) or
    // unregister one still waiting here, which then is not called.
    while (!m_running.empty()) {
        KapOnShutdownCallback* callback = m_running.back();
        m_running.pop_back();
        lock.unlock();
        callback->OnShutdown();
        lock.lock();
    }
}
