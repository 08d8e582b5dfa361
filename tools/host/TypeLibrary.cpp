#include "host/TypeLibrary.h"

#include "host/HostFailure.h"

void EnsureTypeLibraryRegistered(const std::string&) {}
