#include "container/ContainerRootConsumer.h"

#include "kap/KapGuard.h"

namespace {
void RequireConnection(bool required, bool connected) {
    if (required && !connected) throw KapResult(E_UNEXPECTED, "Not connected to a container root.");
}
}  // namespace

// Returns the member itself, so assigning to the result changes the connection. With `required`
// false the pointer may be empty.
KapComPtr<ILXContainerRoot>& CLXContainerRootConsumer::ContainerRoot(bool required) {
    RequireConnection(required, static_cast<bool>(m_containerRoot));
    return m_containerRoot;
}

KapComPtr<ILXContainerRootServer>& CLXContainerRootConsumer::ContainerRootServer(bool required) {
    RequireConnection(required, static_cast<bool>(m_containerRootServer));
    return m_containerRootServer;
}

HRESULT CLXContainerRootConsumer::OnConnect(ILXContainerRootServer* root) {
    return KapGuard(GUID_NULL, IID_ILXContainerRootConsumerServer, [&] {
        CheckNullDereference(root);
        m_containerRootServer = KapComPtr<ILXContainerRootServer>(root);
        m_containerRoot = KapComPtr<ILXContainerRoot>(root);
        return S_OK;
    });
}

HRESULT CLXContainerRootConsumer::OnConnect(ILXContainerRootConsumed* root) {
    return KapGuard(GUID_NULL, IID_ILXContainerRootConsumerServer, [&] {
        CheckNullDereference(root);
        KapComPtr<ILXContainerRootServer> server;
        if (root->QueryInterface(IID_ILXContainerRootServer, server.OutObject()) == S_OK && server) {
            m_containerRoot = KapComPtr<ILXContainerRoot>(server.Get());
            m_containerRootServer = std::move(server);
            return S_OK;
        }
        KapComPtr<ILXContainerRoot> plain;
        KapThrowIfFailedStandard(root->QueryInterface(IID_ILXContainerRoot, plain.OutObject()));
        m_containerRoot = std::move(plain);
        m_containerRootServer.Reset();
        return S_OK;
    });
}

HRESULT CLXContainerRootConsumer::OnDisconnect(ILXContainerRootServer*) {
    m_containerRoot.Reset();
    m_containerRootServer.Reset();
    return S_OK;
}

// The argument is ignored: whichever root is held is dropped, and repeating the call is harmless.
HRESULT CLXContainerRootConsumer::OnDisconnect(ILXContainerRootConsumed*) {
    m_containerRoot.Reset();
    m_containerRootServer.Reset();
    return S_OK;
}

KapComPtr<ILXProject> CLXContainerRootConsumer::Project() {
    KapComPtr<ILXProject> project;
    if (m_containerRoot) KapThrowIfFailed(m_containerRoot->GetProject(project.Out()));
    return project;
}

KapComPtr<ILXDiskManager> CLXContainerRootConsumer::DiskManager() {
    KapComPtr<ILXDiskManager> diskManager;
    if (m_containerRoot) KapThrowIfFailed(m_containerRoot->GetDiskManager(diskManager.Out()));
    return diskManager;
}
