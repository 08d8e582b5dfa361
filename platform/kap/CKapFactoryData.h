// CKapFactoryData: one record per creatable class that a module hands to the framework, and the
// framework's class-object registry behind a module's exports.
#pragma once

#include "com/Com.h"

class CKapUnknown;

// Creates one object holding a single reference for the caller; no FinalConstruct, no QueryInterface.
using KapCreatorFunction = HRESULT (*)(CKapUnknown** object);

struct CKapFactoryData {
    const CLSID* ClassId;
    KapCreatorFunction Creator;
    const char* ClassDescription;
    const char* VersionedProgId;
    const char* ProgId;
    const GUID* TypeLibraryId;
    void* FrameworkReserved1;  // the framework's; modules leave them null
    void* FrameworkReserved2;

    // Hands a module's table of `count` records to the framework. `module` may be null when the loader
    // gave no handle.
    static void EnableFactoryComponents(void* module, CKapFactoryData* table, int count);
    static HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    static HRESULT CanUnloadNow();
    static HRESULT RegisterAll();
    static HRESULT UnregisterAll();
};
