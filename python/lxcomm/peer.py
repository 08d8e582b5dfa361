"""The counterpart side of the message channel, in pure Python: it appends messages to DIR/ToOrinServer.txt
and follows DIR/FromOrinServer.txt, by the same rules as the lxcomm-peer program. It needs nothing of the
component, only the files.

No fragment becomes a message: a torn line (a write that went in part-way, a writer that died mid-line) gets
TORN_LINE_MARK over its first byte before anything is appended behind it. A line longer than MAX_LINE_BYTES is
never written. A follower's read position belongs to one file, checked by its identity, its first bytes and
the bytes just before the position, as the component checks its own.

    send(dir, type, text1, text2) -> Id
    follow(dir, from_start=False, timeout=None) -> iterator of Message, woken by inotify
    afollow(dir, from_start=False, timeout=None) -> asynchronous iterator of Message, for asyncio
"""

import asyncio
import contextlib
import errno
import fcntl
import os
import stat
import time

from ._types import Message, MessageType
from ._watch import FileWaiter

INCOMING_NAME = "ToOrinServer.txt"  # what the component reads: the peer writes it
OUTGOING_NAME = "FromOrinServer.txt"  # what the component writes: the peer reads it
# The longest line readers take in, its line end included; the component and every reader skip a longer
# one, so send refuses to write it.
MAX_LINE_BYTES = 1 << 20
# Written over the first byte of a torn line: no Id starts with it, so every reader takes that line, and
# whatever is glued to it later, for one invalid line.
TORN_LINE_MARK = b"#"
# How many bytes at each end of what was read name a file, beside its device and inode.
FINGERPRINT_BYTES = 1024
BLOCK_BYTES = 64 * 1024
INT32_MAX = 2**31 - 1

__all__ = ["send", "follow", "arrivals", "afollow", "parse_line", "format_line", "Message", "MessageType"]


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


class _Cursor:
    """Where a read of complete lines stands in a file: `offset` is just behind the last line consumed; when
    `skipped_to` is above it, the line at `offset` is over-long and holds no line feed up to there, so the
    next read goes on scanning from there instead of reading that line again."""

    def __init__(self):
        self.offset = 0
        self.skipped_to = 0

    @property
    def reached(self):
        return max(self.offset, self.skipped_to)


def _complete_lines(fd, cursor):
    """Yields the complete lines of `fd` behind `cursor`, each without its line feed, reading in blocks. The
    cursor moves behind a line before it is yielded. A line of MAX_LINE_BYTES or more before its line feed is
    skipped without being kept: the cursor moves behind it once its line feed is there and meanwhile
    remembers how far it was scanned. A last line without its line feed is left for a later read."""
    skipping = cursor.skipped_to > cursor.offset
    at = cursor.skipped_to if skipping else cursor.offset  # file offset of the next block
    pending = bytearray()  # the unfinished line, from cursor.offset on
    while True:
        block = os.pread(fd, BLOCK_BYTES, at)
        if not block:
            return
        start = 0
        if skipping:
            lf = block.find(b"\n")
            if lf < 0:
                at += len(block)
                cursor.skipped_to = at
                continue
            skipping = False
            cursor.skipped_to = 0
            start = lf + 1
            cursor.offset = at + start
        while True:
            lf = block.find(b"\n", start)
            if lf < 0:
                break
            if pending:
                pending += block[start:lf]
                line = bytes(pending)
                pending.clear()
            else:
                line = block[start:lf]
            start = lf + 1
            cursor.offset = at + start
            # Line feed included, the line must fit MAX_LINE_BYTES.
            if len(line) < MAX_LINE_BYTES:
                yield line
        if len(pending) + len(block) - start >= MAX_LINE_BYTES:
            pending.clear()
            skipping = True
            cursor.skipped_to = at + len(block)
        else:
            pending += block[start:]
        at += len(block)


def _highest_id(fd):
    """The highest valid Id among the file's complete lines, and where a last line without its line feed
    starts (None when the file ends with a line feed). That dangling line does not count: it is made
    unreadable before anything is appended behind it, so it never becomes a message."""
    highest = 0
    cursor = _Cursor()
    for line in _complete_lines(fd, cursor):
        message = parse_line(line)
        if message and message.id > highest:
            highest = message.id
    dangling = cursor.offset if os.fstat(fd).st_size > cursor.offset else None
    return highest, dangling


def _mark_unreadable(fd, at, path):
    """Overwrites the byte at `at` with TORN_LINE_MARK. `fd` appends, and an appending descriptor writes at
    the end whatever offset it is given: appending is switched off for this one write. The descriptor is
    this call's own, so no other writer sees the change."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_APPEND)
    try:
        if os.pwrite(fd, TORN_LINE_MARK, at) != 1:
            raise OSError(errno.EIO, "cannot mark the unfinished line at byte %d" % at, path)
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def _check_length(line):
    if len(line) > MAX_LINE_BYTES:
        raise ValueError("the message is too long: a message line holds at most %d bytes" % MAX_LINE_BYTES)


def send(dir, type, text1, text2):
    """Appends one message to DIR/ToOrinServer.txt and gives its Id: one above the highest valid Id among the
    file's complete lines. `type` is a keyword ("progress"), a number (8) or a MessageType. Writers wait for
    each other through an exclusive flock on the file while they read and append, so two never pick the same
    Id; the component takes no lock and is unaffected. The line goes in with one write, so the component never
    sees it in two pieces.

    No fragment becomes a message: a last line left without its line feed (a writer that died mid-line) gets
    TORN_LINE_MARK over its first byte and is ended before the new line; when this write goes in only
    part-way (a full disk, a file-size limit), its own fragment is marked at once and OSError is raised, and
    the message counts as not sent. A line longer than MAX_LINE_BYTES, which readers skip, is refused with
    ValueError before anything is written or an Id is used."""
    kind = MessageType.parse(type)
    fields = _field_text(text1), _field_text(text2)
    # The shortest Id decides whether the line can fit at all, before the file is touched.
    _check_length(_line(1, kind, *fields))
    path = os.path.join(os.fspath(dir), INCOMING_NAME)
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        highest, dangling = _highest_id(fd)
        if highest == INT32_MAX:
            raise OverflowError("the Ids in %s have reached %d" % (path, INT32_MAX))
        line = _line(highest + 1, kind, *fields)
        _check_length(line)
        prefix = b""
        if dangling is not None:
            # Under the lock no other sender is mid-line: the dangling line is a fragment someone left.
            _mark_unreadable(fd, dangling, path)
            prefix = b"\r\n"
        data = prefix + line
        try:
            written = os.write(fd, data)
        except OSError as error:
            raise OSError(error.errno, "cannot write: %s" % error.strerror, path) from None
        if written != len(data):
            if written > len(prefix):
                # The fragment of this line ends where the write stopped.
                _mark_unreadable(fd, os.lseek(fd, 0, os.SEEK_CUR) - written + len(prefix), path)
            raise OSError(errno.EIO, "cannot write: only %d of %d bytes written" % (written, len(data)), path)
    finally:
        os.close(fd)  # also lets the lock go
    return highest + 1


class _Position(_Cursor):
    """Where a follower stands and the file it belongs to: its device, inode and status change time, its
    first bytes (`head`) and the bytes just before `reached` (`tail`), each up to FINGERPRINT_BYTES. A file
    truncated or re-created in place (its inode number reused) is told apart by those bytes. The component
    keeps its read position by the same rules."""

    def __init__(self):
        super().__init__()
        self.file = None  # (device, inode)
        self.changed_ns = None
        self.head = b""
        self.tail = b""

    def adopt(self, fd, st):
        """Makes this a position in the open file `fd` whose status is `st`. It is kept only while all of it
        still holds: the same device and inode, a file no shorter than `reached`, the same head and, once the
        file has grown or its change time moved, the same tail; otherwise it moves to the start of the file.
        While the file is unchanged nothing behind its head is read, so looking at an idle file stays cheap."""
        reached = self.reached
        if reached > 0:
            length = min(reached, FINGERPRINT_BYTES)
            kept = (self.file == (st.st_dev, st.st_ino) and st.st_size >= reached
                    and len(self.head) == length and len(self.tail) == length)
            if kept:
                changed = st.st_size > reached or st.st_ctime_ns != self.changed_ns
                kept = _holds(fd, self.head, 0) and (not changed or _holds(fd, self.tail, reached - length))
            if not kept:
                self.offset = self.skipped_to = 0
                self.head = self.tail = b""
        self.file = (st.st_dev, st.st_ino)
        self.changed_ns = st.st_ctime_ns

    def record(self, fd):
        """Records the head and tail after reading has moved the position on; when they cannot be read, the
        file cannot be named any more and the next look starts from the top."""
        reached = self.reached
        length = min(reached, FINGERPRINT_BYTES)
        head = self.head if len(self.head) == length else _read_exactly(fd, length, 0)
        tail = head if reached <= FINGERPRINT_BYTES else _read_exactly(fd, length, reached - length)
        if head is None or tail is None:
            self.head = self.tail = b""
        else:
            self.head, self.tail = head, tail


def _read_exactly(fd, length, at):
    """The `length` bytes at `at`, or None when they cannot all be read."""
    try:
        data = os.pread(fd, length, at)
    except OSError:
        return None
    return data if len(data) == length else None


def _holds(fd, expected, at):
    return _read_exactly(fd, len(expected), at) == expected


def _open_regular(path):
    """A descriptor for reading the regular file at `path`, or None when there is none: a FIFO, a device or a
    folder in its place counts as missing. Opened without blocking, so a FIFO never hangs the caller."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    try:
        st = os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        return None
    return fd, st


class _Follower:
    """The reading side of follow() and afollow(): each look() gives the messages appended since the last."""

    def __init__(self, dir, from_start):
        self.path = os.path.join(os.fspath(dir), OUTGOING_NAME)
        self.position = _Position()
        self.skip_existing = not from_start

    def look(self):
        arrived = []
        opened = _open_regular(self.path)
        if opened is not None:
            fd, st = opened
            try:
                self.position.adopt(fd, st)
                if self.skip_existing:
                    # A line being written now is yielded once it is whole.
                    for _ in _complete_lines(fd, self.position):
                        pass
                    self.position.record(fd)
                elif st.st_size > self.position.reached:
                    for line in _complete_lines(fd, self.position):
                        message = parse_line(line)
                        if message:
                            arrived.append(message)
                    self.position.record(fd)
            finally:
                os.close(fd)
        self.skip_existing = False
        return arrived


def follow(dir, from_start=False, timeout=None, poll_interval=0.1):
    """Yields a Message for every complete line appended to DIR/FromOrinServer.txt, as it arrives, in file
    order and whatever its Id: a host run again numbers from 1 again, and its messages are new ones. Starts
    behind the last complete line unless `from_start`. The read position belongs to one file, checked by its
    device and inode, its first bytes and the bytes just before the position; when the file is replaced,
    truncated or rewritten, every line of the new file is yielded from its start. Anything but a regular file
    in the file's place counts as no file. The file is looked at once before `timeout` (seconds; None: never
    ends) is checked, then whenever inotify reports a change to it (every `poll_interval` seconds where
    inotify cannot serve, see lxcomm._watch), and is open only while it is read."""
    with contextlib.closing(arrivals(dir, from_start, timeout, poll_interval)) as looks:
        for arrived in looks:
            yield from arrived


def arrivals(dir, from_start=False, timeout=None, poll_interval=0.1):
    """follow() a look at a time: yields the list of messages each look at the file found (possibly none), so
    that a caller can hand on what one look found at once."""
    follower = _Follower(dir, from_start)
    deadline = None if timeout is None else time.monotonic() + timeout
    # Watching starts before the first look, so nothing appended after that look goes unnoticed.
    with FileWaiter(follower.path, poll_interval) as waiter:
        while True:
            yield follower.look()
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return
            if waiter.events():
                waiter.wait(None if deadline is None else deadline - now)
            else:
                time.sleep(poll_interval if deadline is None else min(poll_interval, deadline - now))


async def afollow(dir, from_start=False, timeout=None, poll_interval=0.1):
    """follow() for asyncio programs: an asynchronous iterator of the same messages, which waits on the event
    loop (loop.add_reader on the inotify descriptor) instead of blocking it."""
    follower = _Follower(dir, from_start)
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    with FileWaiter(follower.path, poll_interval) as waiter:
        while True:
            for message in follower.look():
                yield message
            now = loop.time()
            if deadline is not None and now >= deadline:
                return
            try:
                await asyncio.wait_for(waiter.wait_async(), None if deadline is None else deadline - now)
            except asyncio.TimeoutError:
                pass
