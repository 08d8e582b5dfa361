/// \file
/// CaughtFailure: what an exception caught at an interface boundary means as an HRESULT, the one table every
/// layer translates by. The framework adds its own exception type on top of it (kap/KapGuard.h).
#pragma once

#include "com/Types.h"

/// The text of a failure that is neither an HRESULT nor a std::exception.
inline constexpr const char* kInternalErrorText = "Internal Error";

/// A caught exception as the interface boundary reports it.
struct CaughtFailure {
    /// The failure: always a failing HRESULT.
    HRESULT hr;
    /// The exception's own text; null for an HRESULT thrown as an integer, which the HRESULT's standard text
    /// describes. It belongs to the exception: valid only while the handler that asked runs.
    const char* text;
};

/// Translates the exception being handled; call it only inside a catch handler:
/// \verbatim
///   an HRESULT thrown as an integer (unsigned or signed)   that HRESULT, no text
///   std::bad_alloc                                         E_OUTOFMEMORY with the exception's text
///   another std::exception                                 E_FAIL with the exception's text
///   anything else                                          E_FAIL, "Internal Error"
/// \endverbatim
/// Thread cancellation is not translated: it is rethrown and goes on unwinding.
CaughtFailure TranslateCaughtException();
