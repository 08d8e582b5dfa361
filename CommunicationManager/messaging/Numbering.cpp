#include "CommunicationManager/messaging/Numbering.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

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

// Where the attribute of `fd` says the file was read up to, when the file still holds what it held there.
Numbering Recorded(int fd) {
    char value[96];
    const ssize_t length = ::fgetxattr(fd, kNumberingAttribute, value, sizeof value - 1);
    if (length <= 0) return {};
    value[length] = '\0';
    std::int64_t end = 0;
    std::int32_t highest = 0;
    std::uint64_t recorded = 0;
    char rest = 0;
    struct stat status {};
    if (std::sscanf(value, "1 %" SCNd64 " %" SCNd32 " %" SCNx64 "%c", &end, &highest, &recorded, &rest) != 3 ||
        end < 0 || highest < 0 || ::fstat(fd, &status) != 0 || end > status.st_size)
        return {};
    if (FileFingerprint(fd, end) != recorded) return {};
    return {highest, end};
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
