// MessageFileLocations on its own, with container doubles: which files it names where, that each path is
// composed once and kept, and that a failed or empty one is composed again.
#include <gtest/gtest.h>

#include <functional>

#include "CommunicationManager/messaging/MessageFileLocations.h"
#include "messaging/ProjectFilesSupport.h"
#include "support/MessagingTestSupport.h"

namespace {

using Arguments = std::vector<std::string>;

const struct {
    MessageFile file;
    const char* baseName;
    MessageFile other;
} kFiles[] = {
    {MessageFile::Incoming, "ToOrinServer", MessageFile::Outgoing},
    {MessageFile::Outgoing, "FromOrinServer", MessageFile::Incoming},
};

TEST(MessagingFileLocations, EachFileIsNamedAtTheProjectFolderOnceAndKept) {
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.baseName);
        testsupport::ProjectFiles project;
        const std::string expected = project.folder / (std::string(f.baseName) + ".txt");
        EXPECT_EQ(project.files.Kept(f.file), "");
        EXPECT_EQ(project.files.Path(f.file), expected);
        EXPECT_EQ(project.diskManager.makeArguments,
                  (Arguments{"", project.folder.Path().string() + "/", f.baseName, "txt"}));
        EXPECT_EQ(project.files.Kept(f.file), expected);
        EXPECT_EQ(project.files.Kept(f.other), "");  // each file is worked out the first time it is needed
        EXPECT_EQ(project.files.Path(f.file), expected);
        EXPECT_EQ(project.files.Current(f.file), expected);
        EXPECT_EQ(project.project.calls, 1);
        EXPECT_EQ(project.diskManager.splitCalls, 1);
        EXPECT_EQ(project.diskManager.makeCalls, 1);
        // Kept across a disconnection: no container is asked.
        project.container.OnDisconnect(project.root.Get());
        EXPECT_EQ(project.files.Path(f.file), expected);
    }
}

// Whichever container call fails, its result is thrown and nothing is kept; an empty path is not kept either.
// The next call composes the path again.
TEST(MessagingFileLocations, AFailedOrEmptyPathIsComposedAgain) {
    const struct {
        const char* name;
        std::function<void(testsupport::ProjectFiles&)> spoil;
        HRESULT thrown;  // S_OK: no failure, an empty path
    } cases[] = {
        {"project", [](testsupport::ProjectFiles& p) { p.project.result = E_ACCESSDENIED; }, E_ACCESSDENIED},
        {"split", [](testsupport::ProjectFiles& p) { p.diskManager.splitResult = E_OUTOFMEMORY; }, E_OUTOFMEMORY},
        {"make", [](testsupport::ProjectFiles& p) { p.diskManager.makeResult = E_FAIL; }, E_FAIL},
        {"empty", [](testsupport::ProjectFiles& p) { p.diskManager.composedPath = ""; }, S_OK},
    };
    for (const auto& c : cases) {
        for (const auto& f : kFiles) {
            SCOPED_TRACE(testing::Message() << c.name << " " << f.baseName);
            testsupport::ProjectFiles project;
            c.spoil(project);
            if (FAILED(c.thrown)) {
                try {
                    project.files.Path(f.file);
                    ADD_FAILURE() << "no failure thrown";
                } catch (const KapResult& failure) {
                    EXPECT_EQ(failure.GetHResult(), c.thrown);
                }
            } else {
                EXPECT_EQ(project.files.Path(f.file), "");
            }
            EXPECT_EQ(project.files.Kept(f.file), "");
            project.project.result = S_OK;
            project.diskManager.splitResult = project.diskManager.makeResult = S_OK;
            project.diskManager.composedPath.reset();
            EXPECT_EQ(project.files.Path(f.file), project.folder / (std::string(f.baseName) + ".txt"));
            EXPECT_EQ(project.project.calls, 2);
        }
    }
}

// Before a path is kept, Current composes one at every call and keeps none: the wait handle's watch asks it,
// and the first read composes the path it keeps.
TEST(MessagingFileLocations, CurrentComposesWithoutKeeping) {
    testsupport::ProjectFiles project;
    EXPECT_EQ(project.files.Current(MessageFile::Incoming), project.incoming);
    EXPECT_EQ(project.files.Current(MessageFile::Incoming), project.incoming);
    EXPECT_EQ(project.files.Kept(MessageFile::Incoming), "");
    EXPECT_EQ(project.diskManager.makeCalls, 2);
    EXPECT_EQ(project.files.Path(MessageFile::Incoming), project.incoming);
    EXPECT_EQ(project.files.Current(MessageFile::Incoming), project.incoming);
    EXPECT_EQ(project.diskManager.makeCalls, 3);
}

}  // namespace
