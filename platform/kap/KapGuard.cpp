#include "kap/KapGuard.h"

#include <string_view>

#include "kap/KapBSTR.h"

namespace {
// Leaves error info for `iid` with `description`, or the standard text of `hr` when it is empty. The text is
// built inside the try block, so that running out of memory here cannot throw past the guard; it then leaves
// no error info rather than a stale one.
HRESULT Record(HRESULT hr, std::string_view description, REFIID iid) noexcept {
    try {
        const std::u16string text =
            description.empty() ? Utf8ToUtf16(KapResult::StandardText(hr)) : Utf8ToUtf16(description);
        IErrorInfo* info = nullptr;
        if (CreateErrorInfoObject(iid, nullptr, text.c_str(), &info) == S_OK) {
            SetErrorInfo(0, info);
            info->Release();
        }
    } catch (...) {
        SetErrorInfo(0, nullptr);
    }
    return hr;
}
}  // namespace

HRESULT CaughtKapResult(const KapResult& result, REFCLSID, REFIID iid) {
    return Record(result.GetHResult(), result.GetDescription(), iid);
}

HRESULT CaughtHRESULT(unsigned int hr, REFCLSID, REFIID iid) { return Record(static_cast<HRESULT>(hr), {}, iid); }

HRESULT CaughtStdBadAlloc(const std::bad_alloc&, REFCLSID, REFIID iid) { return Record(E_OUTOFMEMORY, {}, iid); }

HRESULT CaughtStdException(const std::exception& e, REFCLSID, REFIID iid) { return Record(E_FAIL, e.what(), iid); }

HRESULT CaughtAnything(REFCLSID, REFIID iid) { return Record(E_FAIL, kInternalErrorText, iid); }
