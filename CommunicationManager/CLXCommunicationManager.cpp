#include "CommunicationManager/CLXCommunicationManager.h"

#include <new>

#include "kap/KapClock.h"

namespace {

// Holds a reference on the object for the length of a call that calls sinks: a sink may release the
// caller's last reference from inside OnMessage, and the call still has the object's state to go on with.
class KeepAlive {
public:
    explicit KeepAlive(IUnknown* object) noexcept : m_object(object) { m_object->AddRef(); }
    ~KeepAlive() { m_object->Release(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

private:
    IUnknown* m_object;
};

}  // namespace

CLXCommunicationManager::CLXCommunicationManager() : m_incoming(m_files), m_outgoing(m_files, KapClockNow) {}

CLXCommunicationManager::~CLXCommunicationManager() = default;

namespace {

// Every automation interface shares the one dual face; the consumer and ISupportErrorInfo are faces of their own.
// ISupportErrorInfo's own method never fails, so it records nothing.
constexpr KapInterfaceEntry kInterfaceRows[] = {
    KapInterface<CLXCommunicationManager, ILXCommunicationManager>(),
    KapInterface<CLXCommunicationManager, ILXCommunicationManager2>(),
    KapInterface<CLXCommunicationManager, ILXCommunicationManager3>(),
    KapInterface<CLXCommunicationManager, IDispatch>(),
    KapInterface<CLXCommunicationManager, ILXContainerRootConsumerServer>(),
    KapInterface<CLXCommunicationManager, ISupportErrorInfo>(KapErrorInfo::NotRecorded),
};

}  // namespace

KapInterfaceTable CLXCommunicationManager::Interfaces() noexcept { return KapInterfaceTable(kInterfaceRows); }

HRESULT CLXCommunicationManager::DelegatedQueryInterface(REFIID iid, void** object) {
    return KapGuardKeepingErrorInfo([&] { return Interfaces().QueryInterface(*this, iid, object); });
}

HRESULT CLXCommunicationManager::InterfaceSupportsErrorInfo(REFIID iid) {
    return KapGuardKeepingErrorInfo([&] { return Interfaces().SupportsErrorInfo(iid); });
}

// No sink is called or released: the list never owned them.
void CLXCommunicationManager::FinalRelease() {
    m_eventSinks.Clear();
    m_watch.reset();
    m_incoming.Release();
    m_outgoing.Release();
}

HRESULT CLXCommunicationManager::OnDisconnect(ILXContainerRootConsumed* root) {
    m_watch.reset();
    m_incoming.Release();
    m_outgoing.Release();
    return CLXContainerRootConsumer::OnDisconnect(root);
}

HRESULT CLXCommunicationManager::ProcessIncomingMessages() { return ProcessIncoming(true); }

HRESULT CLXCommunicationManager::ProcessIncomingMessagesNow() { return ProcessIncoming(false); }

HRESULT CLXCommunicationManager::get_WaitHandle(LONG* handle) {
    return Guarded(
        [&] {
            if (!handle) throw KapResult::Failure(E_POINTER);
            *handle = -1;  // what a failed call hands out: no descriptor
            RequireConnection();
            if (!m_watch) m_watch = std::make_unique<FileWatch>(m_files.Current(MessageFile::Incoming));
            *handle = m_watch->Handle();
            return S_OK;
        },
        IID_ILXCommunicationManager2);
}

HRESULT CLXCommunicationManager::ProcessIncoming(bool heldToClock) {
    const KeepAlive keep(ControllingUnknown());
    return Guarded(
        [&] {
            // Called from inside a delivery: the lines wait for the next poll (MessageDelivery::Delivering).
            // The watch keeps its readiness for that poll.
            RequireConnection();
            if (m_delivery.Delivering()) return S_OK;
            if (heldToClock && !m_incoming.IsPollDue()) return S_OK;
            // Drained before the read: whatever changes from here on is either read now or wakes the caller.
            if (!heldToClock && m_watch) m_watch->Drain();
            m_delivery.ReadAndDeliver();
            return S_OK;
        },
        heldToClock ? IID_ILXCommunicationManager : IID_ILXCommunicationManager2);
}

HRESULT CLXCommunicationManager::WriteMessage(LONG type, BSTR text1, BSTR text2) {
    return Guarded([&] {
        RequireConnection();
        m_outgoing.Post(type, text1, text2);
        return S_OK;
    });
}

HRESULT CLXCommunicationManager::Advise(ILXCommunicationEvents* sink, LONG* cookie) {
    return AdviseSink(sink, std::nullopt, cookie, IID_ILXCommunicationManager);
}

HRESULT CLXCommunicationManager::AdviseAfter(ILXCommunicationEvents* sink, LONG afterId, LONG* cookie) {
    return AdviseSink(sink, afterId, cookie, IID_ILXCommunicationManager3);
}

HRESULT CLXCommunicationManager::AdviseSink(ILXCommunicationEvents* sink, std::optional<std::int32_t> resumeAfter,
                                            LONG* cookie, REFIID iid) {
    const KeepAlive keep(ControllingUnknown());
    return Guarded(
        [&] {
            if (!sink) throw KapResult(E_INVALIDARG, "Zero pointer to event interface.");
            if (!cookie) throw KapResult::Failure(E_POINTER);
            if (resumeAfter && *resumeAfter < 0)
                throw KapResult(E_INVALIDARG, "A message Id to resume after is 0 or more.");
            RequireConnection();
            m_delivery.Advise(sink, resumeAfter, cookie);
            return S_OK;
        },
        iid);
}

HRESULT CLXCommunicationManager::Unadvise(LONG cookie) {
    return Guarded([&] {
        m_eventSinks.Remove(cookie);
        return S_OK;
    });
}

HRESULT CreateCommunicationManager(CKapUnknown** object) {
    return KapGuard([&] {
        CheckNullDereference(object);
        *object = new CLXCommunicationManager();
        return S_OK;
    });
}
