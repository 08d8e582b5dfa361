// CLXCommunicationManager: the component object, a COM shell around the channel. It gives the object its
// identity, its interface methods and their guard, and wires together the parts that do the work: where the
// message files lie (messaging/MessageFileLocations), the incoming and outgoing channels, the sink list, the
// delivery of messages to the sinks (events/MessageDelivery) and the watch of the incoming file. A message's
// road through it is the interface method, the guard and one call into events/ or messaging/.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"
#include "CommunicationManager/ThreadGate.h"
#include "CommunicationManager/events/MessageDelivery.h"
#include "CommunicationManager/events/SinkList.h"
#include "CommunicationManager/messaging/IncomingChannel.h"
#include "CommunicationManager/messaging/MessageFileLocations.h"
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
                                public IKapDispatchImpl<ILXCommunicationManager3, &LIBID_LXCommunicationManager, 1, 0> {
public:
    CLXCommunicationManager();

    // Every face's IUnknown goes to the controlling unknown.
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()

    // The interfaces the object answers and whether each records error info: the one table that both
    // DelegatedQueryInterface and InterfaceSupportsErrorInfo answer from.
    static KapInterfaceTable Interfaces() noexcept;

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

    // The state of the parts, for inspection.
    const MessageFileLocations& Files() const noexcept { return m_files; }
    const IncomingChannel& Incoming() const noexcept { return m_incoming; }
    const OutgoingChannel& Outgoing() const noexcept { return m_outgoing; }
    const SinkList& Sinks() const noexcept { return m_eventSinks; }
    // The watch behind the wait handle; null until the handle is first asked for.
    const FileWatch* Watch() const noexcept { return m_watch.get(); }

protected:
    // Only the last Release deletes the object.
    ~CLXCommunicationManager() override;

private:
    // The methods that use the message files need the container: the files are the current project's, and
    // a disconnected object fails them alike with E_UNEXPECTED, "Not connected to a container root.". The
    // paths worked out stay kept across a disconnection and a new connection.
    void RequireConnection() { ContainerRoot(true); }

    // Advise and AdviseAfter: checks the arguments and registers `sink`, which resumes after `resumeAfter`
    // (AdviseAfter) or has heard nothing (Advise), and replays.
    HRESULT AdviseSink(ILXCommunicationEvents* sink, std::optional<std::int32_t> resumeAfter, LONG* cookie, REFIID iid);
    // The poll; `heldToClock`: only when the clock's second has changed since the last read
    // (ProcessIncomingMessages), else at once after draining the watch (ProcessIncomingMessagesNow).
    HRESULT ProcessIncoming(bool heldToClock);

    // Runs an interface method body inside the interface guard, once the calling thread is let in: a call
    // from another thread while one is inside changes nothing and fails with RPC_E_WRONG_THREAD.
    template <class Body>
    HRESULT Guarded(Body&& body, REFIID iid = IID_ILXCommunicationManager) {
        return KapGuard(CLSID_LXCommunicationManager, iid, [&] {
            const ThreadGate::Visit visit(m_gate);
            if (!visit.Admitted()) throw KapResult::Failure(RPC_E_WRONG_THREAD);
            return body();
        });
    }

    // The one thread at a time that is inside the object.
    ThreadGate m_gate;
    // Registered sinks, not owned; a slot's index is its cookie.
    SinkList m_eventSinks;
    // Where the message files lie, asked of this object's container.
    MessageFileLocations m_files{*this};
    // The incoming file: its read position, last Id taken in and last poll time.
    IncomingChannel m_incoming;
    // The outgoing file: the count of messages posted.
    OutgoingChannel m_outgoing;
    // The watch of the incoming file behind the wait handle: made when the handle is first asked for,
    // dropped when the object is disconnected or released.
    std::unique_ptr<FileWatch> m_watch;
    // What the incoming file's messages go through to reach the sinks: replay, broadcast, no double delivery.
    MessageDelivery m_delivery{m_eventSinks, m_incoming};
};

// The factory record's creation function: one new object, holding one reference for the caller.
HRESULT CreateCommunicationManager(CKapUnknown** object);
