// The registry store: a folder of small text files of "name=value" lines, each written whole to a temporary
// name and renamed into place, so a reader never sees half an entry. Keys are relative paths:
//   CLSID/{class id}                 module, description, progid, versionedprogid, typelib
//   ProgID/<program identifier>      clsid
//   TypeLib/{library id}/<maj>.<min> name, path (the type library file)
//
// An entry decides which shared object a process loads, so it is trusted only when the store folder, every
// folder below it down to the entry, and the entry itself belong to the current user or root and are
// writable by no one else. The folders above the store folder are not checked: they are the user's (or the
// administrator's) own business, as a home folder is. Below the store folder nothing is followed through a
// symbolic link; the checks are made on the descriptors that are then read, so nothing can be swapped in
// between. An entry that fails is ignored, with one line on standard error naming it and the reason.
//
// Lookups read the user's store first, then the machine's store under the installation's data folder;
// $LX_REGISTRY, when set, replaces both.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/Types.h"

using RegistryValues = std::map<std::string, std::string>;

// The store that registration writes: $LX_REGISTRY when set; else the machine's store when chosen with
// RegistryChooseSystemStore; else the user's store. Empty when the user has no store (no home folder).
std::filesystem::path RegistryFolder();
// The stores that lookups read, in order: $LX_REGISTRY alone when set; else the user's, then the machine's.
std::vector<std::filesystem::path> RegistryReadFolders();
// The user's store: "lx-registry" under $XDG_DATA_HOME when it is absolute, else under HOME/.local/share.
// HOME comes from `home` when it is absolute, else from the password database's entry for `uid`; never from
// /tmp or the current folder. nullopt when neither gives a home folder.
std::optional<std::filesystem::path> RegistryUserFolder(const char* dataHome, const char* home, uid_t uid);
// The machine's store: lx-registry under the installation's data folder, unless a test put another in place.
std::filesystem::path RegistrySystemFolder();
// For tests only: a folder in place of the machine's store, or nullopt for the installation's again.
void RegistrySetSystemFolder(std::optional<std::filesystem::path> folder);
// Makes registration in this process write the machine's store (lxregsvr --system).
void RegistryChooseSystemStore(bool system);

// E_INVALIDARG for a key that is not a plain relative path (empty, absolute, "." or ".." parts) or a value
// or name holding a line break (names also no '='); E_FAIL when the file cannot be written, with
// "cannot write PATH: REASON" in `failure` when given. Folders it creates are writable by their owner only;
// a store it would write into that fails the trust rule is refused, so what it writes is what is read.
HRESULT RegistryWrite(std::string_view key, const RegistryValues& values, std::string* failure = nullptr);
// The first trusted entry for `key` among the stores read; nullopt when there is none. A class entry whose
// module path is not absolute is ignored too.
std::optional<RegistryValues> RegistryRead(std::string_view key);
// Removes from the store that registration writes. S_OK when removed, S_FALSE when there was nothing; the
// key's folders left empty go too, never the store.
HRESULT RegistryRemove(std::string_view key);
