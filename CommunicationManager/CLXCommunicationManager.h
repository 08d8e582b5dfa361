// CLXCommunicationManager: the component object, a COM shell around the channel. It gives the object its
// identity and guards, works out the message file paths through the container, and wires the incoming
// channel, the outgoing channel, the sink list and the watch of the incoming file together.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"
#include "CommunicationManager/ThreadGate.h"
#include "CommunicationManager/events/SinkList.h"
#include "CommunicationManager/messaging/IncomingChannel.h"
#include "CommunicationManager/messaging/OutgoingChannel.h"
#include "container/ContainerRootConsumer.h"
#include "kap/CKapUnknown.h"
#include "kap/IKapDispatchImpl.h"
#include "kap/KapBSTR.h"
#include "kap/KapResult.h"
#include "posix/FileWatch.h"

class CLXCommunicationManager : public CKapUnknown,
                                public ISupportErrorInfo,
                                public CLXContainerRootConsumer,
                                public IKapDispatchImpl<ILXCommunicationManager3, &IID_ILXCommunicationManager3,
                                                        &LIBID_LXCommunicationManager, 1, 0> {
public:
    CLXCommunicationManager();
    ~CLXCommunicationManager() override;

    // Every face's IUnknown goes to the controlling unknown.
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()

    // CKapUnknown
    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override;
    void FinalRelease() override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // ILXCommunicationManager
    HRESULT ProcessIncomingMessages() override;
    HRESULT WriteMessage(LONG type, BSTR text1, BSTR text2) override;
    HRESULT Advise(ILXCommunicationEvents* sink, LONG* cookie) override;
    HRESULT Unadvise(LONG cookie) override;

    // ILXCommunicationManager2
    HRESULT get_WaitHandle(LONG* handle) override;
    HRESULT ProcessIncomingMessagesNow() override;

    // ILXCommunicationManager3
    HRESULT AdviseAfter(ILXCommunicationEvents* sink, LONG afterId, LONG* cookie) override;

    // ILXContainerRootConsumerServer: disconnecting also ends the watch, and with it the wait handle.
    using CLXContainerRootConsumer::OnDisconnect;
    HRESULT OnDisconnect(ILXContainerRootConsumed* root) override;

    // The face that automation clients and the type information call through.
    ILXCommunicationManager* ManagerFace() noexcept { return static_cast<ILXCommunicationManager*>(this); }

    // The state of the three parts, for inspection.
    const IncomingChannel& Incoming() const noexcept { return m_incoming; }
    const OutgoingChannel& Outgoing() const noexcept { return m_outgoing; }
    const SinkList& Sinks() const noexcept { return m_eventSinks; }
    // The watch behind the wait handle; null until the handle is first asked for.
    const FileWatch* Watch() const noexcept { return m_watch.get(); }

private:
    // The methods that use the message files need the container: the files are the current project's, and
    // a disconnected object fails them alike with E_UNEXPECTED, "Not connected to a container root.". The
    // paths worked out stay cached across a disconnection and a new connection.
    void RequireConnection() { ContainerRoot(true); }
    // The path of a message file with `baseName` at the project's location, asked of the project and the
    // disk manager; the channels cache it once non-empty.
    std::string ComposeMessageFilePath(std::string_view baseName);
    void GetProjectLocation(KapBSTR& root, KapBSTR& folder);

    // Advise and AdviseAfter: registers `sink`, which has heard everything up to `afterId`, and replays.
    HRESULT AdviseSink(ILXCommunicationEvents* sink, std::int32_t afterId, LONG* cookie, REFIID iid);
    // Brings a newly added sink (under `cookie`) up to date from the incoming file, then broadcasts what is
    // newer. A sink that leaves its slot during the replay hears no more of the history. Inside a delivery
    // it replays only what was taken in, reading nothing new. `resumeAfter`: the sink resumes after that Id,
    // and the replay starts in the rotated files where the file does not hold what lies above it.
    void ReplayMessages(LONG cookie, std::optional<std::int32_t> resumeAfter);
    // Hands one message to every sink that has not heard it.
    void BroadcastMessage(const SinkMessage& message);

    // The read and delivery of a poll; `heldToClock`: only when the clock's second has changed since the last
    // read (ProcessIncomingMessages), else at once after draining the watch (ProcessIncomingMessagesNow).
    HRESULT ProcessIncoming(bool heldToClock);
    // Reads behind the position and hands each new message to every sink; a failed delivery is rethrown once
    // the read has gone to the end.
    void ReadAndDeliver();

    // Runs an interface method body inside the interface guard, once the calling thread is let in: a call
    // from another thread while one is inside changes nothing and fails with RPC_E_WRONG_THREAD.
    template <class Body>
    HRESULT Guarded(Body&& body, REFIID iid = IID_ILXCommunicationManager) {
        return KapGuard(CLSID_LXCommunicationManager, iid, [&] {
            const ThreadGate::Visit visit(m_gate);
            if (!visit.Admitted()) throw KapResult::StandardDescription(RPC_E_WRONG_THREAD);
            return body();
        });
    }

    // The one thread at a time that is inside the object.
    ThreadGate m_gate;
    // Registered sinks, not owned; a slot's index is its cookie.
    SinkList m_eventSinks;
    // The incoming file: its path, read position, last Id taken in and last poll time.
    IncomingChannel m_incoming;
    // The outgoing file: its path and the count of messages posted.
    OutgoingChannel m_outgoing;
    // The watch of the incoming file behind the wait handle: made when the handle is first asked for,
    // dropped when the object is disconnected or released.
    std::unique_ptr<FileWatch> m_watch;
    // Calls under way that deliver to sinks. While there is one, reading new lines waits for the next poll
    // made outside a delivery.
    int m_deliveries = 0;
    // The Id of the message being broadcast, or 0: a sink that joins meanwhile has its history replayed up
    // to it, and the broadcast goes on to it with the next message.
    std::int32_t m_broadcastId = 0;
};

// The factory record's creation function: one new object, holding one reference for the caller.
HRESULT CreateCommunicationManager(CKapUnknown** object);
