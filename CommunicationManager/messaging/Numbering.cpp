#include "CommunicationManager/messaging/Numbering.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/ReadPosition.h"
#include "posix/PosixFile.h"

namespace {

// FNV-1a, 64 bits.
std::uint64_t Hash(std::uint64_t hash, const char* bytes, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The hash of what names a file read up to `end`, its first bytes and those just before `end`, each up to
// kFingerprintBytes, read through `read(into, count, at)`; nullopt when they cannot be read.
template <class Read>
std::optional<std::uint64_t> Fingerprint(std::int64_t end, Read read) {
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(end, kFingerprintBytes));
    char head[kFingerprintBytes], tail[kFingerprintBytes];
    if (!read(head, length, 0) || !read(tail, length, end - static_cast<std::int64_t>(length))) return std::nullopt;
    return Hash(Hash(14695981039346656037ull, head, length), tail, length);
}

std::optional<std::uint64_t> FileFingerprint(int fd, std::int64_t end) {
    return Fingerprint(end, [fd](char* into, std::size_t count, std::int64_t at) {
        return ReadFileAt(fd, into, count, at) == static_cast<ssize_t>(count);
    });
}

std::string Value(const Numbering& numbering, std::uint64_t fingerprint) {
    char value[96];
    std::snprintf(value, sizeof value, "1 %" PRId64 " %" PRId32 " %016" PRIx64, numbering.end, numbering.highest,
                  fingerprint);
    return value;
}

// A decimal or hexadecimal field of the attribute, all of it: digits only, no sign, no blank.
template <class Number>
bool ParseField(std::string_view field, Number& value, int base) {
    if (field.empty()) return false;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    return error == std::errc() && end == field.data() + field.size() &&
           (base == 10 || field.find_first_not_of("0123456789abcdef") == std::string_view::npos);
}

// Where the attribute of `fd` says the file was read up to, when the value has exactly the form written and
// the file still holds what it held there.
Numbering Recorded(int fd) {
    char value[96];
    const ssize_t length = ::fgetxattr(fd, kNumberingAttribute, value, sizeof value);
    if (length <= 0) return {};
    std::string_view fields[4];
    std::string_view rest(value, static_cast<std::size_t>(length));
    for (std::string_view& field : fields) {
        const std::size_t blank = rest.find(' ');
        field = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (blank == std::string_view::npos && &field != &fields[3]) return {};
    }
    if (!rest.empty()) return {};
    Numbering numbering;
    std::uint64_t recorded = 0;
    struct stat status {};
    if (fields[0] != "1" || !ParseField(fields[1], numbering.end, 10) ||
        !ParseField(fields[2], numbering.highest, 10) || fields[3].size() != 16 ||
        !ParseField(fields[3], recorded, 16) || ::fstat(fd, &status) != 0 || numbering.end > status.st_size)
        return {};
    if (FileFingerprint(fd, numbering.end) != recorded) return {};
    return numbering;
}

}  // namespace

Numbering ReadNumbering(int fd) {
    Numbering numbering = Recorded(fd);
    LineCursor cursor;
    cursor.offset = numbering.end;
    LineReader lines(fd, cursor);
    while (const ReadLine* line = lines.Next())
        if (line->fields.Valid() && line->fields.id > numbering.highest) numbering.highest = line->fields.id;
    numbering.end = cursor.offset;
    return numbering;
}

void RecordNumbering(int fd, const Numbering& numbering) {
    const std::optional<std::uint64_t> fingerprint = FileFingerprint(fd, numbering.end);
    if (!fingerprint) return;
    const std::string value = Value(numbering, *fingerprint);
    ::fsetxattr(fd, kNumberingAttribute, value.data(), value.size(), 0);
}

std::optional<std::string> NumberingValue(const std::string& content, const Numbering& numbering) {
    const std::optional<std::uint64_t> fingerprint =
        Fingerprint(numbering.end, [&content](char* into, std::size_t count, std::int64_t at) {
            if (at < 0 || static_cast<std::size_t>(at) + count > content.size()) return false;
            std::copy_n(content.data() + at, count, into);
            return true;
        });
    if (!fingerprint) return std::nullopt;
    return Value(numbering, *fingerprint);
}
