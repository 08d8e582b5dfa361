/// \file
/// The bases of a host's event sinks. CLXCommunicationEventsSink answers QueryInterface, AddRef and Release
/// for ILXCommunicationEvents, so a sink is a class with the one method OnMessage; CLXCommunicationEventsSink2
/// answers ILXCommunicationEvents2 as well, so that the component calls its OnMessageWithId, which hands it each
/// message's Id. The component keeps no reference on a sink: its owner keeps it alive until Unadvise (see
/// kap/CKapSink.h).
#pragma once

#include <atomic>

#include "CommunicationManager/LXCommunicationManager.h"
#include "com/RefCount.h"
#include "kap/CKapSink.h"

/// The base of a sink that hears OnMessage alone (see CKapSink).
using CLXCommunicationEventsSink = CKapSink<ILXCommunicationEvents>;

/// The base of a sink that hears each message's Id (ILXCommunicationEvents2).
/// A sink class writes OnMessageWithId alone: OnMessage, which a component that knows only the first events
/// interface would call, hands Id 0 on to it. Its count tracks the references others hold and frees nothing.
class CLXCommunicationEventsSink2 : public ILXCommunicationEvents, public ILXCommunicationEvents2 {
public:
    /// Hands the message on to OnMessageWithId with Id 0.
    HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) override { return OnMessageWithId(0, type, text1, text2); }

    /// One IUnknown for both faces.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ILXCommunicationEvents)
            *object = static_cast<ILXCommunicationEvents*>(this);
        else if (iid == IID_ILXCommunicationEvents2)
            *object = static_cast<ILXCommunicationEvents2*>(this);
        else
            return *object = nullptr, E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    /// Count the references that others hold; reaching 0 frees nothing.
    ///@{
    ULONG AddRef() override { return RefCount::Add(m_refs); }
    ULONG Release() override { return RefCount::Drop(m_refs); }
    ///@}

    /// The references held now: 0 once every caller has released what it took.
    ULONG References() const noexcept { return RefCount::Read(m_refs); }

protected:
    CLXCommunicationEventsSink2() = default;
    CLXCommunicationEventsSink2(const CLXCommunicationEventsSink2&) = delete;
    CLXCommunicationEventsSink2& operator=(const CLXCommunicationEventsSink2&) = delete;
    ~CLXCommunicationEventsSink2() = default;

private:
    std::atomic<ULONG> m_refs{0};
};
