/*
 * Turns a failing HRESULT into a thrown HostFailure: CheckCall lets successes through, and
 * DescribeFailure takes the thread's error info, using the standard text when no description is
 * found.
 */
#include "host/HostFailure.h"

#include "kap/KapBSTR.h"
#include "kap/KapResult.h"

std::string DescribeFailure(HRESULT hr) {
    IErrorInfo* info = nullptr;
    std::string description;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text))) description = KapBSTR::Attach(text).ToString();
        info->Release();
    }
    return description.empty() ? KapResult::StandardText(hr) : description;
}

void CheckCall(HRESULT hr, const std::string& step) {
    if (FAILED(hr)) throw HostFailure(step, hr, DescribeFailure(hr));
}
