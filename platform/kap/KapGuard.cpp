#include "kap/KapGuard.h"

#include "kap/KapBSTR.h"

namespace {
HRESULT Record(HRESULT hr, const std::string& description, REFCLSID clsid, REFIID iid) {
    (void)clsid;
    try {
        const std::u16string text = Utf8ToUtf16(description.empty() ? KapResult::StandardText(hr) : description);
        IErrorInfo* info = nullptr;
        if (CreateErrorInfoObject(iid, nullptr, text.c_str(), &info) == S_OK) {
            SetErrorInfo(0, info);
            info->Release();
        }
    } catch (const std::bad_alloc&) {
        SetErrorInfo(0, nullptr);  // no room for a description: at least leave no stale one behind
    }
    return hr;
}
}  // namespace

HRESULT CaughtKapResult(const KapResult& result, REFCLSID clsid, REFIID iid) {
    return Record(result.GetHResult(), result.GetDescription(), clsid, iid);
}

HRESULT CaughtHRESULT(unsigned int hr, REFCLSID clsid, REFIID iid) {
    const auto value = static_cast<HRESULT>(hr);
    return Record(value, KapResult::StandardText(value), clsid, iid);
}

HRESULT CaughtStdBadAlloc(const std::bad_alloc&, REFCLSID clsid, REFIID iid) {
    return Record(E_OUTOFMEMORY, KapResult::StandardText(E_OUTOFMEMORY), clsid, iid);
}

HRESULT CaughtStdException(const std::exception& e, REFCLSID clsid, REFIID iid) {
    return Record(E_FAIL, e.what(), clsid, iid);
}

HRESULT CaughtAnything(REFCLSID clsid, REFIID iid) { return Record(E_FAIL, kInternalErrorText, clsid, iid); }
