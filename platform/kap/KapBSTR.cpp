#include "kap/KapBSTR.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            out.push_back(lead);
            ++p;
            continue;
        }
        // Length and smallest legal value of the sequence; anything malformed gives one U+FFFD for the
        // longest prefix that could still have been valid (the maximal subpart).
        int extra;
        char32_t cp;
        char32_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            const unsigned char lo = i == 0 ? static_cast<unsigned char>(lower) : 0x80;
            const unsigned char hi = i == 0 ? static_cast<unsigned char>(upper) : 0xBF;
            if (p == end || *p < lo || *p > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
        }
        if (!ok) {
            out.push_back(kReplacement);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// ---- BSTRData ----

constinit BSTRData nullBSTRData{BSTRData::Immortal{}};

BSTRData* BSTRData::Create(const OLECHAR* text, UINT length) {
    BSTRData* data = Allocate(length);
    if (length) std::memcpy(data->m_str, text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
    return data;
}

BSTRData* BSTRData::Allocate(UINT length) {
    if (length > (std::numeric_limits<std::uint32_t>::max() - 64) / sizeof(OLECHAR)) throw std::bad_alloc();
    // One block: the data, then the BSTR's length prefix, its units and the terminating zero.
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
    void* block = std::malloc(sizeof(BSTRData) + sizeof(std::uint32_t) + bytes + sizeof(OLECHAR));
    if (!block) throw std::bad_alloc();
    auto* data = new (block) BSTRData();
    data->m_inline = true;
    auto* prefix = reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(block) + sizeof(BSTRData));
    *prefix = static_cast<std::uint32_t>(bytes);
    data->m_str = reinterpret_cast<OLECHAR*>(prefix + 1);
    data->m_str[length] = 0;
    return data;
}

BSTRData* BSTRData::Adopt(BSTR text) {
    auto* data = new (std::nothrow) BSTRData();
    if (!data) {
        SysFreeString(text);
        throw std::bad_alloc();
    }
    data->m_str = text;
    return data;
}

void BSTRData::Release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1 || m_immortal) return;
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
    std::size_t ascii = 0;
    while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80) ++ascii;
    BSTRData* data;
    if (ascii == utf8.size()) {
        // Plain ASCII, the common case: widen straight into the block.
        const UINT length = static_cast<UINT>(utf8.size());
        data = BSTRData::Allocate(length);
        for (UINT i = 0; i < length; ++i) data->m_str[i] = static_cast<unsigned char>(utf8[i]);
    } else {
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

void KapBSTR::CopyOnWrite() {
    if (!m_data->Shared() && m_data != &nullBSTRData) return;
    BSTRData* own = m_data->m_str ? BSTRData::Create(m_data->m_str, Length()) : BSTRData::Adopt(nullptr);
    m_data->Release();
    m_data = own;
}

BSTR* KapBSTR::Out() {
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
