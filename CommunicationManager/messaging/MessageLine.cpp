#include "CommunicationManager/messaging/MessageLine.h"

#include <charconv>

namespace {

// Appends a text in UTF-8 with the characters that would break the line format made blanks.
void AppendLineText(std::string& out, const KapBSTR& text) {
    const std::size_t start = out.size();
    out += text.ToString();
    for (std::size_t i = start; i < out.size(); ++i) {
        char& c = out[i];
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
}

// White space as atol skips it in the C locale.
constexpr bool IsLeadingSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool AppendMessageLine(std::string& out, const CommunicationMessage& message) {
    const std::string_view keyword = MessageTypeKeyword(message.Type);
    if (keyword.empty()) return false;
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, message.Id);
    out.append(digits, written.ptr);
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

bool ParseMessageLine(std::string_view line, CommunicationMessage& message) {
    const MessageLineFields fields = SplitMessageLine(line);
    message.Text1 = KapBSTR(fields.text1);
    message.Text2 = KapBSTR(fields.text2);
    message.Id = fields.id;
    message.Type = fields.type;
    return fields.Valid();
}
