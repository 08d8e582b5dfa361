// Helpers for the platform and component-object tests: reading and leaving the thread's error info, a
// temporary folder that removes itself, and an IUnknown that only counts its references.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "com/Com.h"
#include "kap/KapBSTR.h"
#include "support/CaseNames.h"
#include "support/StandIn.h"
#include "support/TempFolder.h"

namespace testsupport {

// What the thread's error info said, taken (and so cleared) by TakeErrorInfo.
struct TakenErrorInfo {
    bool present = false;
    GUID guid = GUID_NULL;
    std::string description;
    std::string source;
};

inline TakenErrorInfo TakeErrorInfo() {
    TakenErrorInfo taken;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return taken;
    taken.present = true;
    info->GetGUID(&taken.guid);
    BSTR text = nullptr;
    info->GetDescription(&text);
    taken.description = KapBSTR::Attach(text).ToString();
    BSTR source = nullptr;
    info->GetSource(&source);
    taken.source = KapBSTR::Attach(source).ToString();
    info->Release();
    return taken;
}

// Leaves error info with `description` on this thread, as a failing callee would.
inline void LeaveErrorInfo(const std::string& description, REFGUID guid = GUID_NULL) {
    const std::u16string text = Utf8ToUtf16(description);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(CreateErrorInfoObject(guid, nullptr, text.c_str(), &info), S_OK);
    SetErrorInfo(0, info);
    info->Release();
}

// An IUnknown that counts its references and never deletes itself; answers IUnknown only.
class CountedUnknown final : public StandIn<IUnknown> {};

// The outer object of an aggregate: counts its own references and queries, answers IUnknown itself and
// lends every other interface from the inner object's non-delegating unknown.
class OuterUnknown final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        ++queries;
        if (iid != IID_IUnknown) return inner->QueryInterface(iid, object);
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    IUnknown* inner = nullptr;
    ULONG refs = 1;
    int queries = 0;
};

}  // namespace testsupport
