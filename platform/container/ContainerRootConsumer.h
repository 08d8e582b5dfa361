/// \file
/// The container-root consumer support: keeps a component's connection to the container root and gives it
/// the project and disk manager. A component derives from CLXContainerRootConsumer and adds nothing.
#pragma once

#include "container/ContainerInterfaces.h"
#include "kap/KapComPtr.h"

/// ILXContainerRootConsumerServer without IUnknown, which the component answers for all its faces.
class CLXContainerRootConsumer : public ILXContainerRootConsumerServer {
public:
    /// Connecting again replaces the earlier connection; disconnecting drops it whichever root is named.
    ///@{
    HRESULT OnConnect(ILXContainerRootConsumed* root) override;
    HRESULT OnDisconnect(ILXContainerRootConsumed* root) override;
    ///@}
    /// The same, given the root server directly.
    ///@{
    HRESULT OnConnect(ILXContainerRootServer* root);
    HRESULT OnDisconnect(ILXContainerRootServer* root);
    ///@}

    /// The connected root. With `required` set, a missing connection throws
    /// KapResult(E_UNEXPECTED, "Not connected to a container root."); otherwise the pointer may be null.
    ///@{
    KapComPtr<ILXContainerRoot>& ContainerRoot(bool required);
    KapComPtr<ILXContainerRootServer>& ContainerRootServer(bool required);
    ///@}

    /// The connected container's project or disk manager, null when not connected or when the container has
    /// none. A failing container call is thrown as the last error.
    ///@{
    KapComPtr<ILXProject> Project();
    KapComPtr<ILXDiskManager> DiskManager();
    ///@}

protected:
    CLXContainerRootConsumer() = default;
    CLXContainerRootConsumer(const CLXContainerRootConsumer&) = delete;
    CLXContainerRootConsumer& operator=(const CLXContainerRootConsumer&) = delete;
    ~CLXContainerRootConsumer() = default;

private:
    KapComPtr<ILXContainerRoot> m_containerRoot;
    KapComPtr<ILXContainerRootServer> m_containerRootServer;
};
