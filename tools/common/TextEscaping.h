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

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none starts there: no
// overlong form, no surrogate, nothing past U+10FFFF, as the decoders of the component and of Python take it.
inline std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned lead = byte(0);
    unsigned low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

// Appends `text` for the plain form: a backslash is doubled and every control character is written as an
// escape, so each message stays on one line, the tab stays the field separator, nothing reaches a terminal as
// a control sequence and the escapes can be told from text. Below 0x20 and DEL: \t, \n, \r or \xHH; the C1
// controls U+0080 to U+009F (U+009B is CSI to a terminal): \u0080 to \u009f; a byte of 0x80 to 0x9F that is
// not part of valid UTF-8 (C1 to a terminal that reads bytes): \xHH. Other bytes pass unchanged, invalid ones
// too, so that a Latin-1 text keeps its look. A run of bytes that need no escape is appended at once; only a
// byte of 0x80 or above is looked at further.
inline void AppendPlainText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto appendEscape = [&](const char* prefix, unsigned char c) {
        out += prefix;
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet appended, which need no escape
    for (std::size_t i = 0;;) {
        // Printable ASCII but the backslash, 0x20 to 0x7E: the bulk of most texts, skipped in a tight loop.
        while (i < size && static_cast<unsigned char>(bytes[i]) - 0x20u < 0x5Fu && bytes[i] != '\\') ++i;
        if (i == size) break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceAt(text, i);
            const bool c1 = c == 0xC2 && length == 2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
            if (!c1 && (length != 0 || c > 0x9F)) {
                i += length != 0 ? length : 1;
                continue;
            }
            out.append(text, run, i - run);
            if (c1)
                appendEscape("\\u00", static_cast<unsigned char>(bytes[i + 1]));
            else
                appendEscape("\\x", c);
            i += c1 ? 2 : 1;
            run = i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: appendEscape("\\x", c);
        }
    }
    out.append(text, run);
}

}  // namespace lxtext
