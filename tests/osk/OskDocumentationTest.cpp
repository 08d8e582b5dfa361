// What the type information tells a caller about a member: its name, help string and parameter names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/Bstr.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "osk/OskExports.h"

namespace {

// Post has help and two arguments, Bare has neither, and Register ends in a retval, which covers
// the cases the tests ask for by id.
constexpr const char* kDocumentedIdl = R"(
[uuid(5B0E9F7C-1D2A-4E51-9C0B-2C1F6A3D8E01), version(1.0)]
library Documented
{
    [uuid(5B0E9F7C-1D2A-4E51-9C0B-2C1F6A3D8E02), dual, oleautomation]
    interface IDocumented : IDispatch
    {
        [id(1), helpstring("Appends one message for the peer")]
        HRESULT Post([in] long type, [in] BSTR text);
        [id(2)] HRESULT Bare();
        [id(3), helpstring("Gives a cookie")] HRESULT Register([in] IUnknown* sink, [out, retval] long* cookie);
    };
};
)";
constexpr GUID kInterfaceId{0x5B0E9F7C, 0x1D2A, 0x4E51, {0x9C, 0x0B, 0x2C, 0x1F, 0x6A, 0x3D, 0x8E, 0x02}};

// Takes ownership: the string is freed after conversion, so the caller must not use it again. Null
// gives an empty string, since SysStringLen counts null as 0 and SysFreeString ignores it.
std::string Take(BSTR text) {
    std::string result = Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
    SysFreeString(text);
    return result;
}

class OskDocumentationTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests use m_info unchecked.
    void SetUp() override {
        std::string failure;
        ASSERT_EQ(OskExports::LoadTypeLibText(kDocumentedIdl, "documented.idl", m_library.Out(), &failure), S_OK)
            << failure;
        ASSERT_EQ(m_library->GetTypeInfoOfGuid(kInterfaceId, m_info.Out()), S_OK);
    }

    // maxNames must not exceed 8, the size of the array. count starts at 99 so that a call which
    // leaves it unset shows: the loop then stops at 8 and returns eight strings, which matches no
    // expected list.
    std::vector<std::string> Names(MEMBERID id, UINT maxNames, HRESULT expected = S_OK) {
        BSTR names[8] = {};
        UINT count = 99;
        EXPECT_EQ(m_info->GetNames(id, names, maxNames, &count), expected);
        std::vector<std::string> result;
        for (UINT i = 0; i < count && i < 8; ++i) result.push_back(Take(names[i]));
        return result;
    }

    KapComPtr<ITypeLib> m_library;
    KapComPtr<ITypeInfo> m_info;
};

TEST_F(OskDocumentationTest, DocumentationGivesNameAndHelpString) {
    struct Case {
        MEMBERID id;
        const char* name;
        const char* help;
    };
    for (const Case& c : {Case{1, "Post", "Appends one message for the peer"}, Case{2, "Bare", ""}}) {
        BSTR name = nullptr;
        BSTR help = nullptr;
        // helpFile and context start with values other than the expected null and 0, so the checks
        // pass only if the call writes both.
        BSTR helpFile = reinterpret_cast<BSTR>(0x1);
        DWORD context = 7;
        ASSERT_EQ(m_info->GetDocumentation(c.id, &name, &help, &context, &helpFile), S_OK) << c.name;
        EXPECT_EQ(Take(name), c.name);
        EXPECT_EQ(Take(help), c.help);
        EXPECT_EQ(context, 0u);
        EXPECT_EQ(helpFile, nullptr);
    }
    // Any out-argument may be left out.
    BSTR help = nullptr;
    EXPECT_EQ(m_info->GetDocumentation(3, nullptr, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(help), "Gives a cookie");
    EXPECT_EQ(m_info->GetDocumentation(42, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(OskDocumentationTest, NamesAreTheMemberAndTheArgumentsACallerPasses) {
    EXPECT_EQ(Names(1, 8), (std::vector<std::string>{"Post", "type", "text"}));
    EXPECT_EQ(Names(2, 8), (std::vector<std::string>{"Bare"}));
    // The [out, retval] cookie is the call's result, not an argument.
    EXPECT_EQ(Names(3, 8), (std::vector<std::string>{"Register", "sink"}));
    // Too little room is no failure: two of the three names come back, the member's first.
    EXPECT_EQ(Names(1, 2), (std::vector<std::string>{"Post", "type"}));
    EXPECT_EQ(Names(1, 0), std::vector<std::string>{});
    // The failing call has to set count to 0 as well, or the list would not be empty.
    EXPECT_EQ(Names(42, 8, TYPE_E_ELEMENTNOTFOUND), std::vector<std::string>{});
}

}  // namespace
