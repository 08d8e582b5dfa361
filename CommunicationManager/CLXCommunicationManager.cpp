#include "CommunicationManager/CLXCommunicationManager.h"

#include <algorithm>
#include <exception>
#include <new>

#include "CommunicationManager/events/DeliveryText.h"
#include "kap/KapClock.h"

namespace {

// The texts of one message after another, converted for the sinks in buffers that are reused.
class SinkTexts {
public:
    [[gnu::always_inline]] SinkMessage Load(const MessageLineFields& message) {
        return {message.id, message.type, m_text1.Load(message.text1), m_text2.Load(message.text2)};
    }

private:
    DeliveryText m_text1, m_text2;
};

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

// Counts a delivery under way for its length.
class DeliveryScope {
public:
    DeliveryScope(int& deliveries, std::int32_t& broadcastId) noexcept
        : m_deliveries(deliveries), m_broadcastId(broadcastId) {
        ++m_deliveries;
    }
    ~DeliveryScope() {
        if (--m_deliveries == 0) m_broadcastId = 0;
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    int& m_deliveries;
    std::int32_t& m_broadcastId;
};

}  // namespace

CLXCommunicationManager::CLXCommunicationManager()
    : m_incoming([this] { return ComposeMessageFilePath(kIncomingFileName); }, KapClockNow),
      m_outgoing([this] { return ComposeMessageFilePath(kOutgoingFileName); }, KapClockNow) {}

CLXCommunicationManager::~CLXCommunicationManager() = default;

HRESULT CLXCommunicationManager::DelegatedQueryInterface(REFIID iid, void** object) {
    return KapGuard([&] {
        if (iid == IID_ILXCommunicationManager || iid == IID_ILXCommunicationManager2 ||
            iid == IID_ILXCommunicationManager3 || iid == IID_IDispatch)
            return FinishQI(ManagerFace(), object);
        if (iid == IID_ILXContainerRootConsumerServer)
            return FinishQI(static_cast<ILXContainerRootConsumerServer*>(this), object);
        return CKapUnknown::DelegatedQueryInterface(iid, object);
    });
}

HRESULT CLXCommunicationManager::InterfaceSupportsErrorInfo(REFIID iid) {
    return KapGuard([&] {
        const bool supported = iid == IID_ILXCommunicationManager || iid == IID_ILXCommunicationManager2 ||
                               iid == IID_ILXCommunicationManager3 || iid == IID_ILXContainerRootConsumerServer ||
                               iid == IID_IDispatch;
        return supported ? S_OK : S_FALSE;
    });
}

// No sink is called or released: the list never owned them.
void CLXCommunicationManager::FinalRelease() {
    m_eventSinks.Clear();
    m_watch.reset();
    m_incoming.Release();
}

HRESULT CLXCommunicationManager::OnDisconnect(ILXContainerRootConsumed* root) {
    m_watch.reset();
    m_incoming.Release();
    return CLXContainerRootConsumer::OnDisconnect(root);
}

HRESULT CLXCommunicationManager::ProcessIncomingMessages() { return ProcessIncoming(true); }

HRESULT CLXCommunicationManager::ProcessIncomingMessagesNow() { return ProcessIncoming(false); }

HRESULT CLXCommunicationManager::get_WaitHandle(LONG* handle) {
    return Guarded(
        [&] {
            if (!handle) throw KapResult::StandardDescription(E_POINTER);
            *handle = -1;  // what a failed call hands out: no descriptor
            RequireConnection();
            if (!m_watch) {
                const std::string path =
                    m_incoming.ReadPath().empty() ? ComposeMessageFilePath(kIncomingFileName) : m_incoming.ReadPath();
                m_watch = std::make_unique<FileWatch>(path);
            }
            *handle = m_watch->Handle();
            return S_OK;
        },
        IID_ILXCommunicationManager2);
}

HRESULT CLXCommunicationManager::ProcessIncoming(bool heldToClock) {
    const KeepAlive keep(ControllingUnknown());
    return Guarded(
        [&] {
            // Called from inside a delivery: the lines wait for the next poll, so that every sink hears the
            // messages in rising order and once. The watch keeps its readiness for that poll.
            RequireConnection();
            if (m_deliveries > 0) return S_OK;
            if (heldToClock && !m_incoming.IsPollDue()) return S_OK;
            // Drained before the read: whatever changes from here on is either read now or wakes the caller.
            if (!heldToClock && m_watch) m_watch->Drain();
            ReadAndDeliver();
            return S_OK;
        },
        heldToClock ? IID_ILXCommunicationManager : IID_ILXCommunicationManager2);
}

void CLXCommunicationManager::ReadAndDeliver() {
    const DeliveryScope delivery(m_deliveries, m_broadcastId);
    SinkTexts texts;
    IncomingChannel::Reading reading = m_incoming.ReadNew();
    // After a failed delivery the read goes on to the end, taking in without delivering; the failure is
    // reported once the read has completed.
    std::exception_ptr failure;
    while (const MessageLineFields* message = reading.Next()) {
        if (failure) continue;
        try {
            BroadcastMessage(texts.Load(*message));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    reading.Complete();
    if (failure) std::rethrow_exception(failure);
}

HRESULT CLXCommunicationManager::WriteMessage(LONG type, BSTR text1, BSTR text2) {
    return Guarded([&] {
        RequireConnection();
        m_outgoing.Post(type, text1, text2);
        return S_OK;
    });
}

HRESULT CLXCommunicationManager::Advise(ILXCommunicationEvents* sink, LONG* cookie) {
    return AdviseSink(sink, 0, cookie, IID_ILXCommunicationManager);
}

HRESULT CLXCommunicationManager::AdviseAfter(ILXCommunicationEvents* sink, LONG afterId, LONG* cookie) {
    return AdviseSink(sink, afterId, cookie, IID_ILXCommunicationManager3);
}

HRESULT CLXCommunicationManager::AdviseSink(ILXCommunicationEvents* sink, std::int32_t afterId, LONG* cookie,
                                            REFIID iid) {
    const KeepAlive keep(ControllingUnknown());
    return Guarded(
        [&] {
            if (!sink) throw KapResult(E_INVALIDARG, "Zero pointer to event interface.");
            if (!cookie) throw KapResult::StandardDescription(E_POINTER);
            if (afterId < 0) throw KapResult(E_INVALIDARG, "A message Id to resume after is 0 or more.");
            RequireConnection();
            const LONG previous = *cookie;
            // The sink counts as having heard everything up to `afterId`: no delivery gives it those.
            const LONG added = m_eventSinks.Add(sink, afterId);
            const std::uint64_t registration = m_eventSinks.Registration(added);
            *cookie = added;
            try {
                ReplayMessages(added, iid == IID_ILXCommunicationManager3 ? std::optional(afterId) : std::nullopt);
            } catch (...) {
                // A failed call has no effect: the caller may now free its sink, so the list lets go of it
                // (unless it left its slot already and another sink took it) and the cookie is as it was.
                m_eventSinks.Withdraw(added, registration);
                *cookie = previous;
                throw;
            }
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

void CLXCommunicationManager::BroadcastMessage(const SinkMessage& message) {
    m_broadcastId = message.id;
    m_eventSinks.Broadcast(message);
}

void CLXCommunicationManager::ReplayMessages(LONG cookie, std::optional<std::int32_t> resumeAfter) {
    const std::uint64_t registration = m_eventSinks.Registration(cookie);
    SinkTexts texts;
    IncomingChannel::Reading reading = m_incoming.ReadFromStart(resumeAfter);
    if (m_deliveries > 0) {
        // Only what was taken in, or is being broadcast: the delivery under way brings the rest. Nothing is
        // taken in.
        const std::int32_t limit = std::max(m_incoming.LastIncomingId(), m_broadcastId);
        while (const MessageLineFields* message = reading.Next()) {
            if (message->id > limit) break;
            m_eventSinks.DeliverTo(cookie, registration, texts.Load(*message));
        }
        return;
    }
    const DeliveryScope delivery(m_deliveries, m_broadcastId);
    // What was taken in already goes to the new sink alone; everything newer to every sink, the new one
    // included. A failure ends the replay, and nothing it read is taken in.
    const std::int32_t takenIn = m_incoming.LastIncomingId();
    while (const MessageLineFields* message = reading.Next()) {
        if (message->id <= takenIn)
            m_eventSinks.DeliverTo(cookie, registration, texts.Load(*message));
        else
            BroadcastMessage(texts.Load(*message));
    }
    reading.Complete();
}

std::string CLXCommunicationManager::ComposeMessageFilePath(std::string_view baseName) {
    KapBSTR root, folder;
    GetProjectLocation(root, folder);
    const KapBSTR extension(kMessageFileExtension), name(baseName);
    KapBSTR path;
    KapCheck(DiskManager()->MakePath(root, folder, name, extension, path.Out()));
    return path.ToString();
}

void CLXCommunicationManager::GetProjectLocation(KapBSTR& root, KapBSTR& folder) {
    KapBSTR projectPath;
    KapCheck(Project()->GetProjectPath(projectPath.Out()));
    KapBSTR name, extension;
    KapCheck(DiskManager()->SplitPath(projectPath, root.Out(), folder.Out(), name.Out(), extension.Out()));
}

HRESULT CreateCommunicationManager(CKapUnknown** object) {
    return KapGuard([&] {
        CheckNullDereference(object);
        *object = new CLXCommunicationManager();
        return S_OK;
    });
}
