#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "kap/KapGuard.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::LeaveErrorInfo;
using testsupport::TakeErrorInfo;

// The last eight bytes, 1 to 8, appear in the source text as 0102-030405060708, which shows up any
// mistake in byte order or zero padding.
constexpr CLSID kClass{0x0A0B0C0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kInterface{0x1A2B3C4D, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

struct ThrowCase {
    const char* kind;
    // Throws the value under test. Handlers match integers by exact type without conversion, so an
    // unsigned code and a signed HRESULT are separate cases.
    std::function<void()> body;
    HRESULT expected;
    const char* description;
};

const ThrowCase kThrowCases[] = {
    {"KapResult", [] { throw KapResult(E_INVALIDARG, "Zero pointer to event interface."); }, E_INVALIDARG,
     "Zero pointer to event interface."},
    {"KapResult without text", [] { throw KapResult(E_ACCESSDENIED, ""); }, E_ACCESSDENIED, "Access denied."},
    {"KapResult with success code", [] { throw KapResult(S_FALSE, "Odd but possible."); }, S_FALSE,
     "Odd but possible."},
    {"unsigned int HRESULT", [] { throw 0x8000FFFFu; }, E_UNEXPECTED, "Unexpected failure."},
    {"unsigned int, unknown code", [] { throw 0x80041234u; }, MakeHResult(0x80041234), "Error 0x80041234."},
    {"signed HRESULT", [] { throw E_UNEXPECTED; }, E_UNEXPECTED, "Unexpected failure."},
    {"signed success code", [] { throw S_FALSE; }, S_FALSE, "Success, with a negative answer."},
    {"std::bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, "std::bad_alloc"},
    {"std::exception", [] { throw std::runtime_error("disk on fire"); }, E_FAIL, "disk on fire"},
    {"std::exception without text", [] { throw std::runtime_error(""); }, E_FAIL, "Unspecified failure."},
    {"anything else", [] { throw 4.2; }, E_FAIL, "Internal Error"},
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.kind; }

class KapGuardThrows : public testing::TestWithParam<ThrowCase> {};

TEST_P(KapGuardThrows, ReturnsTheHresultAndLeavesTheDescription) {
    const ThrowCase& c = GetParam();
    // The return type is spelled out to make the body yield an HRESULT; the return of S_OK is
    // reached only if nothing was thrown, and would then fail the check on hr.
    const HRESULT hr = KapGuard(kClass, kInterface, [&]() -> HRESULT {
        c.body();
        return S_OK;
    });
    EXPECT_EQ(hr, c.expected);
    const auto info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    EXPECT_EQ(info.description, c.description);
    EXPECT_EQ(info.guid, kInterface);
    EXPECT_EQ(info.source, "{0A0B0C0D-1111-2222-0102-030405060708}") << "the class is the error's source";
}

// Invoke's form gives the same answer as a KapResult instead of recording it. An empty description stands
// for the standard text, which CopyToExcepInfo supplies.
TEST_P(KapGuardThrows, CaughtResultGivesTheSameResult) {
    const ThrowCase& c = GetParam();
    const KapResult result = [&] {
        try {
            c.body();
            return KapResult();
        } catch (...) {
            // Takes no argument and works on the exception being handled, so it has to be called
            // inside the catch block.
            return KapCaughtResult();
        }
    }();
    EXPECT_EQ(result.GetHResult(), c.expected);
    // A KapResult thrown with E_ACCESSDENIED and no text keeps its empty description here, and the
    // comparison uses "Access denied." from StandardText instead.
    EXPECT_EQ(result.GetDescription().empty() ? KapResult::StandardText(c.expected) : result.GetDescription(),
              c.description);
    EXPECT_FALSE(TakeErrorInfo().present);
}

INSTANTIATE_TEST_SUITE_P(ThrownKinds, KapGuardThrows, testing::ValuesIn(kThrowCases),
                         [](const testing::TestParamInfo<ThrowCase>& p) {
                             return testsupport::Identifier(p.param.kind);
                         });

// The guard clears the thread's error info before the body runs: a success leaves none behind.
TEST(KapGuard, SuccessPassesTheResultAndLeavesNoEarlierErrorInfo) {
    LeaveErrorInfo("earlier failure");
    EXPECT_EQ(KapGuard(kClass, kInterface, [] { return S_FALSE; }), S_FALSE);
    EXPECT_FALSE(TakeErrorInfo().present);
}

// The calls a client makes before reading a failure's error info keep it.
TEST(KapGuard, TheGuardKeepingErrorInfoLeavesEarlierErrorInfoAlone) {
    LeaveErrorInfo("earlier failure");
    EXPECT_EQ(KapGuardKeepingErrorInfo([] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(TakeErrorInfo().description, "earlier failure");
    EXPECT_EQ(KapGuardKeepingErrorInfo([]() -> HRESULT { throw KapResult(E_OUTOFMEMORY, "No memory left."); }),
              E_OUTOFMEMORY);
    EXPECT_EQ(TakeErrorInfo().description, "No memory left.");
}

// A guarded call after a failed one: the body starts without the earlier description, a failure it returns
// without throwing reads as its own (the standard text), and what the body itself leaves reaches the caller.
TEST(KapGuard, AGuardedCallAfterAFailedOneLeavesNoStaleErrorInfo) {
    ASSERT_EQ(KapGuard(kClass, kInterface, []() -> HRESULT { throw KapResult(E_FAIL, "The first call failed."); }),
              E_FAIL);
    bool bodySawSome = true;
    const HRESULT hr = KapGuard(kClass, kInterface, [&] {
        IErrorInfo* info = nullptr;
        bodySawSome = GetErrorInfo(0, &info) == S_OK;
        if (info) info->Release();
        return E_ACCESSDENIED;
    });
    EXPECT_FALSE(bodySawSome);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(KapResult::FromErrorInfo(hr).GetDescription(), "Access denied.");

    ASSERT_EQ(KapGuard(kClass, kInterface, []() -> HRESULT { throw KapResult(E_FAIL, "Failed again."); }), E_FAIL);
    EXPECT_EQ(KapGuard(kClass, kInterface,
                       [] {
                           LeaveErrorInfo("What the callee said.");
                           return E_UNEXPECTED;
                       }),
              E_UNEXPECTED);
    EXPECT_EQ(TakeErrorInfo().description, "What the callee said.");
}

TEST(KapGuard, ErrorInfoBelongsToTheThreadThatFailed) {
    KapGuard(kClass, kInterface, []() -> HRESULT { throw KapResult(E_FAIL, "here"); });
    // Starts as true, so the test passes only if the other thread really looked and found nothing.
    // The join comes before the flag is read.
    bool otherThreadSawSome = true;
    std::thread([&] { otherThreadSawSome = TakeErrorInfo().present; }).join();
    EXPECT_FALSE(otherThreadSawSome);
    EXPECT_EQ(TakeErrorInfo().description, "here");
}

// The form without ids names no class as the source.
TEST(KapGuard, CarriesNonAsciiDescriptionsAndNoSourceForTheNullClass) {
    EXPECT_EQ(KapGuard([]() -> HRESULT {
                  // The literal is split because a hex escape takes in every hex digit that
                  // follows: "\xBC" directly before "ber" would swallow the b and the e.
                  throw KapResult(E_FAIL,
                                  "Datei \xC3\xBC"
                                  "ber \xF0\x9F\x93\x81.");
              }),
              E_FAIL);
    const auto info = TakeErrorInfo();
    EXPECT_EQ(info.description,
              "Datei \xC3\xBC"
              "ber \xF0\x9F\x93\x81.");
    EXPECT_EQ(info.source, "");
}

}  // namespace
