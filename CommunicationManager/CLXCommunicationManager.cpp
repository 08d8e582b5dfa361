#include "CommunicationManager/CLXCommunicationManager.h"

#include <new>

CLXCommunicationManager::CLXCommunicationManager() = default;

CLXCommunicationManager::~CLXCommunicationManager() = default;

HRESULT CLXCommunicationManager::DelegatedQueryInterface(REFIID iid, void** object) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (iid == IID_ILXCommunicationManager || iid == IID_IDispatch) return FinishQI(ManagerFace(), object);
        if (iid == IID_ILXContainerRootConsumerServer)
            return FinishQI(static_cast<ILXContainerRootConsumerServer*>(this), object);
        return CKapUnknown::DelegatedQueryInterface(iid, object);
    });
}

HRESULT CLXCommunicationManager::InterfaceSupportsErrorInfo(REFIID iid) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        const bool supported =
            iid == IID_ILXCommunicationManager || iid == IID_ILXContainerRootConsumerServer || iid == IID_IDispatch;
        return supported ? S_OK : S_FALSE;
    });
}

HRESULT CLXCommunicationManager::FinalConstruct() { return S_OK; }

// No sink is called or released: the registry never owned them.
void CLXCommunicationManager::FinalRelease() { m_eventSinks.clear(); }

HRESULT CreateCommunicationManager(CKapUnknown** object) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        CheckNullDereference(object);
        *object = new CLXCommunicationManager();
        return S_OK;
    });
}
