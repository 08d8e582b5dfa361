/// \file
/// Kept for hosts built against 1.0, which include the registry store by this path: the store is declared in
/// registry/Registry.h, which new code includes.
#pragma once

#include "registry/Registry.h"
