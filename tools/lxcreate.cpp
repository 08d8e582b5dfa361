// lxcreate PROGID [INTERFACE-ID]: creates a registered component by its program identifier, as any host
// would, through the registry store and the module's class object; asks it for an interface (IUnknown by
// default) and releases it. Prints each step with its result, a failed one as one line on standard error;
// the exit status is 0 only when all succeed.
#include <cstdio>
#include <string>
#include <string_view>

#include "kap/CKapUnknown.h"
#include "kap/KapActivation.h"
#include "kap/KapComPtr.h"

namespace {

const char kHelp[] =
    "usage: lxcreate PROGID [INTERFACE-ID]\n"
    "Creates the component registered as PROGID, asks it for INTERFACE-ID (IUnknown by default) and\n"
    "releases it, printing each step with its result.\n"
    "\n"
    "  --help      print this text\n";

int WrongUsage(const std::string& what) {
    std::fprintf(stderr, "lxcreate: %s\nTry 'lxcreate --help'.\n", what.c_str());
    return 2;
}

// A step that succeeded goes to standard output; one that failed is one line on standard error.
bool Report(const char* step, const std::string& subject, HRESULT hr) {
    KapResult::SetLastError(hr);  // takes the description the failing code left behind
    std::string description = KapResult::LastErrorCheckNotS_OK().GetDescription();
    for (char& c : description)
        if (c == '\n' || c == '\r') c = ' ';
    if (SUCCEEDED(hr))
        std::printf("%s %s: 0x%08X %s\n", step, subject.c_str(), static_cast<unsigned>(hr), description.c_str());
    else
        std::fprintf(stderr, "lxcreate: %s %s failed: 0x%08X %s\n", step, subject.c_str(), static_cast<unsigned>(hr),
                     description.c_str());
    return SUCCEEDED(hr);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0') return WrongUsage(std::string("unknown option: ") + argv[i]);
    }
    if (argc < 2) return WrongUsage("no PROGID given");
    if (argc > 3) return WrongUsage(std::string("too many arguments: ") + argv[3]);
    IID iid = IID_IUnknown;
    if (argc == 3) {
        const auto parsed = GuidFromString(argv[2]);
        if (!parsed) return WrongUsage(std::string("not an interface identifier: ") + argv[2]);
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
    if (stillLoaded != 0)
        std::fprintf(stderr, "lxcreate: %zu modules are still loaded after the release\n", stillLoaded);
    return ok && stillLoaded == 0 ? 0 : 1;
}
