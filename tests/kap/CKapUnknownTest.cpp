/*
 * Checks how CKapUnknown counts references, ends an object's life and answers interface queries,
 * both alone and inside an outer object. A query runs from DelegatedQueryInterface through a
 * static table of rows to FinishQI, which adds the reference on whichever object controls the
 * identity. The Delegated methods and the inner unknown work on the object's own count, while the
 * methods of a face go to the controlling unknown. Objects start with one reference that belongs
 * to their creator, so each test has to give that one back as well.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

#include "kap/CKapUnknown.h"
#include "support/FoundationTestSupport.h"

namespace {

constexpr IID IID_ITestFace{0x7E57FACE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr IID IID_IOtherFace{0x7E57FACE, 0x0003, 0x0004, {3, 4, 5, 6, 7, 8, 9, 10}};
// Listed in no table of this file, so a query for it has to be refused.
constexpr IID IID_Unlisted{0x7E57FACE, 0x0005, 0x0006, {3, 4, 5, 6, 7, 8, 9, 10}};

struct ITestFace : IUnknown {
protected:
    ~ITestFace() = default;
};

struct IOtherFace : IUnknown {
protected:
    ~IOtherFace() = default;
};

}  // namespace

template <>
struct IidOf<ITestFace> : IidIs<IID_ITestFace> {};
template <>
struct IidOf<IOtherFace> : IidIs<IID_IOtherFace> {};

namespace {

// A small aggregatable object with one face, logging its end of life.
class LoggingObject final : public CKapUnknown, public ITestFace {
public:
    // The log is held by reference and written to from the destructor, so the string must outlive
    // the object.
    explicit LoggingObject(std::string& log) : m_log(log) {}
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()

    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override {
        static constexpr KapInterfaceEntry rows[] = {KapInterface<LoggingObject, ITestFace>()};
        return KapInterfaceTable(rows).QueryInterface(*this, iid, object);
    }
    void FinalRelease() override {
        m_log += "FinalRelease;";
        // Taking and dropping a reference here must not destroy the object a second time.
        DelegatedAddRef();
        // The count has already fallen to zero when FinalRelease runs, so this pair would take it
        // from 0 to 1 and back to 0, which looks like a last release again.
        DelegatedRelease();
    }

private:
    ~LoggingObject() override { m_log += "destroyed;"; }
    std::string& m_log;
};

TEST(CKapUnknown, LastReleaseRunsFinalReleaseThenTheDestructorOnce) {
    std::string log;
    // The live count is shared by the whole process, so the test compares with a starting value
    // and does not assume zero.
    const long before = CKapUnknown::LiveObjectCount();
    auto* object = new LoggingObject(log);
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), before + 1);
    ITestFace* face = nullptr;
    // The query adds a second reference, so the creator's release below leaves 1 and the object
    // lives on through its face.
    ASSERT_EQ(object->DelegatedQueryInterface(IID_ITestFace, reinterpret_cast<void**>(&face)), S_OK);
    EXPECT_EQ(object->DelegatedRelease(), 1u);  // the creator's reference
    EXPECT_EQ(log, "");
    EXPECT_EQ(face->Release(), 0u);
    // The whole string is compared, so a second pass through the end of life would show up as
    // repeated words.
    EXPECT_EQ(log, "FinalRelease;destroyed;");
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), before);
}

TEST(CKapUnknown, BaseAnswersIUnknownWithTheInnerUnknownOnly) {
    std::string log;
    auto* object = new LoggingObject(log);
    void* out = reinterpret_cast<void*>(0x1);
    // Naming the base class bypasses the virtual call, so the table of LoggingObject is not
    // consulted and the base's own answer is tested.
    EXPECT_EQ(object->CKapUnknown::DelegatedQueryInterface(IID_ISupportErrorInfo, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->DelegatedQueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(object->DelegatedQueryInterface(IID_ITestFace, nullptr), E_POINTER);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(object->DelegatedQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, object->InnerUnknown());
    // The creator's reference and the queried one make 2. This release leaves 1, and the next line
    // ends the object through the same inner unknown.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(object->InnerUnknown()->Release(), 0u);
}

TEST(CKapUnknown, AggregatedFacesCountOnTheOuterObject) {
    std::string log;
    testsupport::OuterUnknown outer;
    auto* object = new LoggingObject(log);
    // The outer object has to be set before a face is handed out, since the reference on a face is
    // counted on the controlling unknown at that moment. The two objects then point at each other
    // without a reference from inner to outer.
    object->SetOuterUnknown(&outer);
    outer.inner = object->InnerUnknown();
    EXPECT_TRUE(object->IsAggregated());
    EXPECT_EQ(object->ControllingUnknown(), &outer);

    ITestFace* face = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ITestFace, reinterpret_cast<void**>(&face)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // FinishQI counted on the outer object
    EXPECT_EQ(face->AddRef(), 3u);
    EXPECT_EQ(face->Release(), 2u);
    IUnknown* identity = nullptr;
    // This query travels from the face to the outer object, which answers with itself. It is the
    // second query the outer object sees, after the one for the face, and raises its count from 2
    // to 3.
    ASSERT_EQ(face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    EXPECT_EQ(outer.queries, 2);
    identity->Release();
    face->Release();
    EXPECT_EQ(outer.refs, 1u);

    // The inner unknown keeps the object's own count, which the outer object owns.
    EXPECT_EQ(object->InnerUnknown()->AddRef(), 2u);
    EXPECT_EQ(object->InnerUnknown()->Release(), 1u);
    EXPECT_EQ(outer.refs, 1u);
    // Gives back the creator's reference and so ends the object. The outer object is a local
    // variable and keeps its count of 1.
    object->InnerUnknown()->Release();
    EXPECT_EQ(log, "FinalRelease;destroyed;");
}

TEST(CKapUnknown, FinishQIRefusesANullOutPointer) {
    std::string log;
    auto* object = new LoggingObject(log);
    EXPECT_EQ(object->FinishQI(static_cast<ITestFace*>(object), nullptr), E_POINTER);
    // A result of 0 shows that the refused call added no reference.
    EXPECT_EQ(object->DelegatedRelease(), 0u);
}

// Two faces of its own, one whose failures record no error info, and ISupportErrorInfo, all in one table.
class TabledObject final : public CKapUnknown, public ITestFace, public IOtherFace, public ISupportErrorInfo {
public:
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()
    static KapInterfaceTable Interfaces() {
        // The rows have static storage because Find() hands out pointers to them that are still
        // used after the temporary table is gone. A row without a second argument has its failures
        // recorded, as the S_OK for ITestFace shows.
        static constexpr KapInterfaceEntry rows[] = {
            KapInterface<TabledObject, ITestFace>(),
            KapInterface<TabledObject, IOtherFace>(KapErrorInfo::NotRecorded),
            KapInterface<TabledObject, ISupportErrorInfo>(KapErrorInfo::NotRecorded),
        };
        return KapInterfaceTable(rows);
    }
    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override {
        return Interfaces().QueryInterface(*this, iid, object);
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return Interfaces().SupportsErrorInfo(iid); }

private:
    ~TabledObject() override = default;
};

// Each row hands out the face of its own type and answers InterfaceSupportsErrorInfo as it says; whatever
// has no row is refused by both, and the base alone answers IUnknown only, ISupportErrorInfo included.
TEST(KapInterfaceTable, AnswersQueryInterfaceAndSupportErrorInfoFromTheSameRows) {
    auto* object = new TabledObject;
    ISupportErrorInfo* support = object;
    // Each base class has its own address inside the object, so the expected pointers are made
    // with static_cast to the exact interface before they become void*.
    const std::pair<IID, void*> faces[] = {{IID_ITestFace, static_cast<ITestFace*>(object)},
                                           {IID_IOtherFace, static_cast<IOtherFace*>(object)},
                                           {IID_ISupportErrorInfo, support}};
    // Without this check, a row added to the table but not to this list would go untested.
    ASSERT_EQ(TabledObject::Interfaces().Rows().size(), std::size(faces));
    for (const auto& [iid, face] : faces) {
        const KapInterfaceEntry* row = TabledObject::Interfaces().Find(iid);
        ASSERT_NE(row, nullptr) << GuidToString(iid);
        void* out = nullptr;
        ASSERT_EQ(object->InnerUnknown()->QueryInterface(iid, &out), S_OK) << GuidToString(iid);
        EXPECT_EQ(out, face) << GuidToString(iid);
        // Drops the reference the query added, so that the last release of the test can come out
        // as 0.
        static_cast<IUnknown*>(out)->Release();
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(iid), row->ErrorInfo == KapErrorInfo::Recorded ? S_OK : S_FALSE)
            << GuidToString(iid);
    }
    // The loop takes its expectation from the row itself, so these two lines pin the fixed
    // answers: a wrong flag in the table would pass the loop but not here.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ITestFace), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOtherFace), S_FALSE);

    for (const IID& iid : {IID_Unlisted, IID_IDispatch, GUID_NULL}) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(object->DelegatedQueryInterface(iid, &out), E_NOINTERFACE) << GuidToString(iid);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(iid), S_FALSE) << GuidToString(iid);
    }
    // IUnknown can be queried but has no row, so the error-info question about it is answered with
    // S_FALSE.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->CKapUnknown::DelegatedQueryInterface(IID_ISupportErrorInfo, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->DelegatedQueryInterface(IID_IOtherFace, nullptr), E_POINTER);
    EXPECT_EQ(object->DelegatedRelease(), 0u);
}

}  // namespace
