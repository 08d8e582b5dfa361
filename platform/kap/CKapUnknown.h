/// \file
/// CKapUnknown: the aggregatable object base. It owns the reference count, answers IUnknown for the object,
/// and routes every face's IUnknown calls to the controlling unknown (the outer object when aggregated).
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <type_traits>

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

protected:
    /// Only the object's own last release destroys it, never a delete through this face.
    virtual ~IDelegatedUnknown() = default;
};

/// The base of a component's objects (see the file's description). A component class derives from it and from
/// its interfaces, answers their IUnknown with KAP_FORWARD_IUNKNOWN_TO_CONTROLLING(), and lists the interfaces
/// it answers in one KapInterfaceTable, from which its DelegatedQueryInterface (and InterfaceSupportsErrorInfo,
/// when it implements ISupportErrorInfo) answers.
class CKapUnknown : public IDelegatedUnknown {
public:
    /// The object counts as alive in `module`, by default the module whose code constructs it.
    CKapUnknown(KapModule& module = g_kapThisModule) noexcept;
    CKapUnknown(const CKapUnknown&) = delete;
    CKapUnknown& operator=(const CKapUnknown&) = delete;

    /// Answers IUnknown (and nsISupports, the same identifier) with the non-delegating unknown; anything else
    /// is E_NOINTERFACE with a null out-pointer. A null out-pointer gives E_POINTER. A derived class answers its
    /// own interfaces (ISupportErrorInfo included) from its KapInterfaceTable, which falls back on this.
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

    /// Stores `face` in `object`, adds a reference through the controlling unknown, returns S_OK; E_POINTER for
    /// a null `object`.
    HRESULT FinishQI(void* face, void** object);
    /// The same with `self`'s face of `Interface`, named by its type alone: `FinishQI<IMine>(this, object)`.
    template <KnownInterface Interface, class Self>
    HRESULT FinishQI(Self* self, void** object) {
        return FinishQI(static_cast<void*>(static_cast<Interface*>(self)), object);
    }

    /// Objects of this base alive in the process, across every module (for tests and diagnostics; a module's
    /// own count is in its KapModule).
    static long LiveObjectCount() noexcept;

protected:
    /// Run by the last DelegatedRelease alone: a counted object is never deleted by anyone else, so the
    /// destructors of the base and of every derived class are protected or private (KapInterface checks it).
    ~CKapUnknown() override;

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

/// Whether the methods of an interface in a KapInterfaceTable record error info when they fail, which is what
/// ISupportErrorInfo::InterfaceSupportsErrorInfo answers for it.
enum class KapErrorInfo : bool {
    /// S_FALSE: its failures leave no error info (ISupportErrorInfo itself, an interface of someone else's).
    NotRecorded,
    /// S_OK: its methods run inside the interface guard, which records the failure's description.
    Recorded,
};

/// One row of a KapInterfaceTable; made with KapInterface.
struct KapInterfaceEntry {
    /// The interface's identifier, IidOf of its type.
    const IID* Iid;
    /// Hands out the object's face of the interface (CKapUnknown::FinishQI).
    HRESULT (*Hand)(CKapUnknown& object, void** out);
    /// What InterfaceSupportsErrorInfo answers for it.
    KapErrorInfo ErrorInfo;
};

/// The row of `Interface` for class `Class`, a CKapUnknown that derives from `Interface`: the identifier is
/// `IidOf<Interface>` and the face the object's `Interface` part, so neither can disagree with the other.
template <class Class, KnownInterface Interface>
constexpr KapInterfaceEntry KapInterface(KapErrorInfo errorInfo = KapErrorInfo::Recorded) noexcept {
    static_assert(!std::is_destructible_v<Class>,
                  "the last Release deletes a CKapUnknown object: make its destructor protected or private");
    return {
        &IidOf<Interface>::value,
        [](CKapUnknown& object, void** out) { return object.FinishQI<Interface>(static_cast<Class*>(&object), out); },
        errorInfo};
}

/// The interfaces of a CKapUnknown class besides IUnknown, each with whether it records error info: the one
/// list from which the class answers both QueryInterface and ISupportErrorInfo, so the two cannot disagree.
/// An interface answered under its parent's face (IDispatch under a dual interface) is a row of its own:
/// ```
/// constexpr KapInterfaceEntry kRows[] = {KapInterface<CMine, IMine>(), KapInterface<CMine, IDispatch>(),
///                                        KapInterface<CMine, ISupportErrorInfo>(KapErrorInfo::NotRecorded)};
/// HRESULT CMine::DelegatedQueryInterface(REFIID iid, void** object) {
///     return KapInterfaceTable(kRows).QueryInterface(*this, iid, object);
/// }
/// HRESULT CMine::InterfaceSupportsErrorInfo(REFIID iid) { return KapInterfaceTable(kRows).SupportsErrorInfo(iid); }
/// ```
class KapInterfaceTable {
public:
    /// A table over `rows`, which must outlive it (a constant array).
    template <std::size_t Count>
    constexpr KapInterfaceTable(const KapInterfaceEntry (&rows)[Count]) noexcept : m_rows(rows) {}

    /// The rows, in the order they are looked up.
    constexpr std::span<const KapInterfaceEntry> Rows() const noexcept { return m_rows; }
    /// The first row of `iid`, or null.
    const KapInterfaceEntry* Find(REFIID iid) const noexcept {
        for (const KapInterfaceEntry& row : m_rows)
            if (*row.Iid == iid) return &row;
        return nullptr;
    }
    /// `object`'s DelegatedQueryInterface: the face of the row of `iid`, else CKapUnknown's answer (IUnknown,
    /// or E_NOINTERFACE with a null out-pointer).
    HRESULT QueryInterface(CKapUnknown& object, REFIID iid, void** out) const {
        if (const KapInterfaceEntry* row = Find(iid)) return row->Hand(object, out);
        return object.CKapUnknown::DelegatedQueryInterface(iid, out);
    }
    /// InterfaceSupportsErrorInfo: S_OK for a row that records error info, S_FALSE for any other identifier
    /// (IUnknown and what the object does not answer included).
    HRESULT SupportsErrorInfo(REFIID iid) const noexcept {
        const KapInterfaceEntry* row = Find(iid);
        return row && row->ErrorInfo == KapErrorInfo::Recorded ? S_OK : S_FALSE;
    }

private:
    std::span<const KapInterfaceEntry> m_rows;
};
