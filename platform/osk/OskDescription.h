// What a type library file describes: the library, its interfaces, their methods and parameters. Plain values
// filled by the parser and owned by whoever holds them; the in-memory type library keeps its own copy.
#pragma once

#include <string>
#include <vector>

#include "com/Guid.h"

// The parameter types the interface definition files of this project use.
enum class OskType {
    Long,         // long: 32-bit signed integer
    Double,       // double
    Bstr,         // BSTR, owned by the caller for the call
    Interface,    // a pointer to an interface named by OskParameter::interfaceName
    LongPointer,  // long*: only as an [out] parameter
};

struct OskParameter {
    std::string name;
    OskType type = OskType::Long;
    std::string interfaceName;  // for OskType::Interface: IUnknown, IDispatch or an interface of the library
    IID interfaceId{};          // for OskType::Interface: the identifier of that interface
    bool in = false;
    bool out = false;
    bool retval = false;
    int line = 0;  // where it is declared, for messages
};

struct OskMethod {
    std::string name;
    DISPID id = 0;
    // Position in the interface's table: the base's methods come first (3 for IUnknown, 7 for IDispatch).
    unsigned slot = 0;
    std::vector<OskParameter> parameters;
    std::string helpString;    // what the method does, for a caller's documentation; may be empty
    bool propertyGet = false;  // [propget]: a property read, called with DISPATCH_PROPERTYGET
    int line = 0;
};

struct OskInterface {
    std::string name;
    IID id{};
    bool dispatchBased = false;  // derives from IDispatch (else from IUnknown), directly or through its base
    bool dual = false;
    bool oleAutomation = false;
    std::vector<OskMethod> methods;  // a base interface's first, as they are in its table
    int line = 0;
};

struct OskLibrary {
    std::string name;
    GUID id{};
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    std::vector<OskInterface> interfaces;
};
