/*
 * Makes the component's type library loadable for the lifetime of one object: the constructor
 * registers the file only if loading by identifier fails, and the destructor undoes just that
 * registration.
 */
#include "host/TypeLibrary.h"

#include <filesystem>

#include "CommunicationManager/LXCommunicationManager.h"
#include "host/HostFailure.h"
#include "kap/KapResult.h"
#include "osk/OskExports.h"

namespace {

constexpr const char* kTypeLibraryFileName = "LXCommunicationManager.idl";

}  // namespace

ProcessTypeLibrary::ProcessTypeLibrary(const std::string& modulePath) {
    ITypeLib* library = nullptr;
    if (OskExports::LoadRegTypeLib(LIBID_LXCommunicationManager, 1, 0, 0, &library) == S_OK) {
        // The load was only a test, so its reference is returned at once and m_registeredHere
        // stays false.
        library->Release();
        return;
    }
    const std::string file = (std::filesystem::path(modulePath).parent_path() / kTypeLibraryFileName).string();
    std::string failure;
    const HRESULT hr = OskExports::RegisterTypeLibFile(file, &failure);
    if (FAILED(hr))
        throw HostFailure("Registering the type library " + file, hr,
                          failure.empty() ? KapResult::StandardText(hr) : failure);
    // Reached only after a successful registration.
    m_registeredHere = true;
}

ProcessTypeLibrary::~ProcessTypeLibrary() {
    if (m_registeredHere) OskExports::UnregisterTypeLib(LIBID_LXCommunicationManager, 1, 0);
}
