// The trust rule for the files that registry entries name (modules, type libraries): every step from the root
// folder down, links and what they lead through included, must belong to the user or root and be writable by
// no one else but in a sticky folder; the descriptor given is the file that was checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "registry/Registry.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The uid files are given to as another user's (nobody's on Debian).
constexpr uid_t kOtherUser = 65534;

// A tree of the test's own under a fresh temporary folder, which belongs to the user and is 0700. Folders
// are made 0755 and files 0644 unless a case says otherwise, whatever the umask.
class NamedFiles : public testing::Test {
protected:
    NamedFiles() : m_umask(umask(022)) {}
    ~NamedFiles() override { umask(m_umask); }

    fs::path Path(const std::string& relative) const { return m_folder.Path() / relative; }
    std::string Folder(const std::string& relative, mode_t mode = 0755) const {
        const fs::path folder = Path(relative);
        fs::create_directories(folder);
        EXPECT_EQ(chmod(folder.c_str(), mode), 0) << folder;
        return folder.string();
    }
    std::string File(const std::string& relative, mode_t mode = 0644) const {
        const fs::path file = Path(relative);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "content of " << relative;
        EXPECT_EQ(chmod(file.c_str(), mode), 0) << file;
        return file.string();
    }
    std::string Link(const std::string& relative, const std::string& target) const {
        const fs::path link = Path(relative);
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        return link.string();
    }

    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // sets the tree up and gives the path to open
        bool opens;
        bool refused;
        std::function<std::string()> why;  // on a failure
    };
    void Check(const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string path = c.prepare();
        const RegistryNamedFile file = RegistryOpenNamedFile(path);
        EXPECT_EQ(bool(file.fd), c.opens);
        EXPECT_EQ(file.refused, c.refused);
        if (c.opens) {
            // The descriptor is the file at the path (through its links), open for reading only.
            struct stat opened {};
            struct stat named {};
            ASSERT_EQ(fstat(file.fd.Get(), &opened), 0);
            ASSERT_EQ(stat(path.c_str(), &named), 0);
            EXPECT_EQ(opened.st_ino, named.st_ino);
            EXPECT_EQ(fcntl(file.fd.Get(), F_GETFL) & O_ACCMODE, O_RDONLY);
            EXPECT_NE(fcntl(file.fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(file.why, "");
        } else {
            EXPECT_EQ(file.why, c.why());
        }
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(m_folder.Path())) made.push_back(entry.path());
        for (const fs::path& entry : made) fs::remove_all(entry);
    }

    const mode_t m_umask;
    testsupport::TempFolder m_folder;
};

std::function<std::string()> Is(std::string text) {
    return [text] { return text; };
}

TEST_F(NamedFiles, ModesAndLinksOnTheWholePath) {
    const std::function<std::string()> open = [&] { return Path("open").string() + " is writable by others"; };
    const Case cases[] = {
        {"a file in folders only their owner may write", [&] { return File("lib/m.so"); }, true, false, Is("")},
        {"a file kept to its owner", [&] { return File("private/m.so", 0600); }, true, false, Is("")},
        {"a folder writable by others",
         [&] {
             Folder("open", 0777);
             return File("open/m.so");
         },
         false, true, open},
        {"a folder writable by its group",
         [&] {
             Folder("group", 0775);
             return File("group/m.so");
         },
         false, true, [&] { return Path("group").string() + " is writable by its group"; }},
        // There only the owner of an entry or of the folder may rename or remove it, and each entry on the way
        // is checked to be the user's or root's.
        {"a sticky folder writable by all",
         [&] {
             Folder("tmp", 01777);
             return File("tmp/m.so");
         },
         true, false, Is("")},
        {"a file writable by others", [&] { return File("lib/m.so", 0646); }, false, true, Is("writable by others")},
        {"a file writable by its group", [&] { return File("lib/m.so", 0664); }, false, true,
         Is("writable by its group")},
        {"a link to a file in a folder writable by others",
         [&] {
             Folder("open", 0777);
             return Link("lib/m.so", File("open/m.so"));
         },
         false, true, open},
        {"a folder on the way that links to a folder writable by others",
         [&] {
             Folder("open", 0777);
             File("open/m.so");
             Link("lib", Path("open"));
             return Path("lib/m.so").string();
         },
         false, true, open},
        {"a relative link that climbs to a good file",
         [&] {
             File("real/m.so");
             return Link("lib/sub/m.so", "../../real/./m.so");
         },
         true, false, Is("")},
        {"a link to a link with an absolute target",
         [&] {
             Link("a", File("real/m.so"));
             return Link("lib/m.so", "../a");
         },
         true, false, Is("")},
        {"a path with dots and doubled slashes",
         [&] {
             File("lib/m.so");
             return Path("lib").string() + "/.//../lib/m.so";
         },
         true, false, Is("")},
        {"links that lead round in a circle",
         [&] {
             Link("lib/a", "b");
             return Link("lib/b", "a");
         },
         false, false, Is("Too many levels of symbolic links")},
        {"a missing file",
         [&] {
             Folder("lib");
             return Path("lib/m.so").string();
         },
         false, false, Is("No such file or directory")},
        {"a missing folder on the way", [&] { return Path("nowhere/m.so").string(); }, false, false,
         [&] { return Path("nowhere").string() + ": No such file or directory"; }},
        {"a file in a folder's place",
         [&] {
             File("lib");
             return Path("lib/m.so").string();
         },
         false, false, [&] { return Path("lib").string() + ": Not a directory"; }},
        {"a FIFO",
         [&] {
             Folder("lib");
             EXPECT_EQ(mkfifo(Path("lib/m.so").c_str(), 0644), 0);
             return Path("lib/m.so").string();
         },
         false, true, Is("not a regular file")},
        {"a folder", [&] { return Folder("lib"); }, false, true, Is("a folder, not a regular file")},
        {"a relative path", [&] { return std::string("lib/m.so"); }, false, true, Is("not an absolute path")},
    };
    for (const Case& c : cases) Check(c);
}

// What only root can set up: files, folders and links of another user.
TEST_F(NamedFiles, StepsOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user (chown)";
    const auto give = [](const std::string& path) {
        EXPECT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
        return path;
    };
    const std::string owned = "owned by uid " + std::to_string(kOtherUser) + ", not by you or root";
    const Case cases[] = {
        {"root's file in root's folders", [&] { return File("lib/m.so"); }, true, false, Is("")},
        {"a file of another user", [&] { return give(File("lib/m.so")); }, false, true, Is(owned)},
        {"a folder of another user on the way, writable by no one else",
         [&] {
             File("theirs/m.so");
             give(Path("theirs"));
             return Path("theirs/m.so").string();
         },
         false, true, [&] { return Path("theirs").string() + " is " + owned; }},
        // The sticky bit keeps others from replacing what is not theirs, not what is.
        {"another user's folder in a sticky folder",
         [&] {
             Folder("tmp", 01777);
             File("tmp/theirs/m.so");
             give(Path("tmp/theirs"));
             return Path("tmp/theirs/m.so").string();
         },
         false, true, [&] { return Path("tmp/theirs").string() + " is " + owned; }},
        {"another user's link in a sticky folder to a good file",
         [&] {
             Folder("tmp", 01777);
             return give(Link("tmp/m.so", File("lib/m.so")));
         },
         false, true, Is(owned)},
        {"a link to a file of another user", [&] { return Link("lib/m.so", give(File("theirs.so"))); }, false, true,
         [&] { return Path("theirs.so").string() + " is " + owned; }},
    };
    for (const Case& c : cases) Check(c);
}

// The descriptor is the file that was checked: what is renamed into its place afterwards is not what is read.
TEST_F(NamedFiles, WhatIsSwappedInAfterTheCheckIsNotWhatIsRead) {
    const std::string path = File("lib/m.so");
    const RegistryNamedFile file = RegistryOpenNamedFile(path);
    ASSERT_TRUE(file.fd) << file.why;
    fs::rename(File("lib/other.so"), path);
    char text[64] = {};
    ASSERT_GT(pread(file.fd.Get(), text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "content of lib/m.so");
}

}  // namespace
