"""The counterpart side of the message channel, in pure Python: it appends messages to DIR/ToOrinServer.txt
and follows DIR/FromOrinServer.txt, by the same rules as the lxcomm-peer program. It needs nothing of the
component, only the files.

    send(dir, type, text1, text2) -> Id
    follow(dir, from_start=False, timeout=None) -> iterator of Message
"""

import fcntl
import os
import stat
import time

from ._types import Message, MessageType

INCOMING_NAME = "ToOrinServer.txt"  # what the component reads: the peer writes it
OUTGOING_NAME = "FromOrinServer.txt"  # what the component writes: the peer reads it
# Lines longer than this are dropped by readers, as the component does.
MAX_LINE_BYTES = 1 << 20
BLOCK_BYTES = 64 * 1024
INT32_MAX = 2**31 - 1

__all__ = ["send", "follow", "parse_line", "format_line", "Message", "MessageType"]


def _field_text(text):
    """A text as it may stand in a field: valid UTF-8 (a lone surrogate becomes U+FFFD), with tab, carriage
    return and line feed made blanks, so a text can neither split its line nor forge another one."""
    if not isinstance(text, str):
        raise TypeError("a message text must be a str, not %s" % type(text).__name__)
    text = text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
    return text.replace("\t", " ").replace("\r", " ").replace("\n", " ").encode("utf-8")


def _line(message_id, kind, field1, field2):
    return b"%d\t%s\t%s\t%s\r\n" % (message_id, kind.keyword.encode(), field1, field2)


def format_line(message_id, type, text1, text2):
    """One complete message line as bytes, line end included."""
    return _line(message_id, MessageType.parse(type), _field_text(text1), _field_text(text2))


def _up_to_blank(field):
    return field.split(b" ", 1)[0]


def parse_line(line):
    """A Message from one line (bytes, without its line feed; a carriage return before it is dropped), read
    by the component's rules: the Id and keyword fields end at their first blank, the texts only at a tab;
    the Id is a decimal number in 1..2147483647 (characters after its digits are ignored); the keyword is one
    of the five, case included; fields after the fourth are ignored. None when the line is not a message."""
    if line.endswith(b"\r"):
        line = line[:-1]
    fields = line.split(b"\t", 4)[:4]
    fields += [b""] * (4 - len(fields))
    id_field = _up_to_blank(fields[0]).lstrip(b"\v\f\r")
    if id_field.startswith(b"+"):
        id_field = id_field[1:]
    digits = 0
    while digits < len(id_field) and 0x30 <= id_field[digits] <= 0x39:
        digits += 1
    # More than ten digits (leading zeros aside) cannot be a 32-bit Id.
    number = int(id_field[:digits]) if digits else 0
    if number < 1 or number > INT32_MAX:
        return None
    keyword = _up_to_blank(fields[1]).decode("ascii", "replace")
    for kind in MessageType:
        if kind.keyword == keyword:
            return Message(number, kind, keyword, fields[2].decode("utf-8", "replace"),
                           fields[3].decode("utf-8", "replace"))
    return None


def _complete_lines(fd, offset):
    """Walks the complete lines of `fd` from `offset` on, in blocks; yields (line, end offset) for each line
    (without its line feed), skipping lines over MAX_LINE_BYTES. The last end offset is where the next read
    starts."""
    pending = bytearray()
    skipping = False
    at = offset
    while True:
        block = os.pread(fd, BLOCK_BYTES, at)
        if not block:
            return
        start = 0
        while True:
            lf = block.find(b"\n", start)
            piece = block[start:] if lf < 0 else block[start:lf]
            if not skipping:
                if len(pending) + len(piece) > MAX_LINE_BYTES:
                    skipping = True
                    pending.clear()
                else:
                    pending += piece
            if lf < 0:
                break
            if not skipping:
                yield bytes(pending), at + lf + 1
            pending.clear()
            skipping = False
            start = lf + 1
        at += len(block)


def _end_of_complete_lines(fd, offset=0):
    end = offset
    for _, end in _complete_lines(fd, offset):
        pass
    return end


def _highest_id(fd):
    """The highest valid Id in the file, counting a last line without its line end too (once ended it is a
    message like any other), and whether there is such a line."""
    highest = 0
    end = 0
    for line, end in _complete_lines(fd, 0):
        message = parse_line(line)
        if message and message.id > highest:
            highest = message.id
    size = os.fstat(fd).st_size
    unterminated = size > end
    if unterminated and size - end <= MAX_LINE_BYTES:
        message = parse_line(os.pread(fd, size - end, end))
        if message and message.id > highest:
            highest = message.id
    return highest, unterminated


def send(dir, type, text1, text2):
    """Appends one message to DIR/ToOrinServer.txt and gives its Id: one above the highest valid Id in the
    file. `type` is a keyword ("progress"), a number (8) or a MessageType. Writers wait for each other through
    an exclusive flock on the file while they read and append, so two never pick the same Id; the component
    takes no lock and is unaffected. A last line left without its line end is ended first. The line goes in
    with one write, so the component never sees it in two pieces."""
    kind = MessageType.parse(type)
    fields = _field_text(text1), _field_text(text2)
    path = os.path.join(os.fspath(dir), INCOMING_NAME)
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        highest, unterminated = _highest_id(fd)
        if highest == INT32_MAX:
            raise OverflowError("the Ids in %s have reached %d" % (path, INT32_MAX))
        data = (b"\r\n" if unterminated else b"") + _line(highest + 1, kind, *fields)
        written = os.write(fd, data)
        if written != len(data):
            raise OSError("cannot write %s: only %d of %d bytes written" % (path, written, len(data)))
    finally:
        os.close(fd)  # also lets the lock go
    return highest + 1


class _Position:
    """Where a follower stands: the offset after the last line it consumed, and the file it belongs to."""

    def __init__(self):
        self.offset = 0
        self.file = None  # (device, inode), None until the file has been seen

    def revalidate(self, fd, st):
        """Trusts the offset while the file is the same one, no shorter, with a line feed just before the
        offset; otherwise (replaced, truncated, rewritten) starts again at the file's beginning."""
        valid = self.file == (st.st_dev, st.st_ino) and st.st_size >= self.offset
        if valid and self.offset > 0:
            valid = os.pread(fd, 1, self.offset - 1) == b"\n"
        if not valid:
            self.offset = 0
        self.file = (st.st_dev, st.st_ino)


def follow(dir, from_start=False, timeout=None, poll_interval=0.1):
    """Yields a Message for every complete line appended to DIR/FromOrinServer.txt, as it arrives. Starts
    behind the last complete line unless `from_start`; starts again from the beginning when the file is
    replaced or truncated. Ends after `timeout` seconds (None: never); the file is looked at every
    `poll_interval` seconds and is open only while it is read."""
    path = os.path.join(os.fspath(dir), OUTGOING_NAME)
    deadline = None if timeout is None else time.monotonic() + timeout
    position = _Position()
    first = True
    while True:
        arrived = []
        try:
            # Without blocking: a FIFO in the file's place must not hang the follower.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except FileNotFoundError:
            fd = None
        if fd is not None:
            try:
                st = os.fstat(fd)
                if not stat.S_ISREG(st.st_mode):
                    raise OSError("%s is not a regular file" % path)
                if first and not from_start:
                    # A line being written now is yielded once it is whole.
                    position.offset = _end_of_complete_lines(fd)
                    position.file = (st.st_dev, st.st_ino)
                position.revalidate(fd, st)
                for line, end in _complete_lines(fd, position.offset):
                    position.offset = end
                    message = parse_line(line)
                    if message:
                        arrived.append(message)
            finally:
                os.close(fd)
        yield from arrived
        first = False
        now = time.monotonic()
        if deadline is not None and now >= deadline:
            return
        time.sleep(poll_interval if deadline is None else min(poll_interval, deadline - now))
