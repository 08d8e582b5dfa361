// IUnknown: identity and reference counting, the base of every interface (XPCOM calls it nsISupports).
#pragma once

#include "com/Guid.h"

// Interfaces are structs of pure virtual methods in their documented slot order, without a virtual
// destructor: an object is released through Release, never deleted through an interface pointer.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

using nsISupports = IUnknown;
