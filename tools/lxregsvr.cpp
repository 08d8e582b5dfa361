// lxregsvr [--system] [-u|--unregister] MODULE: registers a component module in the registry store (or, with -u,
// removes its registration) by loading it and calling its DllRegisterServer (DllUnregisterServer). Prints the result on
// success; a failure is one line on standard error. The exit status is 0 only on success.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CommandLine.h"
#include "common/Program.h"
#include "kap/KapActivation.h"
#include "kap/KapGuard.h"
#include "registry/Registry.h"

namespace {

const char kProgram[] = "lxregsvr";

const char kHelp[] =
    "Usage: lxregsvr [--system] [-u] MODULE\n"
    "Register the component module MODULE in the registry store by calling its\n"
    "DllRegisterServer.\n"
    "\n"
    "Options:\n"
    "  -u, --unregister  remove the registration instead (DllUnregisterServer)\n"
    "  --system          write the administrator's store, lx-registry in the\n"
    "                      installation's configuration folder (/etc/lx-registry\n"
    "                      under /usr), instead of your own (needs the rights to\n"
    "                      write there, usually root's); the package store is\n"
    "                      never written\n"
    "  -h, --help        display this help and exit\n"
    "  --version         output version information and exit\n"
    "\n"
    "Options and MODULE come in any order, -- ends the options, and a long option\n"
    "may be shortened while it stays unambiguous.\n"
    "\n"
    "The store is $LX_REGISTRY when set, whatever the options; else your own,\n"
    "lx-registry under $XDG_DATA_HOME or ~/.local/share.\n"
    "\n"
    "MODULE is refused, and not loaded, when anyone but you or root could replace\n"
    "it: when it, a folder on its path from the root, or a symbolic link on the way,\n"
    "belongs to another user or is writable by group or others (a sticky folder\n"
    "excepted); so is the type library beside it.\n"
    "\n"
    "Exit status:\n"
    "  0  the module's entry point succeeded\n"
    "  1  it failed (with -u, also when entries are left in the package store), the\n"
    "     module was refused or could not be loaded, or the output could not be\n"
    "     written\n"
    "  2  wrong usage\n";

int WrongUsage(const std::string& what) { return lxprogram::WrongUsage(kProgram, what); }

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool system = false;
    std::optional<int> answered;
    enum OptionIndex { kUnregister, kSystem, kHelpOption, kVersion };  // the rows of kOptions, in order
    static constexpr lxprogram::Option kOptions[] = {
        {"unregister", false, 'u'}, {"system"}, {"help", false, 'h'}, {"version"}};
    std::vector<std::string> operands;
    try {
        operands = lxprogram::ReadOptions(std::vector<std::string>(argv, argv + argc), kOptions, false,
                                          [&](std::size_t index, const char*) {
                                              if (index == kUnregister) unregister = true;
                                              if (index == kSystem) system = true;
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
    if (operands.empty()) return WrongUsage("no MODULE given");
    if (operands[0].empty()) return WrongUsage("MODULE is empty");
    if (operands.size() > 1) return WrongUsage("one MODULE only, not also " + operands[1]);
    std::string path = operands[0];
    // Without a slash the loader would search its library path instead of taking the file named.
    if (path.find('/') == std::string::npos) path = "./" + path;
    const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    RegistryChooseSystemStore(system);

    // The module's code runs here, as root for --system, and its entry will name it: a file that others could
    // replace is refused before it is loaded, as lookups would refuse it. The file loaded is the one checked.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    RegistryNamedFile module;
    if (error)
        module.why = error.message();
    else
        module = RegistryOpenNamedFile(absolute.string());
    if (module.refused) {
        lxprogram::Error(kProgram, "refusing " + path + ": " + module.why);
        return lxprogram::FinishOutput(kProgram, 1);
    }
    void* library = nullptr;
    const HRESULT hr = KapGuard([&] {
        if (!module.fd) throw KapResult(E_FAIL, "Unable to load module\n " + path + ": " + module.why + ".");
        library = KapLoadModuleDescriptor(std::move(module.fd), path.c_str());
        const auto server = reinterpret_cast<HRESULT (*)()>(KapModuleExport(library, exportName, path.c_str()));
        return server();
    });
    // The description the failing code left behind, else the standard text.
    const std::string description = lxprogram::OneLine(KapResult::FromErrorInfo(hr).GetDescription());
    if (SUCCEEDED(hr))
        std::printf("%s %s: 0x%08X %s\n", exportName, path.c_str(), static_cast<unsigned>(hr), description.c_str());
    else {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        lxprogram::Error(kProgram, description + " (" + exportName + " " + path + ": " + code + ")");
    }
    if (library) KapUnloadModule(library);
    return lxprogram::FinishOutput(kProgram, SUCCEEDED(hr) ? 0 : 1);
}
