// OutgoingChannel: the component's side of the outgoing message file. It owns the count of messages posted,
// which numbers them, and appends each message as one line through a LineAppender to the path that
// MessageFileLocations names.
//
// On a local file system the channel keeps the outgoing file's descriptor between messages, as the readers keep
// theirs, and writes through it while the path still names that file (a stat of the path against the device
// and inode kept); a file renamed away, deleted or replaced is let go and the one at the path opened, as on the
// first message. Anywhere else (a network file system, FUSE: their close may be what reports a failed write)
// the file is opened and closed for each message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/MessageFileLocations.h"
#include "com/Com.h"

class OutgoingChannel {
public:
    // `files`: where the outgoing file lies; it outlives the channel.
    // `now`: the calendar clock (LineAppender.h). `postedBefore`: the count to go on from; a new component
    // object starts at 0. Another start is how the refusal after the last Id is reached without posting two
    // thousand million messages.
    OutgoingChannel(MessageFileLocations& files, LineAppender::Clock now, std::int32_t postedBefore = 0);

    // Numbers the message with the next Id, used up before anything can fail, and appends its line to the
    // outgoing file at the path (see above for its descriptor). A type without a keyword writes nothing (the
    // file is still created). A message whose line would be longer than readers take is refused with
    // E_INVALIDARG, and nothing is written. Throws a KapResult when the file cannot be opened or written.
    void Post(LONG type, BSTR text1, BSTR text2);

    // The outgoing file's path as far as it is worked out: empty before.
    const std::string& WritePath() const noexcept { return m_files.Kept(MessageFile::Outgoing); }
    std::int32_t OutgoingCount() const noexcept { return m_outgoingCount; }
    // Lets the kept descriptor go: at disconnection and release.
    void Release() noexcept;

private:
    const std::string& GetWritePath();
    // The descriptor to append through, the kept one while the path still names its file; `status` receives
    // the file's status when it is a regular file opened for reading too (st_mode 0 otherwise). `opened`
    // holds a descriptor opened for this message alone. Throws when the file cannot be opened.
    int FileForLine(const std::string& path, struct stat& status, UniqueFd& opened);

    static constexpr std::size_t kKeptLineCapacity = 4096;

    MessageFileLocations& m_files;
    LineAppender m_appender;
    UniqueFd m_kept;     // the outgoing file's descriptor, kept on a local file system
    dev_t m_device = 0;  // the file last appended to, while m_known
    ino_t m_inode = 0;
    bool m_known = false;
    std::optional<dev_t> m_notLocal;   // the device last found not to be a local file system
    std::string m_line;                // the line being written
    std::int32_t m_outgoingCount = 0;  // messages posted; also the Id of the last one
};
