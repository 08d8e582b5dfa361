// event_loop_host DIR: the component in an event loop. It sleeps in poll on the component's wait handle and
// its standard input together, prints each message as it arrives, posts each line of input as a "message",
// and ends on a "stop" message.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "CommunicationManager/LXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapShutdownCaller.h"

// Prints each message as TYPE<TAB>TEXT1<TAB>TEXT2; a "stop" ends the loop. It lives as long as main.
struct PrintingSink final : CLXCommunicationEventsSink {
    bool stopped = false;
    HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) override {
        std::printf("%d\t%s\t%s\n", static_cast<int>(type), KapBSTR::FromBStr(text1).ToString().c_str(),
                    KapBSTR::FromBStr(text2).ToString().c_str());
        std::fflush(stdout);
        stopped = stopped || type == static_cast<LONG>(MessageType::Stop);
        return S_OK;
    }
};

int main(int argc, char** argv) {
    if (argc != 2) return std::fputs("usage: event_loop_host DIR\n", stderr), 2;
    // No message ever arrives in a folder that does not exist: say so rather than wait for ever.
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::fprintf(stderr, "event_loop_host: %s: %s\n", argv[1], std::strerror(errno)), 1;
    close(folder);
    void* module = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::fprintf(stderr, "event_loop_host: %s\n", dlerror()), 1;
    auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!getClassObject || FAILED(getClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, (void**)&factory)))
        return std::fputs("event_loop_host: no class object\n", stderr), 1;
    ILXCommunicationManager2* manager = nullptr;  // the interface with the wait handle
    const HRESULT created = factory->CreateInstance(nullptr, IID_ILXCommunicationManager2, (void**)&manager);
    factory->Release();
    if (FAILED(created)) return std::fputs("event_loop_host: the component has no wait handle\n", stderr), 1;

    // Connect it to a container: the message files lie in DIR.
    ILXContainerRootServer* root = nullptr;
    LXCreateSimpleContainerRoot(std::string(argv[1]) + "/example.lxproj", &root);
    ILXContainerRootConsumed* consumed = nullptr;
    root->QueryInterface(IID_ILXContainerRootConsumed, (void**)&consumed);
    ILXContainerRootConsumerServer* consumer = nullptr;
    manager->QueryInterface(IID_ILXContainerRootConsumerServer, (void**)&consumer);
    consumer->OnConnect(consumed);

    PrintingSink sink;
    LONG cookie = 0, handle = -1;
    manager->Advise(&sink, &cookie);        // hears what the incoming file holds already
    manager->get_WaitHandle(&handle);       // the component's; never read or closed here
    manager->ProcessIncomingMessagesNow();  // what came between the two
    std::string input;
    bool inputOpen = true;
    while (!sink.stopped) {
        pollfd fds[2] = {{static_cast<int>(handle), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, inputOpen ? 2 : 1, -1) < 0) break;  // no timeout: an idle host costs nothing
        if (fds[0].revents & POLLIN) manager->ProcessIncomingMessagesNow();
        if (!inputOpen || !fds[1].revents) continue;
        char block[4096];
        const ssize_t n = read(STDIN_FILENO, block, sizeof block);
        inputOpen = n > 0;
        input.append(block, n > 0 ? static_cast<std::size_t>(n) : 0);
        for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
            manager->WriteMessage(static_cast<LONG>(MessageType::Message), KapBSTR(input.substr(0, end)), KapBSTR(""));
    }

    manager->Unadvise(cookie);
    consumer->OnDisconnect(consumed);
    consumer->Release();
    consumed->Release();
    root->Release();
    manager->Release();
    KapShutdownCaller::GetSingleton().Shutdown();
    if (reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"))() == S_OK) dlclose(module);
    return 0;
}
