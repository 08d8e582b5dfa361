/// \file
/// nsresult: the XPCOM-style result code. It is the component model's HRESULT, so one set of values and
/// standard texts serves both runtimes.
#pragma once

#include "com/Types.h"

/// The result code of the XPCOM-style interfaces.
using nsresult = HRESULT;

/// The XPCOM-style names of the component model's result codes.
///@{
inline constexpr nsresult NS_OK = S_OK;
inline constexpr nsresult NS_ERROR_FAILURE = E_FAIL;
inline constexpr nsresult NS_ERROR_NULL_POINTER = E_POINTER;
inline constexpr nsresult NS_ERROR_OUT_OF_MEMORY = E_OUTOFMEMORY;
inline constexpr nsresult NS_ERROR_INVALID_ARG = E_INVALIDARG;
inline constexpr nsresult NS_ERROR_NO_INTERFACE = E_NOINTERFACE;
inline constexpr nsresult NS_ERROR_NO_AGGREGATION = CLASS_E_NOAGGREGATION;
inline constexpr nsresult NS_ERROR_FACTORY_NOT_REGISTERED = REGDB_E_CLASSNOTREG;
///@}

/// Whether a result code means success or failure.
///@{
constexpr bool NS_SUCCEEDED(nsresult rv) { return rv >= 0; }
constexpr bool NS_FAILED(nsresult rv) { return rv < 0; }
///@}
