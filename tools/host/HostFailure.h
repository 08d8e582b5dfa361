// HostFailure: what the host reports when a call fails: the step, the HRESULT and its description.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "com/Com.h"

struct HostFailure : std::runtime_error {
    HostFailure(std::string failedStep, HRESULT result, std::string text)
        : std::runtime_error(failedStep + " failed: " + text),
          step(std::move(failedStep)),
          hr(result),
          description(std::move(text)) {}
    std::string step;
    HRESULT hr;
    std::string description;
};

// Throws a HostFailure for a failing `hr`, described by KapResult::FromErrorInfo; successes return.
void CheckCall(HRESULT hr, const std::string& step);
