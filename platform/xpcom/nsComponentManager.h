/// \file
/// The platform's component manager and local file, for hosts of XPCOM-style modules.
#pragma once

#include "xpcom/nsInterfaces.h"

/// A new, empty component manager holding one reference for the caller. Destroying it releases every
/// registered factory and module before it unloads the libraries it loaded; objects made from those
/// libraries must be gone by then.
nsresult NS_NewComponentManager(nsIComponentManager** result);
/// A file object for `path`, made absolute against the current folder.
nsresult NS_NewNativeLocalFile(const char* path, nsIFile** result);
