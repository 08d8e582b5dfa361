// The module's entry points linked into the test, where no loader calls DllMain: the path that the load
// hooks of the built module never take, and the XPCOM tables NSGetModule hands out.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/LXCommunicationManager.h"
#include "CommunicationManager/ModuleEntry.h"
#include "support/ModuleTestSupport.h"

using namespace testsupport;

namespace {

// The hand-over happens once a process, and any earlier test of the module's entry points has made it: these
// steps run in a process of their own (a "threadsafe" death test runs the test alone in a new one), so they
// start where nothing was handed over, whatever ran before or runs again.
void HandsTheTableOverOnceWithoutHandle() {
    ASSERT_FALSE(FactoryComponentsEnabled) << "nothing was handed over in a new process";
    ASSERT_FALSE(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager)) << "a module with the class is loaded";

    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
    auto handover = CKapFactoryData::FindHandover(CLSID_LXCommunicationManager);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Module, nullptr);
    EXPECT_EQ(handover->Count, 1);

    KapComPtr<IClassFactory> factory;
    EXPECT_EQ(ModuleGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()), S_OK);
    EXPECT_EQ(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager)->Count, 1);

    // A later process attach hands it over again, now with the handle, whatever the flag says.
    void* handle = const_cast<CKapFactoryData*>(FactoryDataTable);
    EXPECT_EQ(DllMain(handle, DLL_PROCESS_ATTACH, nullptr), 1);
    handover = CKapFactoryData::FindHandover(CLSID_LXCommunicationManager);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Module, handle);
    EXPECT_EQ(handover->Count, 2);

    EXPECT_EQ(DllMain(handle, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_FALSE(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager));
    EXPECT_TRUE(FactoryComponentsEnabled) << "the flag never goes back";
}

// The first exports of the process, called at once from several threads: each finds the class, and the table
// is handed over once.
void HandsTheTableOverOnceToSeveralThreads() {
    ASSERT_FALSE(FactoryComponentsEnabled) << "nothing was handed over in a new process";
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            KapComPtr<IClassFactory> factory;
            if (ModuleGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()) != S_OK)
                ++failures;
            if (!FactoryComponentsEnabled) ++failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(FactoryComponentsEnabled);
    const auto handover = CKapFactoryData::FindHandover(CLSID_LXCommunicationManager);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Count, 1);
    EXPECT_EQ(handover->Module, nullptr);

    EXPECT_EQ(DllMain(handover->Module, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_FALSE(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager));
}

// Runs `steps` in a process of its own and ends it, its failures written where the death test shows them (its
// standard error).
void InAProcessOfItsOwn(void (*steps)()) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            steps();
            const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result.total_part_count(); ++i) {
                const testing::TestPartResult& part = result.GetTestPartResult(i);
                std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                             part.message());
            }
            std::exit(result.Failed() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ModuleEntryWithoutDllMain, FirstExportHandsTheTableOverOnceWithoutHandle) {
    InAProcessOfItsOwn(HandsTheTableOverOnceWithoutHandle);
}

TEST(ModuleEntryWithoutDllMain, ExportsCalledFromSeveralThreadsAtOnceHandTheTableOverOnce) {
    InAProcessOfItsOwn(HandsTheTableOverOnceToSeveralThreads);
}

// What hosts and component managers rely on in the XPCOM tables: the version a loader accepts, the description
// and contract ID hosts find the class by, one record that both export roads read, and, the tables being
// constant data, the same registration from every NSGetModule.
TEST(ModuleEntryTables, NSGetModuleRegistersTheConstantEntryOnEveryCall) {
    EXPECT_EQ(ModuleInfo.mVersion, 0x15000u);
    EXPECT_STREQ(ModuleInfo.mModuleName, "CommunicationManager");
    EXPECT_EQ(ModuleInfo.mComponents, ModuleComponents.data());
    EXPECT_EQ(ModuleInfo.mCount, 1u);
    EXPECT_EQ(ModuleInfo.mCtor, nullptr);
    EXPECT_EQ(ModuleInfo.mDtor, nullptr);

    const nsModuleComponentInfo& entry = ModuleComponents[0];
    EXPECT_STREQ(entry.mDescription, "OrinServer Communication Manager component");
    EXPECT_EQ(entry.mCID, CLSID_LXCommunicationManager);
    EXPECT_STREQ(entry.mContractID, "LXContainer.CommunicationManager.1");
    EXPECT_EQ(entry.mConstructor, &KapNsConstructor<CreateCommunicationManager>);
    // Both roads read one record: the same texts and the same creation function.
    EXPECT_EQ(entry.mDescription, FactoryDataTable[0].ClassDescription);
    EXPECT_EQ(entry.mContractID, FactoryDataTable[0].VersionedProgId);
    EXPECT_EQ(FactoryDataTable[0].Creator, &CreateCommunicationManager);
    EXPECT_EQ(entry.mRegisterSelfProc, nullptr);
    EXPECT_EQ(entry.mUnregisterSelfProc, nullptr);
    EXPECT_EQ(entry.mFactoryDestructor, nullptr);
    EXPECT_EQ(entry.mFlags, 0u);

    KapComPtr<RecordingComponentManager> manager =
        KapComPtr<RecordingComponentManager>::Attach(new RecordingComponentManager);
    for (int call = 0; call < 2; ++call) {
        KapComPtr<nsIModule> module;
        ASSERT_EQ(ModuleGetModule(manager.Get(), nullptr, module.Out()), NS_OK);
    }
    ASSERT_EQ(manager->registrations.size(), 2u);
    for (const RecordingComponentManager::Registration& registration : manager->registrations) {
        EXPECT_EQ(registration.cid, entry.mCID);
        EXPECT_EQ(registration.className, entry.mDescription);
        EXPECT_EQ(registration.contractId, entry.mContractID);
    }
}

}  // namespace
