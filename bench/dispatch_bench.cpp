// What calling by name through IDispatch adds to a call: ProcessIncomingMessages on a connected component
// when no read is due, once through the interface table and once through Invoke, in the same run. Also a
// method that does nothing, so that the dispatch machinery alone is seen whatever the method costs.
// Prints each per-call cost and the difference; the target is at most 0.5 us added per call. A miss is printed
// as "MISSED: ..." and the program ends with status 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapClock.h"
#include "kap/KapComPtr.h"
#include "osk/OskExports.h"
#include "support/StandIn.h"
#include "support/TempFolder.h"

namespace {

// The same dispatch interface, with methods that do nothing.
class IdleManager final
    : public testsupport::StandIn<IKapDispatchImpl<ILXCommunicationManager, &LIBID_LXCommunicationManager, 1, 0>,
                                  IID_IDispatch, IID_ILXCommunicationManager> {
public:
    HRESULT ProcessIncomingMessages() override { return S_OK; }
    HRESULT WriteMessage(LONG, BSTR, BSTR) override { return S_OK; }
    HRESULT Advise(ILXCommunicationEvents*, LONG*) override { return S_OK; }
    HRESULT Unadvise(LONG) override { return S_OK; }
};

struct Setup {
    Setup() {
        const std::string library =
            (std::filesystem::path(LX_MODULE_PATH).parent_path() / "LXCommunicationManager.idl").string();
        std::string failure;
        if (OskExports::RegisterTypeLibFile(library, &failure) != S_OK) {
            std::fprintf(stderr, "cannot register %s: %s\n", library.c_str(), failure.c_str());
            std::exit(1);
        }
        // The clock stands still, so after the first poll no read is due.
        KapSetClock([] { return 1'700'000'000.25; });
        CKapUnknown* object = nullptr;
        CreateCommunicationManager(&object);
        object->DelegatedQueryInterface(IID_ILXCommunicationManager, manager.OutObject());
        object->DelegatedRelease();
        LXCreateSimpleContainerRoot((folder / "bench.lxproj").string(), root.Out());
        manager.As(&consumer);
        root.As(&consumed);
        consumer->OnConnect(consumed.Get());
        // An incoming file to read once; afterwards each poll finds no read due.
        std::ofstream(folder / "ToOrinServer.txt", std::ios::binary) << "1\tmessage\tfirst\tread\r\n";
        firstPoll = manager->ProcessIncomingMessages();
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"ProcessIncomingMessages")};
        manager->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    }
    ~Setup() {
        consumer->OnDisconnect(consumed.Get());
        consumed.Reset();
        consumer.Reset();
        root.Reset();
        manager.Reset();
    }
    testsupport::TempFolder temp{"lx-dispatch-bench"};
    const std::filesystem::path& folder = temp.Path();
    KapComPtr<ILXCommunicationManager> manager;
    KapComPtr<ILXContainerRootServer> root;
    KapComPtr<ILXContainerRootConsumerServer> consumer;
    KapComPtr<ILXContainerRootConsumed> consumed;
    HRESULT firstPoll = S_OK;
    DISPID id = DISPID_UNKNOWN;
    IdleManager idle;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

HRESULT InvokeNoArguments(ILXCommunicationManager* target, DISPID id) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception;
    const HRESULT hr = target->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &none, &result, &exception, nullptr);
    if (hr == DISP_E_EXCEPTION) ClearExcepInfo(&exception);
    return hr;
}

void Direct(benchmark::State& state) {
    ILXCommunicationManager* manager = TheSetup().manager.Get();
    for (auto _ : state) benchmark::DoNotOptimize(manager->ProcessIncomingMessages());
}
void ByName(benchmark::State& state) {
    ILXCommunicationManager* manager = TheSetup().manager.Get();
    const DISPID id = TheSetup().id;
    for (auto _ : state) benchmark::DoNotOptimize(InvokeNoArguments(manager, id));
}
void IdleDirect(benchmark::State& state) {
    ILXCommunicationManager* manager = &TheSetup().idle;
    for (auto _ : state) benchmark::DoNotOptimize(manager->ProcessIncomingMessages());
}
void IdleByName(benchmark::State& state) {
    ILXCommunicationManager* manager = &TheSetup().idle;
    const DISPID id = TheSetup().id;
    for (auto _ : state) benchmark::DoNotOptimize(InvokeNoArguments(manager, id));
}
BENCHMARK(Direct);
BENCHMARK(ByName);
BENCHMARK(IdleDirect);
BENCHMARK(IdleByName);

// Keeps each benchmark's time per call so that the differences can be printed at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0) perCall[run.benchmark_name()] = run.real_accumulated_time / run.iterations * 1e9;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perCall;  // nanoseconds
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const Setup& setup = TheSetup();
    std::printf("\nProcessIncomingMessages with no read due (its direct result: 0x%08X, first poll 0x%08X)\n",
                static_cast<unsigned>(setup.manager->ProcessIncomingMessages()),
                static_cast<unsigned>(setup.firstPoll));
    std::vector<std::string> missed;
    auto line = [&](const char* what, const char* direct, const char* byName) {
        const double d = collector.perCall[direct];
        const double n = collector.perCall[byName];
        const bool met = n - d <= 500;
        std::printf("  %-22s direct %8.1f ns   by name %8.1f ns   added %8.1f ns (target <= 500 ns): %s\n", what, d, n,
                    n - d, met ? "met" : "MISSED");
        if (!met) missed.push_back(std::string(what) + " " + std::to_string(n - d) + " ns added, target <= 500 ns");
    };
    line("component:", "Direct", "ByName");
    line("method doing nothing:", "IdleDirect", "IdleByName");
    for (const std::string& miss : missed) std::printf("MISSED: %s\n", miss.c_str());
    benchmark::Shutdown();
    return missed.empty() ? 0 : 1;
}
