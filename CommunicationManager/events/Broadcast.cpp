#include "CommunicationManager/CLXCommunicationManager.h"

void CLXCommunicationManager::BroadcastMessages(IncomingMessages::Iterator first, IncomingMessages::Iterator last) {
    DeliveryText text1, text2;
    for (; first != last; ++first) {
        const IncomingMessages::Entry message = *first;
        const BSTR bstr1 = text1.Load(message.text1), bstr2 = text2.Load(message.text2);
        // By index, with the slot count read after every call: a sink may Advise or Unadvise from OnMessage,
        // and appending may move the list's storage.
        for (std::size_t slot = 0; slot < m_eventSinks.size(); ++slot) {
            if (ILXCommunicationEvents* sink = m_eventSinks[slot])
                KapCheck(sink->OnMessage(message.type, bstr1, bstr2));
        }
    }
}
