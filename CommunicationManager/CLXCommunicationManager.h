// CLXCommunicationManager: the component object. It owns the channel state (paths, read position, counters)
// and the list of event sinks, which it does not own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/ContainerRootConsumer.h"
#include "kap/CKapUnknown.h"
#include "kap/IKapDispatchImpl.h"

class CLXCommunicationManager
    : public CKapUnknown,
      public ISupportErrorInfo,
      public CLXContainerRootConsumerServerImpl,
      public IKapDispatchImpl<ILXCommunicationManager, &IID_ILXCommunicationManager, &LIBID_LXCommunicationManager, 1,
                              0> {
public:
    CLXCommunicationManager();
    ~CLXCommunicationManager() override;

    // Every face's IUnknown goes to the controlling unknown.
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()

    // CKapUnknown
    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override;
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // ILXCommunicationManager
    HRESULT ProcessIncomingMessages() override;
    HRESULT WriteMessage(LONG type, BSTR text1, BSTR text2) override;
    HRESULT Advise(ILXCommunicationEvents* sink, LONG* cookie) override;
    HRESULT Unadvise(LONG cookie) override;

    // The face that automation clients and the type information call through.
    ILXCommunicationManager* ManagerFace() noexcept { return static_cast<ILXCommunicationManager*>(this); }

private:
    // Runs an ILXCommunicationManager method body inside the interface guard.
    template <class Body>
    HRESULT Guarded(Body&& body) {
        return KapGuard(CLSID_LXCommunicationManager, IID_ILXCommunicationManager, std::forward<Body>(body));
    }

    // Registered sinks, not owned; a slot's index is its cookie and an emptied slot holds null.
    std::vector<ILXCommunicationEvents*> m_eventSinks;
    // Paths of the incoming and outgoing files, empty until worked out, then fixed for the object's life.
    std::string m_readPath;
    std::string m_writePath;
    // Calendar time of the last completed read of the incoming file; far in the past, so the first is due.
    std::time_t m_lastPollTime = -500;
    // Byte offset in the incoming file where the next read goes on.
    std::int64_t m_readPosition = 0;
    // Highest incoming message Id taken in so far.
    std::int32_t m_lastIncomingId = 0;
    // Messages posted by this object; also the Id of the last one.
    std::int32_t m_outgoingCount = 0;
};

// The factory record's creation function: one new object, holding one reference for the caller.
HRESULT CreateCommunicationManager(CKapUnknown** object);
