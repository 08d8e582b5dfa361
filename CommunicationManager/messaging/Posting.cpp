#include "CommunicationManager/CLXCommunicationManager.h"

HRESULT CLXCommunicationManager::WriteMessage(LONG, BSTR, BSTR) {
    return Guarded([]() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
}
