/*
 * Checks the reference counting of KapComPtr by reading the count of a CountedUnknown on the stack
 * after each copy, move, assignment, attach, detach or reset. The object starts with one reference
 * of its own, so a count of 1 means that no smart pointer holds it any more.
 */
#include <gtest/gtest.h>

#include "kap/KapComPtr.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::CountedUnknown;

TEST(KapComPtr, OwnsOneReference) {
    CountedUnknown object;
    {
        KapComPtr<IUnknown> a(&object);
        EXPECT_EQ(object.Refs(), 2u);
        KapComPtr<IUnknown> b = a;
        EXPECT_EQ(object.Refs(), 3u);
        KapComPtr<IUnknown> c = std::move(b);
        EXPECT_EQ(object.Refs(), 3u);
        EXPECT_FALSE(b);  // moved from: empty
        EXPECT_EQ(c.Get(), &object);
        c = a;
        EXPECT_EQ(object.Refs(), 3u);
        // Going through a const reference picks the copy assignment with source and target the
        // same. The count stays at 3: the object's own, a and c.
        const KapComPtr<IUnknown>& self = a;
        a = self;
        EXPECT_EQ(object.Refs(), 3u);
        c.Reset();
        EXPECT_EQ(object.Refs(), 2u);
        // Resetting an empty pointer must not release a second time.
        c.Reset();
        EXPECT_EQ(object.Refs(), 2u);
    }
    EXPECT_EQ(object.Refs(), 1u);
}

TEST(KapComPtr, AssignmentReleasesTheOldPointer) {
    CountedUnknown first, second;
    KapComPtr<IUnknown> p(&first);
    p = KapComPtr<IUnknown>(&second);
    EXPECT_EQ(first.Refs(), 1u);
    EXPECT_EQ(second.Refs(), 2u);
    p = nullptr;
    EXPECT_EQ(second.Refs(), 1u);
}

TEST(KapComPtr, AttachAndDetachMoveOwnershipWithoutCounting) {
    CountedUnknown object;
    object.AddRef();  // the reference that Attach takes over
    KapComPtr<IUnknown> p = KapComPtr<IUnknown>::Attach(&object);
    EXPECT_EQ(object.Refs(), 2u);
    IUnknown* raw = p.Detach();
    EXPECT_EQ(raw, &object);
    EXPECT_FALSE(p);
    EXPECT_EQ(object.Refs(), 2u);
    // Detach gave the reference to raw without counting, so it has to be released by hand.
    raw->Release();
}

TEST(KapComPtr, OutReleasesAndGivesTheSlotToFill) {
    CountedUnknown old, fresh;
    KapComPtr<IUnknown> p(&old);
    IUnknown** slot = p.Out();
    EXPECT_EQ(old.Refs(), 1u);
    EXPECT_EQ(*slot, nullptr);
    // QueryInterface stores a pointer that is already counted, and p owns that reference without
    // adding one.
    ASSERT_EQ(fresh.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(slot)), S_OK);
    EXPECT_EQ(p.Get(), &fresh);
    p.Reset();
    EXPECT_EQ(fresh.Refs(), 1u);
}

TEST(KapComPtr, ArrowRefusesNull) {
    KapComPtr<IUnknown> p;
    try {
        p.operator->();
        ADD_FAILURE() << "no exception";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetHResult(), E_POINTER);
    }
    CountedUnknown object;
    p = KapComPtr<IUnknown>(&object);
    EXPECT_EQ(p->AddRef(), 3u);
    object.Release();
}

}  // namespace
