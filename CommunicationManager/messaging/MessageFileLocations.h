// MessageFileLocations: where the message files lie, named at the folder of the container's current project.
// Owned by the component object, which it asks for the container; the channels and the watch of the incoming
// file take their paths from here. Each path is composed the first time it is needed and kept once non-empty,
// across a disconnection and a new connection too.
#pragma once

#include <string>
#include <string_view>

#include "container/ContainerRootConsumer.h"
#include "kap/KapBSTR.h"

// The two message files (MessageFormat.h names them).
enum class MessageFile { Incoming, Outgoing };

class MessageFileLocations {
public:
    // `container`: the connection the project and the disk manager are asked through; it outlives this object.
    explicit MessageFileLocations(CLXContainerRootConsumer& container) noexcept : m_container(container) {}
    MessageFileLocations(const MessageFileLocations&) = delete;
    MessageFileLocations& operator=(const MessageFileLocations&) = delete;

    // The path of `file`, kept; composed first if none is kept yet. A failing container call is thrown (and
    // nothing is kept); an empty path is composed again at the next call.
    const std::string& Path(MessageFile file);
    // The path kept for `file`; empty until one is composed.
    const std::string& Kept(MessageFile file) const noexcept { return m_paths[Index(file)]; }
    // The path kept for `file`, or else one composed now and not kept: the watch of the incoming file asks
    // this, and the read that first needs the path composes its own.
    std::string Current(MessageFile file);

    // The path of a message file with `baseName` at the project's location, asked of the project and the disk
    // manager; never kept.
    std::string ComposeMessageFilePath(std::string_view baseName);

private:
    static constexpr std::size_t Index(MessageFile file) noexcept { return file == MessageFile::Incoming ? 0 : 1; }
    // The root and folder of the project's path, as the disk manager splits it.
    void GetProjectLocation(KapBSTR& root, KapBSTR& folder);

    CLXContainerRootConsumer& m_container;
    std::string m_paths[2];  // by Index; empty until composed
};
