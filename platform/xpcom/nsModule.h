/// \file
/// A module described as data: its classes, each with a constructor, from which a generic module and
/// generic factories are built.
#pragma once

#include <cstdint>

#include "kap/KapModule.h"
#include "xpcom/nsInterfaces.h"

/// The layout version of nsModuleInfo and nsModuleComponentInfo below.
inline constexpr std::uint32_t NS_MODULEINFO_VERSION = 0x15000;

struct nsModuleComponentInfo;

/// Creates an instance; the usual factory contract (refuse `outer` unless the class aggregates).
using NSConstructorProcPtr = nsresult (*)(nsISupports* outer, REFNSIID iid, void** result);
/// Run for the entry when its module registers or unregisters itself.
///@{
using NSRegisterSelfProcPtr = nsresult (*)(nsIComponentManager* manager, nsIFile* location, const char* loaderString,
                                           const char* type, const nsModuleComponentInfo* info);
using NSUnregisterSelfProcPtr = nsresult (*)(nsIComponentManager* manager, nsIFile* location, const char* loaderString,
                                             const nsModuleComponentInfo* info);
///@}
/// Run when the entry's generic factory is destroyed.
using NSFactoryDestructorProcPtr = void (*)();
/// Run once when the generic module is made (a failure fails NS_NewGenericModule2) and when it is destroyed.
///@{
using nsModuleConstructorProc = nsresult (*)(const struct nsModuleInfo* info);
using nsModuleDestructorProc = void (*)(const struct nsModuleInfo* info);
///@}

/// One class of a module. Strings are the module's and must outlive every object made from the entry.
struct nsModuleComponentInfo {
    /// The class's description.
    const char* mDescription;
    /// The class identifier.
    nsCID mCID;
    const char* mContractID;  ///< may be null
    /// Creates an instance; never null.
    NSConstructorProcPtr mConstructor;
    NSRegisterSelfProcPtr mRegisterSelfProc;        ///< may be null
    NSUnregisterSelfProcPtr mUnregisterSelfProc;    ///< may be null
    NSFactoryDestructorProcPtr mFactoryDestructor;  ///< may be null
    std::uint32_t mFlags;                           ///< reserved, zero
};

/// A whole module: its name and its classes, from which NS_NewGenericModule2 makes the module.
struct nsModuleInfo {
    std::uint32_t mVersion;  ///< NS_MODULEINFO_VERSION
    /// The module's name.
    const char* mModuleName;
    /// The module's classes, `mCount` of them.
    ///@{
    const nsModuleComponentInfo* mComponents;
    std::uint32_t mCount;
    ///@}
    nsModuleConstructorProc mCtor;  ///< may be null
    nsModuleDestructorProc mDtor;   ///< may be null
};

/// The entry point every module library exports under this name.
using nsGetModuleProc = nsresult (*)(nsIComponentManager* manager, nsIFile* location, nsIModule** result);

/// Makes a generic module over `info`, which must outlive it; the module holds one reference for the
/// caller. NS_ERROR_INVALID_ARG for another layout version or entries without a constructor. Until the module
/// and every factory it made are released they keep `owner`, the calling library, loaded.
nsresult NS_NewGenericModule2(const nsModuleInfo* info, nsIModule** result, KapModule& owner = g_kapThisModule);
