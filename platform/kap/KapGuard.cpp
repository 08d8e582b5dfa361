#include "kap/KapGuard.h"

#include <new>
#include <string>

#include "kap/KapBSTR.h"

KapResult KapCaughtResult() {
    HRESULT hr = E_FAIL;
    try {
        CaughtFailure caught{};
        try {
            throw;
        } catch (const KapResult& e) {
            hr = e.GetHResult();
            return e;
        } catch (...) {
            caught = TranslateCaughtException();  // thread cancellation goes on from here
        }
        hr = caught.hr;
        return caught.text ? KapResult(hr, caught.text) : KapResult::Failure(hr);
    } catch (const std::bad_alloc&) {
        // No memory for the description: the HRESULT alone (an empty string allocates nothing).
        return KapResult(hr, std::string());
    }
}

HRESULT KapCaught(REFCLSID clsid, REFIID iid) {
    const KapResult result = KapCaughtResult();
    const HRESULT hr = result.GetHResult();
    // Built inside the try block, so that running out of memory here cannot throw past the guard; it then
    // leaves no error info rather than a stale one.
    try {
        const std::string& description = result.GetDescription();
        const std::u16string text = Utf8ToUtf16(description.empty() ? KapResult::StandardText(hr) : description);
        const std::u16string source = clsid == GUID_NULL ? std::u16string() : Utf8ToUtf16(GuidToString(clsid));
        IErrorInfo* info = nullptr;
        if (CreateErrorInfoObject(iid, source.empty() ? nullptr : source.c_str(), text.c_str(), &info) == S_OK) {
            SetErrorInfo(0, info);
            info->Release();
        } else {
            SetErrorInfo(0, nullptr);
        }
    } catch (...) {
        SetErrorInfo(0, nullptr);
    }
    return hr;
}
