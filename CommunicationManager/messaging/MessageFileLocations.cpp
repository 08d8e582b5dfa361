#include "CommunicationManager/messaging/MessageFileLocations.h"

#include "CommunicationManager/messaging/MessageFormat.h"
#include "kap/KapResult.h"

namespace {

std::string_view BaseName(MessageFile file) noexcept {
    return file == MessageFile::Incoming ? kIncomingFileName : kOutgoingFileName;
}

}  // namespace

const std::string& MessageFileLocations::Path(MessageFile file) {
    std::string& path = m_paths[Index(file)];
    if (path.empty()) path = ComposeMessageFilePath(BaseName(file));
    return path;
}

std::string MessageFileLocations::Current(MessageFile file) {
    const std::string& kept = Kept(file);
    return kept.empty() ? ComposeMessageFilePath(BaseName(file)) : kept;
}

std::string MessageFileLocations::ComposeMessageFilePath(std::string_view baseName) {
    KapBSTR root, folder;
    GetProjectLocation(root, folder);
    const KapBSTR extension(kMessageFileExtension), name(baseName);
    KapBSTR path;
    KapThrowIfFailed(m_container.DiskManager()->MakePath(root, folder, name, extension, path.Out()));
    return path.ToString();
}

void MessageFileLocations::GetProjectLocation(KapBSTR& root, KapBSTR& folder) {
    KapBSTR projectPath;
    KapThrowIfFailed(m_container.Project()->GetProjectPath(projectPath.Out()));
    KapBSTR name, extension;
    KapThrowIfFailed(
        m_container.DiskManager()->SplitPath(projectPath, root.Out(), folder.Out(), name.Out(), extension.Out()));
}
