// CKapSink: IUnknown for an object that a host implements to be called back (an event sink), so that the
// host's class only writes the interface's own methods. The host owns the sink and keeps it alive while it
// is registered; the count only tracks the references others hold, and reaching zero deletes nothing.
#pragma once

#include <atomic>

#include "com/Unknown.h"

// `Interface` derives from IUnknown and is answered under `InterfaceId` (and IID_IUnknown):
//   class MySink : public CKapSink<IMyEvents, IID_IMyEvents> { HRESULT OnEvent(...) override; };
// Trap: a sink made with `new` is not freed by its last Release; its owner deletes it once unregistered.
template <class Interface, const IID& InterfaceId>
class CKapSink : public Interface {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != InterfaceId) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }

    // The references others hold now; 0 once every caller has released what it took.
    ULONG References() const noexcept { return m_refs; }

protected:
    CKapSink() = default;
    CKapSink(const CKapSink&) = delete;
    CKapSink& operator=(const CKapSink&) = delete;
    ~CKapSink() = default;

private:
    std::atomic<ULONG> m_refs{0};
};
