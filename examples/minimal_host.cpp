// minimal_host DIR: the smallest complete host. It loads the component, connects it to a container whose
// project lies in DIR, prints the messages DIR/ToOrinServer.txt holds, posts one message to
// DIR/FromOrinServer.txt and lets everything go. A failed call is printed with its HRESULT and description.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "CommunicationManager/LXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "kap/KapShutdownCaller.h"

// The sink: its base answers QueryInterface, AddRef and Release. The component keeps no reference on it, so
// it must outlive its registration.
class PrintingSink final : public CLXCommunicationEventsSink {
public:
    HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) override {
        std::printf("%d\t%s\t%s\n", static_cast<int>(type), KapBSTR::FromBStr(text1).ToString().c_str(),
                    KapBSTR::FromBStr(text2).ToString().c_str());
        return S_OK;
    }
};

// True when `hr` is a success; otherwise prints the step, the HRESULT and the description that the failing
// call left in the thread's error info.
bool Check(const char* step, HRESULT hr) {
    if (SUCCEEDED(hr)) return true;
    IErrorInfo* info = nullptr;
    BSTR description = nullptr;
    if (GetErrorInfo(0, &info) == S_OK) {
        info->GetDescription(&description);
        info->Release();
    }
    std::fprintf(stderr, "minimal_host: %s failed: 0x%08X %s\n", step, static_cast<unsigned>(hr),
                 KapBSTR::Attach(description).ToString().c_str());
    return false;
}

// Everything between loading and unloading the module; the smart pointers release what they hold on return.
int Run(void* module, const std::string& dir) {
    auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject"));
    if (!getClassObject) return std::fputs("minimal_host: the module has no DllGetClassObject\n", stderr), 1;
    KapComPtr<IClassFactory> factory;
    KapComPtr<ILXCommunicationManager> manager;
    if (!Check("DllGetClassObject",
               getClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject())) ||
        !Check("CreateInstance", factory->CreateInstance(nullptr, IID_ILXCommunicationManager, manager.OutObject())))
        return 1;

    // Connect it to a container: the message files lie in the project's folder.
    KapComPtr<ILXContainerRootServer> root;
    KapComPtr<ILXContainerRootConsumed> consumed;
    KapComPtr<ILXContainerRootConsumerServer> consumer;
    if (!Check("LXCreateSimpleContainerRoot", LXCreateSimpleContainerRoot(dir + "/minimal.lxproj", root.Out())) ||
        !Check("QueryInterface", root.As(&consumed)) || !Check("QueryInterface", manager.As(&consumer)) ||
        !Check("OnConnect", consumer->OnConnect(consumed.Get())))
        return 1;

    PrintingSink sink;
    LONG cookie = 0;
    bool ok = Check("Advise", manager->Advise(&sink, &cookie));  // the sink first hears what the file holds
    if (ok) {
        ok = Check("WriteMessage", manager->WriteMessage(static_cast<LONG>(MessageType::Progress), KapBSTR("Step one"),
                                                         KapBSTR("of three"))) &&
             Check("ProcessIncomingMessages", manager->ProcessIncomingMessages());  // call it from time to time
        Check("Unadvise", manager->Unadvise(cookie));
    }
    Check("OnDisconnect", consumer->OnDisconnect(consumed.Get()));
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return std::fputs("usage: minimal_host DIR\n", stderr), 2;
    void* module = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::fprintf(stderr, "minimal_host: %s\n", dlerror()), 1;
    const int status = Run(module, argv[1]);
    // The framework drops what it caches before the module goes; the module goes once nothing of it is in use.
    KapShutdownCaller::GetSingleton().Shutdown();
    if (reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"))() == S_OK) dlclose(module);
    return status;
}
