/*
 * Turns type library text into ITypeLib objects and keeps two process-wide tables behind one
 * mutex: libraries by identifier and exact version, and the library recorded for each interface.
 * Loading runs in one line: a file is read whole, its text parsed into a description, and the
 * description built into a library object. Registering a file puts the result in the library
 * table; a lookup tries that table first and then the registry store, whose file goes through the
 * same text loader. The interface table is filled and queried separately, and no library lookup
 * consults it.
 */
#include "osk/OskExports.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>

#include "com/CaughtFailure.h"
#include "osk/OskParser.h"
#include "osk/OskTypeLib.h"
#include "posix/PosixFile.h"
#include "registry/Registry.h"

namespace {

using VersionKey = std::tuple<std::string, WORD, WORD>;  // identifier text, major, minor

struct InterfaceRecord {
    GUID libraryId;
    std::string libraryName;
};

// Process-wide records. Never destroyed: modules may still look them up while the process exits, after
// ordinary static objects are gone.
struct Registrations {
    // Guards both maps. It is held only for map work and reference counting, not while a file is
    // read or parsed.
    std::mutex mutex;
    std::map<VersionKey, ITypeLib*> libraries;  // each holds one reference
    std::map<std::string, InterfaceRecord> interfaces;
};

// The function-local static is built once, on first use, even when several threads arrive
// together.
Registrations& TheRegistrations() {
    static Registrations& registrations = *new Registrations;
    return registrations;
}

// Names a library in failure messages: the identifier, a space, then the version in plain decimal,
// so major 2 and minor 10 end in " 2.10".
std::string VersionText(REFGUID libraryId, WORD majorVersion, WORD minorVersion) {
    return GuidToString(libraryId) + " " + std::to_string(majorVersion) + "." + std::to_string(minorVersion);
}

// The whole content of the regular file open as `fd`; nullopt when it is not open, cannot be read, or is not
// a regular file.
std::optional<std::string> ReadWholeFile(int fd) {
    // The descriptor stays the caller's to close; reading starts at its current position.
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // From here on an empty file gives an empty string, which callers can tell from the
        // nullopt of a failed read.
        content.emplace();
        char block[65536];
        for (;;) {
            const ssize_t got = ::read(fd, block, sizeof block);
            if (got > 0) {
                content->append(block, static_cast<std::size_t>(got));
            } else if (got == 0) {
                // A read interrupted by a signal is simply tried again; any other error drops what
                // was gathered, so a partial text never reaches the parser.
                break;
            } else if (errno != EINTR) {
                content.reset();
                break;
            }
        }
    }
    return content;
}

// Lets an error path set the optional message and return its code in one statement.
HRESULT Fail(HRESULT hr, std::string* failure, const std::string& why) {
    if (failure) *failure = why;
    return hr;
}

}  // namespace

namespace OskExports {

std::string TypeLibRegistryKey(REFGUID libraryId, WORD majorVersion, WORD minorVersion) {
    return "TypeLib/" + GuidToString(libraryId) + "/" + std::to_string(majorVersion) + "." +
           std::to_string(minorVersion);
}

HRESULT LoadTypeLibText(std::string_view text, std::string_view sourceName, ITypeLib** library, std::string* failure) {
    if (!library) return E_POINTER;
    *library = nullptr;
    try {
        const OskLibrary description = OskParseTypeLibrary(text, sourceName);
        // The library object copies the description, so the local one may go out of scope
        // afterwards.
        const HRESULT hr = OskCreateTypeLib(description, library);
        if (FAILED(hr))
            return Fail(hr, failure,
                        "cannot build type library '" + description.name + "' from " + std::string(sourceName));
        return hr;
    } catch (const OskParseError& error) {
        // The parser's message already carries the source name and line, so it is passed on
        // unchanged.
        return Fail(TYPE_E_CANTLOADLIBRARY, failure, error.what());
    } catch (...) {
        // Exceptions other than parse errors become an HRESULT here and leave `failure` as it was.
        return TranslateCaughtException().hr;
    }
}

HRESULT LoadTypeLibFile(const std::string& path, ITypeLib** library, std::string* failure) {
    if (!library) return E_POINTER;
    *library = nullptr;
    try {
        const UniqueFd file = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
        const std::optional<std::string> content = ReadWholeFile(file.Get());
        if (!content) return Fail(TYPE_E_CANTLOADLIBRARY, failure, "cannot read type library file " + path);
        return LoadTypeLibText(*content, path, library, failure);
    } catch (...) {
        return TranslateCaughtException().hr;
    }
}

HRESULT RegisterTypeLibFile(const std::string& path, std::string* failure) {
    ITypeLib* library = nullptr;
    const HRESULT hr = LoadTypeLibFile(path, &library, failure);
    if (FAILED(hr)) return hr;
    GUID libraryId{};
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    // The key comes from what the file declares, not from its path, so two files declaring the
    // same identifier and version compete for one entry.
    library->GetLibAttr(&libraryId, &majorVersion, &minorVersion);
    Registrations& registrations = TheRegistrations();
    ITypeLib* replaced = nullptr;
    {
        std::lock_guard lock(registrations.mutex);
        // For a new key operator[] inserts a null pointer, so `replaced` stays null on a first
        // registration. The reference from loading moves into the map without another AddRef.
        ITypeLib*& slot = registrations.libraries[{GuidToString(libraryId), majorVersion, minorVersion}];
        replaced = slot;
        slot = library;
    }
    // Released after the lock is gone, since this may be the last reference and destroy the whole
    // library.
    if (replaced) replaced->Release();
    return S_OK;
}

// Drops only the table's own reference; callers that obtained the library earlier can keep using
// it.
HRESULT UnregisterTypeLib(REFGUID libraryId, WORD majorVersion, WORD minorVersion) {
    Registrations& registrations = TheRegistrations();
    ITypeLib* removed = nullptr;
    {
        std::lock_guard lock(registrations.mutex);
        const auto it = registrations.libraries.find({GuidToString(libraryId), majorVersion, minorVersion});
        if (it == registrations.libraries.end()) return S_FALSE;
        removed = it->second;
        registrations.libraries.erase(it);
    }
    removed->Release();
    return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libraryId, WORD majorVersion, WORD minorVersion, LCID, ITypeLib** library,
                       std::string* failure) {
    if (!library) return E_POINTER;
    *library = nullptr;
    try {
        Registrations& registrations = TheRegistrations();
        {
            std::lock_guard lock(registrations.mutex);
            const auto it = registrations.libraries.find({GuidToString(libraryId), majorVersion, minorVersion});
            if (it != registrations.libraries.end()) {
                // The caller's reference is taken under the lock; otherwise a concurrent
                // unregistration could release the last one first.
                it->second->AddRef();
                *library = it->second;
                return S_OK;
            }
        }
        const std::string wanted = VersionText(libraryId, majorVersion, minorVersion);
        const std::string key = TypeLibRegistryKey(libraryId, majorVersion, minorVersion);
        // A library found through the store is not added to the process table, so each such call
        // reads the file again and returns a separate object.
        const std::optional<RegistryValues> values = RegistryRead(key);
        if (!values) return Fail(TYPE_E_LIBNOTREGISTERED, failure, "type library " + wanted + " is not registered");
        const auto path = values->find("path");
        if (path == values->end() || path->second.empty())
            return Fail(TYPE_E_LIBNOTREGISTERED, failure,
                        "the registration of type library " + wanted + " names no file");

        // The file an entry names is held to the trust rule of the module files, and read through the
        // descriptor that was checked.
        RegistryNamedFile file = RegistryOpenNamedFile(path->second);
        if (file.refused)
            return Fail(TYPE_E_CANTLOADLIBRARY, failure,
                        "refusing type library file " + path->second + ": " + file.why);
        const std::optional<std::string> content = ReadWholeFile(file.fd.Get());
        if (!content) return Fail(TYPE_E_CANTLOADLIBRARY, failure, "cannot read type library file " + path->second);
        // Kept in a local until its identity is checked, so `*library` stays null on every
        // failure.
        ITypeLib* loaded = nullptr;
        const HRESULT hr = LoadTypeLibText(*content, path->second, &loaded, failure);
        if (FAILED(hr)) return hr;
        GUID foundId{};
        WORD foundMajor = 0;
        WORD foundMinor = 0;
        loaded->GetLibAttr(&foundId, &foundMajor, &foundMinor);
        // The match is exact in both numbers: a request for 1.0 is refused when the file declares
        // 1.1, and the loaded object is released.
        if (foundId != libraryId || foundMajor != majorVersion || foundMinor != minorVersion) {
            loaded->Release();
            return Fail(TYPE_E_CANTLOADLIBRARY, failure,
                        path->second + " describes type library " + VersionText(foundId, foundMajor, foundMinor) +
                            ", not " + wanted);
        }
        *library = loaded;
        return S_OK;
    } catch (...) {
        return TranslateCaughtException().hr;
    }
}

HRESULT RegisterTypeLibInterface(REFGUID libraryId, const char* libraryName, REFIID interfaceId) {
    if (!libraryName) return E_INVALIDARG;
    try {
        Registrations& registrations = TheRegistrations();
        std::lock_guard lock(registrations.mutex);
        // Both the identifier and the name are copied, so the caller's string need not outlive the
        // call.
        registrations.interfaces[GuidToString(interfaceId)] = InterfaceRecord{libraryId, libraryName};
        return S_OK;
    } catch (...) {
        return TranslateCaughtException().hr;
    }
}

HRESULT FindTypeLibOfInterface(REFIID interfaceId, GUID* libraryId, std::string* libraryName) {
    Registrations& registrations = TheRegistrations();
    std::lock_guard lock(registrations.mutex);
    const auto it = registrations.interfaces.find(GuidToString(interfaceId));
    if (it == registrations.interfaces.end()) return TYPE_E_ELEMENTNOTFOUND;
    // Copied out under the lock, because a later registration may overwrite the record. When
    // nothing is found, the out-arguments are left untouched.
    if (libraryId) *libraryId = it->second.libraryId;
    if (libraryName) *libraryName = it->second.libraryName;
    return S_OK;
}

}  // namespace OskExports
