// Feeds arbitrary text to the type library parser. A parse either fails with a located message or gives a
// description that builds into a working type library whose every method is found by its name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kap/KapBSTR.h"
#include "osk/OskParser.h"
#include "osk/OskTypeLib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OskLibrary library;
    try {
        library = OskParseTypeLibrary(text, "fuzz.idl");
    } catch (const OskParseError& error) {
        if (error.Line() < 1 || error.Message().empty()) std::abort();
        return 0;
    }
    ITypeLib* typeLibrary = nullptr;
    if (OskCreateTypeLib(library, &typeLibrary) != S_OK) std::abort();
    for (const OskInterface& definition : library.interfaces) {
        ITypeInfo* info = nullptr;
        if (typeLibrary->GetTypeInfoOfGuid(definition.id, &info) != S_OK) std::abort();
        for (const OskMethod& method : definition.methods) {
            std::u16string name = Utf8ToUtf16(method.name);
            LPOLESTR names[] = {name.data()};
            DISPID id = DISPID_UNKNOWN;
            if (info->GetIDsOfNames(names, 1, &id) != S_OK || id != method.id) std::abort();
        }
        info->Release();
    }
    typeLibrary->Release();
    return 0;
}
