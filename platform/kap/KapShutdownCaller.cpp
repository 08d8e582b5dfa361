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
}

void KapShutdownCaller::Shutdown() {
    std::vector<KapOnShutdownCallback*> callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks.swap(m_callbacks);
    }
    // Called outside the lock, so that a callback may register again.
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)->OnShutdown();
}
