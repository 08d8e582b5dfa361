/*
 * Routes the replaced operator new forms through one malloc-backed function that can throw on a
 * chosen call. A FailingAllocation arms a countdown, allocations on the same thread run it down,
 * and its destructor disarms it. The state belongs to the thread, so a second object there
 * overwrites the first one's countdown.
 */
#include "support/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocationsBeforeFailure = -1;  // negative: none fails
thread_local bool t_failed = false;

void* Allocate(std::size_t size) {
    // With skip 2 the calls see 2, 1 and 0: the third throws and leaves -1, so later ones succeed.
    if (t_allocationsBeforeFailure >= 0 && t_allocationsBeforeFailure-- == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would read as exhaustion, so zero bytes become one.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

// Nothrow requests use up the same countdown, but fail with null.
void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
}  // namespace

namespace testsupport {

FailingAllocation::FailingAllocation(long skip) {
    t_failed = false;
    t_allocationsBeforeFailure = skip;
}

FailingAllocation::~FailingAllocation() { t_allocationsBeforeFailure = -1; }

bool FailingAllocation::Failed() const { return t_failed; }

}  // namespace testsupport

// The replaceable allocation functions, all through malloc and free so that every pairing agrees.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// Called when a constructor throws inside a nothrow new expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
