/// \file
/// The container's interfaces: its root, the project and disk manager it offers, and the consumer side that
/// a component implements to be connected to the root. Identifiers are fixed and never reused.
#pragma once

#include "com/Com.h"

/// The identifiers of the container's interfaces.
///@{
inline constexpr IID IID_ILXContainerRootConsumerServer{
    0x2932E658, 0x1953, 0x4041, {0x97, 0x37, 0xB6, 0x31, 0x65, 0x62, 0xE1, 0xD6}};
inline constexpr IID IID_ILXContainerRoot{0x5A1B4257, 0x8BB3, 0x446E, {0xB5, 0x96, 0xBB, 0xD3, 0xDE, 0xB7, 0xD7, 0xFE}};
inline constexpr IID IID_ILXContainerRootServer{
    0x6A5B371D, 0x58E7, 0x4986, {0xA2, 0xDB, 0x7B, 0x7E, 0x0A, 0x25, 0x5F, 0x83}};
inline constexpr IID IID_ILXContainerRootConsumed{
    0x38BE313B, 0x84BA, 0x48FF, {0x99, 0x12, 0x7F, 0xFE, 0xAE, 0x8F, 0x63, 0x4D}};
inline constexpr IID IID_ILXProject{0xCAA33481, 0x38E9, 0x40B7, {0x8A, 0xF5, 0x4D, 0x53, 0x1D, 0x11, 0x27, 0xD9}};
inline constexpr IID IID_ILXDiskManager{0x153EF06C, 0x7984, 0x447B, {0x94, 0x75, 0x47, 0xF9, 0x17, 0x50, 0xB7, 0xCC}};
///@}

/// The current project.
struct ILXProject : IUnknown {
    /// The project's path.
    virtual HRESULT GetProjectPath(BSTR* path) = 0;

protected:
    ~ILXProject() = default;
};

/// Splits and composes file paths the way the container's file system wants them.
struct ILXDiskManager : IUnknown {
    /// Four parts, in order: the root, the folder below it, the name, the extension.
    virtual HRESULT SplitPath(BSTR path, BSTR* root, BSTR* folder, BSTR* name, BSTR* extension) = 0;
    /// Composes a path of the four parts that SplitPath gives.
    virtual HRESULT MakePath(BSTR root, BSTR folder, BSTR name, BSTR extension, BSTR* path) = 0;

protected:
    ~ILXDiskManager() = default;
};

/// The container root as its consumers see it: the way to the container's services. Either out-pointer may
/// come back null when the container has no such service.
struct ILXContainerRoot : IUnknown {
    /// The container's project and disk manager, each with a reference for the caller.
    ///@{
    virtual HRESULT GetProject(ILXProject** project) = 0;
    virtual HRESULT GetDiskManager(ILXDiskManager** diskManager) = 0;
    ///@}

protected:
    ~ILXContainerRoot() = default;
};

/// The root of a server-side container.
struct ILXContainerRootServer : ILXContainerRoot {
protected:
    ~ILXContainerRootServer() = default;
};

/// What a root hands its consumers on connection; it answers QueryInterface for the root interfaces.
struct ILXContainerRootConsumed : IUnknown {
protected:
    ~ILXContainerRootConsumed() = default;
};

/// Implemented by a component that a server-side container connects to its root.
struct ILXContainerRootConsumerServer : IUnknown {
    /// The container connects the component to its root, which the component keeps until OnDisconnect.
    virtual HRESULT OnConnect(ILXContainerRootConsumed* root) = 0;
    /// The container takes the connection back.
    virtual HRESULT OnDisconnect(ILXContainerRootConsumed* root) = 0;

protected:
    ~ILXContainerRootConsumerServer() = default;
};

/// ILXProject is known by IID_ILXProject.
template <>
struct IidOf<ILXProject> : IidIs<IID_ILXProject> {};

/// ILXDiskManager is known by IID_ILXDiskManager.
template <>
struct IidOf<ILXDiskManager> : IidIs<IID_ILXDiskManager> {};

/// ILXContainerRoot is known by IID_ILXContainerRoot.
template <>
struct IidOf<ILXContainerRoot> : IidIs<IID_ILXContainerRoot> {};

/// ILXContainerRootServer is known by IID_ILXContainerRootServer.
template <>
struct IidOf<ILXContainerRootServer> : IidIs<IID_ILXContainerRootServer> {};

/// ILXContainerRootConsumed is known by IID_ILXContainerRootConsumed.
template <>
struct IidOf<ILXContainerRootConsumed> : IidIs<IID_ILXContainerRootConsumed> {};

/// ILXContainerRootConsumerServer is known by IID_ILXContainerRootConsumerServer.
template <>
struct IidOf<ILXContainerRootConsumerServer> : IidIs<IID_ILXContainerRootConsumerServer> {};
