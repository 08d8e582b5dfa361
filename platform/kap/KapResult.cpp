/*
 * Carries failures between the three forms they take: a returned HRESULT, a thrown exception with
 * a text, and the EXCEPINFO record of an Invoke call. The result checks turn a returned code into
 * an exception, taking the text from the thread's error info or from a fixed table. Going the
 * other way, a result is written into the record for an automation caller. A per-thread last error
 * holds what the checks record for positive codes; a failure they throw is not stored there.
 */
#include "kap/KapResult.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kap/KapBSTR.h"

namespace {
thread_local KapResult t_lastError;

// The DISP_E_* codes (0x80020001..0x800200FF) that Invoke returns as themselves. The type-library codes share
// their facility but are ordinary failures of a call.
constexpr bool IsDispatchProtocolCode(HRESULT hr) {
    // The mask drops the low byte, so 0x80020003 matches, while the type-library code 0x8002802B
    // leaves 0x80028000 and does not. DISP_E_EXCEPTION is left out because it tells the caller to
    // read the record, which therefore has to be filled.
    const auto value = static_cast<std::uint32_t>(hr);
    return (value & 0xFFFFFF00u) == 0x80020000u && value != 0x80020000u && hr != DISP_E_EXCEPTION;
}
}  // namespace

KapResult::KapResult(HRESULT hr, std::string description) : m_hr(hr), m_description(std::move(description)) {}

std::string KapResult::StandardText(HRESULT hr) {
    switch (hr) {
        case S_OK: return "Success.";
        case S_FALSE: return "Success, with a negative answer.";
        case E_NOTIMPL: return "Not implemented.";
        case E_NOINTERFACE: return "No such interface supported.";
        case E_POINTER: return "Invalid pointer.";
        case E_ABORT: return "Operation aborted.";
        case E_FAIL: return "Unspecified failure.";
        case E_UNEXPECTED: return "Unexpected failure.";
        case E_ACCESSDENIED: return "Access denied.";
        case E_OUTOFMEMORY: return "Out of memory.";
        case E_INVALIDARG: return "One or more arguments are invalid.";
        case CLASS_E_NOAGGREGATION: return "Class does not support aggregation.";
        case CLASS_E_CLASSNOTAVAILABLE: return "Class is not available from this module.";
        case REGDB_E_CLASSNOTREG: return "Class not registered.";
        case SELFREG_E_CLASS: return "Unable to register the class.";
        case SELFREG_E_TYPELIB: return "Unable to register the type library.";
        case RPC_E_WRONG_THREAD: return "The object is in use on another thread.";
        case DISP_E_UNKNOWNINTERFACE: return "Unknown interface.";
        case DISP_E_MEMBERNOTFOUND: return "Member not found.";
        case DISP_E_PARAMNOTFOUND: return "Parameter not found.";
        case DISP_E_TYPEMISMATCH: return "Type mismatch.";
        case DISP_E_UNKNOWNNAME: return "Unknown name.";
        case DISP_E_NONAMEDARGS: return "No named arguments.";
        case DISP_E_BADVARTYPE: return "Bad variable type.";
        case DISP_E_EXCEPTION: return "Exception occurred.";
        case DISP_E_OVERFLOW: return "Out of present range.";
        case DISP_E_BADINDEX: return "Invalid index.";
        case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
        case DISP_E_PARAMNOTOPTIONAL: return "Parameter not optional.";
        case TYPE_E_LIBNOTREGISTERED: return "Library not registered.";
        case TYPE_E_ELEMENTNOTFOUND: return "Element not found.";
        case TYPE_E_CANTLOADLIBRARY: return "Error loading type library.";
        default: break;
    }
    char text[32];
    // A code outside the table is shown in hexadecimal: 0x80070006 reads "Error 0x80070006.",
    // which fits the buffer.
    std::snprintf(text, sizeof text, "Error 0x%08X.", static_cast<unsigned>(hr));
    return text;
}

KapResult KapResult::Failure(HRESULT hr) { return KapResult(hr, StandardText(hr)); }

KapResult KapResult::StandardDescription(HRESULT hr) { return Failure(hr); }

KapResult KapResult::ExcepInfoDescription(HRESULT hr, const EXCEPINFO& info) {
    HRESULT effective = hr;
    // DISP_E_EXCEPTION only says that the details are in the record. With E_INVALIDARG as scode
    // the result carries E_INVALIDARG; with scode 0 it stays DISP_E_EXCEPTION.
    if (hr == DISP_E_EXCEPTION && info.scode != 0) effective = info.scode;
    if (info.bstrDescription && SysStringLen(info.bstrDescription) > 0)
        return KapResult(effective, KapBSTR::FromBStr(info.bstrDescription).ToString());
    return KapResult(effective, StandardText(effective));
}

HRESULT KapResult::CopyToExcepInfo(EXCEPINFO* info) const noexcept {
    // Positive codes such as S_FALSE also come back as S_OK, with the record untouched.
    if (m_hr >= 0) return S_OK;
    if (!info || IsDispatchProtocolCode(m_hr)) return m_hr;
    // An out-argument: what the record held before is the caller's, possibly uninitialised, never freed here.
    *info = EXCEPINFO{};
    info->scode = m_hr;
    try {
        const std::u16string text = Utf8ToUtf16(m_description.empty() ? StandardText(m_hr) : m_description);
        // The new BSTR belongs to the caller once the record is returned. SysAllocStringLen
        // reports lack of memory by null, the same outcome as the handler below.
        info->bstrDescription = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    } catch (const std::bad_alloc&) {
        info->bstrDescription = nullptr;
    }
    return DISP_E_EXCEPTION;
}

KapResult KapResult::FromErrorInfo(HRESULT hr) {
    IErrorInfo* errorInfo = nullptr;
    // The sign is tested first because GetErrorInfo takes the error object away from the thread; a
    // success must leave it for a later reader.
    if (hr < 0 && GetErrorInfo(0, &errorInfo) == S_OK && errorInfo) {
        BSTR description = nullptr;
        errorInfo->GetDescription(&description);
        errorInfo->Release();
        // Attached before the length is tested, so that an empty description is freed too. The raw
        // pointer stays readable below because the attached object still holds it.
        const KapBSTR text = KapBSTR::Attach(description);
        if (SysStringLen(description) > 0) return KapResult(hr, text.ToString());
    }
    return KapResult(hr, StandardText(hr));
}

void KapResult::SetLastError(HRESULT hr) { t_lastError = FromErrorInfo(hr); }

void KapResult::SetLastError(const KapResult& result) { t_lastError = result; }

KapResult KapResult::LastError() { return t_lastError; }

void KapThrowIfFailed(HRESULT hr) {
    // S_OK leaves the last error as it was, so an earlier record survives later plain successes.
    if (hr == S_OK) return;
    if (hr < 0) throw KapResult::FromErrorInfo(hr);
    KapResult::SetLastError(hr);
}

void KapThrowIfFailedStandard(HRESULT hr) {
    if (hr == S_OK) return;
    // The thread's error info is neither read nor consumed here, so a description left by some
    // other call cannot end up on this failure.
    if (hr < 0) throw KapResult::Failure(hr);
    KapResult::SetLastError(KapResult(hr, KapResult::StandardText(hr)));
}

void KapCheck(HRESULT hr) { KapThrowIfFailed(hr); }

void KapCheckStandard(HRESULT hr) { KapThrowIfFailedStandard(hr); }

void CheckNullDereference(const void* p) {
    if (!p) throw KapResult(E_POINTER, "Zero pointer dereference.");
}
