#include "CommunicationManager/CLXCommunicationManager.h"

HRESULT CLXCommunicationManager::ProcessIncomingMessages() {
    return Guarded([]() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
}
