// ThreadGate: lets one thread at a time into an object. The object does its work on the caller's thread and
// keeps no lock; a call from a second thread while another is inside is turned away instead of running
// alongside. Calls the inside thread makes again (from a sink, say) are let in. Owned by the object.
#pragma once

#include <atomic>
#include <thread>

class ThreadGate {
public:
    // Lets the calling thread in, or tells that another thread is inside.
    [[nodiscard]] bool Enter() noexcept {
        const std::thread::id self = std::this_thread::get_id();
        // Only the inside thread ever finds itself here, so a relaxed look decides a nested call.
        if (m_inside.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        std::thread::id nobody;
        if (!m_inside.compare_exchange_strong(nobody, self, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        m_depth = 1;
        return true;
    }
    // Called once for every Enter that let the thread in; the last one lets the next thread in, which then
    // sees everything this one did.
    void Leave() noexcept {
        if (--m_depth == 0) m_inside.store(std::thread::id(), std::memory_order_release);
    }

    // One call's stay inside: Admitted() tells whether it got in; it leaves when it goes.
    class Visit {
    public:
        explicit Visit(ThreadGate& gate) noexcept : m_gate(gate), m_admitted(gate.Enter()) {}
        ~Visit() {
            if (m_admitted) m_gate.Leave();
        }
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;
        bool Admitted() const noexcept { return m_admitted; }

    private:
        ThreadGate& m_gate;
        bool m_admitted;
    };

private:
    std::atomic<std::thread::id> m_inside{};
    int m_depth = 0;  // calls of the inside thread under way; touched by that thread only
};
