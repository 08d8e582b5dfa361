// Plain C entry points of the platform layer, for clients that reach it through a foreign-function interface
// (scripting languages) instead of compiling against the C++ headers. Where the component model has a
// function for the job, the entry point has its name and contract; C++ code keeps using the C++ headers.
// Identifiers are passed by pointer, as C callers pass them. Narrow strings are UTF-8.
#pragma once

#include "com/Com.h"
#include "com/ErrorInfo.h"
#include "com/TypeInfo.h"
#include "container/ContainerInterfaces.h"

namespace ScriptingExports {

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

extern "C" {

BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);

void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// An error info object with the given interface identifier (null: GUID_NULL), source and description, holding
// one reference for the caller; what a callback implemented outside C++ sets before it returns a failure.
HRESULT LXCreateErrorInfo(const GUID* guid, LPCOLESTR source, LPCOLESTR description, IErrorInfo** info);
// The framework's standard text for an HRESULT, the one a failure without a description reads ("Error
// 0x8XXXXXXX." for an unknown value), as a new BSTR for the caller to free. Clients show these texts instead
// of keeping their own table.
HRESULT LXStandardDescription(HRESULT hr, BSTR* description);

// REGDB_E_CLASSNOTREG, with error info, when the program identifier is not registered.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// In-process creation through the registry store; only in-process servers exist here, so a context without
// CLSCTX_INPROC_SERVER gives REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(const CLSID* clsid, IUnknown* outer, DWORD context, const IID* iid, void** object);
// Unloads the modules loaded by CoCreateInstance that say they can be unloaded.
void CoFreeUnusedLibraries();

HRESULT LoadRegTypeLib(const GUID* libraryId, WORD majorVersion, WORD minorVersion, LCID locale, ITypeLib** library);
// Registers a type library file in this process under the identifier and version it declares; a failure
// leaves its reason (file, line, what was expected) as error info.
HRESULT LXRegisterTypeLibFile(const char* path);
// Forgets a registration made in this process: S_OK, or S_FALSE when there was none.
HRESULT LXUnregisterTypeLib(const GUID* libraryId, WORD majorVersion, WORD minorVersion);
// The declared types of the parameters a caller passes to member `id` of interface `interfaceId`, as the type
// library file for `libraryId` in `folder` declares them (the file registration would take): in declaration
// order, [out, retval] left out, at most `maxParameters`; `count` receives how many there are in all. Each
// type is VT_I4 (long), VT_R8 (double), VT_BSTR, VT_BYREF | VT_I4 (long*), VT_DISPATCH (IDispatch*) or
// VT_UNKNOWN (any other interface pointer); `interfaces`, when not null, receives the interface of each
// pointer parameter (GUID_NULL for the others). A client checks arguments against these before a call.
// TYPE_E_CANTLOADLIBRARY when the folder holds no such file, TYPE_E_ELEMENTNOTFOUND for an unknown interface
// or member; both with error info.
HRESULT LXGetParameterTypes(const char* folder, const GUID* libraryId, const IID* interfaceId, MEMBERID id,
                            VARTYPE* types, IID* interfaces, UINT maxParameters, UINT* count);

// The simple container's root with its project at `projectPath` and the POSIX disk manager, holding one
// reference for the caller.
HRESULT LXCreateSimpleContainerRootForPath(const char* projectPath, ILXContainerRootServer** root);

// Replaces the calendar clock for the whole process with `clock` (seconds since the epoch, with fraction);
// null restores the system clock. For tests that drive time-dependent behaviour.
void LXSetClock(double (*clock)());

// Shuts the framework down: runs every registered shutdown callback (cached type information is dropped).
void LXShutdownFramework();

}  // extern "C"
}  // namespace ScriptingExports
