// The container-root consumer support: keeps a component's connection to the container root and gives it
// the project and disk manager. A component derives from CLXContainerRootConsumerServerImpl and adds nothing.
#pragma once

#include "container/ContainerInterfaces.h"
#include "kap/KapComPtr.h"

// Access to the connected root. With `required` set, a missing connection throws
// KapResult(E_UNEXPECTED, "Not connected to a container root."); otherwise the pointer may be null.
class CLXContainerRootConsumerBase {
public:
    virtual KapComPtr<ILXContainerRoot>& ContainerRoot(bool required) = 0;
    virtual KapComPtr<ILXContainerRootServer>& ContainerRootServer(bool required) = 0;

protected:
    ~CLXContainerRootConsumerBase() = default;
};

class CLXContainerRootConsumerServerBase : public CLXContainerRootConsumerBase {
public:
    KapComPtr<ILXContainerRoot>& ContainerRoot(bool required) override;
    KapComPtr<ILXContainerRootServer>& ContainerRootServer(bool required) override;

protected:
    ~CLXContainerRootConsumerServerBase() = default;
    KapComPtr<ILXContainerRoot> m_containerRoot;
    KapComPtr<ILXContainerRootServer> m_containerRootServer;
};

// The connection operations, in their slot order after the destructor.
template <class TRootServer, class TConsumerInterface>
class CContainerRootConsumerImplBase {
public:
    virtual ~CContainerRootConsumerImplBase() = default;
    virtual HRESULT OnConnect(TRootServer* root) = 0;
    virtual HRESULT OnConnect(ILXContainerRootConsumed* root) = 0;
    virtual HRESULT OnDisconnect(TRootServer* root) = 0;
    virtual HRESULT OnDisconnect(ILXContainerRootConsumed* root) = 0;
};

class CContainerRootConsumerServerImpl
    : public CContainerRootConsumerImplBase<ILXContainerRootServer, ILXContainerRootConsumerServer>,
      public CLXContainerRootConsumerServerBase {
public:
    ~CContainerRootConsumerServerImpl() override;
    // Connecting again replaces the earlier connection; disconnecting drops it whichever root is named.
    HRESULT OnConnect(ILXContainerRootServer* root) override;
    HRESULT OnConnect(ILXContainerRootConsumed* root) override;
    HRESULT OnDisconnect(ILXContainerRootServer* root) override;
    HRESULT OnDisconnect(ILXContainerRootConsumed* root) override;
};

// Puts the consumer interface's two methods on the implementation above.
template <class TRootServer, class TConsumerInterface, class TImpl>
class CLXContainerRootConsumerImplBase : public TConsumerInterface, public TImpl {
public:
    using TImpl::OnConnect;
    using TImpl::OnDisconnect;
    HRESULT OnConnect(ILXContainerRootConsumed* root) override { return TImpl::OnConnect(root); }
    HRESULT OnDisconnect(ILXContainerRootConsumed* root) override { return TImpl::OnDisconnect(root); }
};

class CLXContainerRootConsumerServerImpl
    : public CLXContainerRootConsumerImplBase<ILXContainerRootServer, ILXContainerRootConsumerServer,
                                              CContainerRootConsumerServerImpl> {};

// The connected container's project or disk manager, null when not connected or when the container has
// none. A failing container call is thrown as the last error.
KapComPtr<ILXProject> ObtainProject(CLXContainerRootConsumerBase& consumer);
KapComPtr<ILXDiskManager> ObtainDiskManager(CLXContainerRootConsumerBase& consumer);
// The same, filling `*diskManager`, which must be null on entry; the caller owns the reference.
void ObtainDiskManager(CLXContainerRootConsumerBase& consumer, ILXDiskManager** diskManager);
void ObtainProject(CLXContainerRootConsumerBase& consumer, ILXProject** project);
