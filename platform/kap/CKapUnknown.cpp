#include "kap/CKapUnknown.h"

#include "com/RefCount.h"

namespace {
std::atomic<long> g_liveObjects{0};
}

CKapUnknown::CKapUnknown(KapModule& module) noexcept : m_module(module) {
    RefCount::Add(g_liveObjects);
    m_module.ObjectCreated();
}

CKapUnknown::~CKapUnknown() {
    m_module.ObjectDestroyed();
    RefCount::Drop(g_liveObjects);
}

long CKapUnknown::LiveObjectCount() noexcept { return RefCount::Read(g_liveObjects); }

HRESULT CKapUnknown::DelegatedQueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown) {
        // Identity: the inner unknown, reference counted on the object itself (never the outer).
        *object = &m_inner;
        DelegatedAddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKapUnknown::DelegatedAddRef() { return RefCount::Add(m_refs); }

ULONG CKapUnknown::DelegatedRelease() {
    const ULONG refs = RefCount::Drop(m_refs);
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
