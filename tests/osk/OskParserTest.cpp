// The type library parser: what a well-formed file describes, and a precise message for each kind of mistake.
#include <gtest/gtest.h>

#include "osk/OskExports.h"
#include "osk/OskParser.h"
#include "support/OskTestSupport.h"

using namespace testsupport;

namespace {

// One text packs in the optional syntax, such as a version without a minor part, a forward
// declaration, braces round a uuid and an omitted direction. Each ASSERT on a size guards the
// indexing after it, which would otherwise read past the vector's end.
TEST(OskParserTest, DescribesEverythingAWellFormedFileSays) {
    const char* text = R"(import "oaidl.idl";
/* A library
   with a comment over several lines */
[ uuid(8c1a7650-1c87-4389-8f25-d5b66dbbead6), version(2), helpstring("say \"hi\"") ]
library Sample {
    importlib("stdole2.tlb");
    interface Later;  // forward declaration
    [object, uuid({C8D098F2-426A-4F39-87E6-7400672C985B}), dual, nonextensible]
    interface First : IDispatch {
        HRESULT Implicit(void);
        [id(0x20), helpstring("explicit")] HRESULT Explicit(long plain, [in] double d, [in] BSTR s);
        HRESULT AfterExplicit([in] Later* later, [in] IUnknown* any, [in] IDispatch* automation,
                              [in, out] long* both, [out, retval] long* result);
    }
    [uuid(36063EA7-1D00-4322-873F-F0083C804DBE)]
    interface Later : IUnknown { HRESULT Only(); };
})";
    const OskLibrary library = OskParseTypeLibrary(text, "sample.idl");
    EXPECT_EQ(library.name, "Sample");
    // The text has this uuid in lower case and without braces, while GuidToString writes upper
    // case with braces, so the value is compared and not the spelling.
    EXPECT_EQ(GuidToString(library.id), "{8C1A7650-1C87-4389-8F25-D5B66DBBEAD6}");
    EXPECT_EQ(library.majorVersion, 2);
    // version(2) has no minor part, which counts as 0.
    EXPECT_EQ(library.minorVersion, 0);
    // Two, not three: the forward declaration of Later and its definition make one entry, placed
    // where the definition stands, after First.
    ASSERT_EQ(library.interfaces.size(), 2u);

    const OskInterface& first = library.interfaces[0];
    EXPECT_EQ(first.name, "First");
    EXPECT_EQ(GuidToString(first.id), "{C8D098F2-426A-4F39-87E6-7400672C985B}");
    EXPECT_TRUE(first.dispatchBased);
    EXPECT_TRUE(first.dual);
    EXPECT_FALSE(first.oleAutomation);
    EXPECT_EQ(first.line, 9);
    ASSERT_EQ(first.methods.size(), 3u);
    EXPECT_EQ(first.methods[0].name, "Implicit");
    // Without an id attribute, numbering starts at 1 and goes on from the method before: Explicit
    // sets 0x20, so AfterExplicit gets 0x21 and not 3.
    EXPECT_EQ(first.methods[0].id, 1);
    // Slots are vtable positions counted from 0, with the inherited methods in front. IUnknown has
    // three and IDispatch adds four, so the methods of First take 7, 8 and 9, whatever their ids.
    EXPECT_EQ(first.methods[0].slot, 7u);
    EXPECT_TRUE(first.methods[0].parameters.empty());
    EXPECT_EQ(first.methods[1].id, 0x20);
    EXPECT_EQ(first.methods[1].slot, 8u);
    EXPECT_EQ(first.methods[2].id, 0x21);
    EXPECT_EQ(first.methods[2].slot, 9u);
    EXPECT_EQ(first.methods[2].line, 12);

    const std::vector<OskParameter>& explicitParameters = first.methods[1].parameters;
    ASSERT_EQ(explicitParameters.size(), 3u);
    EXPECT_EQ(explicitParameters[0].type, OskType::Long);
    EXPECT_TRUE(explicitParameters[0].in) << "no direction means [in]";
    EXPECT_FALSE(explicitParameters[0].out);
    EXPECT_EQ(explicitParameters[1].type, OskType::Double);
    EXPECT_EQ(explicitParameters[2].type, OskType::Bstr);
    EXPECT_EQ(explicitParameters[2].name, "s");

    const std::vector<OskParameter>& pointers = first.methods[2].parameters;
    ASSERT_EQ(pointers.size(), 5u);
    EXPECT_EQ(pointers[0].type, OskType::Interface);
    EXPECT_EQ(pointers[0].interfaceName, "Later");
    EXPECT_EQ(pointers[0].interfaceId, library.interfaces[1].id) << "resolved although defined further down";
    // The text defines neither IUnknown nor IDispatch; as parameter types they resolve to their
    // well-known identifiers.
    EXPECT_EQ(pointers[1].interfaceId, IID_IUnknown);
    EXPECT_EQ(pointers[2].interfaceId, IID_IDispatch);
    EXPECT_EQ(pointers[3].type, OskType::LongPointer);
    EXPECT_TRUE(pointers[3].in && pointers[3].out && !pointers[3].retval);
    EXPECT_TRUE(pointers[4].out && pointers[4].retval);
    EXPECT_EQ(pointers[4].line, 13);

    const OskInterface& later = library.interfaces[1];
    EXPECT_FALSE(later.dispatchBased);
    ASSERT_EQ(later.methods.size(), 1u);
    // Later derives straight from IUnknown, whose QueryInterface, AddRef and Release fill slots 0
    // to 2.
    EXPECT_EQ(later.methods[0].slot, 3u);
}

// One mistake per row: parsing text must stop with message at line, counted from 1. The what
// member only labels the row in gtest's output.
struct SyntaxError {
    const char* what;
    std::string text;
    int line;
    const char* message;
};

// A library head (lines 1-3) and an interface head (lines 4-6) to build mistakes on.
const std::string kLibrary = "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.0)]\nlibrary L\n{\n";
const std::string kInterface = kLibrary + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)]\ninterface I : IDispatch\n{\n";
const std::string kOtherInterface = "[uuid(36063EA7-1D00-4322-873F-F0083C804DBE)] interface J : IUnknown {};\n";

TEST(OskParserTest, ReportsFileLineAndWhatWasExpected) {
    const std::vector<SyntaxError> rows = {
        // lexical
        {"empty file", "", 1, "expected 'library', found end of file"},
        {"unterminated comment", "// fine\n/* open\n\n", 2, "unterminated comment"},
        {"unterminated string", kLibrary + "importlib(\"std);\n", 4, "unterminated string"},
        {"stray character", kLibrary + "\n@", 5, "unexpected character '@'"},
        {"non-ASCII byte", kLibrary + "\xC3\xA9", 4, "unexpected character byte 0xC3"},
        {"number too large", kInterface + "[id(99999999999)] HRESULT A();", 7, "number too large"},
        {"hexadecimal without digits", kInterface + "[id(0x)] HRESULT A();", 7, "expected hexadecimal digits after 0x"},
        // the library block
        {"no uuid", "[version(1.0)]\nlibrary L {};", 1, "library 'L' needs a uuid attribute"},
        {"no version", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6)] library L {};", 1,
         "library 'L' needs a version attribute"},
        {"malformed uuid", "[uuid(8C1A7650-1C87), version(1.0)] library L {};", 1,
         "expected a uuid such as 01234567-89AB-CDEF-0123-456789ABCDEF, found '8C1A7650-1C87'"},
        {"version too large", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(70000.0)] library L {};", 1,
         "version numbers must be at most 65535"},
        {"version without minor digits", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.)] library L {};", 1,
         "expected a minor version number after '.', found ')'"},
        {"no brace", kLibrary.substr(0, kLibrary.size() - 2) + ";", 3,
         "expected '{' after the library's name, found ';'"},
        {"no closing brace", kLibrary, 4, "expected 'interface', 'importlib' or '}', found end of file"},
        {"text after the library", kLibrary + "};\nextra", 5, "expected end of file after the library, found 'extra'"},
        {"importlib without a string", kLibrary + "importlib(stdole);", 4,
         "expected a library file name, found 'stdole'"},
        // attributes
        {"unknown attribute", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.0),\n shiny] library L {};", 2,
         "unknown attribute 'shiny'"},
        {"attribute out of place", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.0), dual] library L {};", 1,
         "attribute 'dual' does not belong on a library"},
        {"duplicate attribute", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.0), version(1.1)] library L", 1,
         "duplicate attribute 'version'"},
        {"missing comma", "[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6) version(1.0)] library L {};", 1,
         "expected ',' or ']' between attributes, found 'version'"},
        {"parameter attribute on a method", kInterface + "[in] HRESULT A();", 7,
         "attribute 'in' does not belong on a method"},
        {"method attribute on a parameter", kInterface + "HRESULT A([id(1)] long x);", 7,
         "attribute 'id' does not belong on a parameter"},
        {"dispatch identifier out of range", kInterface + "[id(0x80000000)] HRESULT A();", 7,
         "dispatch identifier out of range"},
        // interfaces
        {"interface without uuid", kLibrary + "[dual]\ninterface I : IDispatch {};", 4,
         "interface 'I' needs a uuid attribute"},
        {"no base", kLibrary + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)] interface I {", 4,
         "expected ':' and a base interface after the interface's name, found '{'"},
        {"other base", kLibrary + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)]\ninterface I : IFoo {};", 5,
         "expected IUnknown, IDispatch or an interface defined above as the base of 'I', found 'IFoo'"},
        {"base defined below",
         kLibrary + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)]\ninterface I : J {};\n" + kOtherInterface, 5,
         "expected IUnknown, IDispatch or an interface defined above as the base of 'I', found 'J'"},
        {"dual on an IUnknown base",
         kLibrary + kOtherInterface + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B), dual]\ninterface I : J", 6,
         "dual interface 'I' must derive from IDispatch"},
        {"inherited name",
         kLibrary + kOtherInterface.substr(0, kOtherInterface.size() - 4) + "{ HRESULT Go(); };\n" +
             "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)]\ninterface I : J {\nHRESULT go();",
         7, "method 'go' is declared twice (names ignore case)"},
        {"dual without IDispatch",
         kLibrary + "[uuid(C8D098F2-426A-4F39-87E6-7400672C985B), dual]\ninterface I : IUnknown", 5,
         "dual interface 'I' must derive from IDispatch"},
        {"defined twice", kInterface + "};\n[uuid(36063EA7-1D00-4322-873F-F0083C804DBE)]\ninterface I : IUnknown {};",
         9, "interface 'I' is defined twice (first on line 5)"},
        {"uuid used twice", kInterface + "};\n[uuid(C8D098F2-426A-4F39-87E6-7400672C985B)]\ninterface J : IUnknown {};",
         9, "interface 'J' has the uuid of 'I'"},
        // methods
        {"return type", kInterface + "void A();", 7,
         "expected 'HRESULT' (the return type of every method) or '}', found 'void'"},
        {"no semicolon", kInterface + "HRESULT A()\n}", 8, "expected ';' after the method, found '}'"},
        {"no name", kInterface + "HRESULT (long x);", 7, "expected a method name, found '('"},
        {"same name in another case", kInterface + "HRESULT Go();\nHRESULT GO();", 8,
         "method 'GO' is declared twice (names ignore case)"},
        {"same dispatch identifier", kInterface + "[id(3)] HRESULT A();\n[id(3)] HRESULT B();", 8,
         "method 'B' has the dispatch identifier of 'A'"},
        // parameters
        {"unsupported type", kInterface + "HRESULT A([in] short x);", 7,
         "unsupported parameter type 'short' (expected long, double, BSTR, long* or an interface pointer)"},
        {"pointer to double", kInterface + "HRESULT A([out] double* x);", 7,
         "unsupported parameter type 'double*' (expected long, double, BSTR, long* or an interface pointer)"},
        {"pointer to pointer", kInterface + "HRESULT A([in] IUnknown** x);", 7,
         "unsupported parameter type 'IUnknown**'"},
        {"no parameter name", kInterface + "HRESULT A([in] long);", 7, "expected a parameter name, found ')'"},
        {"no comma", kInterface + "HRESULT A(long x long y);", 7,
         "expected ',' or ')' after a parameter, found 'long'"},
        {"out by value", kInterface + "HRESULT A([out] long x);", 7, "parameter 'x' of 'A': only long* can be [out]"},
        {"pointer in", kInterface + "HRESULT A([in] long* x);", 7,
         "parameter 'x' of 'A': a long* parameter must be [out]"},
        {"property without retval", kInterface + "[propget] HRESULT A([in] long x);", 7,
         "property 'A' needs an [out, retval] parameter last"},
        {"property without parameters", kInterface + "[propget] HRESULT A();", 7,
         "property 'A' needs an [out, retval] parameter last"},
        {"retval without out", kInterface + "HRESULT A([retval] long* x);", 7,
         "parameter 'x' of 'A': [retval] needs [out]"},
        {"retval not last", kInterface + "HRESULT A([out, retval] long* x,\n[in] long y);", 8,
         "parameter 'y' of 'A': the [retval] parameter must be the last one"},
        {"same parameter name", kInterface + "HRESULT A(long x, double X);", 7,
         "parameter 'X' of 'A' is declared twice (names ignore case)"},
        {"unknown interface type", kInterface + "HRESULT A(long x,\n[in] IFoo* f);\n};\n};", 8,
         "unknown interface type 'IFoo'"},
        {"declared, never defined",
         kLibrary + "interface IFoo;\n" + kInterface.substr(kLibrary.size()) + "HRESULT A([in] IFoo* f);\n};\n};", 8,
         "interface 'IFoo' is declared but never defined"},
    };
    for (const SyntaxError& row : rows) {
        // The checks in this loop are not fatal, so a failing row does not hide the rows after it,
        // and the trace tells which row failed.
        SCOPED_TRACE(row.what);
        try {
            OskParseTypeLibrary(row.text, "bad.idl");
            // Reached only when nothing was thrown. An exception of another type would not be
            // caught below and would end the test at that row.
            ADD_FAILURE() << "parsed without complaint";
        } catch (const OskParseError& error) {
            EXPECT_EQ(error.File(), "bad.idl");
            EXPECT_EQ(error.Line(), row.line);
            EXPECT_EQ(error.Message(), row.message);
            EXPECT_EQ(std::string(error.what()),
                      "bad.idl:" + std::to_string(row.line) + ": " + std::string(row.message));
        }
    }
    // The other interface, on its own, is fine: the heads above are not what fails.
    EXPECT_NO_THROW(OskParseTypeLibrary(kLibrary + kOtherInterface + "};", "good.idl"));
}

TEST(OskParserTest, LoadingAFileGivesTheParsersMessage) {
    TempFolder folder;
    const std::string path = folder.Write("broken.idl", kInterface + "HRESULT A()\n}");
    // Starts as a non-null dummy that is not dereferenced, so the null check passes only if the
    // failed load clears it.
    ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
    std::string failure;
    EXPECT_EQ(OskExports::LoadTypeLibFile(path, &library, &failure), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(failure, path + ":8: expected ';' after the method, found '}'");

    // failure still holds the parser's message, so the check after this also shows that the text
    // is replaced and not appended to.
    EXPECT_EQ(OskExports::LoadTypeLibFile(folder.Path() / "missing.idl", &library, &failure), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(failure, "cannot read type library file " + (folder.Path() / "missing.idl").string());
    // On Linux a folder can be opened for reading and fails only at the first read, so a
    // successful open does not prove that the path is a file.
    EXPECT_EQ(OskExports::LoadTypeLibFile(folder.Path(), &library, &failure), TYPE_E_CANTLOADLIBRARY)
        << "a folder is no file";
}

}  // namespace
