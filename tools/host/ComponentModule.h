// ComponentModule: a component module loaded into the host with dlopen and reached only through its
// exports. It creates objects with the class-object export or the XPCOM-style module entry point, and
// unloads the module only once the module says it can be unloaded.
#pragma once

#include <string>

#include "com/Com.h"
#include "xpcom/nsInterfaces.h"

enum class CreationRoad { ClassObject, XpcomModule };

// Where the module's path came from: the command line, which names a file to load as it is, or a registry
// entry, whose file is loaded only when nobody but the user or root could have replaced it.
enum class ModuleOrigin { Named, Registered };

// Where a program identifier leads in the registry store.
struct RegisteredClass {
    CLSID clsid;
    std::string modulePath;
};
// Throws HostFailure (REGDB_E_CLASSNOTREG) when the program identifier or its class is not registered.
RegisteredClass LookUpProgId(const std::string& progId);

class ComponentModule {
public:
    // Throws HostFailure when the module cannot be loaded (or, registered, is refused) or lacks an export.
    explicit ComponentModule(const std::string& path, ModuleOrigin origin = ModuleOrigin::Named);
    ComponentModule(const ComponentModule&) = delete;
    ComponentModule& operator=(const ComponentModule&) = delete;
    // Releases what the XPCOM road holds but leaves the module loaded when Unload was not called or refused:
    // code of a module in use must stay.
    ~ComponentModule();

    const std::string& Path() const { return m_path; }

    // One new object of class `clsid`: its interface `iid`, holding one reference for the caller.
    void* Create(CreationRoad road, REFCLSID clsid, REFIID iid);

    // Releases what the module's XPCOM road holds, then unloads the module if DllCanUnloadNow says S_OK;
    // gives DllCanUnloadNow's result (the module stays loaded on anything but S_OK).
    HRESULT Unload();

private:
    void* CreateThroughClassObject(REFCLSID clsid, REFIID iid);
    void* CreateThroughXpcom(REFCLSID clsid, REFIID iid);
    void* Export(const char* name);

    std::string m_path;
    void* m_handle = nullptr;
    // The XPCOM road's component manager and the module that registered itself with it; both hold code
    // or references of the library, so they go before it is unloaded.
    nsIComponentManager* m_componentManager = nullptr;
    nsIModule* m_xpcomModule = nullptr;
};
