#include "CommunicationManager/messaging/ReadPosition.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "posix/PosixFile.h"

namespace {

// How many bytes at each end name a file read up to `reached`.
std::size_t FingerprintLength(std::int64_t reached) {
    return static_cast<std::size_t>(std::min<std::int64_t>(reached, kFingerprintBytes));
}

enum class Match { Same, Marked, Different };

// How `current`, the file's bytes from `at` on, compares with `recorded`: the same, or different only where
// a line's first byte became the torn-line mark (a line starts at the file's start or behind a line feed;
// a line feed itself is never marked).
Match Compare(int fd, const std::string& recorded, const char* current, std::int64_t at) {
    Match match = Match::Same;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (recorded[i] == current[i]) continue;
        if (current[i] != kTornLineMark || recorded[i] == '\n') return Match::Different;
        char before = '\n';
        if (i > 0)
            before = current[i - 1];
        else if (at > 0 && ReadFileAt(fd, &before, 1, at - 1) != 1)
            return Match::Different;
        if (before != '\n') return Match::Different;
        match = Match::Marked;
    }
    return match;
}

// How the file compares with `expected` at `at`; Different when it does not hold as many bytes there.
Match CompareAt(int fd, const std::string& expected, std::int64_t at) {
    char bytes[kFingerprintBytes];
    if (ReadFileAt(fd, bytes, expected.size(), at) != static_cast<ssize_t>(expected.size())) return Match::Different;
    return Compare(fd, expected, bytes, at);
}

Match Worse(Match a, Match b) { return a > b ? a : b; }

}  // namespace

std::string_view Describe(FileChange change) noexcept {
    switch (change) {
        case FileChange::First: return "first look";
        case FileChange::Same: return "unchanged";
        case FileChange::Grown: return "grown";
        case FileChange::Marked: return "torn lines marked in what was read; reading goes on";
        case FileChange::Truncated: return "truncated; read again from its start";
        case FileChange::Replaced: return "replaced by another file; read from its start";
        case FileChange::Rewritten: return "rewritten; read again from its start";
    }
    return "";
}

FileChange ReadPosition::Check(int fd, const struct stat& status, LineReader* lines) const {
    if (!m_named) return FileChange::First;
    const bool byInode = m_identity == FileIdentity::Inodes;
    const bool sameNode =
        m_device == static_cast<std::uint64_t>(status.st_dev) && m_inode == static_cast<std::uint64_t>(status.st_ino);
    if (byInode && !sameNode) return FileChange::Replaced;
    const std::int64_t reached = Reached();
    const std::int64_t size = status.st_size;
    if (size < reached) return FileChange::Truncated;
    const std::size_t length = FingerprintLength(reached);
    if (m_head.size() != length || m_tail.size() != length) return FileChange::Rewritten;  // not recorded
    // The bytes before the position are looked at once the file has grown or changed: while it is unchanged
    // nothing is read behind its head, so polling an idle file stays cheap.
    const bool changed =
        size > reached || m_changedSeconds != status.st_ctim.tv_sec || m_changedNanoseconds != status.st_ctim.tv_nsec;
    // By fingerprints a file of the same size, change time, device and inode as at the last look is taken
    // unread for the one read: the reader opens it at each look, where a read would cost a round trip to the
    // server.
    if (!changed && !byInode && sameNode) return FileChange::Same;
    Match match;
    std::optional<std::string_view> before;
    const bool grown = size > reached;
    const bool whole = reached <= static_cast<std::int64_t>(2 * kFingerprintBytes);
    // A grown file is checked by the bytes just before the position (and, within the first 2 KiB, the head
    // too), read with the block behind them that the reader then goes on with.
    if (grown && length > 0 && lines) before = lines->Preread(whole ? static_cast<std::size_t>(reached) : length);
    if (!changed || length == 0) {
        match = CompareAt(fd, m_head, 0);
    } else if (before) {
        if (before->size() != (whole ? static_cast<std::size_t>(reached) : length)) return FileChange::Rewritten;
        const std::int64_t tailAt = reached - static_cast<std::int64_t>(length);
        match =
            whole ? Worse(Compare(fd, m_head, before->data(), 0), Compare(fd, m_tail, before->data() + tailAt, tailAt))
                  : Compare(fd, m_tail, before->data(), tailAt);
    } else if (reached > static_cast<std::int64_t>(2 * kFingerprintBytes)) {
        match = Worse(CompareAt(fd, m_head, 0), CompareAt(fd, m_tail, reached - static_cast<std::int64_t>(length)));
    } else {
        // Head and tail together are read with one pread.
        char bytes[2 * kFingerprintBytes];
        const auto read = static_cast<std::size_t>(reached);
        if (ReadFileAt(fd, bytes, read, 0) != static_cast<ssize_t>(read)) return FileChange::Rewritten;
        const std::int64_t tailAt = reached - static_cast<std::int64_t>(length);
        match = Worse(Compare(fd, m_head, bytes, 0), Compare(fd, m_tail, bytes + tailAt, tailAt));
    }
    if (match == Match::Different) return FileChange::Rewritten;
    if (match == Match::Marked) return FileChange::Marked;
    return size > reached ? FileChange::Grown : FileChange::Same;
}

void ReadPosition::Follow(FileChange change, const struct stat& status) noexcept {
    if (StartsOver(change)) {
        offset = 0;
        skippedTo = 0;
        m_head.clear();
        m_tail.clear();
    }
    m_named = true;
    m_device = static_cast<std::uint64_t>(status.st_dev);
    m_inode = static_cast<std::uint64_t>(status.st_ino);
    m_changedSeconds = status.st_ctim.tv_sec;
    m_changedNanoseconds = status.st_ctim.tv_nsec;
}

void ReadPosition::Record(int fd, FileChange change, const LineReader* lines) {
    const std::int64_t reached = Reached();
    const std::size_t length = FingerprintLength(reached);
    // What the reader still holds of the bytes before the position is not read again.
    const std::string_view held = lines && reached == offset ? lines->Behind(length) : std::string_view();
    const bool inReader = length > 0 && held.size() == length;
    char bytes[kFingerprintBytes];
    bool recorded = true;
    if (m_head.size() != length || change == FileChange::Marked) {
        if (inReader && reached == static_cast<std::int64_t>(length)) {
            m_head.assign(held);
        } else {
            recorded = ReadFileAt(fd, bytes, length, 0) == static_cast<ssize_t>(length);
            if (recorded) m_head.assign(bytes, length);
        }
    }
    if (recorded && reached <= static_cast<std::int64_t>(kFingerprintBytes)) {
        m_tail = m_head;  // both are the whole of what was read
    } else if (recorded && inReader) {
        m_tail.assign(held);
    } else if (recorded) {
        recorded =
            ReadFileAt(fd, bytes, length, reached - static_cast<std::int64_t>(length)) == static_cast<ssize_t>(length);
        if (recorded) m_tail.assign(bytes, length);
    }
    if (!recorded) {
        // The file cannot be named any more: the next check finds it rewritten, and reading starts again.
        m_head.clear();
        m_tail.clear();
    }
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, const std::string& bytes) {
    if (bytes.empty()) out += '-';
    for (const char byte : bytes) {
        out += kHexDigits[static_cast<unsigned char>(byte) >> 4];
        out += kHexDigits[static_cast<unsigned char>(byte) & 0xF];
    }
}

bool ParseHex(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kFingerprintBytes) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2 ||
            text.substr(i, 2).find_first_of("ABCDEF") != std::string_view::npos)
            return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

template <class Number>
bool ParseDecimal(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && text[0] != '-';
}

}  // namespace

std::string ReadPosition::Save() const {
    std::string text = "1 " + std::to_string(m_device) + " " + std::to_string(m_inode) + " " + std::to_string(offset) +
                       " " + std::to_string(skippedTo) + " ";
    AppendHex(text, m_head);
    text += ' ';
    AppendHex(text, m_tail);
    text += '\n';
    return text;
}

bool ReadPosition::Restore(std::string_view text) {
    if (!text.ends_with('\n')) return false;
    text.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t blank = text.find(' ', start);
        fields.push_back(text.substr(start, blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    ReadPosition restored;
    if (fields.size() != 7 || fields[0] != "1" || !ParseDecimal(fields[1], restored.m_device) ||
        !ParseDecimal(fields[2], restored.m_inode) || !ParseDecimal(fields[3], restored.offset) ||
        !ParseDecimal(fields[4], restored.skippedTo) || !ParseHex(fields[5], restored.m_head) ||
        !ParseHex(fields[6], restored.m_tail))
        return false;
    restored.m_named = true;
    restored.m_changedSeconds = -1;  // unknown: the first check looks at the bytes before the position too
    *this = std::move(restored);
    return true;
}
