/// \file
/// LockCount: the locks a class object's LockServer (or LockFactory) holds on its module. Calls pair up; an
/// unlock without a lock is refused and changes nothing.
#pragma once

#include <atomic>

#include "com/RefCount.h"
#include "com/Types.h"

/// The server locks of a class object, counted so that the module is kept loaded while any is held.
class LockCount {
public:
    /// Takes a lock (`lock` true) or gives one back; E_UNEXPECTED for an unlock without a lock.
    /// The memory orders are RefCount's, for the same reasons: an unlock is a Drop that never goes below 0.
    HRESULT Change(bool lock) noexcept {
        if (lock) {
            RefCount::Add(m_count);
            return S_OK;
        }
        long current = m_count.load(std::memory_order_relaxed);
        do {
            if (current == 0) return E_UNEXPECTED;
        } while (
            !m_count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        return S_OK;
    }
    /// Whether any lock is held.
    bool Locked() const noexcept { return RefCount::Read(m_count) != 0; }

private:
    std::atomic<long> m_count{0};
};
