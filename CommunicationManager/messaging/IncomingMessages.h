// IncomingMessages: the messages one read of the incoming file collects, held until they are delivered.
// Each keeps its Id, its type and the UTF-8 bytes of its two texts, packed one after another in large
// chunks; its texts become BSTRs only while it is delivered (DeliveryText), one message at a time. A
// backlog of a million messages so costs about its bytes, not three heap blocks a message.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "com/Com.h"

class IncomingMessages {
public:
    // One held message; the texts point into the store and stay valid while it lives.
    struct Entry {
        std::int32_t id;
        std::int32_t type;
        std::string_view text1;
        std::string_view text2;
    };

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;

        Iterator() = default;
        inline Entry operator*() const noexcept;
        inline Iterator& operator++() noexcept;
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.m_chunk == b.m_chunk && a.m_offset == b.m_offset;
        }

    private:
        friend class IncomingMessages;
        Iterator(const IncomingMessages* store, std::size_t chunk, std::size_t offset) noexcept
            : m_store(store), m_chunk(chunk), m_offset(offset) {}
        const IncomingMessages* m_store = nullptr;
        std::size_t m_chunk = 0;
        std::size_t m_offset = 0;
    };

    IncomingMessages() noexcept = default;
    IncomingMessages(const IncomingMessages&) = delete;
    IncomingMessages& operator=(const IncomingMessages&) = delete;

    // Copies the texts in; throws std::bad_alloc and then holds what it held before.
    void Append(std::int32_t id, std::int32_t type, std::string_view text1, std::string_view text2);

    std::size_t Size() const noexcept { return m_count; }
    bool Empty() const noexcept { return m_count == 0; }
    Iterator begin() const noexcept { return {this, 0, 0}; }
    Iterator end() const noexcept { return {this, m_chunks.size(), 0}; }

private:
    // Every entry: this header, text1's bytes, one byte between (the tab when both were copied at once),
    // text2's bytes, padding to the header's alignment.
    struct EntryHeader {
        std::int32_t id;
        std::int32_t type;
        std::uint32_t length1;
        std::uint32_t length2;
    };
    static constexpr std::size_t EntryBytes(std::size_t length1, std::size_t length2) noexcept {
        const std::size_t bytes = sizeof(EntryHeader) + length1 + 1 + length2;
        return (bytes + alignof(EntryHeader) - 1) & ~(alignof(EntryHeader) - 1);
    }

    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity;
        std::size_t used;
    };
    std::vector<Chunk> m_chunks;
    std::size_t m_count = 0;
};

IncomingMessages::Entry IncomingMessages::Iterator::operator*() const noexcept {
    const char* at = m_store->m_chunks[m_chunk].bytes.get() + m_offset;
    EntryHeader header;
    std::memcpy(&header, at, sizeof header);
    const char* text = at + sizeof header;
    return {header.id, header.type, {text, header.length1}, {text + header.length1 + 1, header.length2}};
}

IncomingMessages::Iterator& IncomingMessages::Iterator::operator++() noexcept {
    const Chunk& chunk = m_store->m_chunks[m_chunk];
    EntryHeader header;
    std::memcpy(&header, chunk.bytes.get() + m_offset, sizeof header);
    m_offset += EntryBytes(header.length1, header.length2);
    if (m_offset >= chunk.used) {
        ++m_chunk;
        m_offset = 0;
    }
    return *this;
}

// One text of the message being delivered, as a BSTR in a buffer that the next message's text reuses. Sinks
// get the texts for the call only and copy what they keep, so delivering needs no heap block per text. The
// empty text is the null BSTR, like the framework's shared empty string; UTF-8 is converted like KapBSTR
// does it (an invalid sequence becomes U+FFFD).
class DeliveryText {
public:
    // Valid until the next Load or the end of this object.
    BSTR Load(std::string_view utf8);

private:
    std::vector<OLECHAR> m_units;  // two units of 32-bit byte length, the text, its terminating zero
};
