// OskExports: the automation emulation layer's process-wide record of which type library describes which
// interface.
#pragma once

#include <string>

#include "com/Com.h"

namespace OskExports {

// Records that the type library `libid`, named `name`, describes the interface `iid`; a later call for the
// same interface replaces the record. E_POINTER for a null name.
HRESULT RegisterTypeLibInterface(REFGUID libid, const char* name, REFIID iid);
// The library recorded for `iid`: S_OK with its identifier and name, TYPE_E_ELEMENTNOTFOUND when none.
HRESULT FindTypeLibInterface(REFIID iid, GUID* libid, std::string* name);

}  // namespace OskExports
