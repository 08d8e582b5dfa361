// The common interface guard: runs a method body and turns whatever it throws into the method's HRESULT,
// recording the failure's description as the thread's error info for the caller.
#pragma once

#include <cxxabi.h>

#include <new>

#include "kap/KapResult.h"

// Each records error info (interface `iid`, the description) and returns the HRESULT:
HRESULT CaughtKapResult(const KapResult& result, REFCLSID clsid, REFIID iid);     // the result's HRESULT
HRESULT CaughtHRESULT(unsigned int hr, REFCLSID clsid, REFIID iid);               // that HRESULT, standard text
HRESULT CaughtStdBadAlloc(const std::bad_alloc& e, REFCLSID clsid, REFIID iid);   // E_OUTOFMEMORY, "Out of memory."
HRESULT CaughtStdException(const std::exception& e, REFCLSID clsid, REFIID iid);  // E_FAIL, e.what()
HRESULT CaughtAnything(REFCLSID clsid, REFIID iid);                               // E_FAIL, "Internal Error"

// The text recorded for an exception that is neither a KapResult nor a std::exception.
inline constexpr const char* kInternalErrorText = "Internal Error";

// `body` returns the method's HRESULT; a success clears nothing, a failure leaves its description behind.
template <class Body>
HRESULT KapGuard(REFCLSID clsid, REFIID iid, Body&& body) {
    try {
        return body();
    } catch (const KapResult& e) {
        return CaughtKapResult(e, clsid, iid);
    } catch (unsigned int hr) {
        return CaughtHRESULT(hr, clsid, iid);
    } catch (const std::bad_alloc& e) {
        return CaughtStdBadAlloc(e, clsid, iid);
    } catch (const std::exception& e) {
        return CaughtStdException(e, clsid, iid);
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
    } catch (...) {
        DiagnoseEntryToGenericCatch();
        return CaughtAnything(clsid, iid);
    }
}

// Invoke's variant: every exception becomes a KapResult (same table as above), given to the caller.
template <class Body>
KapResult KapCatchToResult(Body&& body) {
    try {
        body();
        return KapResult();
    } catch (const KapResult& e) {
        return e;
    } catch (unsigned int hr) {
        return KapResult::StandardDescription(static_cast<HRESULT>(hr));
    } catch (const std::bad_alloc&) {
        return KapResult::StandardDescription(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        return KapResult(E_FAIL, e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        DiagnoseEntryToGenericCatch();
        return KapResult(E_FAIL, kInternalErrorText);
    }
}
