/// \file
/// Creation of registered components by a host: program identifier, then class identifier, then the module
/// file recorded in the registry store (loaded only when no one but the user or root could have replaced it:
/// KapLoadNamedModuleFile), then that module's class object, then the instance. Modules loaded here stay
/// loaded until KapFreeUnusedLibraries finds them unused.
#pragma once

#include <cstddef>
#include <string>

#include "com/Com.h"
#include "posix/PosixFile.h"

/// Where a program identifier leads in the registry store, as far as KapLookUpProgID got.
struct KapRegisteredClass {
    /// The `clsid` value of the program identifier's entry, as written there.
    std::string clsidText;
    /// The class identifier that `clsidText` spells; GUID_NULL while it is not known.
    CLSID clsid = GUID_NULL;
    /// The `module` value of the class's entry: an absolute path; empty while it is not known.
    std::string modulePath;
};

/// The step at which a lookup by KapLookUpProgID stopped.
enum class KapLookupStep {
    /// The class and its module path were found.
    Found,
    /// No entry for the program identifier, or one without a `clsid` value.
    ProgIdNotRegistered,
    /// The entry's `clsid` value is no class identifier (KapRegisteredClass::clsidText says what it is).
    MalformedClassId,
    /// The class has no entry, or its entry names no module.
    ClassNotRegistered,
};

/// Looks up program identifier `progId` in the registry store (RegistryRead), then its class, then the class's
/// module path, writing to `found` what each step gave (a fresh KapRegisteredClass first). Gives the step that
/// failed, or Found; throws a KapResult with E_POINTER when either is null. KapCLSIDFromProgID and
/// KapGetClassObject read the store by the same rules.
KapLookupStep KapLookUpProgID(const char* progId, KapRegisteredClass* found);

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
