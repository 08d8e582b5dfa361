/*
 * Turns bad operands into UsageError and failed system calls into Failure, and opens the incoming
 * file twice: OpenIncomingLocked goes first, since OpenIncomingToRead has no O_CREAT.
 */
#include "peer/PeerCommand.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Rotation.h"

namespace lxpeer {

void CheckOperandCount(const std::vector<std::string>& operands, std::size_t count) {
    // With count 1 and two operands, operands[1] is the one named.
    if (operands.size() > count) throw UsageError("too many arguments: " + operands[count]);
}

void FailWith(int error, const std::string& what) { throw Failure(what + ": " + std::strerror(error)); }
// errno is copied before FailWith builds its text, which could change it.
void FailErrno(const std::string& what) { FailWith(errno, what); }

void CheckDir(const std::vector<std::string>& args) {
    // Callers must refuse an empty list first: args[0] is read unchecked.
    if (args[0].empty()) throw UsageError("DIR is empty");
}

std::string FilePath(const std::string& dir, std::string_view name) {
    return dir + "/" + std::string(name) + "." + std::string(kMessageFileExtension);
}

double CalendarNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UniqueFd OpenIncomingLocked(const std::string& path) {
    try {
        return OpenMessageFileLocked(path, true);
    } catch (const std::system_error& e) {
        throw Failure(e.what());
    }
}

UniqueFd OpenIncomingToRead(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    UniqueFd reader = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!reader) FailErrno("cannot read " + path);
    return reader;
}

}  // namespace lxpeer
