// lxregsvr [-u] MODULE: registers a component module in the registry store (or, with -u, removes its
// registration) by loading it and calling its DllRegisterServer (DllUnregisterServer). Prints the result
// and its description; the exit status is 0 only on success.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kap/KapActivation.h"
#include "kap/KapGuard.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: lxregsvr [-u] MODULE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "-u") == 0) {
        unregister = true;
        ++next;
    }
    if (next + 1 != argc) return Usage();
    std::string path = argv[next];
    // Without a slash the loader would search its library path instead of taking the file named.
    if (path.find('/') == std::string::npos) path = "./" + path;
    const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    void* library = nullptr;
    const HRESULT hr = KapGuard(GUID_NULL, GUID_NULL, [&] {
        library = KapLoadModuleFile(path.c_str());
        const auto server = reinterpret_cast<HRESULT (*)()>(KapModuleExport(library, exportName, path.c_str()));
        return server();
    });
    // The description the failing code left behind, else the standard text.
    KapResult::SetLastError(hr);
    std::printf("%s %s: 0x%08X %s\n", exportName, path.c_str(), static_cast<unsigned>(hr),
                KapResult::LastErrorCheckNotS_OK().GetDescription().c_str());
    if (library) dlclose(library);
    return SUCCEEDED(hr) ? 0 : 1;
}
