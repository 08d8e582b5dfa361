/// \file
/// IUnknown: identity and reference counting, the base of every interface (XPCOM calls it nsISupports).
#pragma once

#include <concepts>

#include "com/Guid.h"

/// The identifier of interface `Interface`, declared once beside the interface (`IidOf<IDispatch>::value`), so
/// that code that asks for an interface names its type alone and the type and identifier cannot disagree.
/// Only the specializations are defined: an interface without one is a compile error wherever it is asked for.
template <class Interface>
struct IidOf;

/// The base of each IidOf specialization: `template <> struct IidOf<IMine> : IidIs<IID_IMine> {};`
template <const IID& Iid>
struct IidIs {
    /// The interface's identifier.
    static constexpr const IID& value = Iid;
};

/// An interface whose identifier IidOf gives.
template <class Interface>
concept KnownInterface = requires {
    { IidOf<Interface>::value } -> std::convertible_to<const IID&>;
};

/// The base of every interface: identity and reference counting.
/// Interfaces are structs of pure virtual methods in their documented slot order, without a virtual
/// destructor: an object is released through Release, never deleted through an interface pointer.
struct IUnknown {
    /// Writes the object's interface `iid` to `object` with a reference for the caller: S_OK; else null and
    /// E_NOINTERFACE. The same object always answers IID_IUnknown with the same pointer, its identity.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    /// Adds a reference and gives the new count (for diagnostics only).
    virtual ULONG AddRef() = 0;
    /// Drops a reference and gives the new count; the last one frees the object (unless its owner keeps it).
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

/// The XPCOM-style runtime's name of the same interface.
using nsISupports = IUnknown;

/// IUnknown (and nsISupports) is known by IID_IUnknown.
template <>
struct IidOf<IUnknown> : IidIs<IID_IUnknown> {};
