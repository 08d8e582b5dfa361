// The component's type library for hosts that call by name: it ships as a file beside the module.
#pragma once

#include <string>

// Makes sure the component's type library (version 1.0) can be loaded in this process: when it is not
// registered already, registers the file beside `modulePath` in the process. Throws HostFailure.
void EnsureTypeLibraryRegistered(const std::string& modulePath);
