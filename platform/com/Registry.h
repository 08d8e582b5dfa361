// The registry store: a folder of small text files of "name=value" lines, each written whole to a temporary
// name and renamed into place, so a reader never sees half an entry. Keys are relative paths:
//   CLSID/{class id}                 module, description, progid, versionedprogid, typelib
//   ProgID/<program identifier>      clsid
//   TypeLib/{library id}/<maj>.<min> name, path (the type library file)
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "com/Types.h"

using RegistryValues = std::map<std::string, std::string>;

// $LX_REGISTRY when set, else "lx-registry" under $XDG_DATA_HOME, else under ~/.local/share.
std::filesystem::path RegistryFolder();
// E_INVALIDARG for a key that is not a plain relative path (empty, absolute, "." or ".." parts) or a value
// or name holding a line break (names also no '='); E_FAIL when the file cannot be written.
HRESULT RegistryWrite(std::string_view key, const RegistryValues& values);
// nullopt when absent or unreadable.
std::optional<RegistryValues> RegistryRead(std::string_view key);
// S_OK when removed, S_FALSE when there was nothing; the key's folders left empty go too, never the store.
HRESULT RegistryRemove(std::string_view key);
