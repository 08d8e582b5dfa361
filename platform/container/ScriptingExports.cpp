#include "container/ScriptingExports.h"

#include <string>

#include "com/Bstr.h"
#include "com/Variant.h"
#include "container/SimpleContainer.h"
#include "kap/KapActivation.h"
#include "kap/KapBSTR.h"
#include "kap/KapClock.h"
#include "kap/KapGuard.h"
#include "kap/KapShutdownCaller.h"
#include "osk/OskExports.h"

namespace ScriptingExports {

// The leading :: is needed: inside this namespace the bare name finds this entry point first, and
// the call would recurse.
extern "C" BSTR SysAllocString(LPCOLESTR text) { return ::SysAllocString(text); }
extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT length) { return ::SysAllocStringLen(text, length); }
extern "C" UINT SysStringLen(BSTR text) { return ::SysStringLen(text); }
extern "C" UINT SysStringByteLen(BSTR text) { return ::SysStringByteLen(text); }
extern "C" void SysFreeString(BSTR text) { ::SysFreeString(text); }

extern "C" void VariantInit(VARIANT* value) { ::VariantInit(value); }
extern "C" HRESULT VariantClear(VARIANT* value) { return ::VariantClear(value); }

extern "C" HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) { return ::GetErrorInfo(reserved, info); }
extern "C" HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) { return ::SetErrorInfo(reserved, info); }

extern "C" HRESULT LXCreateErrorInfo(const GUID* guid, LPCOLESTR source, LPCOLESTR description, IErrorInfo** info) {
    if (!info) return E_POINTER;
    // A null pointer can't be turned into a reference, so GUID_NULL takes its place before the
    // call.
    return CreateErrorInfoObject(guid ? *guid : GUID_NULL, source, description, info);
}

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (!progId || !clsid) return E_POINTER;
        return KapCLSIDFromProgID(Utf16ToUtf8(progId).c_str(), clsid);
    });
}

extern "C" HRESULT CoCreateInstance(const CLSID* clsid, IUnknown* outer, DWORD context, const IID* iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!clsid || !iid) return E_INVALIDARG;
    // Tests one bit and ignores the rest: context 0x5 passes because it contains 0x1, while 0x4
    // alone is refused.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return KapCreateInstance(*clsid, outer, *iid, object);
}

extern "C" void CoFreeUnusedLibraries() { KapFreeUnusedLibraries(); }

extern "C" HRESULT LoadRegTypeLib(const GUID* libraryId, WORD majorVersion, WORD minorVersion, LCID locale,
                                  ITypeLib** library) {
    if (!library) return E_POINTER;
    *library = nullptr;
    if (!libraryId) return E_INVALIDARG;
    return OskExports::LoadRegTypeLib(*libraryId, majorVersion, minorVersion, locale, library);
}

extern "C" HRESULT LXRegisterTypeLibFile(const char* path) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (!path) return E_POINTER;
        std::string failure;
        const HRESULT hr = OskExports::RegisterTypeLibFile(path, &failure);
        if (FAILED(hr) && !failure.empty()) throw KapResult(hr, failure);
        return hr;
    });
}

extern "C" HRESULT LXUnregisterTypeLib(const GUID* libraryId, WORD majorVersion, WORD minorVersion) {
    if (!libraryId) return E_INVALIDARG;
    return OskExports::UnregisterTypeLib(*libraryId, majorVersion, minorVersion);
}

extern "C" HRESULT LXCreateSimpleContainerRootForPath(const char* projectPath, ILXContainerRootServer** root) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (!root) return E_POINTER;
        *root = nullptr;
        if (!projectPath) return E_INVALIDARG;
        return LXCreateSimpleContainerRoot(std::string_view(projectPath), root);
    });
}

extern "C" void LXSetClock(double (*clock)()) {
    if (clock)
        KapSetClock(clock);
    else
        KapSetClock({});
}

extern "C" void LXShutdownFramework() { KapShutdownCaller::GetSingleton().Shutdown(); }

}  // namespace ScriptingExports
