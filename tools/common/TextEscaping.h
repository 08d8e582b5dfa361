// How the programs print message texts: as the inside of a JSON string, or in the plain tab-separated form
// with control characters shown as escapes, so that a text can neither break its output line nor send
// control sequences to a terminal.
#pragma once

#include <string>
#include <string_view>

#include "com/Utf.h"

namespace lxtext {

// Appends `text` as the inside of a JSON string: quotes, backslashes and control characters escaped, and
// bytes that are not valid UTF-8 replaced by U+FFFD, so the output is always valid JSON. The replacement is
// the platform's conversion, as the component applies it to every text it takes in: one U+FFFD for each
// longest prefix of a sequence that could still have been valid, and for each byte that starts none.
inline void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string valid;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            valid = Utf16ToUtf8(Utf8ToUtf16(text));
            text = valid;
            break;
        }
    }
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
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
                    out += byte;
                }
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
