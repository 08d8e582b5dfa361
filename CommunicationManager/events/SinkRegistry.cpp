#include "CommunicationManager/CLXCommunicationManager.h"

HRESULT CLXCommunicationManager::Advise(ILXCommunicationEvents*, LONG*) {
    return Guarded([]() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
}

HRESULT CLXCommunicationManager::Unadvise(LONG) {
    return Guarded([]() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
}
