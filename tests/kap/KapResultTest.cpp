#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "kap/KapResult.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::LeaveErrorInfo;
using testsupport::TakeErrorInfo;

// ---- the result check after calling another object ----

struct CheckCase {
    const char* name;
    // A plain function pointer, so that KapCheck and KapCheckStandard share one table.
    void (*check)(HRESULT);
    HRESULT hr;
    const char* calleeErrorInfo;  // what the failing callee left behind, or null
    bool throws;
    const char* description;  // of the last error, and of what is thrown
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const CheckCase kCheckCases[] = {
    {"positive result goes on", KapThrowIfFailed, S_FALSE, nullptr, false, "Success, with a negative answer."},
    {"positive result with the callee's error info", KapThrowIfFailed, S_FALSE, "not mine", false,
     "Success, with a negative answer."},
    {"failure without error info", KapThrowIfFailed, E_FAIL, nullptr, true, "Unspecified failure."},
    {"failure carries the callee's text", KapThrowIfFailed, E_FAIL, "Disk manager is offline.", true,
     "Disk manager is offline."},
    {"failure with an empty callee text", KapThrowIfFailed, E_POINTER, "", true, "Invalid pointer."},
    {"unknown failure code", KapThrowIfFailed, MakeHResult(0x80041234), nullptr, true, "Error 0x80041234."},
    {"standard check ignores the callee's text", KapThrowIfFailedStandard, E_NOINTERFACE, "ignored", true,
     "No such interface supported."},
    {"standard check on a positive result", KapThrowIfFailedStandard, S_FALSE, nullptr, false,
     "Success, with a negative answer."},
};

class KapResultCheckCases : public testing::TestWithParam<CheckCase> {};

TEST_P(KapResultCheckCases, ThrowsFailuresAndRecordsOtherResults) {
    const CheckCase& c = GetParam();
    // Drains error info that an earlier test may have left on this thread; otherwise a case
    // without callee text could pick it up.
    TakeErrorInfo();
    if (c.calleeErrorInfo) LeaveErrorInfo(c.calleeErrorInfo);
    // A marker that no case produces itself: finding it afterwards proves that the check recorded
    // nothing.
    KapResult::SetLastError(KapResult(E_ABORT, "earlier"));

    std::optional<KapResult> thrown;
    try {
        c.check(c.hr);
    } catch (const KapResult& e) {
        thrown = e;
    }
    // Must hold before the values are compared, since the expectations below depend on whether the
    // case throws.
    ASSERT_EQ(thrown.has_value(), c.throws);
    if (thrown) {
        EXPECT_EQ(thrown->GetHResult(), c.hr);
        EXPECT_EQ(thrown->GetDescription(), c.description);
    }
    // A thrown failure is carried by the exception; only what lets the caller go on is recorded.
    const KapResult last = KapResult::LastError();
    // For E_FAIL the marker E_ABORT must still be there; for S_FALSE the last error must now be
    // S_FALSE with its standard text, even if the callee left error info.
    EXPECT_EQ(last.GetHResult(), c.throws ? E_ABORT : c.hr);
    EXPECT_EQ(last.GetDescription(), c.throws ? "earlier" : c.description);
    TakeErrorInfo();
}

INSTANTIATE_TEST_SUITE_P(CheckedResults, KapResultCheckCases, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& p) {
                             return testsupport::Identifier(p.param.name);
                         });

TEST(KapResultCheck, SuccessRecordsNothing) {
    KapResult::SetLastError(KapResult(E_ABORT, "earlier"));
    LeaveErrorInfo("left alone");
    KapThrowIfFailed(S_OK);
    KapThrowIfFailedStandard(S_OK);
    EXPECT_EQ(KapResult::LastError().GetDescription(), "earlier");
    EXPECT_EQ(TakeErrorInfo().description, "left alone");
}

// The former names stay exported for code built against them, and do what the new ones do.
TEST(KapResultCheck, TheFormerNamesDoWhatTheNewOnesDo) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(KapResult::StandardDescription(E_POINTER).GetDescription(), "Invalid pointer.");
    LeaveErrorInfo("Disk manager is offline.");
    try {
        KapCheck(E_FAIL);
        ADD_FAILURE() << "KapCheck did not throw";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetDescription(), "Disk manager is offline.");
    }
    try {
        KapCheckStandard(E_NOINTERFACE);
        ADD_FAILURE() << "KapCheckStandard did not throw";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetDescription(), "No such interface supported.");
    }
#pragma GCC diagnostic pop
}

// ---- the description of a failure from the thread's error info ----

struct ErrorInfoCase {
    const char* name;
    HRESULT hr;
    const char* left;         // the description of the error info on the thread, or null for none
    const char16_t* source;   // its source, or null
    GUID guid;                // its interface
    const char* description;  // what FromErrorInfo gives
    bool stays;               // the error info is still there afterwards
};

void PrintTo(const ErrorInfoCase& c, std::ostream* os) { *os << c.name; }

constexpr GUID kOtherInterface{0x1A2B3C4D, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

const ErrorInfoCase kErrorInfoCases[] = {
    {"error info present", E_UNEXPECTED, "Unable to open message file\n /x.", nullptr, GUID_NULL,
     "Unable to open message file\n /x.", false},
    {"error info absent", E_UNEXPECTED, nullptr, nullptr, GUID_NULL, "Unexpected failure.", false},
    {"error info absent, unknown code", MakeHResult(0x80041234), nullptr, nullptr, GUID_NULL, "Error 0x80041234.",
     false},
    {"error info with an empty description", E_POINTER, "", nullptr, GUID_NULL, "Invalid pointer.", false},
    {"error info from another source", E_FAIL, "Said by another object.", u"{0A0B0C0D-1111-2222-0102-030405060708}",
     kOtherInterface, "Said by another object.", false},
    {"success leaves the error info alone", S_FALSE, "not mine", nullptr, GUID_NULL, "Success, with a negative answer.",
     true},
};

class KapResultFromErrorInfoCases : public testing::TestWithParam<ErrorInfoCase> {};

TEST_P(KapResultFromErrorInfoCases, DescribesTheFailureByWhatTheCalleeLeft) {
    const ErrorInfoCase& c = GetParam();
    TakeErrorInfo();
    if (c.left) {
        const std::u16string text = Utf8ToUtf16(c.left);
        IErrorInfo* info = nullptr;
        ASSERT_EQ(CreateErrorInfoObject(c.guid, c.source, text.c_str(), &info), S_OK);
        SetErrorInfo(0, info);
        info->Release();
    }
    const KapResult result = KapResult::FromErrorInfo(c.hr);
    EXPECT_EQ(result.GetHResult(), c.hr);
    EXPECT_EQ(result.GetDescription(), c.description);
    EXPECT_EQ(TakeErrorInfo().present, c.stays);
}

INSTANTIATE_TEST_SUITE_P(ErrorInfoStates, KapResultFromErrorInfoCases, testing::ValuesIn(kErrorInfoCases),
                         [](const testing::TestParamInfo<ErrorInfoCase>& p) {
                             return testsupport::Identifier(p.param.name);
                         });

TEST(KapResult, IsAStdExceptionWithItsDescription) {
    try {
        throw KapResult(E_UNEXPECTED, "Unable to open message file\n /x.");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unable to open message file\n /x.");
    }
    // S_FALSE is positive and counts as success, although it is not S_OK.
    EXPECT_TRUE(KapResult(S_FALSE, "").Succeeded());
    EXPECT_FALSE(KapResult(E_FAIL, "").Succeeded());
}

TEST(KapResult, KnownResultsHaveTheirTextOthersTheirNumber) {
    EXPECT_EQ(KapResult::Failure(E_POINTER).GetDescription(), "Invalid pointer.");
    EXPECT_EQ(KapResult::StandardText(MakeHResult(0x8001010E)), "The object is in use on another thread.");
    EXPECT_EQ(KapResult::Failure(MakeHResult(0x80041234)).GetDescription(), "Error 0x80041234.");
    EXPECT_EQ(KapResult::Failure(0x00040005).GetDescription(), "Error 0x00040005.");
    EXPECT_EQ(KapResult::Failure(MakeHResult(0x80041234)).GetHResult(), MakeHResult(0x80041234));
}

TEST(KapResultCheckNullDereference, ThrowsOnlyForNull) {
    int value = 0;
    EXPECT_NO_THROW(CheckNullDereference(&value));
    try {
        CheckNullDereference(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetHResult(), E_POINTER);
        EXPECT_EQ(e.GetDescription(), "Zero pointer dereference.");
    }
}

// ---- exception records for automation callers ----

// A record as a caller may hand it over: not initialised. The callee must fill it, never free what it holds.
EXCEPINFO PoisonedRecord() {
    EXCEPINFO info;
    // Fills every byte with a pattern that is neither zero nor a usable pointer, so a callee that
    // frees or keeps an old string is likely to be noticed.
    std::memset(&info, 0xA5, sizeof info);
    return info;
}

bool StillPoisoned(const EXCEPINFO& info) {
    const EXCEPINFO poison = PoisonedRecord();
    // Compares the whole record, so a write to any single field is noticed.
    return std::memcmp(&info, &poison, sizeof info) == 0;
}

struct CopyCase {
    const char* name;
    KapResult result;
    // What goes back to the caller, as opposed to scode, which goes into the record. A result of
    // E_INVALIDARG returns DISP_E_EXCEPTION and puts E_INVALIDARG into scode.
    HRESULT returned;
    bool filled;
    HRESULT scode;
    const char* description;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// Three outcomes: success returns S_OK, even for S_FALSE; a dispatch protocol code such as
// DISP_E_BADPARAMCOUNT is returned as it is; other failures go into the record behind
// DISP_E_EXCEPTION. Only the last kind touches the record.
const CopyCase kCopyCases[] = {
    {"success", KapResult(), S_OK, false, 0, nullptr},
    {"positive result", KapResult(S_FALSE, "fine"), S_OK, false, 0, nullptr},
    {"dispatch protocol code", KapResult(DISP_E_BADPARAMCOUNT, "count"), DISP_E_BADPARAMCOUNT, false, 0, nullptr},
    {"type library failure", KapResult(TYPE_E_LIBNOTREGISTERED, "not registered"), DISP_E_EXCEPTION, true,
     TYPE_E_LIBNOTREGISTERED, "not registered"},
    {"method failure", KapResult(E_INVALIDARG, "Invalid communication event sink cookie."), DISP_E_EXCEPTION, true,
     E_INVALIDARG, "Invalid communication event sink cookie."},
    {"method failure without text", KapResult(E_UNEXPECTED, ""), DISP_E_EXCEPTION, true, E_UNEXPECTED,
     "Unexpected failure."},
    {"exception code itself", KapResult(DISP_E_EXCEPTION, "raised"), DISP_E_EXCEPTION, true, DISP_E_EXCEPTION,
     "raised"},
    {"non-ASCII text", KapResult(E_FAIL, "\xC3\xBC\xF0\x9F\x93\x81"), DISP_E_EXCEPTION, true, E_FAIL,
     "\xC3\xBC\xF0\x9F\x93\x81"},
};

class KapResultCopyToExcepInfoCases : public testing::TestWithParam<CopyCase> {};

TEST_P(KapResultCopyToExcepInfoCases, FillsTheRecordOrLeavesItAlone) {
    const CopyCase& c = GetParam();
    EXCEPINFO info = PoisonedRecord();
    EXPECT_EQ(c.result.CopyToExcepInfo(&info), c.returned);
    // When nothing is reported through the record it stays uninitialised, so it must not be read
    // or cleared here.
    if (!c.filled) {
        EXPECT_TRUE(StillPoisoned(info));
        return;
    }
    EXPECT_EQ(info.scode, c.scode);
    EXPECT_EQ(info.wCode, 0);
    // A filled record has its unused pointers set to null, because the caller will free the
    // strings and call the fill-in function if they are set.
    EXPECT_EQ(info.bstrSource, nullptr);
    EXPECT_EQ(info.bstrHelpFile, nullptr);
    EXPECT_EQ(info.pfnDeferredFillIn, nullptr);
    EXPECT_EQ(KapBSTR::FromBStr(info.bstrDescription).ToString(), c.description);
    // The strings in a filled record belong to the caller, which has to free them.
    ClearExcepInfo(&info);
}

INSTANTIATE_TEST_SUITE_P(CopiedResults, KapResultCopyToExcepInfoCases, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& p) {
                             return testsupport::Identifier(p.param.name);
                         });

TEST(KapResultCopyToExcepInfo, WithoutRecordGivesTheResultsOwnCode) {
    // With no record to carry the details, DISP_E_EXCEPTION would tell the caller nothing, so the
    // failure code itself is returned.
    EXPECT_EQ(KapResult(E_INVALIDARG, "x").CopyToExcepInfo(nullptr), E_INVALIDARG);
    EXPECT_EQ(KapResult().CopyToExcepInfo(nullptr), S_OK);
}

struct ExcepCase {
    const char* name;
    HRESULT hr;
    // Replaces hr only when hr is DISP_E_EXCEPTION and this is not zero. With E_FAIL and an scode
    // of E_POINTER the result stays E_FAIL, though the record's text is still used.
    SCODE scode;
    const char16_t* description;  // null: no string in the record
    HRESULT expected;
    const char* text;
};

void PrintTo(const ExcepCase& c, std::ostream* os) { *os << c.name; }

const ExcepCase kExcepCases[] = {
    {"exception with code and text", DISP_E_EXCEPTION, E_INVALIDARG, u"Bad cookie.", E_INVALIDARG, "Bad cookie."},
    {"exception without code", DISP_E_EXCEPTION, 0, u"Text only.", DISP_E_EXCEPTION, "Text only."},
    {"exception without text", DISP_E_EXCEPTION, E_POINTER, nullptr, E_POINTER, "Invalid pointer."},
    {"exception with empty text", DISP_E_EXCEPTION, E_POINTER, u"", E_POINTER, "Invalid pointer."},
    {"protocol failure", DISP_E_TYPEMISMATCH, 0, nullptr, DISP_E_TYPEMISMATCH, "Type mismatch."},
    {"scode counts only for exceptions", E_FAIL, E_POINTER, u"Own text.", E_FAIL, "Own text."},
    {"non-ASCII text", DISP_E_EXCEPTION, E_FAIL, u"\u00FC\U0001F4C1", E_FAIL, "\xC3\xBC\xF0\x9F\x93\x81"},
};

class KapResultExcepInfoDescriptionCases : public testing::TestWithParam<ExcepCase> {};

TEST_P(KapResultExcepInfoDescriptionCases, TakesCodeAndTextFromTheRecord) {
    const ExcepCase& c = GetParam();
    // Zeroed, so that ClearExcepInfo at the end meets only null pointers and the one string
    // allocated below.
    EXCEPINFO info{};
    info.scode = c.scode;
    // SysAllocString gives null for null, which keeps "no string" apart from the empty string;
    // both lead to the standard text.
    info.bstrDescription = SysAllocString(c.description);
    const KapResult result = KapResult::ExcepInfoDescription(c.hr, info);
    EXPECT_EQ(result.GetHResult(), c.expected);
    EXPECT_EQ(result.GetDescription(), c.text);
    // ExcepInfoDescription only reads the record, so the string is still the test's to free.
    ClearExcepInfo(&info);
}

INSTANTIATE_TEST_SUITE_P(ExcepInfoRecords, KapResultExcepInfoDescriptionCases, testing::ValuesIn(kExcepCases),
                         [](const testing::TestParamInfo<ExcepCase>& p) {
                             return testsupport::Identifier(p.param.name);
                         });

}  // namespace
