/// \file
/// The XPCOM-style runtime's interfaces: a module's location (nsIFile), the class object (nsIFactory), the
/// module (nsIModule) and the component manager that hosts create components through.
#pragma once

#include "com/Unknown.h"
#include "xpcom/nsError.h"
#include "xpcom/nsIDs.h"

/// A file on disk, as far as a module's location needs one.
struct nsIFile : nsISupports {
    /// The absolute native (UTF-8) path; the text belongs to the file object and lives as long as it.
    virtual nsresult GetNativePath(const char** path) = 0;

protected:
    ~nsIFile() = default;
};

/// Creates instances of one class.
struct nsIFactory : nsISupports {
    /// `outer` non-null asks for aggregation; a class that refuses it answers NS_ERROR_NO_AGGREGATION.
    virtual nsresult CreateInstance(nsISupports* outer, REFNSIID iid, void** result) = 0;
    /// Keeps the factory's module loaded while locked; calls pair up.
    virtual nsresult LockFactory(bool lock) = 0;

protected:
    ~nsIFactory() = default;
};

struct nsIComponentManager;

/// One loaded library's classes.
struct nsIModule : nsISupports {
    /// The class object of `cid`, asked for `iid` (normally nsIFactory).
    virtual nsresult GetClassObject(nsIComponentManager* manager, REFNSIID cid, REFNSIID iid, void** result) = 0;
    /// Registers every class of the module with `manager`. `location` is the library file.
    virtual nsresult RegisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loaderString,
                                  const char* type) = 0;
    /// Removes the registrations that RegisterSelf made.
    virtual nsresult UnregisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loaderString) = 0;
    /// Whether the library may be unloaded now.
    virtual nsresult CanUnload(nsIComponentManager* manager, bool* result) = 0;

protected:
    ~nsIModule() = default;
};

/// The host's registry of class objects: creation by class identifier or by contract identifier.
struct nsIComponentManager : nsISupports {
    /// The class object of a class, found by its class or its contract identifier, asked for `iid`.
    ///@{
    virtual nsresult GetClassObject(REFNSIID cid, REFNSIID iid, void** result) = 0;
    virtual nsresult GetClassObjectByContractID(const char* contractId, REFNSIID iid, void** result) = 0;
    ///@}
    /// Creates an instance of a class, found by its class or its contract identifier, through its class object.
    ///@{
    virtual nsresult CreateInstance(REFNSIID cid, nsISupports* outer, REFNSIID iid, void** result) = 0;
    virtual nsresult CreateInstanceByContractID(const char* contractId, nsISupports* outer, REFNSIID iid,
                                                void** result) = 0;
    ///@}
    /// Makes `factory` the class object of `cid` and, when `contractId` is given, of that contract; an
    /// earlier registration of either is replaced. The manager holds a reference on the factory.
    virtual nsresult RegisterFactory(REFNSIID cid, const char* className, const char* contractId,
                                     nsIFactory* factory) = 0;
    /// Drops the registration of `cid` (only when it is `factory`, unless `factory` is null) and the contracts
    /// that lead to it. NS_ERROR_FACTORY_NOT_REGISTERED when there was none.
    virtual nsresult UnregisterFactory(REFNSIID cid, nsIFactory* factory) = 0;
    /// Loads the library at `location`, has its NSGetModule register its classes with this manager, and
    /// keeps the library loaded until the manager is destroyed.
    virtual nsresult RegisterModuleFile(nsIFile* location) = 0;

protected:
    ~nsIComponentManager() = default;
};

/// nsIFile is known by IID_nsIFile.
template <>
struct IidOf<nsIFile> : IidIs<IID_nsIFile> {};

/// nsIFactory is known by IID_nsIFactory.
template <>
struct IidOf<nsIFactory> : IidIs<IID_nsIFactory> {};

/// nsIModule is known by IID_nsIModule.
template <>
struct IidOf<nsIModule> : IidIs<IID_nsIModule> {};

/// nsIComponentManager is known by IID_nsIComponentManager.
template <>
struct IidOf<nsIComponentManager> : IidIs<IID_nsIComponentManager> {};
