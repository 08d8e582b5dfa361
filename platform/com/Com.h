/// \file
/// The whole component-model layer in one include.
#pragma once

#include "com/Bstr.h"
#include "com/ClassFactory.h"
#include "com/Dispatch.h"
#include "com/ErrorInfo.h"
#include "com/Guid.h"
#include "com/TypeInfo.h"
#include "com/Types.h"
#include "com/Unknown.h"
#include "com/Variant.h"
