// SimpleObject: reference counting and QueryInterface for the platform's small helper objects (class
// factories, modules, containers), which are not component objects and are not aggregatable.
#pragma once

#include <atomic>

#include "com/Unknown.h"

// `Derived` answers IUnknown and every identifier for which its static `Answers(iid)` is true, handing out
// `Face(iid)`. The object starts with one reference, owned by its creator.
template <class Derived, class Primary>
class SimpleObject : public Primary {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || Derived::Answers(iid)) {
            *object = static_cast<Derived*>(this)->Face(iid);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG refs = --m_refs;
        if (refs == 0) delete static_cast<Derived*>(this);
        return refs;
    }

protected:
    SimpleObject() = default;
    virtual ~SimpleObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
};
