/*
 * Checks that KapComPtr keeps one reference for as long as it holds an object, by reading the
 * object's count after each step. The counted objects are local variables that start at 1, so a
 * test that ends with the count back at 1 has balanced its references. Copying adds a reference,
 * while moving, Attach and Detach pass one on without counting.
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
        // Both pointers hold the same object, so the reference gained and the one dropped cancel
        // out and the count stays at 3.
        c = a;
        EXPECT_EQ(object.Refs(), 3u);
        const KapComPtr<IUnknown>& self = a;
        // Assigning a pointer to itself must neither drop nor add a reference.
        a = self;
        EXPECT_EQ(object.Refs(), 3u);
        c.Reset();
        EXPECT_EQ(object.Refs(), 2u);
        // The pointer is already empty, so a second reset must not release again.
        c.Reset();
        EXPECT_EQ(object.Refs(), 2u);
    }
    EXPECT_EQ(object.Refs(), 1u);
}

// As by the type alone and the 1.0 form with the identifier beside it ask the same and answer alike: the
// interface held, one the object lacks, and nothing held.
TEST(KapComPtr, AsByTypeAndByIdentifierAnswerAlike) {
    CountedUnknown object;
    KapComPtr<IUnknown> held(&object);
    KapComPtr<IUnknown> byType, byIid;
    EXPECT_EQ(held.As(&byType), S_OK);
    EXPECT_EQ(held.As(IID_IUnknown, &byIid), S_OK);
    EXPECT_EQ(byType.Get(), &object);
    EXPECT_EQ(byIid.Get(), &object);
    EXPECT_EQ(held.As<IUnknown>().Get(), held.As<IUnknown>(IID_IUnknown).Get());

    KapComPtr<IDispatch> lacking;
    EXPECT_EQ(held.As(&lacking), held.As(IID_IDispatch, &lacking));
    EXPECT_FALSE(lacking);
    EXPECT_FALSE(held.As<IDispatch>(IID_IDispatch));

    KapComPtr<IUnknown> empty;
    // Both targets still hold the object from the queries above. A failed query has to empty them,
    // so a caller can't go on with a stale interface.
    EXPECT_EQ(empty.As(&byType), E_POINTER);
    EXPECT_EQ(empty.As(IID_IUnknown, &byIid), E_POINTER);
    EXPECT_FALSE(byType);
    EXPECT_FALSE(byIid);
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
    // After Detach the reference belongs to the raw pointer, so it has to be released by hand.
    raw->Release();
}

TEST(KapComPtr, OutReleasesAndGivesTheSlotToFill) {
    CountedUnknown old, fresh;
    KapComPtr<IUnknown> p(&old);
    IUnknown** slot = p.Out();
    EXPECT_EQ(old.Refs(), 1u);
    EXPECT_EQ(*slot, nullptr);
    // The query writes straight into the pointer's slot and adds the reference that p then owns,
    // which is why p.Reset() brings the count back to 1.
    ASSERT_EQ(fresh.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(slot)), S_OK);
    EXPECT_EQ(p.Get(), &fresh);
    p.Reset();
    EXPECT_EQ(fresh.Refs(), 1u);
}

TEST(KapComPtr, ArrowRefusesNull) {
    KapComPtr<IUnknown> p;
    try {
        // Arrow on an empty pointer throws a KapResult carrying E_POINTER, so the line after it is
        // reached only when the check is missing.
        p.operator->();
        ADD_FAILURE() << "no exception";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetHResult(), E_POINTER);
    }
    CountedUnknown object;
    p = KapComPtr<IUnknown>(&object);
    // The object's own reference, the one p holds and this one make 3. The line below gives the
    // extra one back directly on the object.
    EXPECT_EQ(p->AddRef(), 3u);
    object.Release();
}

}  // namespace
