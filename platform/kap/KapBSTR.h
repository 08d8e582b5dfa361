/// \file
/// KapBSTR: a reference-counted BSTR whose copies share one BSTRData. The UTF-8/UTF-16 conversions it uses
/// come with it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "com/Com.h"
#include "com/RefCount.h"
#include "com/Utf.h"

/// Shared storage of one BSTR. Made by Create (the string lives in the same block) or around a BSTR handed
/// over by a callee (freed with SysFreeString). The shared null instance is never freed.
class BSTRData {
public:
    static BSTRData* Create(const OLECHAR* text, UINT length);  ///< throws std::bad_alloc
    static BSTRData* Allocate(UINT length);  ///< units left unset, terminator written; throws std::bad_alloc
    static BSTRData* Adopt(BSTR text);       ///< takes ownership; throws std::bad_alloc

    /// Adds a sharer.
    void AddRef() noexcept { RefCount::Add(m_refs); }
    /// Drops a sharer; the last one frees the storage (never the shared null instance).
    void Release() noexcept;
    /// Whether another KapBSTR holds it too.
    bool Shared() const noexcept { return RefCount::Read(m_refs) != 1; }

    /// The string, null for the empty string.
    BSTR m_str = nullptr;

    /// The tag of the constructor below.
    struct Immortal {};
    /// Makes the shared null instance, which counts no references and is never freed.
    constexpr explicit BSTRData(Immortal) : m_immortal(true) {}

private:
    constexpr BSTRData() = default;
    std::atomic<long> m_refs{1};
    bool m_inline = false;
    bool m_immortal = false;
};

/// The empty string shared by every default KapBSTR; constant-initialised, so usable during static set-up.
extern BSTRData nullBSTRData;

/// A BSTR that frees itself: copies share the string (BSTRData) instead of copying it, and the text converts
/// from and to UTF-8. The default is the empty string, held as a null BSTR.
class KapBSTR {
public:
    KapBSTR() noexcept;
    /// From UTF-8 text (a null `const char*` is the empty string), or from UTF-16 text.
    ///@{
    explicit KapBSTR(std::string_view utf8);
    explicit KapBSTR(const std::string& utf8) : KapBSTR(std::string_view(utf8)) {}
    explicit KapBSTR(const char* utf8) : KapBSTR(std::string_view(utf8 ? utf8 : "")) {}
    explicit KapBSTR(std::u16string_view text);
    ///@}
    /// A copy of a BSTR's units (embedded zeros kept); null gives the empty string.
    static KapBSTR FromBStr(BSTR text);
    /// Takes ownership of a BSTR that a callee allocated.
    static KapBSTR Attach(BSTR text);

    /// Copies share the string; nothing is copied and nothing throws.
    ///@{
    KapBSTR(const KapBSTR& other) noexcept;
    KapBSTR(KapBSTR&& other) noexcept;
    KapBSTR& operator=(const KapBSTR& other) noexcept;
    KapBSTR& operator=(KapBSTR&& other) noexcept;
    ///@}
    ~KapBSTR();

    /// For in-arguments: the held BSTR, owned by this object (null for the empty string).
    operator BSTR() const noexcept { return m_data->m_str; }
    /// The same, by name.
    BSTR Get() const noexcept { return m_data->m_str; }

    /// For out-arguments: drops the current text, then gives the address of a null BSTR that the callee fills.
    /// The traps: never pass it while another argument of the same call reads this object.
    BSTR* Out();

    /// The length in UTF-16 units.
    UINT Length() const noexcept { return SysStringLen(m_data->m_str); }
    /// Whether the string is empty.
    bool Empty() const noexcept { return Length() == 0; }
    /// The UTF-16 units, valid while this object holds them.
    std::u16string_view View() const noexcept { return {m_data->m_str ? m_data->m_str : u"", Length()}; }
    /// The UTF-8 form, for texts and file paths alike.
    std::string ToString() const { return Utf16ToUtf8(View()); }
    /// A caller-owned copy, for handing out through an out-argument.
    BSTR Copy() const;

    /// Whether the two share one storage (copies of each other).
    bool SharesWith(const KapBSTR& other) const noexcept { return m_data == other.m_data; }
    /// Compares the texts, unit by unit.
    friend bool operator==(const KapBSTR& a, const KapBSTR& b) noexcept { return a.View() == b.View(); }

private:
    explicit KapBSTR(BSTRData* data) noexcept : m_data(data) {}
    BSTRData* m_data;
};
