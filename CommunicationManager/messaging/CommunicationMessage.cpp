#include "CommunicationManager/messaging/MessageLine.h"

#include <algorithm>
#include <charconv>

#include "CommunicationManager/messaging/LineReader.h"
#include "com/AsciiText.h"
#include "com/Utf.h"

namespace {

// A character that would break the line format, written as a blank.
constexpr bool BreaksLine(char c) noexcept { return c == '\t' || c == '\r' || c == '\n'; }

// Appends a text in UTF-8 with the characters that would break the line format made blanks.
void AppendLineText(std::string& out, const KapBSTR& text) {
    const std::size_t start = out.size();
    out += text.ToString();
    for (std::size_t i = start; i < out.size(); ++i)
        if (BreaksLine(out[i])) out[i] = ' ';
}

// The same for a text of plain ASCII, the usual case, narrowed into `to`, which has a byte for each unit;
// false, with `to` partly written, when the text is not plain ASCII.
bool NarrowLineText(std::u16string_view units, char* to) noexcept {
    // Printable text, the usual case, needs nothing more; a control character sends it through a second pass.
    if (NarrowPrintableAscii(units, to)) return true;
    if (!NarrowAscii(units, to)) return false;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (BreaksLine(to[i])) to[i] = ' ';
    return true;
}

// White space as atol skips it in the C locale.
constexpr bool IsLeadingSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool AppendMessageLine(std::string& out, const CommunicationMessage& message) {
    const std::string_view keyword = MessageTypeKeyword(message.Type);
    if (keyword.empty()) return false;
    char digits[16];
    const std::string_view id(
        digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, message.Id).ptr - digits));
    const std::u16string_view text1 = message.Text1.View(), text2 = message.Text2.View();
    // With ASCII texts every unit is one byte: the line is sized once and filled in place.
    const std::size_t start = out.size();
    out.resize(start + id.size() + keyword.size() + text1.size() + text2.size() + 3 + kMessageLineEnd.size());
    char* to = std::copy(id.begin(), id.end(), out.data() + start);
    *to++ = '\t';
    to = std::copy(keyword.begin(), keyword.end(), to);
    *to++ = '\t';
    bool ascii = NarrowLineText(text1, to);
    to += text1.size();
    *to++ = '\t';
    ascii = NarrowLineText(text2, to) && ascii;
    std::copy(kMessageLineEnd.begin(), kMessageLineEnd.end(), to + text2.size());
    if (ascii) return true;
    out.resize(start);
    out += id;
    out += '\t';
    out += keyword;
    out += '\t';
    AppendLineText(out, message.Text1);
    out += '\t';
    AppendLineText(out, message.Text2);
    out += kMessageLineEnd;
    return true;
}

std::int32_t ParseMessageId(std::string_view field) noexcept {
    std::size_t i = 0;
    while (i < field.size() && IsLeadingSpace(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    constexpr std::int64_t kLimit = 2147483648;  // one past the largest Id; anything at or above is out of range
    std::int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate: only "out of range" matters from here on
    }
    if (value >= kLimit) return 0;
    return static_cast<std::int32_t>(negative ? -value : value);
}
