/*
 * Checks two scripting exports: one returns the standard text of an HRESULT, the other reports the
 * types of an interface method's parameters. For the second, a test writes a small IDL library
 * into a temporary folder, and Describe asks about a member by library, interface and member id.
 * Describe fills its output buffers with marker values before the call, so the tests can tell what
 * was written from what was left alone. The failure cases also read the thread's error info for
 * the description that goes with the code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kap/KapBSTR.h"
#include "kap/KapResult.h"
#include "scripting/ScriptingExports.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::TempFolder;

TEST(LXStandardDescription, GivesTheFrameworksTextForEveryHresult) {
    // S_OK is in the list because a success code must yield its text as well.
    for (const HRESULT hr : {E_FAIL, E_UNEXPECTED, E_INVALIDARG, DISP_E_TYPEMISMATCH, MakeHResult(0x8001010E),
                             MakeHResult(0x80041234), S_OK}) {
        BSTR text = nullptr;
        ASSERT_EQ(ScriptingExports::LXStandardDescription(hr, &text), S_OK);
        EXPECT_EQ(KapBSTR::Attach(text).ToString(), KapResult::StandardText(hr));
    }
    EXPECT_EQ(ScriptingExports::LXStandardDescription(E_FAIL, nullptr), E_POINTER);
}

// These three ids must match the uuid attributes in kLibraryText; they differ from one another
// only in the last digit of the first group.
constexpr GUID kLibrary{0x1D0A6E52, 0x51B3, 0x4E6B, {0x9A, 0x1C, 0x3B, 0x52, 0x47, 0x0F, 0x61, 0x0B}};
constexpr IID kCalls{0x1D0A6E53, 0x51B3, 0x4E6B, {0x9A, 0x1C, 0x3B, 0x52, 0x47, 0x0F, 0x61, 0x0B}};
constexpr IID kEvents{0x1D0A6E54, 0x51B3, 0x4E6B, {0x9A, 0x1C, 0x3B, 0x52, 0x47, 0x0F, 0x61, 0x0B}};

// IEvents is declared ahead and defined after ICalls, so resolving the sink parameters needs a
// definition that comes later in the text.
constexpr const char* kLibraryText = R"(
[uuid(1D0A6E52-51B3-4E6B-9A1C-3B52470F610B), version(1.0)]
library Sample
{
    interface IEvents;
    [uuid(1D0A6E53-51B3-4E6B-9A1C-3B52470F610B), dual, oleautomation]
    interface ICalls : IDispatch
    {
        [id(1)] HRESULT Everything([in] long count, [in] double ratio, [in] BSTR text, [out] long* back,
                                   [in] IDispatch* other, [in] IUnknown* any, [in] IEvents* sink);
        [id(2)] HRESULT Advise([in] IEvents* sink, [out, retval] long* cookie);
        [id(3)] HRESULT Nothing();
    };
    [uuid(1D0A6E54-51B3-4E6B-9A1C-3B52470F610B), oleautomation]
    interface IEvents : IUnknown
    {
        HRESULT OnMessage([in] long type);
    };
};
)";

struct Declared {
    HRESULT hr;
    std::vector<VARTYPE> types;
    std::vector<IID> interfaces;
    UINT count;
};

// The default room of 8 is one more than the 7 parameters of the longest method, Everything.
Declared Describe(const TempFolder& folder, REFIID face, MEMBERID id, UINT room = 8) {
    Declared declared{};
    declared.types.assign(room, VARTYPE{0xFFFF});
    declared.interfaces.assign(room, kLibrary);  // poison: every written entry is checked
    // A non-zero start shows that a count of 0 was really stored by the call, even when it fails.
    declared.count = 0xFFFF;
    declared.hr =
        ScriptingExports::LXGetParameterTypes(folder.Path().c_str(), &kLibrary, &face, id, declared.types.data(),
                                              declared.interfaces.data(), room, &declared.count);
    return declared;
}

TEST(LXGetParameterTypes, GivesEachPassedParameterItsDeclaredType) {
    TempFolder folder;
    folder.Write("Sample.idl", kLibraryText);
    const Declared everything = Describe(folder, kCalls, 1);
    ASSERT_EQ(everything.hr, S_OK);
    ASSERT_EQ(everything.count, 7u);
    // The [out] pointer adds VT_BYREF to its base type. IEvents derives from IUnknown, so it
    // shares VT_UNKNOWN with the plain IUnknown parameter, and only the interface id tells them
    // apart.
    const std::vector<VARTYPE> expected{VT_I4, VT_R8, VT_BSTR, VT_BYREF | VT_I4, VT_DISPATCH, VT_UNKNOWN, VT_UNKNOWN};
    EXPECT_EQ(std::vector<VARTYPE>(everything.types.begin(), everything.types.begin() + 7), expected);
    EXPECT_EQ(everything.interfaces[0], GUID_NULL);
    EXPECT_EQ(everything.interfaces[3], GUID_NULL);
    EXPECT_EQ(everything.interfaces[4], IID_IDispatch);
    EXPECT_EQ(everything.interfaces[5], IID_IUnknown);
    EXPECT_EQ(everything.interfaces[6], kEvents);

    // The cookie is the call's result, not a parameter the caller passes.
    const Declared advise = Describe(folder, kCalls, 2);
    ASSERT_EQ(advise.hr, S_OK);
    ASSERT_EQ(advise.count, 1u);
    EXPECT_EQ(advise.types[0], VT_UNKNOWN);
    EXPECT_EQ(advise.interfaces[0], kEvents);
    // The marker is still in the second entry, so nothing was written past the count of 1.
    EXPECT_EQ(advise.types[1], VARTYPE{0xFFFF});

    const Declared nothing = Describe(folder, kCalls, 3);
    EXPECT_EQ(nothing.hr, S_OK);
    EXPECT_EQ(nothing.count, 0u);
}

TEST(LXGetParameterTypes, CountsAllButWritesOnlyWhatFits) {
    TempFolder folder;
    folder.Write("Sample.idl", kLibraryText);
    // With room for 2 of 7 parameters the call still succeeds; a count above the room is how a
    // caller learns that the list was cut short.
    const Declared declared = Describe(folder, kCalls, 1, 2);
    ASSERT_EQ(declared.hr, S_OK);
    EXPECT_EQ(declared.count, 7u);
    EXPECT_EQ(declared.types, (std::vector<VARTYPE>{VT_I4, VT_R8}));
}

TEST(LXGetParameterTypes, FailuresSayWhatIsMissing) {
    TempFolder folder;
    // This must run before Sample.idl is written, while the folder holds no library.
    const Declared noFile = Describe(folder, kCalls, 1);
    EXPECT_EQ(noFile.hr, TYPE_E_CANTLOADLIBRARY);
    EXPECT_NE(testsupport::TakeErrorInfo().description.find(folder.Path().string()), std::string::npos);
    EXPECT_EQ(noFile.count, 0u);

    folder.Write("Sample.idl", kLibraryText);
    EXPECT_EQ(Describe(folder, kCalls, 9).hr, TYPE_E_ELEMENTNOTFOUND);
    // Taking the error info also clears it, so each check reads the description left by its own
    // call.
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Interface ICalls has no member 9.");
    // The library's own id is a valid GUID in the file but names no interface there.
    EXPECT_EQ(Describe(folder, kLibrary, 1).hr, TYPE_E_ELEMENTNOTFOUND);
    EXPECT_NE(testsupport::TakeErrorInfo().description.find("does not describe interface"), std::string::npos);

    UINT count = 0;
    EXPECT_EQ(ScriptingExports::LXGetParameterTypes(nullptr, &kLibrary, &kCalls, 1, nullptr, nullptr, 0, &count),
              E_POINTER);
    EXPECT_EQ(ScriptingExports::LXGetParameterTypes(folder.Path().c_str(), &kLibrary, &kCalls, 1, nullptr, nullptr, 0,
                                                    nullptr),
              E_POINTER);
}

}  // namespace
