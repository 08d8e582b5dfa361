/// \file
/// A module described as data: its classes, each with a constructor, from which a generic module and
/// generic factories are built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "kap/CKapFactoryData.h"
#include "kap/KapGuard.h"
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

/// The XPCOM constructor of the class that `Creator` creates, the creation function of the class's
/// CKapFactoryData record: an outer object is refused with CLASS_E_NOAGGREGATION; otherwise the creation
/// sequence of the record's class factory (KapConstructObject) hands out `iid`.
template <KapCreatorFunction Creator>
nsresult KapNsConstructor(nsISupports* outer, REFNSIID iid, void** result) {
    return KapGuard([&] {
        if (outer) throw KapResult::Failure(CLASS_E_NOAGGREGATION);
        KapConstructObject(Creator, nullptr, iid, result);
        return S_OK;
    });
}

namespace kapns_detail {
template <const auto& Table, std::size_t... Index>
constexpr std::array<nsModuleComponentInfo, sizeof...(Index)> Components(std::index_sequence<Index...>) noexcept {
    return {{{Table[Index].ClassDescription, *Table[Index].ClassId, Table[Index].VersionedProgId,
              &KapNsConstructor<Table[Index].Creator>, nullptr, nullptr, nullptr, 0}...}};
}
}  // namespace kapns_detail

/// The XPCOM entries of a module's CKapFactoryData table `Table` (a constant array), one per record and in
/// its order: the record's description, class identifier, versioned program identifier as the contract and
/// KapNsConstructor of its creation function (which fails with E_POINTER for a record without one). So one
/// table describes the module's classes to both roads, DllGetClassObject and NSGetModule: `constexpr auto kComponents =
/// KapNsComponents<kTable>();`
template <const auto& Table>
constexpr auto KapNsComponents() noexcept {
    return kapns_detail::Components<Table>(std::make_index_sequence<std::size(Table)>());
}
