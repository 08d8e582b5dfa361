/// \file
/// CKapFactoryData: one record per creatable class that a module hands to the framework, and the
/// framework's class-object registry behind a module's exports.
#pragma once

#include <optional>

#include "com/Com.h"
#include "kap/KapModule.h"

class CKapUnknown;

/// Creates one object holding a single reference for the caller; no FinalConstruct, no QueryInterface.
using KapCreatorFunction = HRESULT (*)(CKapUnknown** object);

/// A creatable class of a module: its identifiers, its names in the registry store and how to create it.
/// A module keeps a table of these and hands it over with EnableFactoryComponents.
struct CKapFactoryData {
    /// The class identifier.
    const CLSID* ClassId;
    /// Creates an object of the class.
    KapCreatorFunction Creator;
    /// The class's description in its registry store entry.
    const char* ClassDescription;
    /// The program identifier with its version ("Library.Class.1").
    const char* VersionedProgId;
    /// The program identifier without a version ("Library.Class").
    const char* ProgId;
    /// The type library that describes the class, or null.
    const GUID* TypeLibraryId;

    /// Hands a module's table of `count` records to the framework. `module` is any address inside the
    /// module (the load hooks pass its base), or null when the loader gave none. The same table handed over
    /// again only takes the new handle. The table belongs to `owner`, the account of the calling module: the
    /// functions below, called from a module, act on that module's tables and counts alone.
    static void EnableFactoryComponents(void* module, const CKapFactoryData* table, int count,
                                        KapModule& owner = g_kapThisModule) noexcept;
    /// Drops a table handed over earlier. A module calls it as it unloads, so no record outlives its code.
    static void DisableFactoryComponents(const CKapFactoryData* table) noexcept;

    /// A class factory for `clsid`: CLASS_E_CLASSNOTAVAILABLE when no table of `owner` has it. The factory
    /// creates through the record's Creator, runs FinalConstruct, then QueryInterface (see
    /// KapConstructObject); it accepts an outer object only together with IID_IUnknown, else
    /// CLASS_E_NOAGGREGATION. Until it is released it keeps the module loaded.
    static HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object, KapModule& owner = g_kapThisModule);
    /// S_OK when none of the module's objects is alive, no class object of it is held and no server lock is
    /// taken, else S_FALSE.
    static HRESULT CanUnloadNow(KapModule& owner = g_kapThisModule);
    /// Writes the registry store entries of every record of the module: CLSID/{clsid} (module, description, progid,
    /// versionedprogid, typelib), ProgID/\<progid\> and ProgID/\<versioned progid\> (clsid), and for a record
    /// with a type library TypeLib/{libid}/\<major\>.\<minor\> (name, path) for the library's "*.idl" file that
    /// lies beside the module. Nothing is written when the module or that file is missing or fails the trust
    /// rule that lookups hold them to (RegistryOpenNamedFile): SELFREG_E_CLASS for the module,
    /// SELFREG_E_TYPELIB for the type library, with "refusing FILE: WHY". SELFREG_E_CLASS when an entry cannot
    /// be written.
    static HRESULT RegisterAll(KapModule& owner = g_kapThisModule);
    /// Removes those entries, except what another module has registered for the class since. S_OK also
    /// when there was nothing to remove; SELFREG_E_CLASS, naming them, when some are in the package store,
    /// which is never written and keeps them.
    static HRESULT UnregisterAll(KapModule& owner = g_kapThisModule);

    /// For tests and diagnostics: the module handle that came with the table holding `clsid`, and how
    /// many times that table has been handed over.
    struct Handover {
        /// The module handle, as EnableFactoryComponents was given it.
        void* Module;
        /// How many times the table has been handed over.
        int Count;
    };
    /// The handover of the table holding `clsid`; nullopt when no table has it.
    static std::optional<Handover> FindHandover(REFCLSID clsid);
};

/// The creation sequence shared by class factories: `creator`, then (with `outer`, when given, as the
/// controlling unknown) FinalConstruct, then DelegatedQueryInterface for `iid`, then the release of the
/// creator's reference. A failing step is recorded as the last error and thrown as it, and the new object
/// is gone. The caller has already decided whether it accepts an outer object.
void KapConstructObject(KapCreatorFunction creator, IUnknown* outer, REFIID iid, void** object);
