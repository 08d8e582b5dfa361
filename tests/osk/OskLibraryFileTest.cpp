// Finding a type library file beside a module by its library identifier.
#include <gtest/gtest.h>

#include <fstream>

#include "osk/OskLibraryFile.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::TempFolder;

constexpr const char* kId = "60705FA4-34A7-4CCC-8610-EEB9B2100C13";

// An empty library of version 1.2; the unequal numbers would reveal a swap of major and minor.
std::string Library(const char* id, const char* name) {
    return std::string("[uuid(") + id + "), version(1.2)] library " + name + " {};";
}

TEST(OskLibraryFile, FoundByItsLibraryIdentifierAmongOthers) {
    const TempFolder folder;
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the search reads it.
    const auto write = [&](const char* file, const std::string& text) { std::ofstream(folder.Path() / file) << text; };
    write("A-other.idl", Library("00000000-0000-0000-0000-000000000001", "Other"));
    write("B-broken.idl", std::string("[uuid(") + kId + ")] library Broken {");  // does not parse: passed over
    write("C-ours.idl", Library(kId, "Ours"));
    // Has the right identifier but the wrong extension; its own library name would give it away if
    // it were picked.
    write("D-ours.txt", Library(kId, "NotAnIdlFile"));

    const auto found = OskFindLibraryFile(folder.Path(), *GuidFromString(kId));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, folder.Path() / "C-ours.idl");
    EXPECT_EQ(found->library.name, "Ours");
    EXPECT_EQ(found->library.majorVersion, 1);
    EXPECT_EQ(found->library.minorVersion, 2);

    // An identifier that no file declares and a folder that does not exist both give an empty
    // result, not an exception.
    EXPECT_FALSE(OskFindLibraryFile(folder.Path(), GUID_NULL));
    EXPECT_FALSE(OskFindLibraryFile(folder.Path() / "missing", *GuidFromString(kId)));
}

}  // namespace
