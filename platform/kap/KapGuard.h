// The common interface guard: runs a method body and turns whatever it throws into the method's HRESULT,
// recording the failure's description as the thread's error info for the caller.
#pragma once

#include "kap/KapResult.h"

// The text of a failure that is neither a KapResult nor a std::exception.
inline constexpr const char* kInternalErrorText = "Internal Error";

// Translates the exception being handled into a result; call it only inside a catch handler. Every boundary
// uses this one translation:
//   KapResult                                   itself
//   an HRESULT thrown as an integer (unsigned   that HRESULT with its standard text
//   or signed)
//   std::bad_alloc                              E_OUTOFMEMORY with the exception's text
//   another std::exception                      E_FAIL with the exception's text (the standard text if empty)
//   anything else                               E_FAIL, "Internal Error"
// Thread cancellation is not translated: it is rethrown and goes on unwinding. When no memory is left for
// the description, the result carries none (readers then show the HRESULT's standard text).
KapResult KapCaughtResult();

// The guard's handler: the translation above, left as the thread's error info for interface `iid` with the
// class `clsid` as its source (none for GUID_NULL); gives the result's HRESULT.
HRESULT KapCaught(REFCLSID clsid, REFIID iid);

// `body` returns the method's HRESULT; a success clears nothing, a failure leaves its description behind.
template <class Body>
HRESULT KapGuard(REFCLSID clsid, REFIID iid, Body&& body) {
    try {
        return body();
    } catch (...) {
        return KapCaught(clsid, iid);
    }
}
