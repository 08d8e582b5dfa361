/*
 * Loads an interface's type information on the first request and keeps it for later ones. Each
 * load is paired with a registration at the shutdown caller, whose OnShutdown call empties the
 * holder again, so the next request reloads and registers afresh.
 */
#include "kap/IKapDispatchImpl.h"

#include <utility>

#include "osk/OskExports.h"

CKapTypeInfoHolder::~CKapTypeInfoHolder() {
    // The module that holds this object is going away: no callback into it may survive.
    KapShutdownCaller::GetSingleton().UnregisterCallback(this);
    if (ITypeInfo* held = std::exchange(TypeInfo, nullptr)) held->Release();
}

ITypeInfo* CKapTypeInfoHolder::ObtainTypeInfo(std::string* failure) {
    std::lock_guard lock(m_mutex);
    if (!TypeInfo) {
        KapComPtr<ITypeLib> library;
        std::string why;
        const HRESULT hr = OskExports::LoadRegTypeLib(*LibraryId, MajorVersion, MinorVersion, 0, library.Out(), &why);
        if (SUCCEEDED(hr) && library) library->GetTypeInfoOfGuid(*InterfaceId, &TypeInfo);
        if (TypeInfo) {
            try {
                KapShutdownCaller::GetSingleton().RegisterCallback(this);
            } catch (...) {
                // Held but not registered, it would survive a shutdown: better not held at all.
                std::exchange(TypeInfo, nullptr)->Release();
                throw;
            }
        } else if (failure) {
            *failure = library       ? "the type library does not describe interface " + GuidToString(*InterfaceId)
                       : why.empty() ? KapResult::StandardText(hr)
                                     : why;
        }
    }
    // The caller's reference is added while the lock is still held; otherwise OnShutdown on
    // another thread could release the last reference between the test and this AddRef.
    if (TypeInfo) TypeInfo->AddRef();
    return TypeInfo;
}

void CKapTypeInfoHolder::OnShutdown() {
    ITypeInfo* held = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // The pointer is taken out under the lock but released after it, so whatever the type
        // information's destruction runs does not run with m_mutex held.
        held = std::exchange(TypeInfo, nullptr);
    }
    if (held) held->Release();
}

KapResult KapTypeInfoUnavailable(const std::string& failure) {
    return KapResult(E_FAIL, "Type information is not available: " + failure + ".");
}
