// lxcreate PROGID [INTERFACE-ID]: creates a registered component by its program identifier, as any host
// would, through the registry store and the module's class object; asks it for an interface (IUnknown by
// default) and releases it. Prints each step with its result; the exit status is 0 only when all succeed.
#include <cstdio>
#include <string>

#include "kap/CKapUnknown.h"
#include "kap/KapActivation.h"
#include "kap/KapComPtr.h"

namespace {

bool Report(const char* step, const std::string& subject, HRESULT hr) {
    KapResult::SetLastError(hr);  // takes the description the failing code left behind
    std::printf("%s %s: 0x%08X %s\n", step, subject.c_str(), static_cast<unsigned>(hr),
                KapResult::LastErrorCheckNotS_OK().GetDescription().c_str());
    return SUCCEEDED(hr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: lxcreate PROGID [INTERFACE-ID]\n");
        return 2;
    }
    IID iid = IID_IUnknown;
    if (argc == 3) {
        const auto parsed = GuidFromString(argv[2]);
        if (!parsed) {
            std::fprintf(stderr, "lxcreate: not an interface identifier: %s\n", argv[2]);
            return 2;
        }
        iid = *parsed;
    }

    CLSID clsid{};
    if (!Report("KapCLSIDFromProgID", argv[1], KapCLSIDFromProgID(argv[1], &clsid))) return 1;
    bool ok;
    {
        KapComPtr<IUnknown> object;
        ok = Report("KapCreateInstance", GuidToString(clsid) + " " + GuidToString(iid),
                    KapCreateInstance(clsid, nullptr, iid, reinterpret_cast<void**>(object.Out())));
    }
    const std::size_t stillLoaded = KapFreeUnusedLibraries();
    std::printf("objects alive %ld, modules still loaded %zu\n", CKapUnknown::LiveObjectCount(), stillLoaded);
    return ok && stillLoaded == 0 ? 0 : 1;
}
