/// \file
/// Creation of registered components by a host: program identifier, then class identifier, then the module
/// file recorded in the registry store (loaded only when no one but the user or root could have replaced it:
/// KapLoadNamedModuleFile), then that module's class object, then the instance. Modules loaded here stay
/// loaded until KapFreeUnusedLibraries finds them unused.
#pragma once

#include <cstddef>

#include "com/Com.h"
#include "posix/PosixFile.h"

/// REGDB_E_CLASSNOTREG when the program identifier is not registered.
HRESULT KapCLSIDFromProgID(const char* progId, CLSID* clsid);
/// The module's DllGetClassObject result; REGDB_E_CLASSNOTREG when the class is not registered, E_FAIL
/// when its module cannot be loaded or lacks the export.
HRESULT KapGetClassObject(REFCLSID clsid, REFIID iid, void** object);
/// Through the class object's IClassFactory::CreateInstance.
HRESULT KapCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object);
/// Unloads every module loaded above whose DllCanUnloadNow answers S_OK; gives how many stay loaded.
std::size_t KapFreeUnusedLibraries();

/// Loads a module file with the flags every host here uses (resolve now, keep symbols local). Throws a
/// KapResult with E_FAIL and the loader's message when it cannot.
void* KapLoadModuleFile(const char* path);
/// Loads a module file that a registry entry names, or that is about to be registered: only when its path
/// passes the trust rule of RegistryOpenNamedFile, and through the very descriptor that was checked. Throws a
/// KapResult with E_FAIL: "Refusing module\n PATH: WHY." when the rule refuses it, "Unable to load
/// module\n ..." when it cannot be opened or loaded. KapCreateInstance loads modules this way.
void* KapLoadNamedModuleFile(const char* path);
/// Loads the module open as `checked` (from RegistryOpenNamedFile) through /proc/self/fd, so the loader maps
/// that file and no other: a failure rather than a load by name when /proc is not there. `path` names it in
/// messages. Throws as above. The module's own name in the loader (dladdr) is its /proc/self/fd path, which
/// leads to the file while the module stays loaded; $ORIGIN in its search path leads nowhere useful, so what
/// it links must already be loaded or on the loader's path.
void* KapLoadModuleDescriptor(UniqueFd checked, const char* path);
/// Unloads a module that either of the above (or KapLoadModuleFile) loaded: dlclose's result. The descriptor
/// a module was loaded through is closed once the loader has let the module go.
int KapUnloadModule(void* library);
/// The export `name` of a loaded module; throws a KapResult with E_FAIL when it has none.
void* KapModuleExport(void* library, const char* name, const char* path);
