// OskExports: the automation layer's record of which type library describes which interface.
#pragma once

#include <string>

#include "com/Com.h"

namespace OskExports {

// Records that the library `libraryName` with identifier `libraryId` describes the interface `interfaceId`.
// A later call for the same interface replaces the record. E_INVALIDARG for a null name.
HRESULT RegisterTypeLibInterface(REFGUID libraryId, const char* libraryName, REFIID interfaceId);
// The library recorded for an interface: S_OK, or TYPE_E_ELEMENTNOTFOUND. Either out-argument may be null.
HRESULT FindTypeLibOfInterface(REFIID interfaceId, GUID* libraryId, std::string* libraryName);

}  // namespace OskExports
