// Reading a type library's library statement, and finding its file by the library identifier.
#include <fstream>

#include "kap/KapTypeLibraryFile.h"
#include "support/ModuleTestSupport.h"

using namespace module_test;

namespace {

constexpr const char* kId = "60705FA4-34A7-4CCC-8610-EEB9B2100C13";

// A statement needs a closed attribute list with a readable uuid directly before the library
// keyword. A missing version means 1.0 and a missing minor number means 0, but a version that
// cannot be read rejects the statement instead of falling back to 1.0.
TEST(TypeLibraryStatement, ReadsNameIdentifierAndVersion) {
    struct Case {
        const char* text;
        const char* name;  // null: no statement found
        WORD major;
        WORD minor;
    };
    const Case cases[] = {
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13), version(1.0)] library Lib {};", "Lib", 1, 0},
        {"[version(2.5), uuid({60705fa4-34a7-4ccc-8610-eeb9b2100c13})]\nlibrary Lib2\n{\n};", "Lib2", 2, 5},
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13)] library NoVersion {};", "NoVersion", 1, 0},
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13), version(3)] library Major {};", "Major", 3, 0},
        // Interfaces before the library; attributes with brackets, commas and parentheses inside strings.
        {"[uuid(11653A33-2298-45FC-B30A-63BFF50DDE23)] interface I : IDispatch { HRESULT F([in] long a); };\n"
         "[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13), helpstring(\"a ], b (c\"), version(1.0)] library Real {};",
         "Real", 1, 0},
        // Comments and strings hide what they hold.
        {"// [uuid(00000000-0000-0000-0000-000000000001)] library InLineComment\n"
         "/* [uuid(00000000-0000-0000-0000-000000000002)] library InBlockComment */\n"
         "const char* s = \"[uuid(00000000-0000-0000-0000-000000000003)] library InString\";\n"
         "[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13)] /* between */ library AfterComments {};",
         "AfterComments", 1, 0},
        {"library Bare {};", nullptr, 0, 0},
        {"[version(1.0)] library NoId {};", nullptr, 0, 0},
        {"[uuid(not-a-guid)] library BadId {};", nullptr, 0, 0},
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13), version(x.y)] library BadVersion {};", nullptr, 0, 0},
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13) library Unclosed {};", nullptr, 0, 0},
        {"[uuid(60705FA4-34A7-4CCC-8610-EEB9B2100C13)] interface NotALibrary {};", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        const auto statement = ReadTypeLibraryStatement(c.text);
        // For text without a usable statement the result is empty, so there are no fields to
        // compare.
        if (!c.name) {
            EXPECT_FALSE(statement) << c.text;
            continue;
        }
        ASSERT_TRUE(statement) << c.text;
        EXPECT_EQ(statement->Name, c.name);
        // Identifiers are compared as parsed values, so the lower-case spelling in braces equals
        // kId.
        EXPECT_EQ(statement->LibraryId, *GuidFromString(kId)) << c.text;
        EXPECT_EQ(statement->MajorVersion, c.major) << c.text;
        EXPECT_EQ(statement->MinorVersion, c.minor) << c.text;
    }
}

TEST(TypeLibraryFile, FoundByItsLibraryIdentifierAmongOthers) {
    const TempFolder folder;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the search starts.
    const auto write = [&](const char* name, const std::string& text) { std::ofstream(folder.Path() / name) << text; };
    // A valid library with another identifier: the search has to go on past it and not settle for
    // the first statement it can read.
    write("A-other.idl", "[uuid(00000000-0000-0000-0000-000000000001)] library Other {};");
    write("B-ours.idl", std::string("[uuid(") + kId + ")] library Ours {};");
    // Holds the wanted identifier, but its extension is not .idl, so it must not count as a match.
    write("C-ours.txt", std::string("[uuid(") + kId + ")] library NotAnIdlFile {};");

    const auto found = FindTypeLibraryFile(folder.Path(), *GuidFromString(kId));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Path, folder.Path() / "B-ours.idl");
    EXPECT_EQ(found->Statement.Name, "Ours");

    // None of the files carries the null identifier, so nothing is found.
    EXPECT_FALSE(FindTypeLibraryFile(folder.Path(), GUID_NULL));
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_FALSE(FindTypeLibraryFile(folder.Path() / "missing", *GuidFromString(kId)));
}

}  // namespace
