/// \file
/// The common interface guard: runs a method body and turns whatever it throws into the method's HRESULT,
/// recording the failure's description as the thread's error info for the caller.
#pragma once

#include <utility>

#include "com/CaughtFailure.h"
#include "kap/KapResult.h"

/// Translates the exception being handled into a result; call it only inside a catch handler. A KapResult is
/// itself; anything else is translated by TranslateCaughtException (com/CaughtFailure.h), an HRESULT thrown
/// as an integer then described by its standard text. When no memory is left for the description, the
/// result carries none (readers then show the HRESULT's standard text).
KapResult KapCaughtResult();

/// The guard's handler: the translation above, left as the thread's error info for interface `iid` with the
/// class `clsid` as its source (none for GUID_NULL); gives the result's HRESULT.
HRESULT KapCaught(REFCLSID clsid, REFIID iid);

/// `body` returns the method's HRESULT. The thread's error info is cleared before `body` runs, so that what a
/// caller finds after the call is this call's: a success leaves none (unless `body` left some), a failure
/// its description. Callers therefore need not clear it themselves before a guarded call.
template <class Body>
HRESULT KapGuard(REFCLSID clsid, REFIID iid, Body&& body) {
    ClearErrorInfo();
    try {
        return body();
    } catch (...) {
        return KapCaught(clsid, iid);
    }
}

/// The same for a body that belongs to no class's interface: the error info names neither.
template <class Body>
HRESULT KapGuard(Body&& body) {
    return KapGuard(GUID_NULL, GUID_NULL, std::forward<Body>(body));
}

/// The guard for the calls a client makes between a failure and reading its error info: QueryInterface (for
/// ISupportErrorInfo) and ISupportErrorInfo::InterfaceSupportsErrorInfo. It clears nothing, so the earlier
/// failure's description stays for the client; a failure of its own still leaves its description.
template <class Body>
HRESULT KapGuardKeepingErrorInfo(Body&& body) {
    try {
        return body();
    } catch (...) {
        return KapCaught(GUID_NULL, GUID_NULL);
    }
}
