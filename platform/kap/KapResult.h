// KapResult: the exception thrown for every failure inside a method, carrying an HRESULT and a description;
// also the thread's "last error" that result checks record and rethrow.
#pragma once

#include <exception>
#include <string>

#include "com/Com.h"

namespace LastDescription {
// How a new description relates to the last one. Only Replace (0) exists: a result always stands alone.
enum Action { Replace = 0 };
}  // namespace LastDescription

class KapResult : public std::exception {
public:
    // A success result with an empty description.
    KapResult() = default;
    KapResult(HRESULT hr, std::string description, LastDescription::Action action = LastDescription::Replace);

    HRESULT GetHResult() const noexcept { return m_hr; }
    const std::string& GetDescription() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }
    bool Succeeded() const noexcept { return m_hr >= 0; }

    // Fills `info` for an automation caller and gives the HRESULT that Invoke returns: S_OK for a success;
    // a dispatch-protocol code (DISP_E_*) is returned as itself with the record untouched; any other failure
    // fills the record (scode, description) and gives DISP_E_EXCEPTION. With a null record the result's own
    // HRESULT comes back. The record is written whole, never read or freed: callers may pass it uninitialised.
    HRESULT CopyToExcepInfo(EXCEPINFO* info) const;

    // The framework's standard text for an HRESULT (see StandardText).
    static KapResult StandardDescription(HRESULT hr);
    // A result built from an Invoke outcome: for DISP_E_EXCEPTION the record's scode (when set) is the
    // HRESULT; the record's description, when it has one, is the text, else the standard text.
    static KapResult ExcepInfoDescription(HRESULT hr, const EXCEPINFO& info);

    // Records the thread's last error. The HRESULT form takes its description from the thread's error info
    // when the failing object left one (and consumes it), else from the standard text.
    static void SetLastError(HRESULT hr);
    static void SetLastError(const KapResult& result);
    // The thread's last error, to be thrown by a caller that saw a failure.
    static KapResult LastErrorCheckNotS_OK();
    // The last error when it carries `hr`, else the standard description of `hr`.
    static KapResult LastErrorCheckHRESULT(HRESULT hr);

    // The standard English text for an HRESULT; unknown values read "Error 0x8XXXXXXX.".
    static std::string StandardText(HRESULT hr);

private:
    HRESULT m_hr = S_OK;
    std::string m_description;
};

// The result check after calling another object's method: anything but S_OK is recorded as the last error;
// a failure is then thrown. A positive result lets the caller go on.
void KapCheck(HRESULT hr);
// The same, recording the HRESULT's standard description (after QueryInterface, type-library calls and
// creation functions).
void KapCheckStandard(HRESULT hr);

// Throws KapResult(E_POINTER, "Zero pointer dereference.") when `p` is null.
void CheckNullDereference(const void* p);

// Called on entering a catch-all handler; a hook for diagnostics, it only returns.
void DiagnoseEntryToGenericCatch();
