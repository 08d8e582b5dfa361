// Fuzzes the escaping of message texts for the programs' output with arbitrary bytes as a text, and checks
// what a reader of that output relies on: the plain form holds no control character (C0, DEL, a C1 control,
// or a byte that a terminal reading bytes takes for one), so a message stays on one line and sends nothing to
// a terminal, and reads back to the text exactly; the JSON form is the inside of a valid JSON string, which
// reads back to the text itself when the text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "com/Utf.h"
#include "tools/common/TextEscaping.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Undoes the plain form's escapes; Require()s that every escape is one the form writes.
std::string Unescape(std::string_view plain) {
    std::string text;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] != '\\') {
            text += plain[i];
            continue;
        }
        Require(i + 1 < plain.size());
        const char kind = plain[++i];
        if (kind == '\\')
            text += '\\';
        else if (kind == 't')
            text += '\t';
        else if (kind == 'n')
            text += '\n';
        else if (kind == 'r')
            text += '\r';
        else if (kind == 'u') {
            // A C1 control, U+0080 to U+009F, whose UTF-8 is C2 80 to C2 9F.
            Require(i + 4 < plain.size() && plain.substr(i + 1, 2) == "00");
            const int code = std::stoi(std::string(plain.substr(i + 3, 2)), nullptr, 16);
            Require(code >= 0x80 && code <= 0x9F);
            text += '\xC2';
            text += static_cast<char>(code);
            i += 4;
        } else {
            Require(kind == 'x' && i + 2 < plain.size());
            text += static_cast<char>(std::stoi(std::string(plain.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
    }
    return text;
}

// Whether the continuation byte at `i` belongs to a valid UTF-8 sequence of `text`: its lead is the nearest
// byte before it that is no continuation byte, and the sequence that lead begins converts there and back as
// it is.
bool InValidSequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t at = i;
    while (at > 0 && i - at < 3 && (byte(at) & 0xC0) == 0x80) --at;
    const unsigned lead = byte(at);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length <= i || at + length > text.size()) return false;
    const std::string_view sequence = text.substr(at, length);
    return Utf16ToUtf8(Utf8ToUtf16(sequence)) == sequence;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string plain;
    lxtext::AppendPlainText(plain, text);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto c = static_cast<unsigned char>(plain[i]);
        Require(c >= 0x20 && c != 0x7F);
        // 0x80 to 0x9F only inside a valid sequence, and not as the second byte of a C1 control.
        if (c >= 0x80 && c <= 0x9F)
            Require(InValidSequence(plain, i) && static_cast<unsigned char>(plain[i - 1]) != 0xC2);
    }
    Require(Unescape(plain) == text);

    std::string json = "\"";
    lxtext::AppendJsonString(json, text);
    json += '"';
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    Require(!parsed.is_discarded() && parsed.is_string());
    // Invalid UTF-8 is replaced as the component replaces it; valid text is kept as it is.
    Require(parsed.get<std::string>() == Utf16ToUtf8(Utf8ToUtf16(text)));
    return 0;
}
