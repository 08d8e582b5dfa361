// Creates one component object on the platform layer, connects it to a small container whose project lies
// in a fresh temporary folder, calls it, and prints each step with its result.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"

namespace {

// Prints one aligned line per step. A success has an empty description; a failure such as E_FAIL
// shows as 0x80004005 followed by the error info's text, or the standard text when there is none.
void Report(const char* step, HRESULT hr) {
    std::string description;
    if (FAILED(hr)) {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info) {
            BSTR text = nullptr;
            info->GetDescription(&text);
            // Attach takes over the BSTR, so it is not freed separately here.
            description = KapBSTR::Attach(text).ToString();
            info->Release();
        }
        if (description.empty()) description = KapResult::StandardText(hr);
    }
    std::printf("%-44s 0x%08X %s\n", step, static_cast<unsigned>(hr), description.c_str());
}

}  // namespace

int main() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folderTemplate[] = "/tmp/lxcomm-demo-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folderTemplate;
    std::printf("project folder: %s\n", folder.c_str());

    CKapUnknown* object = nullptr;
    HRESULT hr = CreateCommunicationManager(&object);
    Report("CreateCommunicationManager", hr);
    if (FAILED(hr)) return 1;
    Report("FinalConstruct", object->FinalConstruct());

    ILXCommunicationManager* manager = nullptr;
    Report("QueryInterface(ILXCommunicationManager)",
           object->DelegatedQueryInterface(IID_ILXCommunicationManager, reinterpret_cast<void**>(&manager)));
    // Must come after the QueryInterface above: releasing the only reference earlier would destroy
    // the object before an interface was obtained.
    object->DelegatedRelease();  // the creator's reference; the interface pointer keeps the object alive

    ILXContainerRootServer* root = nullptr;
    Report("LXCreateSimpleContainerRoot", LXCreateSimpleContainerRoot((folder / "demo.lxproj").string(), &root));
    ILXContainerRootConsumerServer* consumer = nullptr;
    Report("QueryInterface(ILXContainerRootConsumerServer)",
           manager->QueryInterface(IID_ILXContainerRootConsumerServer, reinterpret_cast<void**>(&consumer)));
    // The container is handed to the component through this interface, and the same pointer serves
    // for OnConnect and OnDisconnect, so it is held until after the disconnect.
    ILXContainerRootConsumed* consumed = nullptr;
    root->QueryInterface(IID_ILXContainerRootConsumed, reinterpret_cast<void**>(&consumed));
    Report("OnConnect", consumer->OnConnect(consumed));

    ISupportErrorInfo* support = nullptr;
    manager->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support));
    std::printf("%-44s %s\n", "ISupportErrorInfo face handed out", support ? "yes" : "no");
    // The pointer starts as null and the query's result is not kept, so the pointer itself tells
    // whether the interface was given.
    if (support) support->Release();

    const KapBSTR text1("hello"), text2("world");
    Report("WriteMessage(progress, hello, world)", manager->WriteMessage(8, text1, text2));
    Report("ProcessIncomingMessages", manager->ProcessIncomingMessages());

    // Disconnecting comes before the releases, while both sides are still held here.
    Report("OnDisconnect", consumer->OnDisconnect(consumed));
    consumed->Release();
    consumer->Release();
    root->Release();
    manager->Release();
    // Read only after the last release above, so anything but 0 means that some component object
    // is still referenced.
    std::printf("%-44s %ld\n", "component objects alive at the end", CKapUnknown::LiveObjectCount());

    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so leftover files do not
    // change the exit code.
    std::filesystem::remove_all(folder, ignored);
    // The exit code reflects the object count, not the results printed by the steps: 0 when no
    // object is left, else 1.
    return CKapUnknown::LiveObjectCount() == 0 ? 0 : 1;
}
