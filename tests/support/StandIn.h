// StandIn: the one IUnknown of the tests' stand-in objects (sinks, containers, managers, call targets), so a
// stand-in's class writes only the methods its test is about. Header only and without gtest, so that
// bench/ and fuzz/ use it too.
#pragma once

#include "com/SimpleObject.h"

namespace testsupport {

// Answers IUnknown and each of `Ids` with its `Interface` face. The test owns the object: its count starts
// at 1, the test's own reference, and reaching 0 frees nothing, so a test checks that what was taken was
// given back by Refs() being 1 again.
template <class Interface, const IID&... Ids>
class StandIn : public SimpleObject<StandIn<Interface, Ids...>, Interface, ObjectLifetime::Owned> {
public:
    static bool Answers(REFIID iid) { return ((iid == Ids) || ...); }
    void* Face(REFIID) { return static_cast<Interface*>(this); }
    ULONG Refs() const noexcept { return this->References(); }

protected:
    StandIn() { this->AddRef(); }
    ~StandIn() = default;
};

}  // namespace testsupport
