// Makes one allocation through operator new fail with std::bad_alloc, for tests of what runs out of memory.
// The unit tests replace the global operator new (FailingAllocation.cpp), which the modules they load use too.
#pragma once

namespace testsupport {

// While it lives, the allocation `skip` allocations from now on this thread (0: the next one) throws
// std::bad_alloc; later ones succeed again.
class FailingAllocation {
public:
    explicit FailingAllocation(long skip);
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    ~FailingAllocation();

    // Whether the allocation has failed yet.
    bool Failed() const;
};

}  // namespace testsupport
