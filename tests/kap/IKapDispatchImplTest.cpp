// IDispatch from the registered type library: the guards, the failure table, and the process-wide cache of
// type information with its shutdown and unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "kap/IKapDispatchImpl.h"
#include "kap/KapBSTR.h"
#include "osk/OskExports.h"
#include "registry/Registry.h"
#include "support/FoundationTestSupport.h"
#include "support/OskTestTarget.h"

using namespace testsupport;

namespace {

// Serves as an identifier that is not null and as an interface the test library does not describe.
// Its digits reappear in the failure text of the last test.
const IID kSomeInterface{0xCC4F73E7, 0x6D67, 0x4024, {0xB7, 0x10, 0xAF, 0x5D, 0xC2, 0x83, 0x7F, 0x5A}};
// This is the holder's own reason, as the last test shows it for version 1.1, wrapped in a leading
// phrase and a full stop.
const char kNotRegistered[] =
    "Type information is not available: type library {8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 1.0 is not registered.";

// Each test gets a fresh store, a library registered from an IDL file in a temporary folder, and
// out parameters filled with a poison pattern. The pattern lets a test tell a field that was left
// alone from one that was written.
class IKapDispatchImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Type information cached by an earlier test goes, so each test starts unloaded.
        KapShutdownCaller::GetSingleton().Shutdown();
        m_idl = m_folder.Write("target.idl", kOskTargetIdl);
        Register();
        OskPoison(m_result);
        OskPoison(m_exception);
        m_argErr = kOskPoisonArgErr;
    }
    // The result of unregistering is not checked here, unlike in Unregister(), because a test that
    // stopped early may have left the library unregistered. The shutdown then drops what this test
    // cached.
    void TearDown() override {
        OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 1, 0);
        KapShutdownCaller::GetSingleton().Shutdown();
        // A poisoned record holds pointers that were not allocated, so it must not be cleared as
        // if its strings were real.
        if (!OskIsPoisoned(m_exception)) ClearExcepInfo(&m_exception);
        // The one reference left is the fixture's own, so a call that kept a reference on the
        // target fails here.
        EXPECT_EQ(m_target.Refs(), 1u);
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
    // the failure recorded.
    void Register() { ASSERT_EQ(OskExports::RegisterTypeLibFile(m_idl), S_OK); }
    void Unregister() { ASSERT_EQ(OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 1, 0), S_OK); }

    IDispatch* Dispatch() { return &m_target; }
    HRESULT IdOf(const char16_t* name, DISPID* id, REFIID iid = GUID_NULL) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        return Dispatch()->GetIDsOfNames(iid, names, 1, 0x409, id);
    }
    // The arguments are taken by value and so live until the call returns. The out members are not
    // reset here: a test that calls again after a filled exception record has to clear it first.
    HRESULT Invoke(DISPID id, OskArgs args, REFIID iid = GUID_NULL) {
        return Dispatch()->Invoke(id, iid, 0x409, DISPATCH_METHOD, args.Params(), &m_result, &m_exception, &m_argErr);
    }
    HRESULT InvokeByName(const char16_t* name, OskArgs args) {
        DISPID id = 0;
        // A failed lookup is recorded but does not stop the helper, which then invokes with
        // whatever identifier the lookup left.
        EXPECT_EQ(IdOf(name, &id), S_OK);
        return Invoke(id, std::move(args));
    }

    // Declared first, so it is set up before the other members and goes away after them.
    testsupport::ScopedRegistry m_registry;
    TempFolder m_folder;
    std::string m_idl;
    OskTarget m_target;
    VARIANT m_result;
    EXCEPINFO m_exception;
    UINT m_argErr;
};

TEST_F(IKapDispatchImplTest, HasOneTypeInfo) {
    UINT count = 0;
    EXPECT_EQ(Dispatch()->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Dispatch()->GetTypeInfoCount(nullptr), E_POINTER);
}

TEST_F(IKapDispatchImplTest, GetTypeInfoGivesTheSameTypeInformationToEveryObject) {
    OskTarget other;
    ITypeInfo* first = nullptr;
    ITypeInfo* second = nullptr;
    ASSERT_EQ(Dispatch()->GetTypeInfo(0, 0x409, &first), S_OK);
    // A different object and a different locale, 0 in place of 0x409, still give the same pointer.
    ASSERT_EQ(static_cast<IDispatch*>(&other)->GetTypeInfo(0, 0, &second), S_OK);
    EXPECT_EQ(first, second);
    GUID iid{};
    EXPECT_EQ(first->GetGuid(&iid), S_OK);
    EXPECT_EQ(iid, IID_IOskTarget);
    // Each successful call added its own reference, so the shared object has to be released twice
    // although both pointers are equal.
    first->Release();
    second->Release();

    // A bad index leaves the out pointer as it was. A failed load, as the test for the
    // unregistered library shows, sets it to null.
    ITypeInfo* untouched = reinterpret_cast<ITypeInfo*>(0x1234);
    EXPECT_EQ(Dispatch()->GetTypeInfo(1, 0, &untouched), DISP_E_BADINDEX);
    EXPECT_EQ(untouched, reinterpret_cast<ITypeInfo*>(0x1234));
    EXPECT_EQ(Dispatch()->GetTypeInfo(0, 0, nullptr), E_POINTER);
}

TEST_F(IKapDispatchImplTest, RefusesAnInterfaceIdentifierOtherThanNull) {
    DISPID id = 0;
    EXPECT_EQ(IdOf(u"NoArguments", &id, kSomeInterface), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(TakeErrorInfo().description, "Unknown interface.");
    // Even the target's own interface is refused: this parameter has to be the null identifier,
    // whatever the object implements.
    EXPECT_EQ(Invoke(1, {}, IID_IOskTarget), DISP_E_UNKNOWNINTERFACE);
    EXPECT_TRUE(OskIsPoisoned(m_exception)) << "a protocol error comes back as itself";
    EXPECT_EQ(m_target.calls, 0);
}

// Not registered: each call fails with E_FAIL and tries again next time; once registered, the next works.
TEST_F(IKapDispatchImplTest, UnregisteredLibraryFailsEachCallUntilRegistered) {
    Unregister();
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1234);
    // The three entry points report the same missing library in two ways. GetTypeInfo and
    // GetIDsOfNames return E_FAIL and leave error info, while Invoke returns DISP_E_EXCEPTION and
    // puts E_FAIL and the text into the exception record.
    EXPECT_EQ(Dispatch()->GetTypeInfo(0, 0, &info), E_FAIL);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(TakeErrorInfo().description, kNotRegistered);
    DISPID id = 0;
    EXPECT_EQ(IdOf(u"NoArguments", &id), E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, kNotRegistered);
    EXPECT_EQ(Invoke(1, {}), DISP_E_EXCEPTION);
    EXPECT_EQ(m_exception.scode, E_FAIL);
    EXPECT_EQ(KapBSTR::FromBStr(m_exception.bstrDescription).ToString(), kNotRegistered);
    EXPECT_EQ(m_target.calls, 0);

    // Registered now through the registry store, with no shutdown in between.
    ASSERT_EQ(RegistryWrite(OskExports::TypeLibRegistryKey(LIBID_OskTestTarget, 1, 0), {{"path", m_idl}}), S_OK);
    // Frees the description that the failed call put into the record before the record is used
    // again.
    ClearExcepInfo(&m_exception);
    EXPECT_EQ(Invoke(1, {}), S_OK);
    EXPECT_EQ(m_target.calls, 1);
}

TEST_F(IKapDispatchImplTest, ShutdownDropsTheTypeInformationAndTheNextCallLoadsItAgain) {
    // The first call loads the type information, which is why the call after unregistering can
    // still succeed.
    ASSERT_EQ(InvokeByName(u"NoArguments", {}), S_OK);
    Unregister();
    EXPECT_EQ(InvokeByName(u"NoArguments", {}), S_OK) << "still cached";

    KapShutdownCaller::GetSingleton().Shutdown();
    DISPID id = 0;
    EXPECT_EQ(IdOf(u"NoArguments", &id), E_FAIL) << "dropped: the next call had to load";
    TakeErrorInfo();  // the failure left its description
    Register();
    EXPECT_EQ(InvokeByName(u"NoArguments", {}), S_OK);
    // The three successful calls by name reached the target; the failed lookup between them ran no
    // method.
    EXPECT_EQ(m_target.calls, 3);
}

TEST_F(IKapDispatchImplTest, CallsMethodsByNameAndReturnsTheRetval) {
    LONG doubled = 0;
    DISPID id = 0;
    ASSERT_EQ(IdOf(u"TWICE", &id), S_OK);
    // The input 5 comes back in two ways: as 10 through the by-reference argument and as 15 in the
    // result.
    ASSERT_EQ(Invoke(id, {OskI4(5), OskByRef(VT_I4, &doubled)}), S_OK);
    EXPECT_EQ(doubled, 10);
    EXPECT_EQ(m_result.vt, VT_I4);
    EXPECT_EQ(m_result.lVal, 15);
    EXPECT_TRUE(OskIsPoisoned(m_exception));
    EXPECT_EQ(m_argErr, kOskPoisonArgErr);
}

TEST_F(IKapDispatchImplTest, UnknownNameIsReportedWithItsDescription) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Nothing")};
    // Starts at 7 so that the check below proves the failed lookup wrote DISPID_UNKNOWN.
    DISPID id = 7;
    EXPECT_EQ(Dispatch()->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    EXPECT_EQ(TakeErrorInfo().description, "Unknown name.");
}

// How a failure inside the call reaches an automation caller.
TEST_F(IKapDispatchImplTest, FailuresReachTheCallerAsAutomationClientsExpect) {
    struct Row {
        const char* what;
        const char16_t* method;
        OskArgs args;
        HRESULT returned;
        HRESULT scode;  // when the record is filled
        const char* description;
        // Empty when no single argument is to blame; the caller's argument index must then keep
        // its poison value.
        std::optional<UINT> argErr;
    };
    // The first two rows fail inside the method, so Invoke returns DISP_E_EXCEPTION and the
    // method's own code moves to scode. The others fail while the arguments are being matched, so
    // the code comes back directly and the record stays untouched. For example, 1e10 is above
    // 2147483647, the largest LONG, which gives DISP_E_OVERFLOW with argument index 0.
    const std::vector<Row> rows = {
        {"method fails with error info",
         u"Fail",
         {OskI4(E_ACCESSDENIED)},
         DISP_E_EXCEPTION,
         E_ACCESSDENIED,
         "Target failed on purpose.",
         std::nullopt},
        {"method fails without error info",
         u"FailBare",
         {OskI4(E_UNEXPECTED)},
         DISP_E_EXCEPTION,
         E_UNEXPECTED,
         "Unexpected failure.",
         std::nullopt},
        {"argument of the wrong type", u"TakeLong", {OskVariant(VT_NULL)}, DISP_E_TYPEMISMATCH, 0, nullptr, 0u},
        {"argument out of range", u"TakeLong", {OskR8(1e10)}, DISP_E_OVERFLOW, 0, nullptr, 0u},
        {"wrong count", u"TakeLong", {}, DISP_E_BADPARAMCOUNT, 0, nullptr, std::nullopt},
        {"unknown named argument", u"TakeLong", OskArgs::WithNamed({{3, OskI4(1)}}), DISP_E_PARAMNOTFOUND, 0, nullptr,
         0u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Poisoned again for each row, since the row before may have written to the record or the
        // index.
        OskPoison(m_result);
        OskPoison(m_exception);
        m_argErr = kOskPoisonArgErr;
        EXPECT_EQ(InvokeByName(row.method, row.args), row.returned);
        EXPECT_TRUE(OskIsPoisoned(m_result));
        if (row.argErr)
            EXPECT_EQ(m_argErr, *row.argErr);
        else
            EXPECT_EQ(m_argErr, kOskPoisonArgErr);
        // A row without a description expects no exception record, so there is nothing to compare
        // or to free.
        if (!row.description) {
            EXPECT_TRUE(OskIsPoisoned(m_exception));
            continue;
        }
        // The whole record is written: nothing of the poison is read, freed or left behind.
        EXPECT_EQ(m_exception.scode, row.scode);
        EXPECT_EQ(KapBSTR::FromBStr(m_exception.bstrDescription).ToString(), row.description);
        EXPECT_EQ(m_exception.wCode, 0);
        EXPECT_EQ(m_exception.bstrSource, nullptr);
        EXPECT_EQ(m_exception.bstrHelpFile, nullptr);
        EXPECT_EQ(m_exception.pfnDeferredFillIn, nullptr);
        // Frees the description now, because the next round's poison would overwrite the pointer
        // to it.
        ClearExcepInfo(&m_exception);
    }
    // A member that does not exist.
    EXPECT_EQ(Invoke(999, {}), DISP_E_MEMBERNOTFOUND);
}

// A failure that Invoke returns as itself is not described by error info an earlier call left.
TEST_F(IKapDispatchImplTest, AProtocolFailureIsNotDescribedByAnEarlierErrorInfo) {
    DISPID id = 0;
    ASSERT_EQ(IdOf(u"TakeLong", &id), S_OK);
    // Left after the name lookup and directly before the call, so that Invoke is the one call that
    // can replace it.
    LeaveErrorInfo("An earlier failure.");
    const HRESULT hr = Invoke(id, {OskVariant(VT_NULL)});
    EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(KapResult::FromErrorInfo(hr).GetDescription(), "Type mismatch.");
}

TEST_F(IKapDispatchImplTest, WithoutARecordAFailedMethodsOwnResultComesBack) {
    DISPID id = 0;
    ASSERT_EQ(IdOf(u"Fail", &id), S_OK);
    OskArgs args{OskI4(E_ACCESSDENIED)};
    // With no exception record to carry the method's code, DISP_E_EXCEPTION would lose it, so
    // E_ACCESSDENIED is returned itself.
    EXPECT_EQ(Dispatch()->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, args.Params(), nullptr, nullptr, nullptr),
              E_ACCESSDENIED);
}

// A holder that goes away (its module unloaded) leaves no callback behind: a shutdown afterwards must not
// reach it. The holder's storage is then taken by a tripwire that notices if it is called.
TEST_F(IKapDispatchImplTest, HolderUnregistersFromShutdownWhenDestroyed) {
    struct Tripwire final : KapOnShutdownCallback {
        void OnShutdown() override { called = true; }
        bool called = false;
    };
    // Large enough and aligned for either type, so both can occupy the same bytes one after the
    // other.
    alignas(std::max_align_t) unsigned char storage[std::max(sizeof(CKapTypeInfoHolder), sizeof(Tripwire))];
    auto* holder = new (storage) CKapTypeInfoHolder(&IID_IOskTarget, &LIBID_OskTestTarget, 1, 0);
    // Loads once, so that the holder has type information to give up when it is destroyed.
    ITypeInfo* info = holder->ObtainTypeInfo();
    ASSERT_NE(info, nullptr);
    info->Release();
    // Placement new needs an explicit destructor call; it ends the holder but leaves the storage
    // for the tripwire.
    holder->~CKapTypeInfoHolder();
    auto* tripwire = new (storage) Tripwire;
    // Both callback parts must lie at the same address. Otherwise a leftover pointer would miss
    // the tripwire and the test would pass without proving anything.
    ASSERT_EQ(static_cast<void*>(static_cast<KapOnShutdownCallback*>(tripwire)),
              static_cast<void*>(static_cast<KapOnShutdownCallback*>(holder)));
    KapShutdownCaller::GetSingleton().Shutdown();
    EXPECT_FALSE(tripwire->called);
    tripwire->~Tripwire();
}

TEST_F(IKapDispatchImplTest, HolderSaysWhyItHasNothing) {
    CKapTypeInfoHolder wrongInterface(&kSomeInterface, &LIBID_OskTestTarget, 1, 0);
    std::string failure;
    EXPECT_EQ(wrongInterface.ObtainTypeInfo(&failure), nullptr);
    EXPECT_EQ(failure, "the type library does not describe interface {CC4F73E7-6D67-4024-B710-AF5DC2837F5A}");
    CKapTypeInfoHolder wrongVersion(&IID_IOskTarget, &LIBID_OskTestTarget, 1, 1);
    // Version 1.0 is registered and 1.1 is asked for, so the lookup does not fall back to the
    // lower minor version. The text replaces the one left in the string by the holder above.
    EXPECT_EQ(wrongVersion.ObtainTypeInfo(&failure), nullptr);
    EXPECT_EQ(failure, "type library {8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 1.1 is not registered");
}

}  // namespace
