/// \file
/// IKapDispatchImpl: IDispatch for a dual interface, answered from the interface's registered type library.
/// The type information is loaded on first use and shared by every object of the module through one
/// CKapTypeInfoHolder, which gives it up when the framework shuts down and when the module is unloaded.
#pragma once

#include <mutex>
#include <string>

#include "kap/KapComPtr.h"
#include "kap/KapGuard.h"
#include "kap/KapShutdownCaller.h"

/// The cached type information of one interface, for the whole process (one per module that instantiates
/// IKapDispatchImpl for the interface). Constant-initialised, so usable before any code runs; its destruction
/// at unload releases what it holds and unregisters it from the shutdown caller.
class CKapTypeInfoHolder final : public KapOnShutdownCallback {
public:
    /// Describes the interface `interfaceId` of the type library `libraryId`, version
    /// `majorVersion`.`minorVersion`; nothing is loaded yet.
    constexpr CKapTypeInfoHolder(const IID* interfaceId, const GUID* libraryId, WORD majorVersion,
                                 WORD minorVersion) noexcept
        : InterfaceId(interfaceId), LibraryId(libraryId), MajorVersion(majorVersion), MinorVersion(minorVersion) {}
    CKapTypeInfoHolder(const CKapTypeInfoHolder&) = delete;
    CKapTypeInfoHolder& operator=(const CKapTypeInfoHolder&) = delete;
    ~CKapTypeInfoHolder();

    /// The type information with one reference added for the caller, loaded through the registered type
    /// library if not yet held; null when that fails (the next call tries again), and then `failure`, when
    /// given, says why.
    ITypeInfo* ObtainTypeInfo(std::string* failure = nullptr);
    /// Drops the held type information; the next ObtainTypeInfo loads it again.
    void OnShutdown() override;

private:
    const IID* const InterfaceId;
    const GUID* const LibraryId;
    const WORD MajorVersion;
    const WORD MinorVersion;
    ITypeInfo* TypeInfo = nullptr;  // owns one reference
    std::mutex m_mutex;             // the first load may come from two threads at once
};

/// The failure of a dispatch call that found no type information: E_FAIL, saying why.
KapResult KapTypeInfoUnavailable(const std::string& failure);

template <KnownInterface Interface, const GUID* LibraryId, WORD MajorVersion, WORD MinorVersion>
/// IDispatch of a dual interface `Interface` (which derives from IDispatch), answered from the description of
/// its identifier `IidOf<Interface>` in the registered type library `LibraryId`, version
/// `MajorVersion`.`MinorVersion`. A component derives from it, and from the interface through it.
class IKapDispatchImpl : public Interface {
public:
    /// Writes 1: the interface always has type information.
    HRESULT GetTypeInfoCount(UINT* count) override {
        return KapGuard([&] {
            if (!count) throw KapResult::Failure(E_POINTER);
            *count = 1;
            return S_OK;
        });
    }

    /// The interface's type information; DISP_E_BADINDEX for an `index` other than 0, E_FAIL when the type
    /// library cannot be loaded.
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        return KapGuard([&] {
            if (index != 0) throw KapResult::Failure(DISP_E_BADINDEX);
            if (!info) throw KapResult::Failure(E_POINTER);
            *info = nullptr;
            std::string failure;
            *info = s_typeInfoHolder.ObtainTypeInfo(&failure);
            if (!*info) throw KapTypeInfoUnavailable(failure);
            return S_OK;
        });
    }

    /// The dispatch identifiers of a member and its parameters, from the type information;
    /// DISP_E_UNKNOWNINTERFACE for an `iid` other than GUID_NULL.
    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return KapGuard([&] {
            const KapComPtr<ITypeInfo> info = TypeInfoFor(iid);
            KapThrowIfFailedStandard(info->GetIDsOfNames(names, count, ids));
            return S_OK;
        });
    }

    /// Failures reach the caller through the exception record (see KapResult::CopyToExcepInfo). Like a guarded
    /// call (KapGuard), it starts by clearing the thread's error info.
    HRESULT Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) override {
        ClearErrorInfo();
        try {
            const KapComPtr<ITypeInfo> info = TypeInfoFor(iid);
            // The method fills a record of our own, which is turned into the result and copied out below.
            ExcepInfoHolder filled;
            const HRESULT hr =
                info->Invoke(static_cast<Interface*>(this), id, flags, params, result, &filled.record, argError);
            if (hr == S_OK) return S_OK;
            const KapResult outcome = KapResult::ExcepInfoDescription(hr, filled.record);
            if (FAILED(hr)) return outcome.CopyToExcepInfo(exception);
            KapResult::SetLastError(outcome);
            return S_OK;
        } catch (...) {
            return KapCaughtResult().CopyToExcepInfo(exception);
        }
    }

protected:
    /// Only the object's own last release destroys it, never a delete through this face.
    virtual ~IKapDispatchImpl() = default;

private:
    struct ExcepInfoHolder {
        EXCEPINFO record{};
        ExcepInfoHolder() = default;
        ExcepInfoHolder(const ExcepInfoHolder&) = delete;
        ExcepInfoHolder& operator=(const ExcepInfoHolder&) = delete;
        ~ExcepInfoHolder() { ClearExcepInfo(&record); }
    };

    // The checks that GetIDsOfNames and Invoke share: the null interface identifier, and type information.
    static KapComPtr<ITypeInfo> TypeInfoFor(REFIID iid) {
        if (iid != GUID_NULL) throw KapResult::Failure(DISP_E_UNKNOWNINTERFACE);
        std::string failure;
        KapComPtr<ITypeInfo> info = KapComPtr<ITypeInfo>::Attach(s_typeInfoHolder.ObtainTypeInfo(&failure));
        if (!info) throw KapTypeInfoUnavailable(failure);
        return info;
    }

    static inline constinit CKapTypeInfoHolder s_typeInfoHolder{&IidOf<Interface>::value, LibraryId, MajorVersion,
                                                                MinorVersion};
};
