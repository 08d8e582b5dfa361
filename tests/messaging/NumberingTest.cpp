// A peer's numbering read from the file and its attribute: the cases of tests/cases/numbering.json, which the
// Python peer reads too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "CommunicationManager/messaging/Numbering.h"
#include "posix/PosixFile.h"
#include "support/SharedCases.h"
#include "support/TempFolder.h"

namespace {

TEST(Numbering, FollowsTheSharedTable) {
    for (const testsupport::Json& c : testsupport::LoadCases("numbering", "cases")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::string content = testsupport::Bytes(c["content"]);
        if (c.contains("value")) {
            EXPECT_EQ(NumberingValue(content, {c["highest"].get<std::int32_t>(), c["end"].get<std::int64_t>()}),
                      c["value"].get<std::string>());
        }
        testsupport::TempFolder folder;
        const std::string path = folder.Write("ToOrinServer.txt", content);
        const UniqueFd file = OpenFile(path.c_str(), O_RDWR);
        const std::string attribute =
            c.contains("attribute") ? c["attribute"].get<std::string>() : c["value"].get<std::string>();
        if (::fsetxattr(file.Get(), kNumberingAttribute, attribute.data(), attribute.size(), 0) != 0)
            GTEST_SKIP() << "this file system keeps no extended attributes";
        const Numbering numbering = ReadNumbering(file.Get());
        EXPECT_EQ(numbering.highest + 1, c["next"].get<int>());
        // Behind the last complete line, whatever the attribute said.
        EXPECT_EQ(numbering.end, static_cast<std::int64_t>(content.rfind('\n') + 1));
    }
}

// Recorded, the numbering is what the next read starts from; a file the attribute does not fit is read whole.
TEST(Numbering, ARecordedNumberingIsReadOnFrom) {
    testsupport::TempFolder folder;
    const std::string path = folder.Write("ToOrinServer.txt", "1\tstop\t\t\r\n2\tstop\t\t\r\n");
    const UniqueFd file = OpenFile(path.c_str(), O_RDWR);
    RecordNumbering(file.Get(), {50, 10});  // the first line's end, and an Id only the attribute knows
    char value[128] = {};
    if (::fgetxattr(file.Get(), kNumberingAttribute, value, sizeof value) < 0)
        GTEST_SKIP() << "this file system keeps no extended attributes";
    const Numbering numbering = ReadNumbering(file.Get());
    EXPECT_EQ(numbering.highest, 50);
    EXPECT_EQ(numbering.end, 20);
    ASSERT_EQ(::pwrite(file.Get(), "7", 1, 0), 1);  // the bytes it was recorded for changed
    EXPECT_EQ(ReadNumbering(file.Get()).highest, 7);
}

}  // namespace
