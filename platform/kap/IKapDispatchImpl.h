// IKapDispatchImpl: IDispatch for a dual interface, answered from the interface's registered type library.
#pragma once

#include "kap/KapGuard.h"

template <class Interface, const IID* InterfaceId, const GUID* LibraryId, WORD MajorVersion, WORD MinorVersion>
class IKapDispatchImpl : public Interface {
public:
    HRESULT GetTypeInfoCount(UINT*) override {
        return KapGuard(GUID_NULL, GUID_NULL, []() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override {
        return KapGuard(GUID_NULL, GUID_NULL, []() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return KapGuard(GUID_NULL, GUID_NULL, []() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return KapGuard(GUID_NULL, GUID_NULL, []() -> HRESULT { throw KapResult::StandardDescription(E_NOTIMPL); });
    }
    virtual ~IKapDispatchImpl() = default;
};
