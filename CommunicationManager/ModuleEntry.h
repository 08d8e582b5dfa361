// The module's entry points for both component runtimes, behind the exports in ModuleExports.cpp: the
// factory table handed to the framework, the loader's attach and detach, the class-object functions and
// the XPCOM module. They live apart from the exports so that a test can run them linked, where no loader
// calls DllMain.
#pragma once

#include <array>
#include <atomic>

#include "kap/CKapFactoryData.h"
#include "xpcom/nsModule.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

// The one record describing CLXCommunicationManager; constant data, so ready before any code runs.
extern const CKapFactoryData FactoryDataTable[1];
// Whether the table has been handed to the framework; goes from false to true once, and only after the
// hand-over is complete, so an export that reads true finds the table. Safe to read from any thread.
extern std::atomic<bool> FactoryComponentsEnabled;
// The XPCOM tables made from that record (KapNsComponents), constant data too: every NSGetModule hands out the
// same.
extern const std::array<nsModuleComponentInfo, 1> ModuleComponents;
extern const nsModuleInfo ModuleInfo;

// Attach hands the table over with the module handle whatever FactoryComponentsEnabled says; detach takes
// it back, since the framework must not keep records of code that is going away. Always 1 (true).
BOOL DllMain(void* module, DWORD reason, void* reserved);

// Each hands the table over first, with a null module handle, when no DllMain has, then passes on to the
// framework and returns its result unchanged.
HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT ModuleCanUnloadNow();
HRESULT ModuleRegisterServer();
HRESULT ModuleUnregisterServer();

// NSGetModule: a new generic module over ModuleInfo, registered with `manager` at once; the module stays
// in `result` even when its registration fails.
nsresult ModuleGetModule(nsIComponentManager* manager, nsIFile* location, nsIModule** result);
