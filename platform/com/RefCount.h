/// \file
/// RefCount: the steps of every reference count in the platform (objects, shared strings) and of the counts of
/// live objects that decide whether a module may unload, with why each memory order is enough. The count
/// itself stays a plain std::atomic member of its owner.
#pragma once

#include <atomic>

/// The three steps of a count kept in a `std::atomic<Count>` (see the file's description).
struct RefCount {
    /// Adds one and gives the new value. Relaxed is enough: whoever adds a reference already holds one (or is
    /// the creator), so the object cannot be freed meanwhile, and an increment hands no data to another thread;
    /// it only has to be atomic, so that no change is lost.
    template <class Count>
    static Count Add(std::atomic<Count>& count) noexcept {
        return count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    /// Takes one away and gives the new value; at 0 the caller frees what the count kept alive. Acquire and
    /// release both: release, so that what this thread did with the object happens before the decrement;
    /// acquire, so that the thread that reaches 0 sees what every other thread did before it frees the object.
    template <class Count>
    static Count Drop(std::atomic<Count>& count) noexcept {
        return count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    /// The value now. Acquire, pairing with Drop's release: a caller that reads 0 (a module asked whether it
    /// may unload) also sees every destruction that came before the last Drop finished with the code.
    template <class Count>
    static Count Read(const std::atomic<Count>& count) noexcept {
        return count.load(std::memory_order_acquire);
    }
};
