// lxcreate PROGID [INTERFACE-ID]: creates a registered component by its program identifier, as any host
// would, through the registry store and the module's class object; asks it for an interface (IUnknown by
// default) and releases it. Prints each step with its result, a failed one as one line on standard error;
// the exit status is 0 only when all succeed.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/Program.h"
#include "kap/CKapUnknown.h"
#include "kap/KapActivation.h"
#include "kap/KapComPtr.h"

namespace {

const char kProgram[] = "lxcreate";

const char kHelp[] =
    "Usage: lxcreate PROGID [INTERFACE-ID]\n"
    "Create the component registered as PROGID, ask it for an interface and release it.\n"
    "\n"
    "Asks for INTERFACE-ID, IUnknown by default, and prints each step with its result; a failed step is\n"
    "one line on standard error.\n"
    "\n"
    "Options:\n"
    "  -h, --help  display this help and exit\n"
    "  --version   output version information and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every step succeeded and no module stayed loaded\n"
    "  1  a step failed, a module stayed loaded, or the output could not be written\n"
    "  2  wrong usage\n";

int WrongUsage(const std::string& what) { return lxprogram::WrongUsage(kProgram, what); }

// A step that succeeded goes to standard output; one that failed is one line on standard error.
bool Report(const char* step, const std::string& subject, HRESULT hr) {
    KapResult::SetLastError(hr);  // takes the description the failing code left behind
    const std::string description = lxprogram::OneLine(KapResult::LastError().GetDescription());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr))
        std::printf("%s %s: %s %s\n", step, subject.c_str(), code, description.c_str());
    else
        lxprogram::Error(kProgram, std::string(step) + " " + subject + " failed: " + code + " " + description);
    return SUCCEEDED(hr);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return lxprogram::PrintHelp(kProgram, kHelp);
        if (arg == "--version") return lxprogram::PrintVersion(kProgram);
        if (argv[i][0] == '-' && argv[i][1] != '\0') return WrongUsage(std::string("unknown option: ") + argv[i]);
    }
    if (argc < 2) return WrongUsage("no PROGID given");
    if (argv[1][0] == '\0') return WrongUsage("PROGID is empty");
    if (argc > 3) return WrongUsage(std::string("too many arguments: ") + argv[3]);
    IID iid = IID_IUnknown;
    if (argc == 3) {
        const auto parsed = GuidFromString(argv[2]);
        if (!parsed) return WrongUsage(std::string("not an interface identifier: ") + argv[2]);
        iid = *parsed;
    }

    CLSID clsid{};
    if (!Report("KapCLSIDFromProgID", argv[1], KapCLSIDFromProgID(argv[1], &clsid)))
        return lxprogram::FinishOutput(kProgram, 1);
    bool ok;
    {
        KapComPtr<IUnknown> object;
        ok = Report("KapCreateInstance", GuidToString(clsid) + " " + GuidToString(iid),
                    KapCreateInstance(clsid, nullptr, iid, object.OutObject()));
    }
    const std::size_t stillLoaded = KapFreeUnusedLibraries();
    std::printf("objects alive %ld, modules still loaded %zu\n", CKapUnknown::LiveObjectCount(), stillLoaded);
    if (stillLoaded != 0)
        lxprogram::Error(kProgram, std::to_string(stillLoaded) + " modules are still loaded after the release");
    return lxprogram::FinishOutput(kProgram, ok && stillLoaded == 0 ? 0 : 1);
}
