/// \file
/// IClassFactory: the class object that creates instances of one class.
#pragma once

#include "com/Unknown.h"

/// The class object of a class: what a module hands out (DllGetClassObject) to create its instances.
struct IClassFactory : IUnknown {
    /// Creates an instance and writes its interface `iid` to `object`. With `outer`, the instance is part of
    /// that aggregate, and only IID_IUnknown may be asked.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    /// Keeps the module loaded (`lock` true) or undoes one such lock.
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

/// IClassFactory is known by IID_IClassFactory.
template <>
struct IidOf<IClassFactory> : IidIs<IID_IClassFactory> {};
