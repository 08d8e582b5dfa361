// lxcreate PROGID [INTERFACE-ID], lxcreate --list: creates a registered component by its program identifier, as any
// host would, through the registry store and the module's class object; asks it for an interface (IUnknown by default)
// and releases it. Prints each step with its result, a failed one as one line on standard error; the exit status is 0
// only when all succeed. --list prints the program identifiers registered.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CommandLine.h"
#include "common/Program.h"
#include "kap/CKapUnknown.h"
#include "kap/KapActivation.h"
#include "kap/KapComPtr.h"
#include "registry/Registry.h"

namespace {

const char kProgram[] = "lxcreate";

const char kHelp[] =
    "Usage: lxcreate PROGID [INTERFACE-ID]\n"
    "  or:  lxcreate --list\n"
    "Create the component registered as PROGID, ask it for an interface and release\n"
    "it.\n"
    "\n"
    "Asks for INTERFACE-ID, IUnknown by default, and prints each step with its\n"
    "result; a failed step is one line on standard error.\n"
    "\n"
    "Options:\n"
    "  --list            print the program identifiers that lookups find in the\n"
    "                      registry stores, one a line, sorted, and exit\n"
    "  -h, --help        display this help and exit\n"
    "  --version         output version information and exit\n"
    "\n"
    "Options and operands come in any order, -- ends the options, and a long option\n"
    "may be shortened while it stays unambiguous.\n"
    "\n"
    "The stores are $LX_REGISTRY alone when set; else your own (lx-registry under\n"
    "$XDG_DATA_HOME or ~/.local/share), the administrator's, then the package's.\n"
    "\n"
    "Exit status:\n"
    "  0  every step succeeded and no module stayed loaded; with --list, also when\n"
    "     no program identifier is registered\n"
    "  1  a step failed, a module stayed loaded, or the output could not be written\n"
    "  2  wrong usage\n";

int WrongUsage(const std::string& what) { return lxprogram::WrongUsage(kProgram, what); }

// A step that succeeded goes to standard output; one that failed is one line on standard error.
bool Report(const char* step, const std::string& subject, HRESULT hr) {
    const std::string description = lxprogram::OneLine(KapResult::FromErrorInfo(hr).GetDescription());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr))
        std::printf("%s %s: %s %s\n", step, subject.c_str(), code, description.c_str());
    else
        lxprogram::Error(kProgram, std::string(step) + " " + subject + " failed: " + code + " " + description);
    return SUCCEEDED(hr);
}

// --list: each program identifier that a lookup by KapCLSIDFromProgID finds, by its rules: the stores in the
// order lookups read them, an entry only when it is trusted and names a class identifier. Entries being
// written (a temporary name) are passed over.
int ListProgIds() {
    std::string printed;
    for (const std::string& name : RegistryKeysUnder("ProgID")) {
        // Listed when a lookup finds its class identifier, whether or not the class is registered: as
        // KapCLSIDFromProgID answers.
        KapRegisteredClass found;
        const KapLookupStep step = KapLookUpProgID(name.c_str(), &found);
        if (step != KapLookupStep::ProgIdNotRegistered && step != KapLookupStep::MalformedClassId)
            printed += name + "\n";
    }
    const int error = lxprogram::WriteOut(printed);
    return error != 0 ? lxprogram::WriteError(kProgram, error) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::optional<int> answered;
    enum OptionIndex { kList, kHelpOption, kVersion };  // the rows of kOptions, in order
    static constexpr lxprogram::Option kOptions[] = {{"list"}, {"help", false, 'h'}, {"version"}};
    std::vector<std::string> operands;
    try {
        operands = lxprogram::ReadOptions(std::vector<std::string>(argv, argv + argc), kOptions, false,
                                          [&](std::size_t index, const char*) {
                                              if (index == kList) list = true;
                                              if (index == kHelpOption)
                                                  answered = lxprogram::PrintHelp(kProgram, kHelp);
                                              if (index == kVersion) answered = lxprogram::PrintVersion(kProgram);
                                              return !answered;
                                          })
                       .operands;
    } catch (const lxprogram::UsageError& e) {
        return WrongUsage(e.what());
    }
    if (answered) return *answered;
    if (list) {
        if (!operands.empty()) return WrongUsage("too many arguments: " + operands[0]);
        return ListProgIds();
    }
    if (operands.empty()) return WrongUsage("no PROGID given");
    if (operands[0].empty()) return WrongUsage("PROGID is empty");
    if (operands.size() > 2) return WrongUsage("too many arguments: " + operands[2]);
    const std::string progId = operands[0];
    IID iid = IID_IUnknown;
    if (operands.size() == 2) {
        const auto parsed = GuidFromString(operands[1]);
        if (!parsed) return WrongUsage("not an interface identifier: " + operands[1]);
        iid = *parsed;
    }

    CLSID clsid{};
    if (!Report("KapCLSIDFromProgID", progId, KapCLSIDFromProgID(progId.c_str(), &clsid)))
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
