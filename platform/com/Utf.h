/// \file
/// UTF-8 and UTF-16 conversions that every narrow string at the component model's boundary goes through. Their
/// plain ASCII fast path, shared with the callers that convert into buffers of their own, is in AsciiText.h.
#pragma once

#include <string>
#include <string_view>

/// Conversions never throw for content: an invalid sequence or a lone surrogate becomes U+FFFD.
///@{
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
///@}
