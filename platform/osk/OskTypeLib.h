// The in-memory type library built from a parsed description: an ITypeLib whose type information objects
// map names to dispatch identifiers and call methods through an instance's interface table.
#pragma once

#include "com/TypeInfo.h"
#include "osk/OskDescription.h"

// Builds the library; it holds one reference for the caller and keeps its own copy of the description.
// Every type information object it hands out lives as long as the library does and keeps it alive.
// E_POINTER for a null out-pointer, E_OUTOFMEMORY, E_FAIL when a call interface cannot be prepared.
HRESULT OskCreateTypeLib(const OskLibrary& description, ITypeLib** library);
