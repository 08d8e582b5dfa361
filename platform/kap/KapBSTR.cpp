/*
 * Keeps UTF-16 text in counted blocks that several string objects can share, so that copying a
 * string only changes a count. A string object points at a block for its whole life, the shared
 * null one standing for empty text, which is why m_data is used without a null test. Text built
 * here lives in the same allocation as its counter, while a BSTR taken over stays separate, and
 * the last release treats the two differently.
 */
#include "kap/KapBSTR.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "com/AsciiText.h"

// ---- BSTRData ----

constinit BSTRData nullBSTRData{BSTRData::Immortal{}};

BSTRData* BSTRData::Create(const OLECHAR* text, UINT length) {
    BSTRData* data = Allocate(length);
    if (length) std::memcpy(data->m_str, text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
    return data;
}

BSTRData* BSTRData::Allocate(UINT length) {
    // Keeps the byte count within the 32-bit prefix, with 64 bytes to spare: at most 2147483615
    // units.
    if (length > (std::numeric_limits<std::uint32_t>::max() - 64) / sizeof(OLECHAR)) throw std::bad_alloc();
    // One block: the data, then the BSTR's length prefix, its units and the terminating zero.
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
    void* block = std::malloc(sizeof(BSTRData) + sizeof(std::uint32_t) + bytes + sizeof(OLECHAR));
    if (!block) throw std::bad_alloc();
    auto* data = new (block) BSTRData();
    data->m_inline = true;
    auto* prefix = reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(block) + sizeof(BSTRData));
    *prefix = static_cast<std::uint32_t>(bytes);
    // BSTR functions read the length from the four bytes before the pointer, so the units must
    // follow the prefix directly. For "abc" the prefix holds 6 and the terminator lands at index
    // 3.
    data->m_str = reinterpret_cast<OLECHAR*>(prefix + 1);
    data->m_str[length] = 0;
    return data;
}

BSTRData* BSTRData::Adopt(BSTR text) {
    auto* data = new (std::nothrow) BSTRData();
    if (!data) {
        // Ownership passes even on failure, so the caller must not free the text after the
        // exception.
        SysFreeString(text);
        throw std::bad_alloc();
    }
    data->m_str = text;
    return data;
}

void BSTRData::Release() noexcept {
    if (RefCount::Drop(m_refs) != 0 || m_immortal) return;
    // An inline string is part of this malloc block and must not reach SysFreeString.
    if (m_inline) {
        this->~BSTRData();
        std::free(this);
    } else {
        SysFreeString(m_str);
        delete this;
    }
}

// ---- KapBSTR ----

KapBSTR::KapBSTR() noexcept : m_data(&nullBSTRData) { m_data->AddRef(); }

KapBSTR::KapBSTR(std::u16string_view text) : KapBSTR() {
    if (text.empty()) return;
    if (text.size() > std::numeric_limits<UINT>::max() / 4) throw std::bad_alloc();
    BSTRData* data = BSTRData::Create(text.data(), static_cast<UINT>(text.size()));
    m_data->Release();
    m_data = data;
}

KapBSTR::KapBSTR(std::string_view utf8) : KapBSTR() {
    if (utf8.empty()) return;
    if (utf8.size() > std::numeric_limits<UINT>::max() / 4) throw std::bad_alloc();
    // Plain ASCII, the common case, widens straight into the block; anything else goes the long way.
    BSTRData* data = BSTRData::Allocate(static_cast<UINT>(utf8.size()));
    if (!WidenAscii(utf8, data->m_str)) {
        data->Release();
        const std::u16string wide = Utf8ToUtf16(utf8);
        data = BSTRData::Create(wide.data(), static_cast<UINT>(wide.size()));
    }
    m_data->Release();
    m_data = data;
}

KapBSTR KapBSTR::FromBStr(BSTR text) {
    if (SysStringLen(text) == 0) return KapBSTR();
    return KapBSTR(BSTRData::Create(text, SysStringLen(text)));
}

KapBSTR KapBSTR::Attach(BSTR text) {
    if (!text) return KapBSTR();
    return KapBSTR(BSTRData::Adopt(text));
}

KapBSTR::KapBSTR(const KapBSTR& other) noexcept : m_data(other.m_data) { m_data->AddRef(); }

KapBSTR::KapBSTR(KapBSTR&& other) noexcept : m_data(other.m_data) {
    other.m_data = &nullBSTRData;
    nullBSTRData.AddRef();
}

KapBSTR& KapBSTR::operator=(const KapBSTR& other) noexcept {
    // Adding first protects self-assignment: a sole holder's count goes 1, 2, 1 and does not touch
    // 0.
    other.m_data->AddRef();
    m_data->Release();
    m_data = other.m_data;
    return *this;
}

KapBSTR& KapBSTR::operator=(KapBSTR&& other) noexcept {
    if (this != &other) std::swap(m_data, other.m_data);
    return *this;
}

KapBSTR::~KapBSTR() { m_data->Release(); }

BSTR* KapBSTR::Out() {
    // A fresh block leaves the old text to its other sharers; making it before the release keeps
    // the current text if memory runs out.
    BSTRData* fresh = BSTRData::Adopt(nullptr);
    m_data->Release();
    m_data = fresh;
    return &m_data->m_str;
}

BSTR KapBSTR::Copy() const {
    if (!m_data->m_str) return nullptr;
    BSTR copy = SysAllocStringLen(m_data->m_str, Length());
    if (!copy) throw std::bad_alloc();
    return copy;
}
