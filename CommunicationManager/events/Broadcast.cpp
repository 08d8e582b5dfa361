#include "CommunicationManager/CLXCommunicationManager.h"

void CLXCommunicationManager::BroadcastMessages(MessageList::const_iterator first, MessageList::const_iterator last) {
    for (; first != last; ++first) {
        // By index, with the slot count read after every call: a sink may Advise or Unadvise from OnMessage,
        // and appending may move the list's storage.
        for (std::size_t slot = 0; slot < m_eventSinks.size(); ++slot) {
            if (ILXCommunicationEvents* sink = m_eventSinks[slot])
                KapCheck(sink->OnMessage(first->Type, first->Text1, first->Text2));
        }
    }
}
