/// \file
/// CKapUnknown: the aggregatable object base. It owns the reference count, answers IUnknown for the object,
/// and routes every face's IUnknown calls to the controlling unknown (the outer object when aggregated).
#pragma once

#include <atomic>

#include "com/Com.h"
#include "kap/KapModule.h"

/// The non-delegating unknown, in this slot order.
struct IDelegatedUnknown {
    /// IUnknown of the object itself, whatever aggregate it is part of.
    ///@{
    virtual HRESULT DelegatedQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG DelegatedAddRef() = 0;
    virtual ULONG DelegatedRelease() = 0;
    ///@}
    /// Called once by the creator right after construction; a failure releases the object.
    virtual HRESULT FinalConstruct() = 0;
    /// Called once when the last reference goes, just before the destructor.
    virtual void FinalRelease() = 0;
    virtual ~IDelegatedUnknown() = default;
};

/// The base of a component's objects (see the file's description). A component class derives from it and from
/// its interfaces, and answers their IUnknown with KAP_FORWARD_IUNKNOWN_TO_CONTROLLING().
class CKapUnknown : public IDelegatedUnknown {
public:
    /// The object counts as alive in `module`, by default the module whose code constructs it.
    CKapUnknown(KapModule& module = g_kapThisModule) noexcept;
    CKapUnknown(const CKapUnknown&) = delete;
    CKapUnknown& operator=(const CKapUnknown&) = delete;
    ~CKapUnknown() override;

    /// Answers IUnknown (and nsISupports, the same identifier) with the non-delegating unknown, and
    /// ISupportErrorInfo with the object's face of that interface when it has one; anything else is
    /// E_NOINTERFACE with a null out-pointer. A null out-pointer gives E_POINTER.
    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override;
    /// Adds a reference to the object itself.
    ULONG DelegatedAddRef() override;
    /// At zero: FinalRelease, then the virtual destructor.
    ULONG DelegatedRelease() override;
    HRESULT FinalConstruct() override { return S_OK; }
    void FinalRelease() override {}

    /// Makes the object part of an aggregate; only before any face has been handed out. The outer object is
    /// not AddRef'd: it owns the inner one, not the other way round.
    void SetOuterUnknown(IUnknown* outer) noexcept { m_controlling = outer ? outer : &m_inner; }
    /// Whether the object is part of an aggregate.
    bool IsAggregated() const noexcept { return m_controlling != &m_inner; }
    /// Where the faces' IUnknown calls go: the outer object when aggregated, else the object's own IUnknown.
    IUnknown* ControllingUnknown() const noexcept { return m_controlling; }
    /// The object's own IUnknown, whose calls reach the Delegated* operations.
    IUnknown* InnerUnknown() noexcept { return &m_inner; }

    /// Stores `face` in `object`, adds a reference through the controlling unknown, returns S_OK.
    HRESULT FinishQI(void* face, void** object);

    /// Objects of this base alive in the process, across every module (for tests and diagnostics; a module's
    /// own count is in its KapModule).
    static long LiveObjectCount() noexcept;

private:
    struct Inner final : IUnknown {
        explicit Inner(CKapUnknown* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override {
            return m_owner->DelegatedQueryInterface(iid, object);
        }
        ULONG AddRef() override { return m_owner->DelegatedAddRef(); }
        ULONG Release() override { return m_owner->DelegatedRelease(); }
        CKapUnknown* m_owner;
    };

    KapModule& m_module;
    Inner m_inner{this};
    IUnknown* m_controlling = &m_inner;
    std::atomic<ULONG> m_refs{1};
};

/// Defines a face's QueryInterface, AddRef and Release as calls of the controlling unknown. One definition in
/// the most derived class serves every face, since the three have the same signature in each.
#define KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()                          \
    HRESULT QueryInterface(REFIID iid, void** object) override {       \
        return ControllingUnknown()->QueryInterface(iid, object);      \
    }                                                                  \
    ULONG AddRef() override { return ControllingUnknown()->AddRef(); } \
    ULONG Release() override { return ControllingUnknown()->Release(); }
