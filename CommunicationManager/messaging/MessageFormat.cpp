#include "CommunicationManager/messaging/MessageFormat.h"

#include <charconv>

namespace {

// White space as atol skips it in the C locale.
constexpr bool IsLeadingSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends a text with the characters that would break the line format made blanks.
void AppendLineText(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] == '\t' || out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

}  // namespace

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

LineFault FaultOf(std::string_view line, const MessageLineFields& fields) noexcept {
    if (!line.empty() && line.front() == kTornLineMark) return LineFault::Marked;
    if (fields.id <= 0) return LineFault::NoValidId;
    if (fields.type == 0) return LineFault::UnknownKeyword;
    return LineFault::None;
}

std::string_view Describe(LineFault fault) noexcept {
    switch (fault) {
        case LineFault::None: return "";
        case LineFault::Marked: return "marked";
        case LineFault::NoValidId: return "no valid Id";
        case LineFault::UnknownKeyword: return "unknown keyword";
    }
    return "";
}

bool AppendMessageLine(std::string& out, std::int32_t id, std::int32_t type, std::string_view text1,
                       std::string_view text2) {
    const std::string_view keyword = MessageKeywordOf(type);
    if (keyword.empty()) return false;
    char digits[16];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, id).ptr - digits));
    out += '\t';
    out += keyword;
    out += '\t';
    AppendLineText(out, text1);
    out += '\t';
    AppendLineText(out, text2);
    out += kMessageLineEnd;
    return true;
}
