/// \file
/// LockCount: the locks a class object's LockServer (or LockFactory) holds on its module. Calls pair up; an
/// unlock without a lock is refused and changes nothing.
#pragma once

#include <atomic>

#include "com/Types.h"

/// The server locks of a class object, counted so that the module is kept loaded while any is held.
class LockCount {
public:
    /// Takes a lock (`lock` true) or gives one back; E_UNEXPECTED for an unlock without a lock.
    HRESULT Change(bool lock) noexcept {
        if (lock) {
            ++m_count;
            return S_OK;
        }
        long current = m_count.load();
        do {
            if (current == 0) return E_UNEXPECTED;
        } while (!m_count.compare_exchange_weak(current, current - 1));
        return S_OK;
    }
    /// Whether any lock is held.
    bool Locked() const noexcept { return m_count.load() != 0; }

private:
    std::atomic<long> m_count{0};
};
