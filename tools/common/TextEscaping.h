// How the programs print message texts: as the inside of a JSON string, or in the plain tab-separated form
// with control characters shown as escapes, so that a text can neither break its output line nor send
// control sequences to a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lxtext {

// Appends `text` as the inside of a JSON string: quotes, backslashes and control characters escaped, and
// every byte sequence that is not valid UTF-8 replaced by U+FFFD, so the output is always valid JSON.
inline void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Length and lowest code point of the sequence that this lead byte starts.
        std::size_t length = 0;
        std::uint32_t code = 0, minimum = 0;
        if (c >= 0xC2 && c <= 0xDF)
            length = 2, code = c & 0x1F, minimum = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3, code = c & 0x0F, minimum = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4, code = c & 0x07, minimum = 0x10000;
        std::size_t taken = 1;
        bool valid = length != 0 && i + length <= text.size();
        for (; valid && taken < length; ++taken) {
            const auto next = static_cast<unsigned char>(text[i + taken]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                code = code << 6 | (next & 0x3F);
        }
        valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;  // resynchronise on the next byte
        }
    }
}

// Appends `text` for the plain form: a backslash is doubled and every control character (below 0x20, and
// DEL) is written as a C escape (\t, \n, \r, or \xHH), so each message stays on one line, the tab stays the
// field separator and the escapes can be told from text. Other bytes pass unchanged.
inline void AppendPlainText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet appended, which need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text, run);
}

}  // namespace lxtext
