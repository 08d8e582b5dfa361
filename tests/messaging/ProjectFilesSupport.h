// A project folder behind container doubles of the test's, and the message file locations named there: for the
// channels and the delivery on their own, without a component object.
#pragma once

#include <string>

#include "CommunicationManager/messaging/MessageFileLocations.h"
#include "container/ContainerRootConsumer.h"
#include "support/MessagingTestSupport.h"
#include "support/StandIn.h"

namespace testsupport {

// The component's side of a container connection, on its own.
class ContainerConnection final : public StandIn<CLXContainerRootConsumer, IID_ILXContainerRootConsumerServer> {};

// The message files of a project in a temporary folder, named by a container whose project and disk manager
// count their calls and fail on demand; connected for the fixture's life.
struct ProjectFiles {
    TempFolder folder;
    FakeProject project{folder / "project.lxproj"};
    FakeDiskManager diskManager;
    KapComPtr<ILXContainerRootServer> root = MakeRoot(&project, &diskManager);
    ContainerConnection container;
    MessageFileLocations files{container};
    const std::string incoming = folder / "ToOrinServer.txt";
    const std::string outgoing = folder / "FromOrinServer.txt";

    ProjectFiles() {
        if (container.OnConnect(root.Get()) != S_OK) throw std::runtime_error("cannot connect to the container");
    }
    ~ProjectFiles() { container.OnDisconnect(root.Get()); }
    ProjectFiles(const ProjectFiles&) = delete;
    ProjectFiles& operator=(const ProjectFiles&) = delete;
};

}  // namespace testsupport
