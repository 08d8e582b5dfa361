/// \file
/// A small container for hosts and tests: a root that holds one project path and a disk manager for POSIX
/// paths. Real containers offer more; this is what a host needs to place a component's files.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "container/ContainerInterfaces.h"

/// POSIX path parts: {root (always empty), folder with its trailing slash, name, extension with its dot}.
/// Leading dots belong to the name (".profile" and ".." have no extension); "a." has the extension ".".
std::array<std::string, 4> SplitPosixPath(std::string_view path);
/// Joins the four parts: a slash is added after a folder that lacks one, a dot before an extension that
/// lacks one.
std::string MakePosixPath(std::string_view root, std::string_view folder, std::string_view name,
                          std::string_view extension);

/// Each gives an object holding one reference for the caller.
///@{
HRESULT LXCreatePosixDiskManager(ILXDiskManager** diskManager);
HRESULT LXCreateSimpleProject(std::string_view projectPath, ILXProject** project);
///@}
/// A root (also an ILXContainerRootConsumed to hand to OnConnect) offering the given services; either may
/// be null, and the root takes its own references.
HRESULT LXCreateSimpleContainerRoot(ILXProject* project, ILXDiskManager* diskManager, ILXContainerRootServer** root);
/// The usual case: a project at `projectPath` and the POSIX disk manager.
HRESULT LXCreateSimpleContainerRoot(std::string_view projectPath, ILXContainerRootServer** root);
