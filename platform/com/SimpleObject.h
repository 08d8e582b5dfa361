/// \file
/// SimpleObject: QueryInterface, AddRef and Release for the platform's objects that are not aggregatable
/// component objects (class factories, modules, containers, error info, type libraries) and for the objects a
/// host implements to be called back (sinks). The lifetime is a policy, since not every such object is freed
/// by its last Release.
#pragma once

#include <atomic>
#include <type_traits>

#include "com/RefCount.h"
#include "com/Unknown.h"

/// What an object's reference count means.
enum class ObjectLifetime {
    /// The object starts with one reference, its creator's; the last Release deletes it.
    Counted,
    /// Its owner keeps it alive (on the stack, as a member) and frees it: a sink that callers must not free
    /// while the owner still has it registered. The count starts at 0 and only tracks the references others
    /// hold; reaching 0 frees nothing.
    Owned,
    /// A part of another object, alive as long as that one is: AddRef and Release go to `Derived::Owner()`.
    PartOfOwner,
};

/// `Derived` answers IUnknown and every identifier for which its static `Answers(iid)` is true, handing out
/// `Face(iid)`. A Counted `Derived` is destroyed by its last Release only: its destructor is private and it
/// befriends its base (`friend SimpleObject;`), so that nothing else can delete it or build one on the stack.
template <class Derived, class Primary, ObjectLifetime Lifetime = ObjectLifetime::Counted>
class SimpleObject : public Primary {
public:
    /// Answers IID_IUnknown and the identifiers of `Derived::Answers` with `Derived::Face(iid)`.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || Derived::Answers(iid)) {
            *object = static_cast<Derived*>(this)->Face(iid);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    /// Counts a reference, or passes it to the owner (ObjectLifetime::PartOfOwner).
    ULONG AddRef() override {
        if constexpr (Lifetime == ObjectLifetime::PartOfOwner) return static_cast<Derived*>(this)->Owner().AddRef();
        return RefCount::Add(m_refs);
    }
    /// Drops a reference as the lifetime policy says: a Counted object is deleted at 0.
    ULONG Release() override {
        if constexpr (Lifetime == ObjectLifetime::PartOfOwner) return static_cast<Derived*>(this)->Owner().Release();
        const ULONG refs = RefCount::Drop(m_refs);
        if constexpr (Lifetime == ObjectLifetime::Counted) {
            static_assert(!std::is_destructible_v<Derived>,
                          "a Counted object's destructor is private, for its last Release alone (friend SimpleObject)");
            if (refs == 0) delete static_cast<Derived*>(this);
        }
        return refs;
    }

    /// The references held now: for an owned object, 0 once every caller has released what it took.
    ULONG References() const noexcept { return RefCount::Read(m_refs); }

protected:
    SimpleObject() = default;
    SimpleObject(const SimpleObject&) = delete;
    SimpleObject& operator=(const SimpleObject&) = delete;
    ~SimpleObject() = default;

private:
    std::atomic<ULONG> m_refs{Lifetime == ObjectLifetime::Counted ? 1u : 0u};
};

/// A SimpleObject with one interface besides IUnknown, answered under its identifier `IidOf<Interface>`.
template <class Derived, KnownInterface Interface, ObjectLifetime Lifetime = ObjectLifetime::Counted>
class SingleInterfaceObject : public SimpleObject<Derived, Interface, Lifetime> {
public:
    /// Whether `iid` is the interface's identifier.
    static bool Answers(REFIID iid) { return iid == IidOf<Interface>::value; }
    /// The object as an `Interface`.
    void* Face(REFIID) { return static_cast<Interface*>(this); }

protected:
    SingleInterfaceObject() = default;
    ~SingleInterfaceObject() = default;
};
