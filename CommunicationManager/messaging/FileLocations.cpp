/*
 * Works out the paths of the incoming and outgoing message files at first use and keeps them in
 * fields. Both lie at the location split off the project's path; only their base names differ.
 */
#include "CommunicationManager/CLXCommunicationManager.h"

namespace {
constexpr std::string_view IncomingFileBaseName = "ToOrinServer";
constexpr std::string_view OutgoingFileBaseName = "FromOrinServer";
constexpr std::string_view MessageFileExtension = "txt";  // without its dot
}  // namespace

const std::string& CLXCommunicationManager::GetReadPath() {
    if (m_readPath.empty()) ComposeMessageFilePath(m_readPath, IncomingFileBaseName);
    return m_readPath;
}

const std::string& CLXCommunicationManager::GetWritePath() {
    if (m_writePath.empty()) ComposeMessageFilePath(m_writePath, OutgoingFileBaseName);
    return m_writePath;
}

// The field is assigned last, so a call that throws leaves it empty and the next getter call tries
// again.
void CLXCommunicationManager::ComposeMessageFilePath(std::string& field, std::string_view baseName) {
    if (!field.empty()) return;
    KapBSTR location1, location2;
    GetProjectLocation(location1, location2);
    KapComPtr<ILXDiskManager> diskManager;
    ObtainDiskManager(*this, diskManager.Out());
    const KapBSTR extension(MessageFileExtension), name(baseName);
    KapBSTR path;
    KapCheck(diskManager->MakePath(location1, location2, name, extension, path.Out()));
    field = path.ToTString();
}

void CLXCommunicationManager::GetProjectLocation(KapBSTR& location1, KapBSTR& location2) {
    KapBSTR projectPath;
    {
        // The inner block ends this pointer's life before the disk manager is obtained; only the
        // path text is carried on.
        const KapComPtr<ILXProject> project = ObtainProject(*this);
        KapCheck(project->GetProjectPath(projectPath.Out()));
    }
    const KapComPtr<ILXDiskManager> diskManager = ObtainDiskManager(*this);
    KapBSTR name, extension;
    // SplitPath also gives the project's name and extension, which are not passed on.
    KapCheck(diskManager->SplitPath(projectPath, location1.Out(), location2.Out(), name.Out(), extension.Out()));
}
