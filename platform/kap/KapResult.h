/// \file
/// KapResult: the exception thrown for every failure inside a method, carrying an HRESULT and a description;
/// also the thread's "last error" that result checks record and rethrow.
#pragma once

#include <exception>
#include <string>

#include "com/Com.h"

/// A failure (or a success) with its description, thrown inside a method and turned into its HRESULT by
/// the interface guard (KapGuard).
class KapResult : public std::exception {
public:
    /// A success result with an empty description.
    KapResult() = default;
    /// A result with its description; an empty one means the HRESULT's standard text.
    KapResult(HRESULT hr, std::string description);

    /// The result code.
    HRESULT GetHResult() const noexcept { return m_hr; }
    /// The description as given, possibly empty.
    const std::string& GetDescription() const noexcept { return m_description; }
    /// The description, for handlers of std::exception.
    const char* what() const noexcept override { return m_description.c_str(); }
    /// Whether the result code is a success.
    bool Succeeded() const noexcept { return m_hr >= 0; }

    /// Fills `info` for an automation caller and gives the HRESULT that Invoke returns: S_OK for a success;
    /// a dispatch-protocol code (DISP_E_*) is returned as itself with the record untouched; any other failure
    /// fills the record (scode, description) and gives DISP_E_EXCEPTION. With a null record the result's own
    /// HRESULT comes back. The record is written whole, never read or freed: callers may pass it uninitialised.
    /// Never throws: without memory for the text the record carries no description.
    HRESULT CopyToExcepInfo(EXCEPINFO* info) const noexcept;

    /// The failure `hr` described by its standard text (see StandardText), to be thrown:
    /// `throw KapResult::Failure(E_POINTER)`.
    static KapResult Failure(HRESULT hr);
    /// \deprecated The former name of Failure, kept for code built against it.
    [[deprecated("use KapResult::Failure")]] static KapResult StandardDescription(HRESULT hr);
    /// A result built from an Invoke outcome: for DISP_E_EXCEPTION the record's scode (when set) is the
    /// HRESULT; the record's description, when it has one, is the text, else the standard text.
    static KapResult ExcepInfoDescription(HRESULT hr, const EXCEPINFO& info);
    /// The one description of a failure that a call just returned as `hr`: the description the failing object
    /// left as the thread's error info (which is consumed), else the standard text. The error info is taken
    /// whatever its source and interface: every guarded call clears it when it starts (KapGuard), so what is
    /// left after a failure is the failing call's. A success always gets the standard text and leaves the
    /// error info alone.
    static KapResult FromErrorInfo(HRESULT hr);

    /// Records the thread's last error; the HRESULT form describes it as FromErrorInfo does.
    ///@{
    static void SetLastError(HRESULT hr);
    static void SetLastError(const KapResult& result);
    ///@}
    /// The thread's last error, to be thrown by a caller that saw a failure.
    static KapResult LastError();

    /// The standard English text for an HRESULT; unknown values read "Error 0x8XXXXXXX.".
    static std::string StandardText(HRESULT hr);

private:
    HRESULT m_hr = S_OK;
    std::string m_description;
};

/// The result check after calling another object's method: throws a failure as a KapResult described as
/// FromErrorInfo does; a positive result other than S_OK is recorded as the last error and the caller goes on.
void KapThrowIfFailed(HRESULT hr);
/// The same, throwing the failure with the HRESULT's standard description (after QueryInterface, type-library
/// calls and creation functions).
void KapThrowIfFailedStandard(HRESULT hr);
/// \deprecated The former name of KapThrowIfFailed, kept for code built against it.
[[deprecated("use KapThrowIfFailed")]] void KapCheck(HRESULT hr);
/// \deprecated The former name of KapThrowIfFailedStandard, kept for code built against it.
[[deprecated("use KapThrowIfFailedStandard")]] void KapCheckStandard(HRESULT hr);

/// Throws KapResult(E_POINTER, "Zero pointer dereference.") when `p` is null.
void CheckNullDereference(const void* p);
