// The smallest host: loads the installed module through its class-object export, connects it to a
// container in a temporary folder, posts one message and checks the line it wrote. Exit status 0 on success.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapShutdownCaller.h"

namespace {

// Returns 1 so that a caller can report and leave in one statement; Run and main pass that value
// on as the exit status. The cast is for %X, which takes an unsigned value: E_FAIL prints as
// 0x80004005.
int Fail(const char* step, HRESULT hr) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", step, static_cast<unsigned>(hr));
    return 1;
}

int Run(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(TYPE_LIBRARY_PATH)) return Fail("finding the type library", E_FAIL);
    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
    // instead of a later call.
    void* module = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return Fail(dlerror(), E_FAIL);
    const auto getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject"));
    const auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
    if (!getClassObject || !canUnloadNow) return Fail("finding the exports", E_FAIL);

    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return Fail("DllGetClassObject", hr);
    ILXCommunicationManager* manager = nullptr;
    hr = factory->CreateInstance(nullptr, IID_ILXCommunicationManager, reinterpret_cast<void**>(&manager));
    // Released before hr is tested, so the factory goes on both paths.
    factory->Release();
    if (FAILED(hr)) return Fail("CreateInstance", hr);

    ILXContainerRootServer* root = nullptr;
    ILXContainerRootConsumed* consumed = nullptr;
    ILXContainerRootConsumerServer* consumer = nullptr;
    // From here each step runs only if the one before succeeded, and the pointers not reached stay
    // null for the cleanup to skip.
    hr = LXCreateSimpleContainerRoot((folder / "tiny.lxproj").string(), &root);
    if (SUCCEEDED(hr)) hr = root->QueryInterface(IID_ILXContainerRootConsumed, reinterpret_cast<void**>(&consumed));
    if (SUCCEEDED(hr))
        hr = manager->QueryInterface(IID_ILXContainerRootConsumerServer, reinterpret_cast<void**>(&consumer));
    if (SUCCEEDED(hr)) hr = consumer->OnConnect(consumed);
    if (SUCCEEDED(hr)) hr = manager->WriteMessage(16, KapBSTR("hello"), KapBSTR("from an installed copy"));
    // A non-null consumer implies that consumed was obtained before it. OnDisconnect also runs
    // when OnConnect or WriteMessage failed.
    if (consumer) consumer->OnDisconnect(consumed), consumer->Release();
    if (consumed) consumed->Release();
    if (root) root->Release();
    manager->Release();
    if (FAILED(hr)) return Fail("connecting and posting", hr);

    // Comes after the last Release and before the unload question, while the module is still
    // loaded.
    KapShutdownCaller::GetSingleton().Shutdown();
    // Compared with S_OK because S_FALSE, the answer for a module still in use, is a success code
    // that FAILED would let through.
    if ((hr = canUnloadNow()) != S_OK) return Fail("DllCanUnloadNow", hr);
    dlclose(module);

    std::ifstream in(folder / "FromOrinServer.txt", std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    // The folder is new, so the first id is 1; type 16 is written as the word message.
    if (written != "1\tmessage\thello\tfrom an installed copy\r\n") return Fail("checking the written line", E_FAIL);
    std::puts("ok");
    return 0;
}

}  // namespace

int main() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "lx-tiny-host-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("mkdtemp", E_FAIL);
    const int status = Run(pattern);
    std::filesystem::remove_all(pattern);
    return status;
}
