// The component's type library for hosts that call by name. It ships as a file beside the module; a host
// registers that file in its own process when the library is not registered already.
#pragma once

#include <string>

class ProcessTypeLibrary {
public:
    // Makes sure the component's type library (version 1.0) can be loaded in this process: when it is not
    // registered, registers the file beside `modulePath` in the process. Throws HostFailure.
    explicit ProcessTypeLibrary(const std::string& modulePath);
    ProcessTypeLibrary(const ProcessTypeLibrary&) = delete;
    ProcessTypeLibrary& operator=(const ProcessTypeLibrary&) = delete;
    // Forgets a registration made here.
    ~ProcessTypeLibrary();

private:
    bool m_registeredHere = false;
};
