#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "com/Registry.h"
#include "support/FoundationTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
public:
    // A null value unsets the variable, while an empty one sets it to nothing, so the tests can
    // tell the two apart.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The text is copied because the pointer from getenv may no longer hold once the variable
        // changes. An empty m_old records that the variable was not set.
        if (const char* old = getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A copy would restore the old value a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Just the pointer is kept, so the name must outlive the guard; the callers here pass
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// A store of its own in a fresh temporary folder, through LX_REGISTRY.
class RegistryStore : public testing::Test {
protected:
    // Only names the folder. The first write has to create it, and its siblings are free for link
    // targets and for catching keys that escape.
    fs::path Root() const { return m_folder.Path() / "store"; }

    // Every file in the store, as paths relative to it.
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        // With an error code, a store that does not exist yet gives an empty range instead of an
        // exception.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(Root(), ignored))
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), Root()).string());
        // Directory order is unspecified, so the list is sorted to be comparable.
        std::sort(files.begin(), files.end());
        return files;
    }

private:
    // Must stay declared before m_store, whose initializer calls Root(). Destruction then runs the
    // other way, restoring the variable before the folder object goes.
    testsupport::TempFolder m_folder;
    ScopedEnv m_store{"LX_REGISTRY", Root().c_str()};
};

TEST(RegistryFolder, ComesFromTheEnvironment) {
    struct Case {
        const char* registry;
        const char* dataHome;
        const char* home;
        const char* expected;
    };
    for (const Case& c : {
             Case{"/srv/reg", "/data", "/home/u", "/srv/reg"},
             Case{"", "/data", "/home/u", "/data/lx-registry"},
             Case{nullptr, "/data", "/home/u", "/data/lx-registry"},
             Case{nullptr, "", "/home/u", "/home/u/.local/share/lx-registry"},
             Case{nullptr, nullptr, "/home/u", "/home/u/.local/share/lx-registry"},
         }) {
        ScopedEnv registry("LX_REGISTRY", c.registry), dataHome("XDG_DATA_HOME", c.dataHome), home("HOME", c.home);
        EXPECT_EQ(RegistryFolder(), fs::path(c.expected));
    }
}

// A key is a relative path below the store: "CLSID" becomes a folder and the braced identifier a
// file in it.
const std::string kClassKey = "CLSID/{62E407D1-8A50-49E3-B24D-6574EFB9FC8A}";

TEST_F(RegistryStore, WriteReadRemove) {
    EXPECT_EQ(RegistryFolder(), Root());
    // The formula shows that a line must be split at its first '=', and the last entry that an
    // empty value is kept rather than dropped.
    const RegistryValues values{{"description", "OrinServer Communication Manager component"},
                                {"module", "/opt/lx/CommunicationManager.so"},
                                {"formula", "a=b=c"},
                                {"empty", ""}};
    ASSERT_EQ(RegistryWrite(kClassKey, values), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), values);
    EXPECT_EQ(Files(), std::vector<std::string>{kClassKey});  // no temporary file left behind

    // Has one of the four earlier names, so the read after it shows that a write replaces the
    // whole entry and does not merge.
    const RegistryValues replaced{{"module", "/elsewhere.so"}};
    ASSERT_EQ(RegistryWrite(kClassKey, replaced), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), replaced);

    // An entry in another folder, so the removal that follows empties "CLSID" but not the store.
    ASSERT_EQ(RegistryWrite("ProgID/LXContainer.CommunicationManager", {{"clsid", "x"}}), S_OK);
    EXPECT_EQ(RegistryRemove(kClassKey), S_OK);
    EXPECT_EQ(RegistryRead(kClassKey), std::nullopt);
    // Removing what is already gone gives S_FALSE, which still counts as success, so unregistering
    // twice is not a failure.
    EXPECT_EQ(RegistryRemove(kClassKey), S_FALSE);
    EXPECT_FALSE(fs::exists(Root() / "CLSID"));  // emptied folders go
    EXPECT_TRUE(fs::exists(Root()));             // the store itself stays
    EXPECT_EQ(RegistryRead("ProgID/LXContainer.CommunicationManager"), (RegistryValues{{"clsid", "x"}}));
}

TEST_F(RegistryStore, NestedVersionKeys) {
    const std::string key = "TypeLib/{60705FA4-34A7-4CCC-8610-EEB9B2100C13}/1.0";
    ASSERT_EQ(RegistryWrite(key, {{"name", "LXCommunicationManager"}}), S_OK);
    EXPECT_EQ(RegistryRead(key)->at("name"), "LXCommunicationManager");
    EXPECT_EQ(RegistryRemove(key), S_OK);
    EXPECT_TRUE(Files().empty());
}

TEST_F(RegistryStore, RemovingTheLastEntryKeepsTheStoreHoweverItIsSpelt) {
    for (const std::string& spelling : {Root().string() + "/", Root().string() + "/.", Root().string() + "//"}) {
        ScopedEnv store("LX_REGISTRY", spelling.c_str());
        ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "m"}}), S_OK);
        EXPECT_EQ(RegistryRemove(kClassKey), S_OK);
        EXPECT_TRUE(fs::exists(Root())) << spelling;
        EXPECT_FALSE(fs::exists(Root() / "CLSID")) << spelling;
    }
}

TEST_F(RegistryStore, AFolderIsNotAnEntry) {
    ASSERT_EQ(RegistryWrite(kClassKey, {{"module", "m"}}), S_OK);
    EXPECT_EQ(RegistryRead("CLSID"), std::nullopt);
    EXPECT_FALSE(SUCCEEDED(RegistryRemove("CLSID")));
    EXPECT_TRUE(RegistryRead(kClassKey).has_value());
}

TEST_F(RegistryStore, RejectsKeysThatLeaveTheStore) {
    const std::string outside = (Root().parent_path() / "escaped").string();
    // The explicit length 9 keeps the zero byte in the last key; without it the string would end
    // at "CLSID/x", which is a valid key. The absolute path in `outside` points into the temporary
    // folder, so a write that got through would be found by the check after the loop.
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
    // A line break would start a second line, and a '=' in a name would move the split: the name
    // "a=b" with value "v" would read back as "a" with value "b=v".
    for (const RegistryValues& values :
         {RegistryValues{{"name", "two\nlines"}}, RegistryValues{{"name", "cr\r"}},
          RegistryValues{{"line\nbreak", "v"}}, RegistryValues{{"a=b", "v"}}, RegistryValues{{"", "v"}}})
        EXPECT_EQ(RegistryWrite(kClassKey, values), E_INVALIDARG);
    EXPECT_TRUE(Files().empty());
}

}  // namespace
