#include "osk/OskTypeLib.h"

#include <ffi.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/CaughtFailure.h"
#include "com/ErrorInfo.h"
#include "com/SimpleObject.h"
#include "com/Utf.h"
#include "osk/OskConvert.h"

namespace {

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string FoldedName(const std::string& ascii) {
    std::u16string folded;
    for (char c : ascii) folded += FoldCase(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return folded;
}

// Names in a type library are ASCII identifiers; a query matches when it equals one, ignoring ASCII case.
bool NameMatches(const std::u16string& folded, LPCOLESTR query) {
    if (!query) return false;
    std::size_t i = 0;
    for (; i < folded.size(); ++i)
        if (query[i] == 0 || FoldCase(query[i]) != folded[i]) return false;
    return query[i] == 0;
}

// A new BSTR holding the UTF-8 text; null when memory runs out.
BSTR NewBstr(const std::string& text) noexcept {
    try {
        const std::u16string units = Utf8ToUtf16(text);
        return SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ffi_type* FfiType(OskType type) {
    switch (type) {
        case OskType::Long: return &ffi_type_sint32;
        case OskType::Double: return &ffi_type_double;
        case OskType::Bstr:
        case OskType::Interface:
        case OskType::LongPointer: return &ffi_type_pointer;
    }
    return &ffi_type_pointer;
}

// One method, ready to be called: its call interface is prepared once, when the library is built.
struct PreparedMethod {
    const OskMethod* description = nullptr;
    std::u16string foldedName;
    std::vector<std::u16string> foldedParameterNames;
    UINT argumentCount = 0;  // parameters that the caller passes: all but the [retval] one
    bool hasRetval = false;
    std::vector<ffi_type*> argumentTypes;  // the instance pointer first; the call interface points into it
    ffi_cif cif{};
};

// One argument's storage for the call.
union ArgumentValue {
    LONG longValue;
    double doubleValue;
    void* pointer;
};

// The arguments of one call, with room for the common case on the stack. Each entry has its storage, its
// address for the call, the interface reference taken for it (released when the call is over) and the index
// in rgvarg of the argument that fills it. Nothing here allocates once constructed, so a conversion that
// succeeded always has its reference recorded.
class CallArguments {
public:
    explicit CallArguments(std::size_t count) {
        if (count > kInline) {
            m_heapEntries = std::make_unique<Entry[]>(count);
            m_heapAddresses = std::make_unique<void*[]>(count);
            m_entries = m_heapEntries.get();
            m_addresses = m_heapAddresses.get();
        }
        m_count = count;
        for (std::size_t i = 0; i < count; ++i) {
            m_entries[i].held = nullptr;
            m_entries[i].source = kNoSource;
        }
    }
    CallArguments(const CallArguments&) = delete;
    CallArguments& operator=(const CallArguments&) = delete;
    ~CallArguments() {
        for (std::size_t i = 0; i < m_count; ++i)
            if (m_entries[i].held) m_entries[i].held->Release();
    }

    ArgumentValue& Value(std::size_t index) {
        m_addresses[index] = &m_entries[index].value;
        return m_entries[index].value;
    }
    void** Addresses() { return m_addresses; }
    // An interface pointer obtained for entry `index`, released when the call is over.
    void Hold(std::size_t index, IUnknown* reference) noexcept { m_entries[index].held = reference; }
    // Where entry `index` takes its argument from: an index into rgvarg, or kNoSource.
    UINT& Source(std::size_t index) { return m_entries[index].source; }

    static constexpr UINT kNoSource = ~0u;

private:
    struct Entry {
        ArgumentValue value;
        IUnknown* held;
        UINT source;
    };
    static constexpr std::size_t kInline = 16;
    Entry m_inlineEntries[kInline];
    void* m_inlineAddresses[kInline];
    std::unique_ptr<Entry[]> m_heapEntries;
    std::unique_ptr<void*[]> m_heapAddresses;
    Entry* m_entries = m_inlineEntries;
    void** m_addresses = m_inlineAddresses;
    std::size_t m_count = 0;
};

// Converts the argument for entry `index` of the call into its storage.
HRESULT ConvertArgument(const OskParameter& parameter, const VARIANT& argument, std::size_t index,
                        CallArguments& call) {
    ArgumentValue& value = call.Value(index);
    switch (parameter.type) {
        case OskType::Long: return OskToLong(argument, &value.longValue);
        case OskType::Double: return OskToDouble(argument, &value.doubleValue);
        case OskType::Bstr: {
            BSTR text = nullptr;
            const HRESULT hr = OskToBstr(argument, &text);
            value.pointer = text;
            return hr;
        }
        case OskType::Interface: {
            IUnknown* face = nullptr;
            const HRESULT hr = OskToInterface(argument, parameter.interfaceId, &face);
            call.Hold(index, face);
            value.pointer = face;
            return hr;
        }
        case OskType::LongPointer: {
            LONG* target = nullptr;
            const HRESULT hr = OskToLongPointer(argument, &target);
            value.pointer = target;
            return hr;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// The exception record of a method that failed: its HRESULT, and the description and source that it left
// as the thread's error info.
void FillException(EXCEPINFO& exception, HRESULT hr) {
    std::memset(&exception, 0, sizeof exception);
    exception.scode = hr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        if (FAILED(info->GetDescription(&exception.bstrDescription))) exception.bstrDescription = nullptr;
        if (FAILED(info->GetSource(&exception.bstrSource))) exception.bstrSource = nullptr;
        info->Release();
    }
}

class TypeLibObject;

// A part of its library, whose reference count it shares.
class TypeInfoObject final : public SingleInterfaceObject<TypeInfoObject, ITypeInfo, ObjectLifetime::PartOfOwner> {
public:
    TypeInfoObject(TypeLibObject& owner, const OskInterface& description);
    ~TypeInfoObject() = default;

    TypeLibObject& Owner() const noexcept { return m_owner; }

    HRESULT GetGuid(GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = m_description.id;
        return S_OK;
    }
    HRESULT GetFuncCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(m_methods.size());
        return S_OK;
    }
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) override;
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override;
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override;
    HRESULT GetFuncId(UINT index, MEMBERID* id) override {
        if (!id) return E_POINTER;
        if (index >= m_methods.size()) return TYPE_E_ELEMENTNOTFOUND;
        *id = m_methods[index].description->id;
        return S_OK;
    }

    const OskInterface& Description() const noexcept { return m_description; }

private:
    const PreparedMethod* FindMethod(MEMBERID id) const noexcept {
        for (const PreparedMethod& method : m_methods)
            if (method.description->id == id) return &method;
        return nullptr;
    }

    TypeLibObject& m_owner;
    const OskInterface& m_description;
    std::vector<PreparedMethod> m_methods;
};

// Owns the description and the type information objects; they share its reference count.
class TypeLibObject final : public SingleInterfaceObject<TypeLibObject, ITypeLib> {
public:
    explicit TypeLibObject(const OskLibrary& description) : m_description(description) {
        for (const OskInterface& definition : m_description.interfaces)
            m_infos.push_back(std::make_unique<TypeInfoObject>(*this, definition));
    }

    UINT GetTypeInfoCount() override { return static_cast<UINT>(m_infos.size()); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index >= m_infos.size()) return TYPE_E_ELEMENTNOTFOUND;
        return Hand(m_infos[index].get(), info);
    }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        for (const auto& candidate : m_infos)
            if (candidate->Description().id == guid) return Hand(candidate.get(), info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetLibAttr(GUID* libraryId, WORD* majorVersion, WORD* minorVersion) override {
        if (libraryId) *libraryId = m_description.id;
        if (majorVersion) *majorVersion = m_description.majorVersion;
        if (minorVersion) *minorVersion = m_description.minorVersion;
        return S_OK;
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~TypeLibObject() = default;

    static HRESULT Hand(TypeInfoObject* info, ITypeInfo** out) {
        info->AddRef();
        *out = info;
        return S_OK;
    }

    const OskLibrary m_description;
    std::vector<std::unique_ptr<TypeInfoObject>> m_infos;
};

TypeInfoObject::TypeInfoObject(TypeLibObject& owner, const OskInterface& description)
    : m_owner(owner), m_description(description) {
    m_methods.resize(description.methods.size());
    for (std::size_t m = 0; m < m_methods.size(); ++m) {
        PreparedMethod& prepared = m_methods[m];
        const OskMethod& method = description.methods[m];
        prepared.description = &method;
        prepared.foldedName = FoldedName(method.name);
        prepared.argumentTypes.push_back(&ffi_type_pointer);
        for (const OskParameter& parameter : method.parameters) {
            prepared.foldedParameterNames.push_back(FoldedName(parameter.name));
            prepared.argumentTypes.push_back(FfiType(parameter.type));
            if (parameter.retval)
                prepared.hasRetval = true;
            else
                ++prepared.argumentCount;
        }
        if (ffi_prep_cif(&prepared.cif, FFI_DEFAULT_ABI, static_cast<unsigned>(prepared.argumentTypes.size()),
                         &ffi_type_sint32, prepared.argumentTypes.data()) != FFI_OK)
            throw std::runtime_error("cannot prepare the call of " + method.name);
    }
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const PreparedMethod* method = nullptr;
    for (const PreparedMethod& candidate : m_methods)
        if (NameMatches(candidate.foldedName, names[0])) method = &candidate;
    if (!method) {
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    ids[0] = method->description->id;
    HRESULT hr = S_OK;
    // Further names are the method's parameters, identified by their position.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        for (std::size_t p = 0; p < method->foldedParameterNames.size(); ++p)
            if (NameMatches(method->foldedParameterNames[p], names[i])) ids[i] = static_cast<DISPID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) {
    const PreparedMethod* method = FindMethod(id);
    if (!method) return TYPE_E_ELEMENTNOTFOUND;
    BSTR nameText = nullptr;
    BSTR docText = nullptr;
    if ((name && !(nameText = NewBstr(method->description->name))) ||
        (docString && !(docText = NewBstr(method->description->helpString)))) {
        SysFreeString(nameText);
        return E_OUTOFMEMORY;
    }
    if (name) *name = nameText;
    if (docString) *docString = docText;
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfoObject::GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) {
    if (!names || !count) return E_POINTER;
    *count = 0;
    const PreparedMethod* method = FindMethod(id);
    if (!method) return TYPE_E_ELEMENTNOTFOUND;
    std::vector<const std::string*> wanted{&method->description->name};
    for (const OskParameter& parameter : method->description->parameters)
        if (!parameter.retval) wanted.push_back(&parameter.name);
    UINT written = 0;
    for (; written < wanted.size() && written < maxNames; ++written) {
        names[written] = NewBstr(*wanted[written]);
        if (!names[written]) {
            while (written > 0) SysFreeString(names[--written]);
            return E_OUTOFMEMORY;
        }
    }
    *count = written;
    return S_OK;
}

HRESULT TypeInfoObject::Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* exception, UINT* argError) {
    if (!instance) return E_INVALIDARG;
    const PreparedMethod* method = FindMethod(id);
    // A method answers a method call, a property read a property get; script clients often ask for both.
    if (!method || !(flags & (method->description->propertyGet ? DISPATCH_PROPERTYGET : DISPATCH_METHOD)))
        return DISP_E_MEMBERNOTFOUND;
    if (!params) return E_INVALIDARG;
    if (params->cArgs != 0 && !params->rgvarg) return E_INVALIDARG;
    const UINT named = params->cNamedArgs;
    if (named > params->cArgs || (named != 0 && !params->rgdispidNamedArgs)) return E_INVALIDARG;
    if (params->cArgs > method->argumentCount) return DISP_E_BADPARAMCOUNT;

    const std::vector<OskParameter>& parameters = method->description->parameters;
    CallArguments call(parameters.size() + 1);
    call.Value(0).pointer = instance;
    // Positional arguments come after the named ones in rgvarg, last first: the k-th of them fills the k-th
    // parameter that the caller passes. A named argument's identifier is its parameter's index.
    const UINT positional = params->cArgs - named;
    for (UINT i = 0, k = 0; i < parameters.size() && k < positional; ++i)
        if (!parameters[i].retval) call.Source(i + 1) = params->cArgs - 1 - k++;
    for (UINT j = 0; j < named; ++j) {
        const DISPID parameter = params->rgdispidNamedArgs[j];
        if (parameter < 0 || static_cast<std::size_t>(parameter) >= parameters.size() || parameters[parameter].retval ||
            call.Source(parameter + 1) != CallArguments::kNoSource) {
            if (argError) *argError = j;
            return DISP_E_PARAMNOTFOUND;
        }
        call.Source(parameter + 1) = j;
    }
    // Each argument now fills a parameter of its own; one left without is too few.
    if (params->cArgs < method->argumentCount) return DISP_E_BADPARAMCOUNT;

    LONG retval = 0;
    for (UINT i = 0; i < parameters.size(); ++i) {
        if (parameters[i].retval) {
            call.Value(i + 1).pointer = &retval;
            continue;
        }
        const UINT position = call.Source(i + 1);
        const HRESULT hr = ConvertArgument(parameters[i], params->rgvarg[position], i + 1, call);
        if (hr != S_OK) {
            if (argError) *argError = position;
            return hr;
        }
    }

    // What the method leaves as error info describes its own failure, not an earlier one.
    SetErrorInfo(0, nullptr);
    void** table = *static_cast<void***>(instance);
    ffi_arg returned = 0;  // small results come back widened to a full register
    ffi_call(const_cast<ffi_cif*>(&method->cif), reinterpret_cast<void (*)()>(table[method->description->slot]),
             &returned, call.Addresses());
    const auto hr = static_cast<HRESULT>(static_cast<std::uint32_t>(returned));
    if (FAILED(hr)) {
        // Without a record the method's own HRESULT is the most a caller can be told; its error info stays.
        if (!exception) return hr;
        FillException(*exception, hr);
        return DISP_E_EXCEPTION;
    }
    if (result) {
        VariantInit(result);
        result->llVal = 0;
        if (method->hasRetval) {
            result->vt = VT_I4;
            result->lVal = retval;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT OskCreateTypeLib(const OskLibrary& description, ITypeLib** library) {
    if (!library) return E_POINTER;
    *library = nullptr;
    try {
        *library = new TypeLibObject(description);
        return S_OK;
    } catch (...) {
        return TranslateCaughtException().hr;
    }
}
