/// \file
/// The registry store: a folder of small text files of "name=value" lines, each written whole to a temporary
/// name and renamed into place, so a reader never sees half an entry. Keys are relative paths:
/// \verbatim
///   CLSID/{class id}                 module, description, progid, versionedprogid, typelib
///   ProgID/<program identifier>      clsid
///   TypeLib/{library id}/<maj>.<min> name, path (the type library file)
/// \endverbatim
///
/// An entry decides which shared object a process loads, so it is trusted only when the store folder, every
/// folder below it down to the entry, and the entry itself belong to the current user or root and are
/// writable by no one else. The folders above the store folder are not checked: they are the user's (or the
/// administrator's) own business, as a home folder is. Below the store folder nothing is followed through a
/// symbolic link; the checks are made on the descriptors that are then read, so nothing can be swapped in
/// between. An entry that fails, or is larger than kRegistryEntryLimit, is ignored, with one line on standard
/// error naming it and the reason.
///
/// What an entry names (a module, a type library) is held to the same rule from the root folder down, since
/// whoever could replace the file could run code in every process that trusts the entry:
/// RegistryOpenNamedFile.
///
/// Lookups read the user's store first, then the administrator's, then the package's; $LX_REGISTRY, when set,
/// replaces all three. The package store holds what the installed packages ship and is only read; the
/// administrator's store is what `lxregsvr --system` writes. An installed library finds both from its own
/// folder, so that a copy installed under any prefix reads its own stores.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/Types.h"
#include "posix/PosixFile.h"

/// The "name=value" lines of one entry.
using RegistryValues = std::map<std::string, std::string>;

/// The largest entry read: real entries are a few hundred bytes, and a lookup reads no more than this (and one
/// byte to tell) of whatever lies in an entry's place.
inline constexpr std::size_t kRegistryEntryLimit = 16 * 1024;

/// The store that registration writes: $LX_REGISTRY when set; else the administrator's store when chosen
/// with RegistryChooseSystemStore; else the user's store. Empty when the user has no store (no home folder).
/// Never the package store.
std::filesystem::path RegistryFolder();
/// The stores that lookups read, in order: $LX_REGISTRY alone when set; else the user's, the administrator's,
/// then the package's.
std::vector<std::filesystem::path> RegistryReadFolders();
/// The user's store: "lx-registry" under $XDG_DATA_HOME when it is absolute, else under HOME/.local/share.
/// HOME comes from `home` when it is absolute, else from the password database's entry for `uid`; never from
/// /tmp or the current folder. nullopt when neither gives a home folder.
std::optional<std::filesystem::path> RegistryUserFolder(const char* dataHome, const char* home, uid_t uid);
/// The administrator's store, which `lxregsvr --system` writes: lx-registry in the installation's
/// configuration folder (/etc for an installation under /usr, else PREFIX/etc), unless a test put another in
/// place.
std::filesystem::path RegistrySystemFolder();
/// The package store, which only the package manager (or `cmake --install`) writes: lx-registry in the
/// installation's data folder (PREFIX/share), unless a test put another in place.
std::filesystem::path RegistryPackageFolder();
/// For tests only: a folder in place of the administrator's (the package's) store, or nullopt for the
/// installation's again.
///@{
void RegistrySetSystemFolder(std::optional<std::filesystem::path> folder);
void RegistrySetPackageFolder(std::optional<std::filesystem::path> folder);
///@}
/// Makes registration in this process write the administrator's store (`lxregsvr --system`).
void RegistryChooseSystemStore(bool system);
/// Whether lookups read the package store and it has an entry at `key`, trusted or not: what removal from
/// the store registration writes leaves in place.
bool RegistryPackageHolds(std::string_view key);

/// E_INVALIDARG for a key that is not a plain relative path (empty, absolute, "." or ".." parts) or a value
/// or name holding a line break (names also no '='); E_FAIL when the file cannot be written, with
/// "cannot write PATH: REASON" in `failure` when given. Folders it creates are writable by their owner only;
/// a store it would write into that fails the trust rule is refused, so what it writes is what is read.
HRESULT RegistryWrite(std::string_view key, const RegistryValues& values, std::string* failure = nullptr);
/// The first trusted entry for `key` among the stores read; nullopt when there is none. A class entry whose
/// module path is not absolute is ignored too.
std::optional<RegistryValues> RegistryRead(std::string_view key);
/// The names of the entries directly under `key` (as "ProgID") in every store read, sorted, each once, an entry
/// still being written left out. Whether an entry is trusted is RegistryRead's to say.
std::vector<std::string> RegistryKeysUnder(std::string_view key);
/// Removes from the store that registration writes. S_OK when removed, S_FALSE when there was nothing; the
/// key's folders left empty go too, never the store.
HRESULT RegistryRemove(std::string_view key);

/// A file that an entry names, opened by RegistryOpenNamedFile.
struct RegistryNamedFile {
    UniqueFd fd;           ///< the checked regular file, open for reading; not open on a failure
    bool refused = false;  ///< the path fails the trust rule (else the file could not be reached or opened)
    /// On a failure, why: the reason alone when it is about the file named ("writable by others", "No such
    /// file or directory"), else the path it is about first ("/opt/lx is writable by others",
    /// "/opt/lx: Permission denied").
    std::string why;
};
/// Opens the file at the absolute `path` for reading when every step to it is trusted: the root folder, each
/// folder on the way, each symbolic link and everything its target leads through, and the file itself must
/// belong to the current user or root and be writable by neither group nor others. A folder writable by
/// others that has the sticky bit passes: there only the owner of an entry (checked to be the user or root)
/// or of the folder can rename or remove it. The walk holds each folder open and opens the next step in it,
/// never through a link it has not checked, and the descriptor given is the file that was checked; so
/// loading through it (see KapLoadNamedModuleFile) loads what was checked, whatever is renamed into its
/// place meanwhile.
RegistryNamedFile RegistryOpenNamedFile(const std::string& path);
