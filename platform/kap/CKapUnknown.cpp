#include "kap/CKapUnknown.h"

namespace {
std::atomic<long> g_liveObjects{0};
}

CKapUnknown::CKapUnknown(KapModule& module) noexcept : m_module(module) {
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
    m_module.ObjectCreated();
}

CKapUnknown::~CKapUnknown() {
    m_module.ObjectDestroyed();
    g_liveObjects.fetch_sub(1, std::memory_order_acq_rel);
}

long CKapUnknown::LiveObjectCount() noexcept { return g_liveObjects.load(std::memory_order_acquire); }

HRESULT CKapUnknown::DelegatedQueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown) {
        // Identity: the inner unknown, reference counted on the object itself (never the outer).
        *object = &m_inner;
        DelegatedAddRef();
        return S_OK;
    }
    if (iid == IID_ISupportErrorInfo) {
        // The face of a derived class, whose QueryInterface, AddRef and Release reach the controlling unknown,
        // so the object keeps one identity and one count.
        if (auto* face = dynamic_cast<ISupportErrorInfo*>(this)) return FinishQI(face, object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKapUnknown::DelegatedAddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CKapUnknown::DelegatedRelease() {
    const ULONG refs = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (refs == 0) {
        // Guard against a FinalRelease that takes and drops a reference of its own.
        m_refs.store(1, std::memory_order_relaxed);
        FinalRelease();
        delete this;
    }
    return refs;
}

HRESULT CKapUnknown::FinishQI(void* face, void** object) {
    if (!object) return E_POINTER;
    *object = face;
    m_controlling->AddRef();
    return S_OK;
}
