/// \file
/// KapModule: the framework's account of one module (a component library, or the program itself): its live
/// objects, the class objects that callers hold and the server locks. Its DllCanUnloadNow answers from these
/// alone, so one module's objects never keep another loaded.
#pragma once

#include <atomic>

#include "com/LockCount.h"
#include "com/RefCount.h"

/// The framework's account of one module (see the file's description); each module has its own,
/// g_kapThisModule.
class KapModule {
public:
    constexpr KapModule() noexcept = default;
    KapModule(const KapModule&) = delete;
    KapModule& operator=(const KapModule&) = delete;

    /// Count the module's live objects (CKapUnknown does it for each of its objects).
    ///@{
    void ObjectCreated() noexcept { RefCount::Add(m_objects); }
    void ObjectDestroyed() noexcept { RefCount::Drop(m_objects); }
    ///@}
    /// A class object (or an XPCOM module) handed out counts like a lock until it is destroyed: its code and
    /// its records live in the module, and a caller may still create through it.
    ///@{
    void ClassObjectCreated() noexcept { RefCount::Add(m_classObjects); }
    void ClassObjectDestroyed() noexcept { RefCount::Drop(m_classObjects); }
    ///@}
    /// IClassFactory::LockServer.
    LockCount& ServerLocks() noexcept { return m_serverLocks; }

    /// True when nothing of the module is in use.
    bool CanUnload() const noexcept {
        return RefCount::Read(m_objects) == 0 && RefCount::Read(m_classObjects) == 0 && !m_serverLocks.Locked();
    }

private:
    std::atomic<long> m_objects{0};
    std::atomic<long> m_classObjects{0};
    LockCount m_serverLocks;
};

/// The account of the module that this code is linked into. Hidden, so every shared object (and the program)
/// has its own; framework functions take it as a default argument, which is evaluated in the caller's module.
__attribute__((visibility("hidden"))) inline constinit KapModule g_kapThisModule;
