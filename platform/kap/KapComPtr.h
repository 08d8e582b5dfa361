/// \file
/// KapComPtr: owns one reference on an interface pointer; copies add a reference, reset and destruction
/// release it, and -> refuses a null pointer by throwing.
#pragma once

#include <utility>

#include "com/Unknown.h"
#include "kap/KapResult.h"

template <class T>
/// Owns one reference on an interface pointer of type `T` (see the file's description). Empty by default.
class KapComPtr {
public:
    KapComPtr() noexcept = default;
    /// Empty.
    KapComPtr(std::nullptr_t) noexcept {}
    /// Adds a reference of its own; the caller keeps its own.
    explicit KapComPtr(T* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    /// Takes over a reference that the caller owned.
    static KapComPtr Attach(T* p) noexcept {
        KapComPtr result;
        result.m_p = p;
        return result;
    }
    /// A copy adds a reference of its own; a move hands the reference over.
    ///@{
    KapComPtr(const KapComPtr& other) noexcept : KapComPtr(other.m_p) {}
    KapComPtr(KapComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    KapComPtr& operator=(KapComPtr other) noexcept {
        std::swap(m_p, other.m_p);
        ///@}
        return *this;
    }
    ~KapComPtr() { Reset(); }

    /// Releases what is held and becomes empty.
    void Reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    /// Hands the held reference to the caller and becomes empty.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    /// For out-arguments: releases what is held and gives the address for the callee to fill.
    T** Out() noexcept {
        Reset();
        return &m_p;
    }
    /// The same for an out-argument typed void** beside an interface id (QueryInterface, CreateInstance, class
    /// objects); the callee must hand out that interface as a T.
    void** OutObject() noexcept { return reinterpret_cast<void**>(Out()); }

    /// The held object's interface U, asked for by its identifier `IidOf<U>`, through QueryInterface:
    /// `auto server = root.As<IServer>();` Empty when the object lacks it or nothing is held.
    template <KnownInterface U>
    KapComPtr<U> As() const noexcept {
        KapComPtr<U> other;
        As(&other);
        return other;
    }
    /// The same into `other`, which is emptied first, giving QueryInterface's HRESULT (E_POINTER when nothing is
    /// held): `if (FAILED(manager.As(&dispatch))) ...`
    template <KnownInterface U>
    HRESULT As(KapComPtr<U>* other) const noexcept {
        void** object = other->OutObject();
        return m_p ? m_p->QueryInterface(IidOf<U>::value, object) : E_POINTER;
    }
    /// The forms of 1.0, with the identifier given beside the type, kept so that hosts written against them
    /// still compile; As<U>() and As(&other) say the same with the type alone.
    ///@{
    template <class U>
    KapComPtr<U> As(REFIID iid) const noexcept {
        KapComPtr<U> other;
        As(iid, &other);
        return other;
    }
    template <class U>
    HRESULT As(REFIID iid, KapComPtr<U>* other) const noexcept {
        void** object = other->OutObject();
        return m_p ? m_p->QueryInterface(iid, object) : E_POINTER;
    }
    ///@}
    /// The held pointer, possibly null; no reference is added.
    T* Get() const noexcept { return m_p; }
    /// The held pointer; throws KapResult(E_POINTER) when empty (CheckNullDereference).
    T* operator->() const {
        CheckNullDereference(m_p);
        return m_p;
    }
    /// Whether a pointer is held.
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};
