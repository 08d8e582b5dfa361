// The scripts a user runs from the source tree, where they can be run without side effects.
#include <gtest/gtest.h>

#include "E2eProcess.h"

namespace {

using namespace e2e;

constexpr double kPatience = 120;

// A folder of links to every program on the PATH but `left out`, as on a machine that lacks it. Its
// dpkg-query says every package is installed, so that scripts/setup installs nothing from a test.
std::string PathWithout(const TempFolder& folder, const std::string& leftOut) {
    const std::filesystem::path bin = folder / "bin";
    std::filesystem::create_directories(bin);
    folder.Write("bin/dpkg-query", "#!/bin/sh\necho 'install ok installed'\n");
    std::filesystem::permissions(bin / "dpkg-query", std::filesystem::perms::owner_all);
    std::string path(std::getenv("PATH"));
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path.substr(start, end - start), error)) {
            const std::string name = entry.path().filename().string();
            if (name != leftOut && !std::filesystem::exists(bin / name))
                std::filesystem::create_symlink(entry, bin / name);
        }
        start = end + 1;
    }
    return bin.string();
}

// Without a tool the packages need, scripts/package says which one is missing and where it comes from, and
// makes nothing: no packages without hardening flags or manual pages.
TEST(PackageScript, RefusesToMakePackagesWithoutTheToolsTheyNeed) {
    for (const auto& [tool, package] : {std::pair{"help2man", "help2man"}, std::pair{"dpkg-buildflags", "dpkg-dev"}}) {
        SCOPED_TRACE(tool);
        TempFolder folder;
        ChildOptions options = NoInput();
        options.environment["PATH"] = PathWithout(folder, tool);
        const std::string build = folder / "build-deb";
        Child script({LX_BASH_PATH, std::string(LX_SOURCE_DIR) + "/scripts/package", build}, folder / "package.err",
                     options);
        EXPECT_EQ(script.ExitCode(After(kPatience)), 1);
        EXPECT_EQ(script.Stderr(), std::string("package: missing: ") + tool + " (from " + package +
                                       "); bash scripts/setup installs them\n");
        EXPECT_FALSE(std::filesystem::exists(build));
    }
}

}  // namespace
