/// \file
/// The type-library services of the automation layer: loading type library files, finding a registered
/// library by its identifier and version, and recording which library describes which interface.
///
/// A library is registered either in this process, from a file (hosts and tests), or in the registry store
/// under the key TypeLib/{LIBID}/\<major\>.\<minor\> (versions in decimal), whose value "path" names the file.
/// The process's own registrations are looked at first.
#pragma once

#include <string>
#include <string_view>

#include "com/TypeInfo.h"

namespace OskExports {

/// Finds and loads a registered library of exactly this identifier and version; the locale is ignored.
/// S_OK and a library holding one reference for the caller; TYPE_E_LIBNOTREGISTERED when neither the process
/// nor the registry store knows it; TYPE_E_CANTLOADLIBRARY when its file cannot be read or parsed or describes
/// another library. `failure`, when given, receives a sentence saying why a load failed.
HRESULT LoadRegTypeLib(REFGUID libraryId, WORD majorVersion, WORD minorVersion, LCID locale, ITypeLib** library,
                       std::string* failure = nullptr);

/// Loads a type library file without registering it. TYPE_E_CANTLOADLIBRARY when it cannot be read or parsed;
/// then `failure` reads "<file>:<line>: <what was expected>" or says why the file could not be read.
HRESULT LoadTypeLibFile(const std::string& path, ITypeLib** library, std::string* failure = nullptr);
/// The same from text in memory; `sourceName` names it in messages.
HRESULT LoadTypeLibText(std::string_view text, std::string_view sourceName, ITypeLib** library,
                        std::string* failure = nullptr);

/// Loads a type library file and registers it in this process under the identifier and version it declares,
/// replacing an earlier registration of the same pair. The errors of LoadTypeLibFile.
HRESULT RegisterTypeLibFile(const std::string& path, std::string* failure = nullptr);
/// Forgets a registration made in this process: S_OK, or S_FALSE when there was none.
HRESULT UnregisterTypeLib(REFGUID libraryId, WORD majorVersion, WORD minorVersion);

/// Records that the library `libraryName` with identifier `libraryId` describes the interface `interfaceId`.
/// A later call for the same interface replaces the record. E_INVALIDARG for a null name.
HRESULT RegisterTypeLibInterface(REFGUID libraryId, const char* libraryName, REFIID interfaceId);
/// The library recorded for an interface: S_OK, or TYPE_E_ELEMENTNOTFOUND. Either out-argument may be null.
HRESULT FindTypeLibOfInterface(REFIID interfaceId, GUID* libraryId, std::string* libraryName);

/// The registry store key of a library version: "TypeLib/{LIBID}/<major>.<minor>".
std::string TypeLibRegistryKey(REFGUID libraryId, WORD majorVersion, WORD minorVersion);

}  // namespace OskExports
