/*
 * Turns failing HRESULTs into exceptions; success codes, S_FALSE included, pass.
 */
#include "host/HostFailure.h"

#include "kap/KapResult.h"

void CheckCall(HRESULT hr, const std::string& step) {
    if (FAILED(hr)) throw HostFailure(step, hr, KapResult::FromErrorInfo(hr).GetDescription());
}
