// CLXCommunicationManager: the component object. It owns the channel state (paths, read position, counters)
// and the list of event sinks, which it does not own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"
#include "CommunicationManager/messaging/IncomingFile.h"
#include "CommunicationManager/messaging/IncomingMessages.h"
#include "CommunicationManager/messaging/MessageLine.h"
#include "container/ContainerRootConsumer.h"
#include "kap/CKapUnknown.h"
#include "kap/IKapDispatchImpl.h"

class CLXCommunicationManager : public CKapUnknown,
                                public ISupportErrorInfo,
                                public CLXContainerRootConsumerServerImpl,
                                public IKapDispatchImpl<ILXCommunicationManager, &IID_ILXCommunicationManager,
                                                        &LIBID_LXCommunicationManager, 1, 0> {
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
    // Tests reach the polling and posting state through this.
    friend struct CLXCommunicationManagerTestAccess;

    // File locations: each path is worked out through the project and disk manager on first use and cached
    // once non-empty; a failure leaves it empty for the next use to try again.
    const std::string& GetReadPath();
    const std::string& GetWritePath();
    void ComposeMessageFilePath(std::string& field, std::string_view baseName);
    void GetProjectLocation(KapBSTR& location1, KapBSTR& location2);

    // Appends one record as one line to the outgoing file.
    void AppendMessageToFile(const CommunicationMessage& message);

    // Polling: due whenever the clock's whole second differs from that of the last completed read.
    bool IsPollDue() const;
    // Appends to `messages` the valid messages behind `position` whose Id exceeds `lastId`, in file order
    // with rising Ids, advancing both.
    void ReadIncomingMessages(IncomingMessages& messages, IncomingReadPosition& position, std::int32_t& lastId,
                              bool force);

    // Event delivery: every message to every sink in slot order; a failing sink ends it by throwing.
    void BroadcastMessages(IncomingMessages::Iterator first, IncomingMessages::Iterator last);
    // Brings a newly added sink (in `slot`) up to date from the incoming file, then broadcasts what is newer.
    // A sink that leaves its slot during the replay hears no more of the history.
    void ReplayMessages(ILXCommunicationEvents* sink, std::size_t slot);
    void AddSink(ILXCommunicationEvents* sink, LONG* cookie);
    void RemoveSink(LONG cookie);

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
    // Where the next read of the incoming file goes on: a byte offset and the file it belongs to.
    IncomingReadPosition m_readPosition;
    // Highest incoming message Id taken in so far.
    std::int32_t m_lastIncomingId = 0;
    // Messages posted by this object; also the Id of the last one.
    std::int32_t m_outgoingCount = 0;
};

// The factory record's creation function: one new object, holding one reference for the caller.
HRESULT CreateCommunicationManager(CKapUnknown** object);
