/*
 * Exercises a registry kept as plain text files, where a key is a path below a store folder and an
 * entry holds name=value lines. One fixture points LX_REGISTRY at a single store in a temporary
 * folder; the other clears that variable and sets up a user's, a machine's and a package's store
 * side by side. Cases mostly write an entry through the library, change files, modes or links
 * behind its back, then read again and compare the result and the exact message. The environment,
 * the umask and the choice of store are state of the whole process, so they are set before the
 * call under test.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kap/KapActivation.h"
#include "registry/Registry.h"
#include "support/CapturedStderr.h"
#include "support/FoundationTestSupport.h"
#include "support/ScopedEnv.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// A store of its own in a fresh temporary folder, through LX_REGISTRY.
class RegistryStore : public testing::Test {
protected:
    // The store folder itself is not made here, so a test can start with no store at all. Being
    // one level below the temporary folder, it also leaves room beside it for names such as
    // "escaped" and "elsewhere".
    fs::path Root() const { return m_folder.Path() / "store"; }

    // Every file in the store, as paths relative to it.
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        // With an error code the iterator over a missing store starts at its end instead of
        // throwing, so the result is an empty list. Tests that expect nothing to have been written
        // rely on this.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(Root(), ignored))
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), Root()).string());
        // Directory iteration has no fixed order, and callers compare the whole list.
        std::sort(files.begin(), files.end());
        return files;
    }

private:
    // Must stay declared before m_store, whose initializer calls Root(). Members are destroyed in
    // reverse, so the variable's guard goes before the folder does.
    testsupport::TempFolder m_folder;
    ScopedEnv m_store{"LX_REGISTRY", Root().c_str()};
};

// The home folder the password database gives the current user.
std::string PasswordHome() {
    // getpwuid gives null for a user id without an entry, so both the entry and its folder are
    // checked before a string is made from them.
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(RegistryFolder, ComesFromTheEnvironment) {
    const std::string fromPasswords = PasswordHome() + "/.local/share/lx-registry";
    ASSERT_TRUE(fs::path(fromPasswords).is_absolute()) << "the current user has no home in the password database";
    struct Case {
        const char* registry;
        const char* dataHome;
        const char* home;
        std::string expected;
    };
    // LX_REGISTRY is taken as the store itself, while "/lx-registry" is added to the data home and
    // "/.local/share/lx-registry" to the home. An empty variable counts as unset: with LX_REGISTRY
    // "" and data home "/data" the store is /data/lx-registry.
    for (const Case& c : {
             Case{"/srv/reg", "/data", "/home/u", "/srv/reg"},
             Case{"", "/data", "/home/u", "/data/lx-registry"},
             Case{nullptr, "/data", "/home/u", "/data/lx-registry"},
             Case{nullptr, "", "/home/u", "/home/u/.local/share/lx-registry"},
             Case{nullptr, nullptr, "/home/u", "/home/u/.local/share/lx-registry"},
             // Relative folders would depend on where the process happens to be.
             Case{nullptr, "data", "/home/u", "/home/u/.local/share/lx-registry"},
             // Without a usable HOME, the password database; never /tmp or the current folder.
             Case{nullptr, nullptr, nullptr, fromPasswords},
             Case{nullptr, nullptr, "", fromPasswords},
             Case{nullptr, nullptr, ".", fromPasswords},
         }) {
        // The guards are made anew in each round and must exist before RegistryFolder is called,
        // since it looks at the environment.
        ScopedEnv registry("LX_REGISTRY", c.registry), dataHome("XDG_DATA_HOME", c.dataHome), home("HOME", c.home);
        EXPECT_EQ(RegistryFolder(), fs::path(c.expected))
            << (c.registry ? c.registry : "-") << " " << (c.dataHome ? c.dataHome : "-") << " "
            << (c.home ? c.home : "-");
    }
}

TEST(RegistryFolder, NoHomeAtAllMeansNoUserStore) {
    // A user id the password database does not know.
    uid_t stranger = 2'000'000'000;
    while (getpwuid(stranger)) ++stranger;
    // The arguments are the data home, the home and the user id. The id matters only when neither
    // folder helps; with no password entry either, there is no user store, and no substitute
    // folder is made up.
    EXPECT_EQ(RegistryUserFolder(nullptr, nullptr, stranger), std::nullopt);
    EXPECT_EQ(RegistryUserFolder(nullptr, "", stranger), std::nullopt);
    // One usable variable is enough even for an unknown user, so these two calls still give a
    // folder.
    EXPECT_EQ(RegistryUserFolder(nullptr, "/home/u", stranger), fs::path("/home/u/.local/share/lx-registry"));
    EXPECT_EQ(RegistryUserFolder("/data", nullptr, stranger), fs::path("/data/lx-registry"));
}

const std::string kClassKey = "CLSID/{62E407D1-8A50-49E3-B24D-6574EFB9FC8A}";

TEST_F(RegistryStore, WriteReadRemove) {
    EXPECT_EQ(RegistryFolder(), Root());
    // The formula shows that a line is split at its first "=" only: "formula=a=b=c" reads back as
    // the value "a=b=c". The last pair shows that an empty value is kept and does not vanish as if
    // it were missing.
    const RegistryValues values{{"description", "OrinServer Communication Manager component"},
                                {"module", "/opt/lx/CommunicationManager.so"},
                                {"formula", "a=b=c"},
                                {"empty", ""}};
    ASSERT_EQ(RegistryWrite(kClassKey, values), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), values);
    EXPECT_EQ(Files(), std::vector<std::string>{kClassKey});  // no temporary file left behind

    // A write replaces the entry as a whole and does not merge: description, formula and empty
    // must be gone afterwards.
    const RegistryValues replaced{{"module", "/elsewhere.so"}};
    ASSERT_EQ(RegistryWrite(kClassKey, replaced), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), replaced);

    // A second entry in another folder keeps the store in use, so the removal below can be seen to
    // clear the CLSID folder without touching its neighbour.
    ASSERT_EQ(RegistryWrite("ProgID/LXContainer.CommunicationManager", {{"clsid", "x"}}), S_OK);
    EXPECT_EQ(RegistryRemove(kClassKey), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), std::nullopt);
    // Removing what is not there gives S_FALSE, which still counts as success under SUCCEEDED;
    // callers that care must compare the code itself.
    EXPECT_EQ(RegistryRemove(kClassKey), S_FALSE);
    EXPECT_FALSE(fs::exists(Root() / "CLSID"));  // emptied folders go
    EXPECT_TRUE(fs::exists(Root()));             // the store itself stays
    EXPECT_EQ(RegistryRead("ProgID/LXContainer.CommunicationManager"), (RegistryValues{{"clsid", "x"}}));
}

// Program identifier, then class, then module path: each step's failure is told apart, what the steps before it
// found is kept, and the framework's own lookups agree with it.
TEST_F(RegistryStore, LookingUpAProgramIdentifierSaysWhichStepFailed) {
    // Cuts off the six characters of "CLSID/" and leaves the class identifier in braces, the form
    // a program identifier's clsid value has.
    const std::string clsidText = kClassKey.substr(std::string("CLSID/").size());
    const GUID clsid = *GuidFromString(clsidText);
    const struct {
        const char* name;
        std::optional<RegistryValues> progId;
        std::optional<RegistryValues> classEntry;
        KapLookupStep step;
    } cases[] = {
        {"no entry", std::nullopt, std::nullopt, KapLookupStep::ProgIdNotRegistered},
        {"an entry without a class", RegistryValues{{"description", "x"}}, std::nullopt,
         KapLookupStep::ProgIdNotRegistered},
        {"a malformed class", RegistryValues{{"clsid", "{not-a-guid}"}}, std::nullopt, KapLookupStep::MalformedClassId},
        {"a class without an entry", RegistryValues{{"clsid", clsidText}}, std::nullopt,
         KapLookupStep::ClassNotRegistered},
        {"a class entry without a module", RegistryValues{{"clsid", clsidText}}, RegistryValues{{"description", "x"}},
         KapLookupStep::ClassNotRegistered},
        {"a class entry with an empty module", RegistryValues{{"clsid", clsidText}}, RegistryValues{{"module", ""}},
         KapLookupStep::ClassNotRegistered},
        {"a registered class", RegistryValues{{"clsid", clsidText}}, RegistryValues{{"module", "/opt/lx/m.so"}},
         KapLookupStep::Found},
    };
    const std::string progIdKey = "ProgID/LXContainer.CommunicationManager";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without either entry, so nothing from the case before can answer the
        // lookup. The results are not checked, because in the first round there is nothing to
        // remove.
        RegistryRemove(progIdKey);
        RegistryRemove(kClassKey);
        if (c.progId) {
            ASSERT_EQ(RegistryWrite(progIdKey, *c.progId), S_OK);
        }
        if (c.classEntry) {
            ASSERT_EQ(RegistryWrite(kClassKey, *c.classEntry), S_OK);
        }

        // The result starts out filled, so text the lookup fails to clear shows up: for "no entry"
        // all three fields must come back empty.
        KapRegisteredClass found{"stale", clsid, "/stale.so"};
        EXPECT_EQ(KapLookUpProgID("LXContainer.CommunicationManager", &found), c.step);
        // The class identifier has been parsed once the lookup gets as far as the class entry,
        // whether or not that entry is usable.
        const bool classRead = c.step == KapLookupStep::ClassNotRegistered || c.step == KapLookupStep::Found;
        // The text is kept even when it does not parse: "{not-a-guid}" is handed back with
        // MalformedClassId, while the parsed identifier stays GUID_NULL.
        EXPECT_EQ(found.clsidText, c.progId && c.progId->contains("clsid") ? c.progId->at("clsid") : "");
        EXPECT_EQ(found.clsid, classRead ? clsid : GUID_NULL);
        EXPECT_EQ(found.modulePath, c.step == KapLookupStep::Found ? "/opt/lx/m.so" : "");

        CLSID fromProgId = clsid;
        // This lookup ends at the class identifier, so it succeeds for a class that has no entry
        // of its own. A missing and a malformed identifier both become REGDB_E_CLASSNOTREG here.
        EXPECT_EQ(KapCLSIDFromProgID("LXContainer.CommunicationManager", &fromProgId),
                  classRead ? S_OK : REGDB_E_CLASSNOTREG);
        EXPECT_EQ(fromProgId, classRead ? clsid : GUID_NULL);
        if (c.step == KapLookupStep::ClassNotRegistered) {
            // Starts as a non-null pointer to show that a failed call sets the out parameter to
            // null.
            void* object = &found;
            EXPECT_EQ(KapGetClassObject(clsid, IID_IClassFactory, &object), REGDB_E_CLASSNOTREG);
            EXPECT_EQ(object, nullptr);
        }
    }
}

TEST_F(RegistryStore, KeysNestedUnderAVersionAreWrittenReadAndRemoved) {
    // Three parts deep: two nested folders, and "1.0" as the entry's file.
    const std::string key = "TypeLib/{60705FA4-34A7-4CCC-8610-EEB9B2100C13}/1.0";
    ASSERT_EQ(RegistryWrite(key, {{"name", "LXCommunicationManager"}}), S_OK);
    EXPECT_EQ(RegistryRead(key)->at("name"), "LXCommunicationManager");
    EXPECT_EQ(RegistryRemove(key), S_OK);
    EXPECT_TRUE(Files().empty());
}

TEST_F(RegistryStore, RemovingTheLastEntryKeepsTheStoreHoweverItIsSpelt) {
    // As paths, "store/" and "store" are not equal, though they name the same folder. The parent
    // of "store/CLSID" is "store", so clearing emptied folders upwards until the spelling matches
    // would pass the store and delete it.
    for (const std::string& spelling : {Root().string() + "/", Root().string() + "/.", Root().string() + "//"}) {
        ScopedEnv store("LX_REGISTRY", spelling.c_str());
        ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "/m.so"}}), S_OK);
        EXPECT_EQ(RegistryRemove(kClassKey), S_OK);
        EXPECT_TRUE(fs::exists(Root())) << spelling;
        EXPECT_FALSE(fs::exists(Root() / "CLSID")) << spelling;
    }
}

TEST_F(RegistryStore, AFolderIsNotAnEntry) {
    ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "/m.so"}}), S_OK);
    EXPECT_EQ(RegistryRead("CLSID"), std::nullopt);
    // Neither S_OK nor S_FALSE will do: a folder in the key's place is a failure, and the entry
    // below it must survive.
    EXPECT_FALSE(SUCCEEDED(RegistryRemove("CLSID")));
    EXPECT_TRUE(RegistryRead(kClassKey).has_value());
}

TEST_F(RegistryStore, RejectsKeysThatLeaveTheStore) {
    const std::string outside = (Root().parent_path() / "escaped").string();
    // The last key gives its length, 9, because a string made from the literal alone would end at
    // the zero character and become the valid key "CLSID/x". The keys with "escaped" all lead to
    // the same place beside the store, which is checked after the loop.
    for (const std::string& key :
         {std::string(), std::string("/etc/passwd"), outside, std::string(".."), std::string("../escaped"),
          std::string("CLSID/../../escaped"), std::string("."), std::string("CLSID/./x"), std::string("CLSID//x"),
          std::string("CLSID/"), std::string("CLSID/x\0y", 9)}) {
        EXPECT_EQ(RegistryWrite(key, {{"a", "b"}}), E_INVALIDARG) << key;
        EXPECT_EQ(RegistryRead(key), std::nullopt) << key;
        EXPECT_EQ(RegistryRemove(key), E_INVALIDARG) << key;
    }
    EXPECT_TRUE(Files().empty());
    EXPECT_FALSE(fs::exists(Root().parent_path() / "escaped"));
}

TEST_F(RegistryStore, RejectsNamesAndValuesThatWouldBreakTheLineFormat) {
    // Each of these would read back as something else. The name "a=b" with the value "v" would
    // make the line "a=b=v", which splits into the name "a" and the value "b=v"; a line break
    // would start a second line. An "=" in a value does no harm and is allowed.
    for (const RegistryValues& values :
         {RegistryValues{{"name", "two\nlines"}}, RegistryValues{{"name", "cr\r"}},
          RegistryValues{{"line\nbreak", "v"}}, RegistryValues{{"a=b", "v"}}, RegistryValues{{"", "v"}}})
        EXPECT_EQ(RegistryWrite(kClassKey, values), E_INVALIDARG);
    EXPECT_TRUE(Files().empty());
}

// The names under a key, sorted, without the entries still being written (NAME.tmpDIGITS, as RegistryWrite
// makes them); names that only look alike stay.
TEST_F(RegistryStore, ListsTheKeysUnderAKeyWithoutEntriesBeingWritten) {
    EXPECT_TRUE(RegistryKeysUnder("ProgID").empty()) << "no store yet";
    // The last two names come close to the pattern of an unfinished entry but do not meet it:
    // "c.tmp" has no digits after ".tmp", and "d.tmpx" has a letter there.
    for (const char* name : {"b.Name", "a.Name", "c.tmp", "d.tmpx"})
        ASSERT_EQ(RegistryWrite(std::string("ProgID/") + name, {{"clsid", "x"}}), S_OK);
    // Put on disk directly, as a write that was cut short would leave them: one beside its
    // finished entry, one with no finished entry at all.
    for (const char* name : {"a.Name.tmp123", "e.tmp0"}) std::ofstream(Root() / "ProgID" / name) << "clsid=x\n";
    EXPECT_EQ(RegistryKeysUnder("ProgID"), (std::vector<std::string>{"a.Name", "b.Name", "c.tmp", "d.tmpx"}));
}

// An entry that someone other than the user or root could have put there or changed is ignored, with one
// line naming it and the reason. Each case spoils a good store in one way.
TEST_F(RegistryStore, IgnoresWhatSomeoneElseCouldHaveWritten) {
    const fs::path entry = Root() / kClassKey;
    const fs::path classes = Root() / "CLSID";
    const fs::path elsewhere = Root().parent_path() / "elsewhere";
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        // The ASSERT macros return from the function they stand in, so these lambdas must return
        // void. A failed one ends only its lambda.
        std::function<void()> spoil;
        // A reason about the entry itself names no path, since the message already does ("writable
        // by others"). A reason about a folder on the way begins with that folder's path.
        std::string reason;
    };
    const Case cases[] = {
        {"the entry belongs to another user", true, [&] { ASSERT_EQ(chown(entry.c_str(), 65534, 65534), 0); },
         "owned by uid 65534, not by you or root"},
        {"the store belongs to another user", true, [&] { ASSERT_EQ(chown(Root().c_str(), 65534, 65534), 0); },
         Root().string() + " is owned by uid 65534, not by you or root"},
        {"a folder on the way is group-writable", false, [&] { fs::permissions(classes, fs::perms(0775)); },
         classes.string() + " is writable by its group"},
        {"the store is world-writable, sticky or not", false, [&] { fs::permissions(Root(), fs::perms(01777)); },
         Root().string() + " is writable by others"},
        {"the entry is world-writable", false, [&] { fs::permissions(entry, fs::perms(0646)); }, "writable by others"},
        {"the entry is a link to a file elsewhere", false,
         [&] {
             fs::create_directories(elsewhere);
             // The file behind the link is the good entry itself, moved, so the link alone is what
             // gets it refused.
             fs::rename(entry, elsewhere / "entry");
             fs::create_symlink(elsewhere / "entry", entry);
         },
         "a symbolic link"},
        {"a folder on the way is a link to a folder elsewhere", false,
         [&] {
             fs::rename(classes, elsewhere);
             fs::create_directory_symlink(elsewhere, classes);
         },
         classes.string() + " is a symbolic link"},
        {"the entry is a FIFO, which must not block the reader", false,
         [&] {
             // mkfifo fails on a name that exists, so the entry goes first. A plain open for
             // reading would wait for a writer and hang the test.
             fs::remove(entry);
             ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0);
         },
         "not a regular file"},
        {"the module path is relative", false,
         [&] {
             // The write succeeds: a relative module path is refused on reading, not on
             // registration.
             ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "./CommunicationManager.so"}}), S_OK);
         },
         "the module path is not absolute: ./CommunicationManager.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;  // only root can give a file away
        ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "/opt/lx/CommunicationManager.so"}}), S_OK);
        // Shows the store was good before it was spoilt, so the refusal below comes from this
        // case's one change.
        ASSERT_TRUE(RegistryRead(kClassKey));
        c.spoil();
        {
            // Capturing starts after the set-up, and the whole text is compared, so this single
            // read must print exactly one line.
            testsupport::CapturedStderr captured;
            EXPECT_EQ(RegistryRead(kClassKey), std::nullopt);
            EXPECT_EQ(captured.Text(), "lx-registry: ignoring " + entry.string() + ": " + c.reason + "\n");
        }
        // The next case writes again, and a write refuses a store with bad modes or links in it,
        // so the spoilt one has to go.
        fs::remove_all(Root());
        // Removing the store removes only a link in it, not the link's target. A leftover folder
        // with a file in it would also make the next case's rename onto "elsewhere" fail.
        fs::remove_all(elsewhere);
    }
}

TEST_F(RegistryStore, TrustedStoresAreReadQuietly) {
    ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "/opt/lx/CommunicationManager.so"}}), S_OK);
    // Kept to its owner alone, and reached through a link at the store folder itself: the folders above the
    // store, and so a link standing for it, are the user's own business.
    fs::permissions(Root(), fs::perms(0700));
    fs::permissions(Root() / kClassKey, fs::perms(0600));
    const fs::path link = Root().parent_path() / "link";
    // The link stands for the store folder itself and is accepted; the same kind of link inside
    // the store is refused.
    fs::create_directory_symlink(Root(), link);
    testsupport::CapturedStderr captured;
    EXPECT_TRUE(RegistryRead(kClassKey));
    {
        ScopedEnv store("LX_REGISTRY", link.c_str());
        EXPECT_TRUE(RegistryRead(kClassKey));
    }
    // Nothing there at all is no reason to complain.
    EXPECT_EQ(RegistryRead("CLSID/{00000000-0000-0000-0000-000000000001}"), std::nullopt);
    // Here the folders on the way are missing too, not just the file.
    EXPECT_EQ(RegistryRead("TypeLib/{00000000-0000-0000-0000-000000000001}/1.0"), std::nullopt);
    EXPECT_EQ(captured.Text(), "");
}

// An entry is read up to its limit only: a larger one, however sparse, is ignored with the reason, and costs
// no more than the limit to look at.
TEST_F(RegistryStore, EntriesLargerThanTheLimitAreIgnored) {
    const fs::path entry = Root() / kClassKey;
    // What RegistryWrite leaves in the file, 39 bytes; the padding is worked out from it.
    const std::string line = "module=/opt/lx/CommunicationManager.so\n";
    struct Case {
        const char* name;
        off_t size;  // padded with a comment line, or made sparse
        bool read;
    };
    const Case cases[] = {
        {"exactly the limit", static_cast<off_t>(kRegistryEntryLimit), true},
        {"one byte over", static_cast<off_t>(kRegistryEntryLimit) + 1, false},
        {"a gibibyte, sparse", off_t(1) << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "/opt/lx/CommunicationManager.so"}}), S_OK);
        // The comment line adds "#", the filler and a line break, so the filler is the wanted size
        // less 39 and less 2. The file stays well formed, which leaves its size as the only reason
        // to refuse it. The largest case is stretched with truncate and takes hardly any disk
        // space.
        if (c.size <= static_cast<off_t>(kRegistryEntryLimit) + 1) {
            std::ofstream(entry, std::ios::app) << "#" << std::string(c.size - line.size() - 2, 'x') << "\n";
        } else {
            ASSERT_EQ(truncate(entry.c_str(), c.size), 0);
        }
        ASSERT_EQ(fs::file_size(entry), static_cast<std::uintmax_t>(c.size));
        testsupport::CapturedStderr captured;
        EXPECT_EQ(RegistryRead(kClassKey).has_value(), c.read);
        EXPECT_EQ(captured.Text(), c.read ? ""
                                          : "lx-registry: ignoring " + entry.string() + ": larger than " +
                                                std::to_string(kRegistryEntryLimit) + " bytes\n");
    }
}

// The folders registration creates pass the trust rule whatever the umask, so what it writes can be read.
TEST_F(RegistryStore, CreatedFoldersAreWritableByTheirOwnerOnly) {
    const std::string key = "TypeLib/{60705FA4-34A7-4CCC-8610-EEB9B2100C13}/1.0";
    // The umask can only be read by setting it, so zero is passed here; the loop sets its own
    // values.
    const mode_t saved = umask(0);
    // Masks 0 and 002 are the hard ones: a folder asked for as 0777 would come out as 0777 or
    // 0775, and the reader refuses both.
    for (const mode_t mask : {mode_t(0), mode_t(002), mode_t(022), mode_t(077)}) {
        umask(mask);
        ASSERT_EQ(RegistryWrite(key, {{"name", "LXCommunicationManager"}}), S_OK);
        for (const fs::path& folder : {Root(), Root() / "TypeLib", (Root() / key).parent_path()}) {
            struct stat status {};
            ASSERT_EQ(stat(folder.c_str(), &status), 0);
            // 022 covers the write bits of the group (020) and of others (002); a 0775 folder
            // would leave 020.
            EXPECT_EQ(status.st_mode & 022, 0u) << folder << " under umask " << mask;
        }
        EXPECT_TRUE(RegistryRead(key)) << "under umask " << mask;
        // The folders must be created afresh under the next mask, since existing ones would keep
        // their modes.
        fs::remove_all(Root());
    }
    umask(saved);
}

// Registration refuses a store it would not trust on reading, and names the path and the reason.
TEST_F(RegistryStore, WriteFailuresNameThePathAndTheReason) {
    const fs::path entry = Root() / kClassKey;
    const fs::path elsewhere = Root().parent_path() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string failure;
    };
    const Case cases[] = {
        {"a store writable by others",
         [&] {
             // The mode is set in a second step because the umask would take write bits away at
             // creation.
             fs::create_directory(Root());
             fs::permissions(Root(), fs::perms(0777));
         },
         "cannot write " + entry.string() + ": " + Root().string() + " is writable by others"},
        {"a folder in the store that links elsewhere",
         [&] {
             fs::create_directories(Root());
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, Root() / "CLSID");
         },
         "cannot write " + entry.string() + ": " + (Root() / "CLSID").string() + " is a symbolic link"},
        {"a file in a folder's place",
         [&] {
             fs::create_directories(Root());
             std::ofstream(Root() / "CLSID") << "";
         },
         "cannot write " + entry.string() + ": " + (Root() / "CLSID").string() + " is unreadable: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::string failure;
        // The key and values are good, so the code is E_FAIL and not E_INVALIDARG; the text alone
        // tells the causes apart.
        EXPECT_EQ(RegistryWrite(kClassKey, {{"module", "/m.so"}}, &failure), E_FAIL);
        EXPECT_EQ(failure, c.failure);
        // substr(6) drops "CLSID/". Had the write followed the link from CLSID, the entry would
        // lie directly in "elsewhere" under the class identifier.
        EXPECT_FALSE(fs::exists(elsewhere / kClassKey.substr(6)));
        fs::remove_all(Root());
        fs::remove_all(elsewhere);
    }
}

// The user's store and the machine's two, the administrator's and the package's, each in a folder of the
// test's own.
class ThreeStores : public testing::Test {
protected:
    // The members are built before this body runs, so the paths taken from m_folder are ready.
    ThreeStores() {
        RegistrySetSystemFolder(SystemStore());
        RegistrySetPackageFolder(PackageStore());
    }
    // The two folders and the choice of store are held outside the fixture and would otherwise
    // carry over into the next test.
    ~ThreeStores() override {
        RegistrySetSystemFolder(std::nullopt);
        RegistrySetPackageFolder(std::nullopt);
        RegistryChooseSystemStore(false);
    }
    // Has to match m_dataHome below: the library adds "lx-registry" to the data home.
    fs::path UserStore() const { return m_folder.Path() / "data/lx-registry"; }
    fs::path SystemStore() const { return m_folder.Path() / "system"; }
    fs::path PackageStore() const { return m_folder.Path() / "package"; }
    // An entry as the package manager installs it: 0644 in folders 0755.
    void Ship(const std::string& key, const std::string& text) const {
        const fs::path entry = PackageStore() / key;
        fs::create_directories(entry.parent_path());
        // Climbs from the entry's folder up to the package store and stops before the temporary
        // folder, whose own mode is left alone. Setting the modes outright makes them independent
        // of the umask.
        for (fs::path folder = entry.parent_path(); folder != m_folder.Path(); folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        // Written by hand in the line format, because registration does not write to the package
        // store.
        std::ofstream(entry) << text;
        fs::permissions(entry, fs::perms(0644));
    }
    // Switches to the wanted store for one write and then back to the user's, so reads and later
    // writes start from the usual choice.
    void Write(bool system, const std::string& key, const RegistryValues& values) {
        RegistryChooseSystemStore(system);
        ASSERT_EQ(RegistryWrite(key, values), S_OK);
        RegistryChooseSystemStore(false);
    }

    testsupport::TempFolder m_folder;
    // LX_REGISTRY set in the surrounding environment would replace all three stores.
    ScopedEnv m_noOverride{"LX_REGISTRY", nullptr};
    ScopedEnv m_dataHome{"XDG_DATA_HOME", (m_folder.Path() / "data").c_str()};
};

TEST_F(ThreeStores, TheUsersStoreComesFirstThenTheMachines) {
    EXPECT_EQ(RegistryReadFolders(), (std::vector<fs::path>{UserStore(), SystemStore(), PackageStore()}));
    EXPECT_EQ(RegistryFolder(), UserStore());
    RegistryChooseSystemStore(true);
    EXPECT_EQ(RegistryFolder(), SystemStore());
    RegistryChooseSystemStore(false);

    Write(true, kClassKey, {{"module", "/usr/lib/system.so"}});
    Write(true, "ProgID/LX.Both", {{"clsid", "system"}});
    Write(false, "ProgID/LX.Both", {{"clsid", "user"}});
    EXPECT_TRUE(fs::exists(SystemStore() / kClassKey));
    EXPECT_FALSE(fs::exists(UserStore() / kClassKey));
    // The user's store has no such entry, so the search moves on to the machine's; for the key
    // that both hold, the user's wins.
    EXPECT_EQ(RegistryRead(kClassKey), (RegistryValues{{"module", "/usr/lib/system.so"}}));
    EXPECT_EQ(RegistryRead("ProgID/LX.Both"), (RegistryValues{{"clsid", "user"}}));

    // An untrusted entry of the user's is passed over for the machine's.
    fs::permissions(UserStore() / "ProgID/LX.Both", fs::perms(0666));
    testsupport::CapturedStderr captured;
    EXPECT_EQ(RegistryRead("ProgID/LX.Both"), (RegistryValues{{"clsid", "system"}}));
    // Mode 0666 lets the group write as well, but the message names only the others. The machine's
    // entry is good and adds no line.
    EXPECT_EQ(captured.Text(),
              "lx-registry: ignoring " + (UserStore() / "ProgID/LX.Both").string() + ": writable by others\n");
}

// What the packages ship is read last: the administrator's entry of the same key comes first, and
// registration, for the machine too, writes the administrator's store only.
TEST_F(ThreeStores, ThePackageStoreIsReadLastAndNeverWritten) {
    Ship(kClassKey, "module=/usr/lib/packaged.so\n");
    Ship("ProgID/LX.Packaged", "clsid=packaged\n");
    EXPECT_EQ(RegistryRead(kClassKey), (RegistryValues{{"module", "/usr/lib/packaged.so"}}));
    EXPECT_TRUE(RegistryPackageHolds(kClassKey));
    EXPECT_FALSE(RegistryPackageHolds("ProgID/LX.Other"));

    Write(true, kClassKey, {{"module", "/usr/local/lib/admin.so"}});
    EXPECT_TRUE(fs::exists(SystemStore() / kClassKey));
    // Compares the raw text, so even a rewrite with equal values in another form would be noticed.
    EXPECT_EQ(testsupport::ReadWholeFile(PackageStore() / kClassKey), "module=/usr/lib/packaged.so\n");
    EXPECT_EQ(RegistryRead(kClassKey), (RegistryValues{{"module", "/usr/local/lib/admin.so"}}));

    // Removal, for the machine too, takes the administrator's entry and leaves the package's.
    RegistryChooseSystemStore(true);
    EXPECT_EQ(RegistryRemove(kClassKey), S_OK);
    // Reading finds this key in the package store, but removal looks only in the chosen store,
    // where there is nothing to remove.
    EXPECT_EQ(RegistryRemove("ProgID/LX.Packaged"), S_FALSE);
    RegistryChooseSystemStore(false);
    // With the administrator's entry gone, the package's shows through again.
    EXPECT_EQ(RegistryRead(kClassKey), (RegistryValues{{"module", "/usr/lib/packaged.so"}}));
    EXPECT_EQ(RegistryRead("ProgID/LX.Packaged"), (RegistryValues{{"clsid", "packaged"}}));

    // With LX_REGISTRY no machine store is read, so none holds anything.
    ScopedEnv store("LX_REGISTRY", (m_folder.Path() / "own").c_str());
    EXPECT_FALSE(RegistryPackageHolds(kClassKey));
}

TEST_F(ThreeStores, TheMachinesStoreIsTrustedByTheSameRule) {
    Write(true, kClassKey, {{"module", "/usr/lib/system.so"}});
    fs::permissions(SystemStore(), fs::perms(0775));
    testsupport::CapturedStderr captured;
    // The other two stores hold no such key, so refusing the machine's leaves nothing to find.
    EXPECT_EQ(RegistryRead(kClassKey), std::nullopt);
    EXPECT_EQ(captured.Text(), "lx-registry: ignoring " + (SystemStore() / kClassKey).string() + ": " +
                                   SystemStore().string() + " is writable by its group\n");
}

TEST_F(ThreeStores, TheMachinesStoreIsReadableByAllWhateverTheUmask) {
    // Under this mask a plain creation would give folders 0700 and files 0600, which other users
    // could not read.
    const mode_t saved = umask(077);
    Write(true, kClassKey, {{"module", "/usr/lib/system.so"}});
    umask(saved);
    for (const fs::path& path : {SystemStore(), SystemStore() / "CLSID", SystemStore() / kClassKey}) {
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // 0777 drops the file type bits that st_mode also carries.
        EXPECT_EQ(status.st_mode & 0777, fs::is_directory(path) ? 0755u : 0644u) << path;
    }
}

TEST_F(ThreeStores, RegistryVariableReplacesAll) {
    Write(false, kClassKey, {{"module", "/user.so"}});
    Write(true, kClassKey, {{"module", "/system.so"}});
    Ship(kClassKey, "module=/packaged.so\n");
    const fs::path own = m_folder.Path() / "own";
    ScopedEnv store("LX_REGISTRY", own.c_str());
    EXPECT_EQ(RegistryReadFolders(), std::vector<fs::path>{own});
    // All three usual stores hold the key, so finding nothing shows that none of them is consulted
    // as a fallback.
    EXPECT_EQ(RegistryRead(kClassKey), std::nullopt);
    RegistryChooseSystemStore(true);
    EXPECT_EQ(RegistryFolder(), own) << "even when the machine's store is chosen";
}

}  // namespace
