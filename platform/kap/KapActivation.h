// Creation of registered components by a host: program identifier, then class identifier, then the module
// file recorded in the registry store, then that module's class object, then the instance. Modules loaded
// here stay loaded until KapFreeUnusedLibraries finds them unused.
#pragma once

#include <cstddef>

#include "com/Com.h"

// REGDB_E_CLASSNOTREG when the program identifier is not registered.
HRESULT KapCLSIDFromProgID(const char* progId, CLSID* clsid);
// The module's DllGetClassObject result; REGDB_E_CLASSNOTREG when the class is not registered, E_FAIL
// when its module cannot be loaded or lacks the export.
HRESULT KapGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// Through the class object's IClassFactory::CreateInstance.
HRESULT KapCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object);
// Unloads every module loaded above whose DllCanUnloadNow answers S_OK; gives how many stay loaded.
std::size_t KapFreeUnusedLibraries();

// Loads a module file with the flags every host here uses (resolve now, keep symbols local). Throws a
// KapResult with E_FAIL and the loader's message when it cannot.
void* KapLoadModuleFile(const char* path);
// The export `name` of a loaded module; throws a KapResult with E_FAIL when it has none.
void* KapModuleExport(void* library, const char* name, const char* path);
