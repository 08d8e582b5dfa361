/*
 * Forwards C calls to the platform's C++ functions, checking pointers and converting text and
 * identifiers on the way. Several entry points that build strings or throw do so inside KapGuard,
 * so that a C++ exception ends there and the caller gets an HRESULT; the text of a thrown
 * KapResult becomes error info, which the client fetches with GetErrorInfo. The code here keeps no
 * state of its own: registrations, loaded modules, the clock and the shutdown callbacks belong to
 * the functions it calls. Strings and objects handed out are the caller's to free or release.
 */
#include "scripting/ScriptingExports.h"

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
#include "osk/OskLibraryFile.h"

namespace ScriptingExports {

// The leading :: is essential in these wrappers: inside this namespace the bare name would find
// the wrapper itself, which would then call itself without end.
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
    return CreateErrorInfoObject(guid ? *guid : GUID_NULL, source, description, info);
}

extern "C" HRESULT LXStandardDescription(HRESULT hr, BSTR* description) {
    return KapGuard([&] {
        if (!description) return E_POINTER;
        *description = nullptr;
        // The text is converted to UTF-16 and copied with an explicit length, so the BSTR outlives
        // this local string.
        const std::u16string text = Utf8ToUtf16(KapResult::StandardText(hr));
        *description = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *description ? S_OK : E_OUTOFMEMORY;
    });
}

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    return KapGuard([&] {
        if (!progId || !clsid) return E_POINTER;
        // The temporary UTF-8 string lives until the end of this full expression, so its c_str()
        // stays valid throughout the call.
        return KapCLSIDFromProgID(Utf16ToUtf8(progId).c_str(), clsid);
    });
}

extern "C" HRESULT CoCreateInstance(const CLSID* clsid, IUnknown* outer, DWORD context, const IID* iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Checked after the output is cleared, so a caller that releases whatever it got finds null on
    // this failure too.
    if (!clsid || !iid) return E_INVALIDARG;
    // Tests one bit, so other flags may accompany it: a context of 0x5 passes, while 0x4 is turned
    // away before any class lookup.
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
    return KapGuard([&] {
        if (!path) return E_POINTER;
        std::string failure;
        const HRESULT hr = OskExports::RegisterTypeLibFile(path, &failure);
        // Throwing is how the reason reaches the client, since KapGuard turns it into error info;
        // a failure without text is returned as the bare code.
        if (FAILED(hr) && !failure.empty()) throw KapResult(hr, failure);
        return hr;
    });
}

extern "C" HRESULT LXUnregisterTypeLib(const GUID* libraryId, WORD majorVersion, WORD minorVersion) {
    if (!libraryId) return E_INVALIDARG;
    return OskExports::UnregisterTypeLib(*libraryId, majorVersion, minorVersion);
}

namespace {
// Only IID_IDispatch itself gives VT_DISPATCH; an interface with another identifier gives
// VT_UNKNOWN, even if it derives from IDispatch. The switch has no default, and a value outside
// its cases falls through to VT_EMPTY.
VARTYPE DeclaredType(const OskParameter& parameter) {
    switch (parameter.type) {
        case OskType::Long: return VT_I4;
        case OskType::Double: return VT_R8;
        case OskType::Bstr: return VT_BSTR;
        case OskType::LongPointer: return VT_BYREF | VT_I4;
        case OskType::Interface: return parameter.interfaceId == IID_IDispatch ? VT_DISPATCH : VT_UNKNOWN;
    }
    return VT_EMPTY;
}
}  // namespace

extern "C" HRESULT LXGetParameterTypes(const char* folder, const GUID* libraryId, const IID* interfaceId, MEMBERID id,
                                       VARTYPE* types, IID* interfaces, UINT maxParameters, UINT* count) {
    return KapGuard([&] {
        // A null `types` is accepted only with maxParameters 0, which lets a caller ask for the
        // count first and allocate the array before a second call.
        if (!folder || !libraryId || !interfaceId || !count || (maxParameters && !types)) return E_POINTER;
        *count = 0;
        const std::optional<OskLibraryFile> file = OskFindLibraryFile(folder, *libraryId);
        if (!file)
            throw KapResult(TYPE_E_CANTLOADLIBRARY, "No type library file for " + GuidToString(*libraryId) + " in " +
                                                        std::string(folder) + ".");
        for (const OskInterface& face : file->library.interfaces) {
            if (face.id != *interfaceId) continue;
            for (const OskMethod& member : face.methods) {
                if (member.id != id) continue;
                UINT passed = 0;
                for (const OskParameter& parameter : member.parameters) {
                    // Skipped before `passed` advances, so a return value takes no slot and the
                    // later parameters stay contiguous.
                    if (parameter.retval) continue;
                    if (passed < maxParameters) {
                        types[passed] = DeclaredType(parameter);
                        if (interfaces)
                            interfaces[passed] =
                                parameter.type == OskType::Interface ? parameter.interfaceId : GUID_NULL;
                    }
                    // Advances even when the arrays are full: with three passed parameters and
                    // maxParameters 2, slots 0 and 1 are written and `count` becomes 3, which
                    // tells the caller that the list was cut short.
                    ++passed;
                }
                *count = passed;
                return S_OK;
            }
            // Reached once the interface matched but none of its methods did; the search stops
            // here, and `count` stays 0.
            throw KapResult(TYPE_E_ELEMENTNOTFOUND,
                            "Interface " + face.name + " has no member " + std::to_string(id) + ".");
        }
        throw KapResult(TYPE_E_ELEMENTNOTFOUND, "The type library " + file->path.string() +
                                                    " does not describe interface " + GuidToString(*interfaceId) + ".");
    });
}

extern "C" HRESULT LXCreateSimpleContainerRootForPath(const char* projectPath, ILXContainerRootServer** root) {
    return KapGuard([&] {
        if (!root) return E_POINTER;
        *root = nullptr;
        if (!projectPath) return E_INVALIDARG;
        return LXCreateSimpleContainerRoot(std::string_view(projectPath), root);
    });
}

// The function pointer remains in use after this returns, so a client passing a callback must keep
// it alive until it sets another clock or null.
extern "C" void LXSetClock(double (*clock)()) {
    if (clock)
        KapSetClock(clock);
    else
        KapSetClock({});
}

extern "C" void LXShutdownFramework() { KapShutdownCaller::GetSingleton().Shutdown(); }

}  // namespace ScriptingExports
