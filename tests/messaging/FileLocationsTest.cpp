// Where the message files lie: composed once through the project and the disk manager, cached, and asked
// for again after a failure.
#include <gtest/gtest.h>

#include "support/MessagingTestSupport.h"

namespace {

// The top bit is set, so this counts as a failing HRESULT; it differs from the other codes used
// here, so seeing it come back shows that the project's own result was passed on.
constexpr HRESULT kProjectFailure = static_cast<HRESULT>(0x80041234);

// Members are built in the order they are declared: the root takes the addresses of both fakes and
// the component takes the root. Destruction runs the other way, so the component goes while what
// it was built on still exists.
class FileLocations : public ::testing::Test {
protected:
    testsupport::TempFolder folder;
    testsupport::TestClock clock;
    testsupport::FakeProject project{folder / "project.lxproj"};
    testsupport::FakeDiskManager diskManager;
    KapComPtr<ILXContainerRootServer> root = testsupport::MakeRoot(&project, &diskManager);
    testsupport::Component component{root.Get()};
};

TEST_F(FileLocations, EachPathIsComposedOnceAtTheProjectLocation) {
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(diskManager.makeArguments,
              (std::vector<std::string>{"", folder.Path().string() + "/", "FromOrinServer", "txt"}));
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(project.calls, 1);
    // Still one after two writes: the second write uses the path kept from the first and asks
    // neither fake.
    EXPECT_EQ(diskManager.splitCalls, 1);
    EXPECT_EQ(diskManager.makeCalls, 1);
    EXPECT_TRUE(std::filesystem::exists(folder / "FromOrinServer.txt"));

    // The incoming path is worked out separately, the first time it is needed.
    testsupport::AppendToFile(folder / "ToOrinServer.txt", testsupport::Line(1, "stop", "in"));
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(component.LastIncomingId(), 1);
    EXPECT_EQ(diskManager.makeArguments,
              (std::vector<std::string>{"", folder.Path().string() + "/", "ToOrinServer", "txt"}));
    // A poll is only due once the clock shows another second; without this step the next Poll
    // would return early and prove nothing about the cached path.
    clock.Advance(1);
    EXPECT_EQ(component.Poll(), S_OK);
    // One look-up for each direction, although four calls needed a path.
    EXPECT_EQ(project.calls, 2);
    EXPECT_EQ(diskManager.makeCalls, 2);
}

TEST_F(FileLocations, FailuresReachTheCallerAndAreRetried) {
    project.result = kProjectFailure;
    EXPECT_EQ(component.Write(4), kProjectFailure);
    // A failing Poll takes no outgoing number, so only the three failing writes count towards the
    // 4 in the file at the end.
    EXPECT_EQ(component.Poll(), kProjectFailure);
    project.result = S_OK;
    diskManager.splitResult = E_ACCESSDENIED;
    EXPECT_EQ(component.Write(4), E_ACCESSDENIED);
    diskManager.splitResult = S_OK;
    diskManager.makeResult = E_OUTOFMEMORY;
    EXPECT_EQ(component.Write(4), E_OUTOFMEMORY);
    EXPECT_FALSE(std::filesystem::exists(folder / "FromOrinServer.txt"));

    // Once the container answers, the path is composed and cached; the failed calls used up Ids 1 to 3.
    diskManager.makeResult = S_OK;
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(testsupport::ReadWholeFile(folder / "FromOrinServer.txt"), "4\tstop\t\t\r\n");
}

TEST_F(FileLocations, PositiveResultsStillComposeThePath) {
    // S_FALSE is not S_OK but is still a success code, so a check for failure lets it pass while a
    // comparison with S_OK would not.
    diskManager.splitResult = S_FALSE;
    diskManager.makeResult = S_FALSE;
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(KapResult::LastError().GetHResult(), S_FALSE);
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(diskManager.makeCalls, 1);
}

TEST_F(FileLocations, CachedPathsOutliveTheConnection) {
    EXPECT_EQ(component.Write(4), S_OK);
    component.Disconnect();
    // With no root connected this write can only succeed through the cached path, and the
    // numbering runs on to 2.
    EXPECT_EQ(component.Write(4), S_OK);
    component.Connect(root.Get());
    EXPECT_EQ(component.Write(4), S_OK);
    EXPECT_EQ(diskManager.makeCalls, 1);
    EXPECT_EQ(testsupport::ReadWholeFile(folder / "FromOrinServer.txt"),
              "1\tstop\t\t\r\n2\tstop\t\t\r\n3\tstop\t\t\r\n");
}

TEST(FileLocationsMissingServices, NullServicesFailTheNullCheck) {
    testsupport::TempFolder folder;
    testsupport::FakeProject project{folder / "project.lxproj"};
    testsupport::FakeDiskManager diskManager;
    const auto noProject = testsupport::MakeRoot(nullptr, &diskManager);
    const auto noDiskManager = testsupport::MakeRoot(&project, nullptr);
    // The cast gives all three entries the same pointer type, which the braced list needs.
    for (ILXContainerRootServer* root :
         {noProject.Get(), noDiskManager.Get(), static_cast<ILXContainerRootServer*>(nullptr)}) {
        // A new component for each root, so no path cached in an earlier round can hide the null.
        testsupport::Component component(root);
        EXPECT_EQ(component.Write(4), E_POINTER);
        EXPECT_EQ(testsupport::TakeErrorInfo().description, "Zero pointer dereference.");
        EXPECT_EQ(component.Poll(), E_POINTER);
    }
}

}  // namespace
