#include "container/ContainerRootConsumer.h"

#include "kap/KapGuard.h"

namespace {
void RequireConnection(bool required, bool connected) {
    if (required && !connected) throw KapResult(E_UNEXPECTED, "Not connected to a container root.");
}
}  // namespace

KapComPtr<ILXContainerRoot>& CLXContainerRootConsumerServerBase::ContainerRoot(bool required) {
    RequireConnection(required, static_cast<bool>(m_containerRoot));
    return m_containerRoot;
}

KapComPtr<ILXContainerRootServer>& CLXContainerRootConsumerServerBase::ContainerRootServer(bool required) {
    RequireConnection(required, static_cast<bool>(m_containerRootServer));
    return m_containerRootServer;
}

CContainerRootConsumerServerImpl::~CContainerRootConsumerServerImpl() = default;

HRESULT CContainerRootConsumerServerImpl::OnConnect(ILXContainerRootServer* root) {
    return KapGuard(GUID_NULL, IID_ILXContainerRootConsumerServer, [&] {
        CheckNullDereference(root);
        m_containerRootServer = KapComPtr<ILXContainerRootServer>(root);
        m_containerRoot = KapComPtr<ILXContainerRoot>(root);
        return S_OK;
    });
}

HRESULT CContainerRootConsumerServerImpl::OnConnect(ILXContainerRootConsumed* root) {
    return KapGuard(GUID_NULL, IID_ILXContainerRootConsumerServer, [&] {
        CheckNullDereference(root);
        KapComPtr<ILXContainerRootServer> server;
        if (root->QueryInterface(IID_ILXContainerRootServer, server.OutObject()) == S_OK && server) {
            m_containerRoot = KapComPtr<ILXContainerRoot>(server.Get());
            m_containerRootServer = std::move(server);
            return S_OK;
        }
        KapComPtr<ILXContainerRoot> plain;
        KapCheckStandard(root->QueryInterface(IID_ILXContainerRoot, plain.OutObject()));
        m_containerRoot = std::move(plain);
        m_containerRootServer.Reset();
        return S_OK;
    });
}

HRESULT CContainerRootConsumerServerImpl::OnDisconnect(ILXContainerRootServer*) {
    m_containerRoot.Reset();
    m_containerRootServer.Reset();
    return S_OK;
}

HRESULT CContainerRootConsumerServerImpl::OnDisconnect(ILXContainerRootConsumed*) {
    m_containerRoot.Reset();
    m_containerRootServer.Reset();
    return S_OK;
}

void ObtainProject(CLXContainerRootConsumerBase& consumer, ILXProject** project) {
    CheckNullDereference(project);
    *project = nullptr;
    if (auto& root = consumer.ContainerRoot(false)) KapCheck(root->GetProject(project));
}

void ObtainDiskManager(CLXContainerRootConsumerBase& consumer, ILXDiskManager** diskManager) {
    CheckNullDereference(diskManager);
    *diskManager = nullptr;
    if (auto& root = consumer.ContainerRoot(false)) KapCheck(root->GetDiskManager(diskManager));
}

KapComPtr<ILXProject> ObtainProject(CLXContainerRootConsumerBase& consumer) {
    KapComPtr<ILXProject> project;
    ObtainProject(consumer, project.Out());
    return project;
}

KapComPtr<ILXDiskManager> ObtainDiskManager(CLXContainerRootConsumerBase& consumer) {
    KapComPtr<ILXDiskManager> diskManager;
    ObtainDiskManager(consumer, diskManager.Out());
    return diskManager;
}
