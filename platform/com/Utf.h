// UTF-8 and UTF-16 conversions that every narrow string at the component model's boundary goes through, and
// the plain ASCII fast path that they and the callers with their own buffers share.
#pragma once

#include <string>
#include <string_view>

// Conversions never throw for content: an invalid sequence or a lone surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Plain ASCII, the usual text, copied a unit per byte in a few wide steps. `units` has room for
// `bytes.size()` units, `bytes` for `units.size()` bytes. False when the text is not all ASCII: the
// output is then partly written and the caller converts the long way.
bool WidenAscii(std::string_view bytes, char16_t* units) noexcept;
bool NarrowAscii(std::u16string_view units, char* bytes) noexcept;
// The same, false also for a control character or DEL: for writers that show or forbid those specially and
// would otherwise look at every byte again.
bool NarrowPrintableAscii(std::u16string_view units, char* bytes) noexcept;
