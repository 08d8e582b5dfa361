// Numbering: a peer numbers each message one above the highest valid Id among the complete lines of the file
// it appends to, so that the component, which takes only rising Ids, takes it (docs/message-files.md, "A
// message line").
//
// A file of a million lines would be read whole at every send. So how far a file has been read and the
// highest Id up to there are kept with the file, in the extended attribute kNumberingAttribute, and trusted
// only while the file still holds, up to there, the bytes that named it then (its first bytes and those just
// before that place, kFingerprintBytes each, as a reader's position is checked): a send reads only what came
// since. Where the file system keeps no extended attributes, or the bytes changed, the whole file is read.
// The value: "1 END HIGHEST HASH", decimal numbers and HASH the FNV-1a 64-bit hash of those bytes in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char* kNumberingAttribute = "user.lxcomm.numbering";

struct Numbering {
    std::int32_t highest = 0;  // the highest valid Id among the complete lines before `end`
    std::int64_t end = 0;      // just behind the last complete line read
};

// Reads the readable file `fd` for its numbering, from where its attribute says it was read up to, when the
// file still holds what it held there, else from its start.
Numbering ReadNumbering(int fd);

// Records `numbering` in the attribute of the file `fd`, taking what names the file up to `numbering.end`
// from it. Nothing is recorded where the file system or the file's permissions keep no attribute.
void RecordNumbering(int fd, const Numbering& numbering);

// The attribute's value for `numbering` of a file whose bytes are `content`, as RecordNumbering writes it;
// nullopt when the value does not fit the content. For the tests that hold the rule for every implementation.
std::optional<std::string> NumberingValue(const std::string& content, const Numbering& numbering);
