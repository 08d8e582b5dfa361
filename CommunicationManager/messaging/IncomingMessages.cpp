/*
 * Packs messages into chunks as they are read and turns their texts into BSTRs for delivery.
 * Append writes each entry in the layout that the iterator steps through; Load builds a text in a
 * buffer that it uses again.
 */
#include "CommunicationManager/messaging/IncomingMessages.h"

#include <algorithm>
#include <cstring>

#include "kap/KapBSTR.h"

namespace {
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
}  // namespace

void IncomingMessages::Append(std::int32_t id, std::int32_t type, std::string_view text1, std::string_view text2) {
    const std::size_t bytes = EntryBytes(text1.size(), text2.size());
    // An entry is never split: if it does not fit, the rest of the last chunk stays unused and a
    // new chunk starts, larger than kChunkBytes if the entry needs it.
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < bytes) {
        if (m_chunks.size() == m_chunks.capacity()) m_chunks.reserve(std::max<std::size_t>(8, m_chunks.size() * 2));
        const std::size_t capacity = std::max(kChunkBytes, bytes);
        m_chunks.push_back({std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    }
    Chunk& chunk = m_chunks.back();
    char* at = chunk.bytes.get() + chunk.used;
    const EntryHeader header{id, type, static_cast<std::uint32_t>(text1.size()),
                             static_cast<std::uint32_t>(text2.size())};
    std::memcpy(at, &header, sizeof header);
    char* text = at + sizeof header;
    // Compared as addresses: an empty field's view may hold no pointer at all.
    const auto gap = reinterpret_cast<std::uintptr_t>(text2.data()) - reinterpret_cast<std::uintptr_t>(text1.data());
    // With text1 at address 100 and 5 bytes long, text2 at 106 gives a gap of 6 and takes the
    // single copy.
    if (!text1.empty() && !text2.empty() && gap == text1.size() + 1) {
        // Neighbours in the line, one tab apart (the usual case): one copy, tab included.
        std::memcpy(text, text1.data(), text1.size() + 1 + text2.size());
    } else {
        if (!text1.empty()) std::memcpy(text, text1.data(), text1.size());
        if (!text2.empty()) std::memcpy(text + text1.size() + 1, text2.data(), text2.size());
    }
    // Moved only after the allocations, so one that throws leaves the held messages as they were.
    chunk.used += bytes;
    ++m_count;
}

BSTR DeliveryText::Load(std::string_view utf8) {
    if (utf8.empty()) return nullptr;
    constexpr std::size_t kPrefixUnits = sizeof(std::uint32_t) / sizeof(OLECHAR);
    // UTF-16 never needs more units than the UTF-8 text has bytes.
    if (m_units.size() < kPrefixUnits + utf8.size() + 1) m_units.resize(kPrefixUnits + utf8.size() + 1);
    OLECHAR* const text = m_units.data() + kPrefixUnits;
    std::size_t length = 0;
    while (length < utf8.size() && static_cast<unsigned char>(utf8[length]) < 0x80) {
        text[length] = static_cast<unsigned char>(utf8[length]);
        ++length;
    }
    if (length < utf8.size()) {
        // Converts the whole text again from its start, overwriting the ASCII units written so
        // far.
        const std::u16string wide = Utf8ToUtf16(utf8);
        std::memcpy(text, wide.data(), wide.size() * sizeof(OLECHAR));
        length = wide.size();
    }
    text[length] = 0;
    // The prefix counts bytes without the terminating zero: two units give 4.
    const auto bytes = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(m_units.data(), &bytes, sizeof bytes);
    // Points into m_units, so the receiver must not free it; two texts needed at once take two
    // DeliveryText objects.
    return text;
}
