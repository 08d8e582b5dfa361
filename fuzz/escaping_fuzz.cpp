// Fuzzes the escaping of message texts for the programs' output with arbitrary bytes as a text, and checks
// what a reader of that output relies on: the plain form holds no control character, so a message stays on
// one line and sends nothing to a terminal, and reads back to the text exactly; the JSON form is the inside of
// a valid JSON string, which reads back to the text itself when the text is valid UTF-8.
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
        else {
            Require(kind == 'x' && i + 2 < plain.size());
            text += static_cast<char>(std::stoi(std::string(plain.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string plain;
    lxtext::AppendPlainText(plain, text);
    for (const char c : plain) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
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
