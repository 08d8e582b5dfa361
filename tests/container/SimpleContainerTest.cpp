/*
 * Checks POSIX path splitting and joining, and what a simple container root hands out. The path
 * tests walk tables of cases and run each one through both the free functions and the
 * ILXDiskManager interface, so the two routes must agree with the same expected values. Small
 * helpers convert between UTF-8 strings and BSTRs for the interface route. The remaining tests
 * cover null arguments, the objects a root offers and a root created without any.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "support/FoundationTestSupport.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
// failed creation is recorded, and the caller still receives the pointer and goes on.
KapComPtr<ILXDiskManager> NewDiskManager() {
    KapComPtr<ILXDiskManager> diskManager;
    EXPECT_EQ(LXCreatePosixDiskManager(diskManager.Out()), S_OK);
    return diskManager;
}

// Splits through the interface; each part comes back as UTF-8.
std::array<std::string, 4> SplitThroughInterface(ILXDiskManager* diskManager, const std::string& path) {
    KapBSTR parts[4];
    // The temporary KapBSTR holding the input lives until the whole call has finished.
    EXPECT_EQ(diskManager->SplitPath(KapBSTR(path), parts[0].Out(), parts[1].Out(), parts[2].Out(), parts[3].Out()),
              S_OK);
    return {parts[0].ToString(), parts[1].ToString(), parts[2].ToString(), parts[3].ToString()};
}

// The inverse of SplitThroughInterface, taking the parts in the same order.
std::string MakeThroughInterface(ILXDiskManager* diskManager, const std::array<std::string, 4>& parts) {
    KapBSTR path;
    EXPECT_EQ(
        diskManager->MakePath(KapBSTR(parts[0]), KapBSTR(parts[1]), KapBSTR(parts[2]), KapBSTR(parts[3]), path.Out()),
        S_OK);
    return path.ToString();
}

// The folder keeps its trailing slash and the extension its dot. Only the last dot of the name
// counts, so "archive.tar.gz" gives "archive.tar" and ".gz", while "/a.b/c" has no extension.
// Leading dots belong to the name: ".profile" and "..hidden" stay whole.
struct SplitCase {
    const char* path;
    std::array<std::string, 4> parts;  // root (always empty here), folder, name, extension
};

// Paths split into four parts that join back to the same path.
const SplitCase kSplitCases[] = {
    {"/home/u/project.lxproj", {"", "/home/u/", "project", ".lxproj"}},
    {"/a.b/c", {"", "/a.b/", "c", ""}},
    {"/a/archive.tar.gz", {"", "/a/", "archive.tar", ".gz"}},
    {"ToOrinServer.txt", {"", "", "ToOrinServer", ".txt"}},
    {"relative/dir/file.txt", {"", "relative/dir/", "file", ".txt"}},
    {"/a/b/", {"", "/a/b/", "", ""}},
    {"/", {"", "/", "", ""}},
    {"", {"", "", "", ""}},
    {"/home/u/.profile", {"", "/home/u/", ".profile", ""}},
    {".profile.bak", {"", "", ".profile", ".bak"}},
    {"..hidden", {"", "", "..hidden", ""}},
    {"/a/..", {"", "/a/", "..", ""}},
    {"trailing.", {"", "", "trailing", "."}},
    {"/caf\xC3\xA9/\xF0\x9F\x93\x81.txt", {"", "/caf\xC3\xA9/", "\xF0\x9F\x93\x81", ".txt"}},
};

// Split and join are each compared with the table, not with each other, so that an error in one
// cannot cancel an error in the other.
TEST(SimpleContainerPosixPaths, SplitAndJoinBack) {
    const auto diskManager = NewDiskManager();
    for (const SplitCase& c : kSplitCases) {
        EXPECT_EQ(SplitPosixPath(c.path), c.parts) << c.path;
        EXPECT_EQ(SplitThroughInterface(diskManager.Get(), c.path), c.parts) << c.path;
        EXPECT_EQ(MakePosixPath(c.parts[0], c.parts[1], c.parts[2], c.parts[3]), c.path) << c.path;
        EXPECT_EQ(MakeThroughInterface(diskManager.Get(), c.parts), c.path) << c.path;
    }
}

// Kept apart from SplitCase because these cases need not survive a round trip: "/p" and "txt" are
// accepted here, but splitting the result would give "/p/" and ".txt".
struct MakeCase {
    std::array<std::string, 4> parts;
    const char* path;
};

// A separator is added only where one is needed: "/p" and "/p/" both lead to a single slash, an
// empty folder gives "name.txt" without a leading slash, and an empty extension adds no dot.
TEST(SimpleContainerPosixPaths, MakeAddsTheSlashAndTheDot) {
    const MakeCase cases[] = {
        {{"", "/p", "ToOrinServer", "txt"}, "/p/ToOrinServer.txt"},
        {{"", "/p/", "FromOrinServer", ".txt"}, "/p/FromOrinServer.txt"},
        {{"", "", "name", "txt"}, "name.txt"},
        {{"", "/p", "name", ""}, "/p/name"},
        {{"", "", "", ""}, ""},
    };
    const auto diskManager = NewDiskManager();
    for (const MakeCase& c : cases) {
        EXPECT_EQ(MakePosixPath(c.parts[0], c.parts[1], c.parts[2], c.parts[3]), c.path) << c.path;
        EXPECT_EQ(MakeThroughInterface(diskManager.Get(), c.parts), c.path) << c.path;
    }
}

TEST(SimpleContainerPosixDiskManager, NullTextsAreEmptyAndNullOutPointersAreRefused) {
    const auto diskManager = NewDiskManager();
    // A raw BSTR lets the test look at the pointer itself: an empty result is a null BSTR, which
    // leaves nothing to free.
    BSTR path = nullptr;
    EXPECT_EQ(diskManager->MakePath(nullptr, nullptr, nullptr, nullptr, &path), S_OK);  // null is the empty string
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(diskManager->MakePath(nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);

    KapBSTR parts[4];
    EXPECT_EQ(diskManager->SplitPath(nullptr, parts[0].Out(), parts[1].Out(), parts[2].Out(), parts[3].Out()), S_OK);
    // One null among the four out pointers is enough to refuse the call.
    EXPECT_EQ(diskManager->SplitPath(nullptr, parts[0].Out(), nullptr, parts[2].Out(), parts[3].Out()), E_POINTER);
}

TEST(SimpleContainer, RootOffersItsProjectAndDiskManager) {
    KapComPtr<ILXContainerRootServer> root;
    // ASSERT stops the test here, since the following lines call through the pointer.
    ASSERT_EQ(LXCreateSimpleContainerRoot("/work/p/demo.lxproj", root.Out()), S_OK);

    KapComPtr<ILXProject> project;
    ASSERT_EQ(root->GetProject(project.Out()), S_OK);
    KapBSTR path;
    ASSERT_EQ(project->GetProjectPath(path.Out()), S_OK);
    EXPECT_EQ(path.ToString(), "/work/p/demo.lxproj");

    KapComPtr<ILXDiskManager> diskManager;
    ASSERT_EQ(root->GetDiskManager(diskManager.Out()), S_OK);
    EXPECT_TRUE(diskManager);

    // One identity across the root's faces.
    KapComPtr<IUnknown> fromServer, fromConsumed;
    KapComPtr<ILXContainerRootConsumed> consumed;
    // Pointers to different interfaces of one COM object may differ, so identity is decided by
    // asking each for IUnknown and comparing those.
    ASSERT_EQ(root.As(&consumed), S_OK);
    ASSERT_EQ(root.As(&fromServer), S_OK);
    ASSERT_EQ(consumed.As(&fromConsumed), S_OK);
    EXPECT_EQ(fromServer.Get(), fromConsumed.Get());
}

TEST(SimpleContainer, RootWithoutServicesHandsOutNull) {
    KapComPtr<ILXContainerRootServer> root;
    ASSERT_EQ(LXCreateSimpleContainerRoot(nullptr, nullptr, root.Out()), S_OK);
    // A non-null marker that is never dereferenced; it shows that GetProject itself writes the
    // null along with S_OK.
    ILXProject* project = reinterpret_cast<ILXProject*>(0x1);
    EXPECT_EQ(root->GetProject(&project), S_OK);
    EXPECT_EQ(project, nullptr);
    // The null out pointer is an error even when there is no disk manager to hand out.
    EXPECT_EQ(root->GetDiskManager(nullptr), E_POINTER);
}

}  // namespace
