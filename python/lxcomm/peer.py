"""The counterpart side of the message channel, in pure Python: it appends messages to DIR/ToOrinServer.txt
and follows DIR/FromOrinServer.txt, by the same rules as the lxcomm-peer program. It needs nothing of the
component, only the files.

The rules it follows, the line format, appending and marking torn lines, a read position and the file it
belongs to, rotation, are stated once, in docs/message-files.md; the functions here say what they take, give
and raise.

    send(dir, type, text1, text2) -> Id
    follow(dir, from_start=False, timeout=None, position=None) -> iterator of Message, woken by inotify
    afollow(dir, from_start=False, timeout=None, position=None) -> asynchronous iterator of Message, for asyncio
    arrivals(dir, from_start=False, timeout=None, position=None, count=None) -> iterator of each look's list
    rotate(dir, file="both", keep=5, if_larger=None) -> [(path, rotated)]: new files, the numbering going on
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import fcntl
import os
import re
import resource
import stat
import time
from typing import AsyncGenerator, Callable, Generator, Iterator, List, Optional, Tuple, Union, cast

from ._types import Message, MessageType, MessageTypeLike, message_type_argument
from . import _watch
from ._watch import FileWaiter, Status, trace, trace_enabled

# A folder or file as the functions here take it.
StrPath = Union[str, "os.PathLike[str]"]
# A file's status: os.stat_result, or what _watch.forced_status gives.
_Stat = Union[os.stat_result, Status]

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
# How long a file must have gone unmodified for an unfinished line at its end to count as dead: an append
# updates the modification time as it begins.
DEAD_AFTER_SECONDS = 1.0
# Where a send keeps how far it read the incoming file and the highest Id there, so that the next one reads
# only what came since: "1 END HIGHEST HASH", HASH the FNV-1a 64-bit hash of the file's first bytes and of
# those just before END (FINGERPRINT_BYTES each), which must still match for the value to be trusted.
NUMBERING_ATTRIBUTE = "user.lxcomm.numbering"
# How many rotated names (NAME.1, NAME.2 ...) readers look through for the file they read; rotate keeps no more
# old files than that from the command line.
ROTATED_NAMES_LOOKED = 1000
# How long a follower keeps looking at a file it turned away from for what a late writer adds there: until its
# modification time is that many seconds old.
LEFT_FILE_QUIET_SECONDS = 2
# How a follower tells the file it reads: "fingerprints" by its bytes alone, "inodes" by its device and inode
# as well; anything else (or nothing) chooses by the file system of the file opened (see _identity_rule).
FILE_IDENTITY_VARIABLE = "LX_FILE_IDENTITY"

__all__ = ["send", "follow", "arrivals", "afollow", "rotate", "parse_line", "format_line", "Message", "MessageType"]


def _field_text(text: object) -> bytes:
    """A text as it may stand in a field: valid UTF-8 (a lone surrogate becomes U+FFFD), with tab, carriage
    return and line feed made blanks, so a text can neither split its line nor forge another one."""
    if not isinstance(text, str):
        raise TypeError("a message text must be a str, not %s" % type(text).__name__)
    text = text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
    return text.replace("\t", " ").replace("\r", " ").replace("\n", " ").encode("utf-8")


def _line(message_id: int, kind: MessageType, field1: bytes, field2: bytes) -> bytes:
    return b"%d\t%s\t%s\t%s\r\n" % (message_id, kind.keyword.encode(), field1, field2)


def format_line(message_id: int, type: MessageTypeLike, text1: str, text2: str) -> bytes:
    """One complete message line as bytes, line end included; `type` as send takes it."""
    return _line(message_id, message_type_argument(type, "format_line"), _field_text(text1), _field_text(text2))


_KINDS = {kind.keyword.encode(): kind for kind in MessageType}


def _up_to_blank(field: bytes) -> bytes:
    return field.split(b" ", 1)[0]


def _line_id(id_field: bytes) -> Optional[int]:
    """The Id of an Id field read like atol (after the first blank nothing counts), or None outside
    1..2147483647."""
    id_field = _up_to_blank(id_field).lstrip(b"\v\f\r")
    if id_field.startswith(b"+"):
        id_field = id_field[1:]
    digits = 0
    while digits < len(id_field) and 0x30 <= id_field[digits] <= 0x39:
        digits += 1
    # Leading zeros count for nothing; more digits than INT32_MAX has are out of range (and would be more than
    # int() converts).
    significant = id_field[:digits].lstrip(b"0")
    if len(significant) > len(str(INT32_MAX)):
        return None
    number = int(significant) if significant else 0
    return number if 1 <= number <= INT32_MAX else None


def _fields(line: bytes) -> List[bytes]:
    if line.endswith(b"\r"):
        line = line[:-1]
    fields = line.split(b"\t", 4)[:4]
    return fields + [b""] * (4 - len(fields))


# Each keyword with its type and its text, for a Message.
_KEYWORD_TEXTS = {keyword: (kind, kind.keyword) for keyword, kind in _KINDS.items()}
_new_message = tuple.__new__  # what Message(...) does, without its frame


def parse_line(line: bytes, errors: str = "replace") -> Optional[Message]:
    """A Message from one line (bytes, without its line feed; one carriage return before it is dropped), read
    by the component's rules (docs/message-files.md, A message line; the Id and keyword fields end at their
    first blank, the texts only at a tab). None when the line is not a message.
    The texts are decoded from UTF-8 with the error handler `errors`: by default each maximal invalid
    sequence becomes U+FFFD, as the component reads it."""
    number: Optional[int]
    # A line as writers make it, split once: an Id of digits alone and a keyword without a blank. Anything
    # else is read field by field below.
    if line[-1:] == b"\r":
        line = line[:-1]
    fields = line.split(b"\t", 4)
    if len(fields) >= 4:
        id_field, keyword, text1, text2 = fields[0], fields[1], fields[2], fields[3]
        known = _KEYWORD_TEXTS.get(keyword)
        if known is not None and id_field.isdigit() and len(id_field) <= 10:
            number = int(id_field)
            if not 1 <= number <= INT32_MAX:
                return None
            return _new_message(Message, (number, known[0], known[1], text1.decode("utf-8", errors),
                                          text2.decode("utf-8", errors)))
    else:
        fields += [b""] * (4 - len(fields))
    id_field, keyword, text1, text2 = fields[:4]
    number = _line_id(id_field)
    known = _KEYWORD_TEXTS.get(_up_to_blank(keyword))
    if number is None or known is None:
        return None
    return _new_message(Message, (number, known[0], known[1], text1.decode("utf-8", errors),
                                  text2.decode("utf-8", errors)))


def _skip_reason(line: bytes) -> str:
    """Why a complete line that parse_line refused is no message, as the trace names it."""
    if line.startswith(TORN_LINE_MARK):
        return "marked"
    return "no valid Id" if _line_id(_fields(line)[0]) is None else "unknown keyword"


class _Cursor:
    """Where a read of complete lines stands in a file: `offset` is just behind the last line consumed; when
    `skipped_to` is above it, the line at `offset` is over-long and holds no line feed up to there, so the
    next read goes on scanning from there instead of reading that line again."""

    def __init__(self) -> None:
        self.offset = 0
        self.skipped_to = 0

    @property
    def reached(self) -> int:
        return max(self.offset, self.skipped_to)


def _complete_lines(fd: int, cursor: _Cursor, traced_path: Optional[str] = None) -> Iterator[bytes]:
    """Yields the complete lines of `fd` behind `cursor`, each without its line feed, reading in blocks. The
    cursor moves behind a line before it is yielded. A line of MAX_LINE_BYTES or more before its line feed is
    skipped without being kept (and traced under `traced_path` when given): the cursor moves behind it once
    its line feed is there and meanwhile remembers how far it was scanned. A last line without its line feed
    is left for a later read. A read error ends the reading like the end of the file."""
    skipping = cursor.skipped_to > cursor.offset
    at = cursor.skipped_to if skipping else cursor.offset  # file offset of the next block
    pending = bytearray()  # the unfinished line, from cursor.offset on
    while True:
        try:
            block = os.pread(fd, BLOCK_BYTES, at)
        except OSError:
            return
        if not block:
            return
        start = 0
        if skipping:
            lf = block.find(b"\n")
            if lf < 0:
                at += len(block)
                cursor.skipped_to = at
                continue
            if traced_path is not None:
                trace("%s: byte %d: skipped: over-long" % (traced_path, cursor.offset))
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
            # Line feed included, the line must fit MAX_LINE_BYTES.
            if len(line) < MAX_LINE_BYTES:
                cursor.offset = at + start
                yield line
            else:
                if traced_path is not None:
                    trace("%s: byte %d: skipped: over-long" % (traced_path, cursor.offset))
                cursor.offset = at + start
        if len(pending) + len(block) - start >= MAX_LINE_BYTES:
            pending.clear()
            skipping = True
            cursor.skipped_to = at + len(block)
        else:
            pending += block[start:]
        at += len(block)


def _read_exactly(fd: int, length: int, at: int) -> Optional[bytes]:
    """The `length` bytes at `at`, or None when they cannot all be read."""
    try:
        data = os.pread(fd, length, at)
    except OSError:
        return None
    return data if len(data) == length else None


# ---- Numbering: the highest valid Id among the incoming file's complete lines ----

_FNV_OFFSET = 14695981039346656037
_FNV_PRIME = 1099511628211
_MASK64 = (1 << 64) - 1
_NUMBERING_VALUE = re.compile(rb"1 ([0-9]+) ([0-9]+) ([0-9a-f]{1,16})")


def _fnv1a(data: bytes, hash: int = _FNV_OFFSET) -> int:
    for byte in data:
        hash = ((hash ^ byte) * _FNV_PRIME) & _MASK64
    return hash


def _fingerprint(read: Callable[[int, int], Optional[bytes]], end: int) -> Optional[int]:
    """The hash of what names a file read up to `end`, its first bytes and those just before `end`, read
    through read(length, at); None when they cannot be read."""
    length = min(end, FINGERPRINT_BYTES)
    head, tail = read(length, 0), read(length, end - length)
    if head is None or tail is None:
        return None
    return _fnv1a(tail, _fnv1a(head))


def _numbering_value(content: bytes, highest: int, end: int) -> Optional[str]:
    """The attribute's value for a file whose bytes are `content`, read up to `end` with `highest` the highest
    Id before it; None when `end` does not fit the content."""
    def read(length: int, at: int) -> Optional[bytes]:
        return content[at:at + length] if 0 <= at and at + length <= len(content) else None

    fingerprint = _fingerprint(read, end)
    return None if fingerprint is None else "1 %d %d %016x" % (end, highest, fingerprint)


def _recorded_numbering(fd: int) -> Tuple[int, int]:
    """(highest, end) as the attribute of `fd` records them, when the file still holds what it held then;
    else (0, 0), reading from the start. A file system without the attribute gives (0, 0) as well."""
    try:
        value = os.getxattr(fd, NUMBERING_ATTRIBUTE)
        size = os.fstat(fd).st_size
    except OSError:
        return 0, 0
    match = _NUMBERING_VALUE.fullmatch(value)
    if not match:
        return 0, 0
    end, highest, recorded = int(match.group(1)), int(match.group(2)), int(match.group(3), 16)
    if end > size or highest > INT32_MAX:
        return 0, 0
    if _fingerprint(lambda length, at: _read_exactly(fd, length, at), end) != recorded:
        return 0, 0
    return highest, end


def _read_numbering(fd: int) -> Tuple[int, int]:
    """(highest, end): the highest valid Id among the complete lines of the readable file `fd`, and the offset
    just behind the last of them, read on from where the attribute says the file was read up to."""
    highest, end = _recorded_numbering(fd)
    cursor = _Cursor()
    cursor.offset = end
    for line in _complete_lines(fd, cursor):
        message = parse_line(line)
        if message and message.id > highest:
            highest = message.id
    return highest, cursor.offset


def _record_numbering(fd: int, highest: int, end: int) -> None:
    """Records the numbering in the attribute of `fd`; nothing where the file system or the permissions keep
    no attribute."""
    fingerprint = _fingerprint(lambda length, at: _read_exactly(fd, length, at), end)
    if fingerprint is None:
        return
    try:
        os.setxattr(fd, NUMBERING_ATTRIBUTE, b"1 %d %d %016x" % (end, highest, fingerprint))
    except OSError:
        pass


# ---- Appending a line so that no line of anyone's is lost, torn or forged ----

def _offset(fd: int) -> int:
    """The descriptor's file offset; -1 where there is none (a FIFO)."""
    try:
        return os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return -1


def _open_for_mending(writer: int, path: str, flags: int) -> Optional[int]:
    """A second descriptor, opened with `flags` (never appending), on the regular file that `writer` appends
    to: to look behind a line and to mark a torn one. None when the file is not a regular one, cannot be
    opened so, or is no longer the file at `path`."""
    try:
        written = os.fstat(writer)
        if not stat.S_ISREG(written.st_mode):
            return None
        mender = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        opened = os.fstat(mender)
        if (opened.st_dev, opened.st_ino) == (written.st_dev, written.st_ino):
            return mender
    except OSError:
        pass
    os.close(mender)
    return None


def _find_line_start(fd: int, end: int) -> Optional[int]:
    """Where the line that ends at `end` starts: just behind the line feed before it, or 0. Scans back through
    `fd` no farther than MAX_LINE_BYTES: None when the line starts farther back (readers skip it whole then)
    or the file cannot be read."""
    step = 4096  # torn lines are mostly short: small steps back
    limit = max(0, end - MAX_LINE_BYTES)
    to = end
    while to > limit:
        start = max(limit, to - step)
        block = _read_exactly(fd, to - start, start)
        if block is None:
            return None
        lf = block.rfind(b"\n")
        if lf >= 0:
            return start + lf + 1
        to = start
    return 0 if limit == 0 else None


def _mark(mender: int, path: str, at: int, what: str) -> bool:
    """Overwrites the first byte of the line at `at` with TORN_LINE_MARK through `mender`, which does not
    append (an appending descriptor writes at the end whatever offset it is given), and reads it back: a file
    system that appends on the server whatever the descriptor says puts it at the end. False when the mark is
    not found at `at` (a write-only descriptor cannot tell, and is trusted)."""
    try:
        marked = os.pwrite(mender, TORN_LINE_MARK, at) == 1
        if marked:
            try:
                marked = os.pread(mender, 1, at) == TORN_LINE_MARK
            except OSError as error:
                marked = error.errno == errno.EBADF
    except OSError:
        marked = False
    if trace_enabled():
        trace("%s: byte %d: %s%s" % (path, at, "marked " if marked else "could not mark ", what))
    return marked


_LOOK_BEHIND = 256  # how far before the file's end its own bytes are looked for at first
_MOST_TAIL = 8 * MAX_LINE_BYTES  # how much is read at most to reach the end


def _find_appended(reader: int, data: bytes) -> Optional[int]:
    """Where `data`, just appended to the file that `reader` reads, ends: behind its last occurrence near the
    file's end, read up to where reading stops, since the size fstat gives (and the offset of the appending
    descriptor) may lag behind an append made on a server. None when it is not found there."""
    try:
        size = os.fstat(reader).st_size
    except OSError:
        return None
    behind = _LOOK_BEHIND
    while True:
        start = max(0, size - len(data) - behind)
        chunks, at, total = [], start, 0
        while total < _MOST_TAIL:
            try:
                block = os.pread(reader, 65536, at)
            except OSError:
                return None
            if not block:
                break
            chunks.append(block)
            at += len(block)
            total += len(block)
        found = b"".join(chunks).rfind(data)
        if found >= 0:
            return start + found + len(data)
        if start == 0 or behind >= MAX_LINE_BYTES:
            return None
        behind *= 16


class _Ending:
    """What a look at the file's end before an append found: an unfinished line there (its start, and the
    file's size then), whether it was marked already, and the descriptor to mend through."""

    def __init__(self) -> None:
        self.size: Optional[int] = None
        self.unfinished: Optional[int] = None
        self.marked = False
        self.mender: Optional[int] = None

    def close(self) -> None:
        if self.mender is not None:
            os.close(self.mender)
            self.mender = None


def _look_at_the_end(fd: int, path: str) -> _Ending:
    """An unfinished line at the file's end is made ready to be marked at once should the line be glued onto
    it, and is marked now when the file has not been modified for DEAD_AFTER_SECONDS (any fresher one may be
    another writer's line under way)."""
    ending = _Ending()
    try:
        status = os.fstat(fd)
    except OSError:
        return ending
    if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
        return ending
    ending.mender = _open_for_mending(fd, path, os.O_RDWR)
    if ending.mender is None or _read_exactly(ending.mender, 1, status.st_size - 1) in (None, b"\n"):
        return ending
    start = _find_line_start(ending.mender, status.st_size)
    if start is None:
        return ending
    ending.size, ending.unfinished = status.st_size, start
    changed = status.st_mtime_ns // 10**9 + (status.st_mtime_ns % 10**9) * 1e-9
    if time.time() - changed >= DEAD_AFTER_SECONDS:
        ending.marked = _mark(ending.mender, path, start, "a dead unfinished line before appending")
    return ending


def _write_once(fd: int, path: str, line: bytes) -> None:
    """One write of the whole line. A write cut short leaves the line its part went into marked and raises
    OSError: the rest is never written, since, read on its own, it could look like a valid line."""
    try:
        written = os.write(fd, line)
    except OSError as error:
        raise OSError(error.errno, "cannot write: %s" % error.strerror, path) from None
    if written == len(line):
        return
    # A cut write gives no reason; only a file-size limit or a full disk cut a write to a regular file short.
    # Where its part went in is read from the file's end where it can be, else taken from the offset.
    end = None
    if written > 0:
        reader = _open_for_mending(fd, path, os.O_RDONLY)
        if reader is not None:
            try:
                end = _find_appended(reader, line[:written])
            finally:
                os.close(reader)
    if end is None:
        end = _offset(fd)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    reason = errno.EFBIG if limit != resource.RLIM_INFINITY and end >= limit else errno.ENOSPC
    if 0 < written <= end:
        # The part that went in may be glued onto an unfinished line: the line it is part of is marked, from
        # its start. Where the file cannot be read back, the part itself is.
        part = end - written
        start = None
        mender = _open_for_mending(fd, path, os.O_RDWR)
        if mender is not None:
            start = _find_line_start(mender, part)
        else:
            mender = _open_for_mending(fd, path, os.O_WRONLY)
        if mender is not None:
            try:
                _mark(mender, path, part if start is None else start, "the part of a line that a cut write left")
            finally:
                os.close(mender)
    raise OSError(reason, "cannot write: %s" % os.strerror(reason), path)


def _mend_glued_line(fd: int, path: str, line: bytes, ending: _Ending) -> Optional[int]:
    """After `line` went in: when the byte before it is no line feed, it was glued onto a line a writer left
    unfinished. The kernel serialises appends, so that byte is final now. The glued line is marked and `line`
    appended again, whole. A line that landed just behind the unfinished line found before the append was
    glued onto it: that line is marked at once, with nothing more to read, so that a reader has the least
    time to meet the glued line whole. Where the line landed is read from the file's end, never taken from
    the descriptor's offset, which on a network file system may follow a stale idea of the file's size. A mark
    that does not land raises OSError: the glued line stays as it was, and appending again could deliver it
    twice. Gives where the line ended, or None when that cannot be told."""
    mender = ending.mender if ending.mender is not None else _open_for_mending(fd, path, os.O_RDWR)
    if mender is None:
        return None  # not a regular file, or one this process may only write: it cannot be looked at
    try:
        end = _find_appended(mender, line)
        start = None if end is None else end - len(line)
        if start is None or start <= 0:
            return end
        if ending.unfinished is not None and start == ending.size:
            marked = ending.marked or _mark(mender, path, ending.unfinished, "a line glued onto an unfinished one")
        else:
            if _read_exactly(mender, 1, start - 1) in (None, b"\n"):
                return end
            glued = _find_line_start(mender, start)
            marked = (glued is None or _read_exactly(mender, 1, glued) == TORN_LINE_MARK
                      or _mark(mender, path, glued, "a line glued onto an unfinished one"))
        if not marked:
            raise OSError(errno.EIO, "cannot mark the line this one was glued onto", path)
        _write_once(fd, path, line)
        return _find_appended(mender, line)
    finally:
        if mender != ending.mender:
            os.close(mender)


def _append(fd: int, path: str, line: bytes) -> Optional[int]:
    """Appends `line` by the rules above; gives where it ended in the file, or None when that cannot be told."""
    ending = _look_at_the_end(fd, path)
    try:
        _write_once(fd, path, line)
        return _mend_glued_line(fd, path, line, ending)
    finally:
        ending.close()


def _check_length(line: bytes) -> None:
    if len(line) > MAX_LINE_BYTES:
        raise ValueError("the message is too long: a message line holds at most %d bytes" % MAX_LINE_BYTES)


def send(dir: StrPath, type: MessageTypeLike, text1: str, text2: str) -> int:
    """Appends one message to DIR/ToOrinServer.txt and gives its Id: one above the highest valid Id among the
    file's complete lines. `type` is a MessageType, its value (8) or its keyword ("progress"), as
    Dispatch.WriteMessage takes it; anything else (True, 99, 4.5, "8") raises TypeError before the file is
    touched. The line is appended, a line it was glued onto marked, and the Id chosen under the senders' flock
    by the rules of docs/message-files.md (Appending; The peers); how far the file was read and the highest Id
    there are kept in its NUMBERING_ATTRIBUTE, so a send reads only what came since the last. A write that goes
    in only part-way (a full disk, a file-size limit) raises OSError: the message counts as not sent. A line
    longer than MAX_LINE_BYTES, which readers skip, is refused with ValueError before anything is written or an
    Id is used."""
    kind = message_type_argument(type, "send")
    fields = _field_text(text1), _field_text(text2)
    # The shortest Id decides whether the line can fit at all, before the file is touched.
    _check_length(_line(1, kind, *fields))
    path = os.path.join(os.fspath(dir), INCOMING_NAME)
    fd = _open_locked(path, create=True)
    try:
        # The file is read through a descriptor of its own, whose offset no append moves.
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            highest, end = _read_numbering(reader)
            if highest == INT32_MAX:
                raise OverflowError("the Ids in %s have reached %d" % (path, INT32_MAX))
            message_id = highest + 1
            line = _line(message_id, kind, *fields)
            _check_length(line)
            line_end = _append(fd, path, line)
            # The line follows what was read: the numbering goes on behind it. Anything else came between (a
            # writer that is not ours): the next send reads on from where this one did.
            if line_end is not None and line_end - len(line) == end:
                highest, end = message_id, line_end
            if _same_file(reader, fd):
                _record_numbering(reader, highest, end)
        finally:
            os.close(reader)
    finally:
        os.close(fd)  # also lets the lock go
    return message_id


def _open_locked(path: str, create: bool) -> int:
    """The file at `path` opened for appending (created when `create`), without blocking, with the peers'
    exclusive flock on it. When the path came to name another file while the lock was waited for (a rotation
    renamed this one aside), the file there is opened and locked instead. FileNotFoundError when there is no
    file and `create` is false. A regular file is opened for reading as well, as the component opens its own
    (some network file system clients refuse every write-only append open with EIO); one this process may only
    write, and anything else (a FIFO, of which a writer must never become a reader), write-only."""
    flags = os.O_APPEND | os.O_NONBLOCK | os.O_CLOEXEC | (os.O_CREAT if create else 0)
    while True:
        fd = _open_for_appending(path, flags)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            locked = os.fstat(fd)
            try:
                named = os.stat(path)
            except FileNotFoundError:
                named = None
        except BaseException:
            os.close(fd)
            raise
        if named is not None and (named.st_dev, named.st_ino) == (locked.st_dev, locked.st_ino):
            return fd
        os.close(fd)


def _open_for_appending(path: str, flags: int) -> int:
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        regular = True
    if regular:
        try:
            fd = os.open(path, os.O_RDWR | flags, 0o666)
        except PermissionError:
            pass
        else:
            if stat.S_ISREG(os.fstat(fd).st_mode):
                return fd
            os.close(fd)  # something else came in its place meanwhile
    return os.open(path, os.O_WRONLY | flags, 0o666)


def _same_file(fd: int, other: int) -> bool:
    try:
        a, b = os.fstat(fd), os.fstat(other)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


# ---- Following: a read position that belongs to one file ----

def _rotated_name(path: str, n: int) -> str:
    """Where rotations put the message file at `path` (or where a link there leads): PATH.n, n from 1, the
    newest."""
    return "%s.%d" % (path, n)


def _rotation_base(path: StrPath) -> str:
    """Where rotations put the file at `path`: beside the file that links there lead to, named through the
    folder's real path, as rotate names it. The links are followed by reading them, so that a link whose file
    is gone for a moment (renamed aside, the new one not yet made) still leads there."""
    name = os.fspath(path)
    for _ in range(40):
        try:
            leads = os.readlink(name)
        except OSError:
            break
        if not leads:
            break
        slash = name.rfind("/")
        name = leads if leads.startswith("/") or slash < 0 else name[:slash + 1] + leads
    slash = name.rfind("/")
    try:
        folder = os.path.realpath("." if slash < 0 else "/" if slash == 0 else name[:slash], strict=True)
    except (OSError, ValueError):
        return name
    return folder.rstrip("/") + "/" + name[slash + 1:]


def _rotated_index(base: str, identity: Optional[Tuple[int, int]]) -> int:
    """The n of the rotated name BASE.n that holds the file `identity` (device, inode), or 0. The names end
    where two in a row are missing, ROTATED_NAMES_LOOKED at most: a rotation under way shifts them one at a
    time, from the oldest, which leaves one gap."""
    missing = 0
    for n in range(1, ROTATED_NAMES_LOOKED + 1):
        if missing >= 2:
            break
        try:
            aside = os.stat(_rotated_name(base, n))
        except (OSError, ValueError):
            missing += 1
            continue
        missing = 0
        if (aside.st_dev, aside.st_ino) == identity:
            return n
    return 0


def _open_rotated(path: str, identity: Tuple[int, int]) -> Optional[int]:
    """A descriptor of the file `identity` (device, inode) that the rotations of `path` left under a rotated
    name, or None when no rotated name holds it."""
    base = _rotation_base(path)
    n = _rotated_index(base, identity)
    if n == 0:
        return None
    try:
        fd = os.open(_rotated_name(base, n), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        opened = os.fstat(fd)
    except OSError:
        opened = None
    if opened is None or (opened.st_dev, opened.st_ino) != identity:
        os.close(fd)
        return None
    return fd


# What a look finds, against the file the position was recorded in.
FIRST = "first look"  # the position named no file yet
SAME = "unchanged"  # the file it read, unchanged as far as the position reached
GROWN = "grown"  # the file it read, appended to
MARKED = "torn lines marked in what was read; reading goes on"  # and maybe appended to
TRUNCATED = "truncated; read again from its start"  # now shorter than the position
REPLACED = "replaced by another file; read from its start"  # another device or inode
REWRITTEN = "rewritten; read again from its start"  # the bytes that named the file changed
_STARTS_OVER = (TRUNCATED, REPLACED, REWRITTEN)

_SAME_BYTES, _MARKED_BYTES, _OTHER_BYTES = 0, 1, 2


def _compare(fd: int, recorded: bytes, current: Optional[bytes], at: int) -> int:
    """How `current`, the file's bytes from `at` on, compares with `recorded`: the same, or different only where
    a line's first byte became TORN_LINE_MARK (a line starts at the file's start or behind a line feed; a
    line feed itself is never marked)."""
    if current == recorded:
        return _SAME_BYTES
    if current is None or len(current) != len(recorded):
        return _OTHER_BYTES
    mark, lf = TORN_LINE_MARK[0], 0x0A
    for i, (was, now) in enumerate(zip(recorded, current)):
        if was == now:
            continue
        if now != mark or was == lf:
            return _OTHER_BYTES
        before = current[i - 1:i] if i > 0 else (b"\n" if at == 0 else _read_exactly(fd, 1, at - 1))
        if before != b"\n":
            return _OTHER_BYTES
    return _MARKED_BYTES


class _Position(_Cursor):
    """Where a follower stands and the file it belongs to: its device, inode and status change time, its
    first bytes (`head`) and the bytes just before `reached` (`tail`), each up to FINGERPRINT_BYTES. A file
    truncated or re-created in place (its inode number reused) is told apart by those bytes. The component
    keeps its read position by the same rules (docs/message-files.md)."""

    def __init__(self) -> None:
        super().__init__()
        self.file: Optional[Tuple[int, int]] = None  # (device, inode), once a file has been followed
        self.changed_ns: Optional[int] = None
        self.size: Optional[int] = None  # the file's size at the last look
        self.head = b""
        self.tail = b""

    def unchanged(self, st: _Stat) -> bool:
        """Whether the file of status `st` is the very one of the last look, as it was then: the same size,
        change time, device and inode. (A file told by its bytes is not told by its inode, but another inode
        is a change.)"""
        return self.file is not None and (st.st_size, st.st_ctime_ns, st.st_dev, st.st_ino) == \
            (self.size, self.changed_ns, *self.file)

    def check(self, fd: int, st: _Stat, by_fingerprints: bool = False, quick: bool = True) -> str:
        """What the open file `fd`, whose status is `st`, is to this position; changes nothing. The file is
        the same while its device and inode are, it is no shorter than `reached`, and its head and, once it
        has grown or its change time moved, its tail are the same but for lines marked torn. While the file is
        unchanged nothing behind its head is read, so looking at an idle file stays cheap. `by_fingerprints`:
        the device and inode count for nothing, head and tail tell the file, and a file unchanged since the
        last look is not read at all (unless not `quick`)."""
        if self.file is None:
            return FIRST
        if by_fingerprints:
            if quick and self.unchanged(st):
                return SAME
        elif self.file != (st.st_dev, st.st_ino):
            return REPLACED
        reached = self.reached
        if st.st_size < reached:
            return TRUNCATED
        length = min(reached, FINGERPRINT_BYTES)
        if len(self.head) != length or len(self.tail) != length:
            return REWRITTEN  # not recorded
        changed = by_fingerprints or st.st_size > reached or st.st_ctime_ns != self.changed_ns
        if not changed or length == 0:
            match = _compare(fd, self.head, _read_exactly(fd, length, 0), 0)
        elif reached > 2 * FINGERPRINT_BYTES:
            tail_at = reached - length
            match = max(_compare(fd, self.head, _read_exactly(fd, length, 0), 0),
                        _compare(fd, self.tail, _read_exactly(fd, length, tail_at), tail_at))
        else:
            # Head and tail together, with one pread.
            data = _read_exactly(fd, reached, 0)
            if data is None:
                return REWRITTEN
            tail_at = reached - length
            match = max(_compare(fd, self.head, data[:length], 0),
                        _compare(fd, self.tail, data[tail_at:], tail_at))
        if match == _OTHER_BYTES:
            return REWRITTEN
        if match == _MARKED_BYTES:
            return MARKED
        return GROWN if st.st_size > reached else SAME

    def follow(self, change: str, st: _Stat) -> None:
        """Acts on a check: from the file's start when the file is not the one read, else where it stood."""
        if change in _STARTS_OVER:
            self.offset = self.skipped_to = 0
            self.head = self.tail = b""
        self.file = (st.st_dev, st.st_ino)
        self.changed_ns = st.st_ctime_ns
        self.size = st.st_size

    def record(self, fd: int, change: str) -> None:
        """Records the head and tail once reading has moved the position on, or once a check found marks in
        what was read; when they cannot be read, the file cannot be named any more and the next look starts
        from the top."""
        reached = self.reached
        length = min(reached, FINGERPRINT_BYTES)
        head: Optional[bytes] = self.head
        tail: Optional[bytes]
        if len(self.head) != length or change == MARKED:
            head = _read_exactly(fd, length, 0)
        if head is None:
            tail = None
        elif reached <= FINGERPRINT_BYTES:
            tail = head  # both are the whole of what was read
        else:
            tail = _read_exactly(fd, length, reached - length)
        if head is None or tail is None:
            self.head = self.tail = b""
        else:
            self.head, self.tail = head, tail


def _identity_rule(fd: int) -> Tuple[bool, bool]:
    """How a follower tells the open file `fd`: (by_fingerprints, forced). by_fingerprints on a file system
    whose inode numbers name no file for long (FINGERPRINT_FILE_SYSTEMS), unless FILE_IDENTITY_VARIABLE says
    otherwise; forced where its status must be asked of the file system anew (_watch.forced_status) rather
    than taken from a cache: on a network file system, and wherever the file is told by its bytes."""
    kind = _watch.file_system_type(fd)
    chosen = os.environ.get(FILE_IDENTITY_VARIABLE, "")
    if chosen in ("fingerprints", "inodes"):
        by_fingerprints = chosen == "fingerprints"
    else:
        by_fingerprints = kind in _watch.FINGERPRINT_FILE_SYSTEMS
    return by_fingerprints, by_fingerprints or kind in _watch._REMOTE_FILE_SYSTEMS


def _open_regular(path: str) -> Optional[Tuple[int, _Stat, bool, bool]]:
    """(descriptor, status, by_fingerprints, forced) for reading the regular file at `path` (see
    _identity_rule), or None when there is none: a FIFO, a device or a folder in its place counts as missing.
    Opened without blocking, so a FIFO never hangs the caller."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    try:
        by_fingerprints, forced = _identity_rule(fd)
        st = _watch.forced_status(fd) if forced else os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        return None
    return fd, st, by_fingerprints, forced


# The read position as a follower keeps it between runs: "1 DEV INO OFFSET SKIPPED HEAD TAIL", HEAD and TAIL
# in lowercase hex ("-" when empty).
_SAVED_POSITION = re.compile(rb"1 ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) (-|(?:[0-9a-f]{2})+) (-|(?:[0-9a-f]{2})+)\n")
_SAVED_POSITION_BYTES = 8192  # more than the longest such line


def _position_text(position: _Position) -> str:
    head, tail = position.head.hex() or "-", position.tail.hex() or "-"
    device, inode = cast(Tuple[int, int], position.file)
    return "1 %d %d %d %d %s %s\n" % (device, inode, position.offset, position.skipped_to, head, tail)


def _restored_position(text: bytes) -> Optional[_Position]:
    """The _Position that a saved line describes, or None when `text` is not such a line. Its change time is
    unknown, so that the first check compares the bytes before the position too."""
    match = _SAVED_POSITION.fullmatch(text)
    if not match:
        return None
    device, inode, offset, skipped_to = (int(match.group(n)) for n in range(1, 5))
    head, tail = (b"" if match.group(n) == b"-" else bytes.fromhex(match.group(n).decode()) for n in (5, 6))
    if (device >= 2**64 or inode >= 2**64 or offset >= 2**63 or skipped_to >= 2**63
            or max(len(head), len(tail)) > FINGERPRINT_BYTES):
        return None
    position = _Position()
    position.file = (device, inode)
    position.offset, position.skipped_to = offset, skipped_to
    position.head, position.tail = head, tail
    return position


class _Follower:
    """The reading side of follow(), arrivals() and afollow(): each look gives the messages appended since the
    last. The read-only descriptor of the file read is kept between looks, until close(): while the path
    names that file, a look goes on through it; once the path names another file or none (renamed away by a
    rotation, or deleted), the look first reads the kept file to its end, then turns to the file that came
    after it: where rotations left it under a rotated name (PATH.k, beside the file a link at the path leads
    to) with newer ones between it and the path, those in turn, oldest first, each from its start, then the
    file at the path. With `saved_in`, the position is kept in that file (save()) and taken up from it at the
    start; a position whose file was rotated away meanwhile goes on in that file, found under its rotated
    name, and then through those that came after it. The texts are decoded as parse_line decodes them with
    `errors`.

    Where the file is told by its fingerprints (_identity_rule), nothing is kept between looks: each look
    opens the path afresh and checks the file there by its bytes alone; when it is not the file read, the
    rotated names are looked through for the one whose bytes hold against the position, whose rest is read
    first, and then the file at the path from its start."""

    def __init__(self, dir: StrPath, from_start: bool, saved_in: Optional[StrPath] = None,
                 errors: str = "replace") -> None:
        self.path = os.path.join(os.fspath(dir), OUTGOING_NAME)
        self.errors = errors
        self.position = _Position()
        self.kept: Optional[int] = None  # the descriptor of the file read, between looks
        # How the file opened last is told and its status taken (see _identity_rule).
        self.by_fingerprints = self.forced = False
        # The file turned away from last, once read to its end, with where its reading stopped: kept for a
        # moment, for what a writer that opened it before it was renamed away still appends or finishes there.
        self.left: Optional[int] = None
        self.left_cursor = _Cursor()
        self.skip_existing = not from_start
        self.saved_in: Optional[str] = None if saved_in is None else os.fspath(saved_in)
        self.saved: Optional[str] = None  # the position as last written to `saved_in`
        if self.saved_in is not None:
            restored = self._restore()
            if restored is not None:
                self.position, self.saved = restored, _position_text(restored)
                self.skip_existing = False
                # Rotated away meanwhile: the rest of that file is read first, then those that came after it.
                try:
                    named = os.stat(self.path)
                except OSError:
                    named = None
                if named is None or (named.st_dev, named.st_ino) != restored.file:
                    self.kept = _open_rotated(self.path, cast(Tuple[int, int], restored.file))
                if self.kept is not None:
                    self.by_fingerprints, self.forced = _identity_rule(self.kept)
                    if self.by_fingerprints:
                        # Its inode tells nothing there: the first look looks for the file by its bytes.
                        self.close()

    def close(self) -> None:
        if self.kept is not None:
            os.close(self.kept)
            self.kept = None
        self._let_left_go()

    def _let_left_go(self) -> None:
        if self.left is not None:
            os.close(self.left)
            self.left = None

    def _restore(self) -> Optional[_Position]:
        try:
            fd = os.open(cast(str, self.saved_in), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        try:
            text = os.read(fd, _SAVED_POSITION_BYTES)
        except BlockingIOError:
            text = b""  # a FIFO in its place
        finally:
            os.close(fd)
        restored = _restored_position(text)
        if restored is None and trace_enabled():
            trace("%s: not a read position; ignored" % self.saved_in)
        return restored

    def save(self) -> None:
        """Writes the position whole to `saved_in` (under another name first, then renamed into place) once it
        names a file and differs from what was written last."""
        if self.saved_in is None or self.position.file is None:
            return
        text = _position_text(self.position)
        if text == self.saved:
            return
        fresh = self.saved_in + ".new"
        fd = os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            data = text.encode()
            while data:
                data = data[os.write(fd, data):]
        finally:
            os.close(fd)
        os.replace(fresh, self.saved_in)
        self.saved = text

    def _open_at_path(self) -> Optional[_Stat]:
        opened = _open_regular(self.path)
        if opened is None:
            return None
        self.kept, status, self.by_fingerprints, self.forced = opened
        return status

    def _status(self, fd: int) -> _Stat:
        return _watch.forced_status(fd) if self.forced else os.fstat(fd)

    def messages(self) -> Generator[Message, None, None]:
        """One look: yields the messages appended behind the position, the position moved behind each before
        it is yielded, so that a caller that stops early leaves it behind the last one it took."""
        traced = trace_enabled()
        skip, self.skip_existing = self.skip_existing, False
        if self.left is not None:
            yield from self._read_left(traced)
        held = None
        if self.kept is not None:
            try:
                held = self._status(self.kept)
            except OSError:
                self.close()
        if held is None:
            status = self._open_at_path()
            if status is None:
                return
            if not self.by_fingerprints:
                yield from self._read(status, skip, traced)
                return
            try:
                yield from self._look_by_fingerprints(status, skip, traced)
            finally:
                # Such a file system gives no descriptor that names a file renamed away: none is kept.
                self.close()
            return
        try:
            named = os.stat(self.path)
        except OSError:
            named = None
        if named is not None and stat.S_ISREG(named.st_mode) and \
                (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
            yield from self._read(held, skip, traced)
            return
        if traced:
            trace("%s: names another file now, or none; the one read is read to its end first" % self.path)
        status, finishing = held, True
        while finishing:
            yield from self._read(status, skip, traced)
            status, finishing = self._next_file(traced)
            if status is None:
                return
        yield from self._read(status, skip, traced)

    def _read_left(self, traced: bool) -> Iterator[Message]:
        """Yields what came to the left file since it was left, each message's cursor moved on before it is
        yielded; lets the file go once it has been quiet for LEFT_FILE_QUIET_SECONDS (by its modification
        time), as lxcomm-peer's readers do."""
        left = cast(int, self.left)
        try:
            status = self._status(left)
        except OSError:
            self._let_left_go()
            return
        quiet = time.time() - status.st_mtime_ns / 1e9 >= LEFT_FILE_QUIET_SECONDS
        if status.st_size > self.left_cursor.reached:
            if traced:
                trace("%s: the file read before it has grown since it was left: read first" % self.path)
            for line in _complete_lines(left, self.left_cursor, self.path if traced else None):
                message = parse_line(line)
                if message:
                    yield message
                elif traced:
                    trace("%s: byte %d: skipped: %s" % (self.path, self.left_cursor.offset - len(line) - 1,
                                                         _skip_reason(line)))
        if quiet:
            self._let_left_go()

    def _next_file(self, traced: bool) -> Tuple[Optional[_Stat], bool]:
        """Once the kept file is read to its end and the path names another file or none: opens the file that
        came after it (_open_successor) and leaves the finished one (it becomes the left file); (its status, whether the path no longer
        names it either), or (None, False) when there is none. A finished file renamed away with nothing yet
        after it (its successor not yet made, or renamed on as well) is kept, so that the next look looks for
        what came after it again, rather than meet a later file first."""
        finished, self.kept = cast(int, self.kept), None
        reached = (self.position.offset, self.position.skipped_to)
        try:
            done = os.fstat(finished)
        except OSError:
            done = None
        try:
            found = self._open_successor(done, traced)
        except BaseException:
            os.close(finished)
            raise
        if found[0] is not None:
            # Left, for a moment.
            self._let_left_go()
            self.left = finished
            self.left_cursor = _Cursor()
            self.left_cursor.offset, self.left_cursor.skipped_to = reached
        elif done is not None and done.st_nlink > 0:
            self.kept = finished
        else:
            os.close(finished)
        return found

    def _open_successor(self, done: Optional[os.stat_result], traced: bool) -> Tuple[Optional[_Stat], bool]:
        """Opens into `kept` the file that came after the finished one, whose status is `done` (None when it
        cannot be had): (its status, whether the path no longer names it either), or (None, False). A file
        rotated more than once since the last look lies at BASE.n, with the newer ones below it down to BASE.1:
        the next of them comes first. A rotation under way may have moved it on meanwhile: the newer one is
        taken once the finished file is seen still at BASE.n after it was opened, else the search is made
        again, three times at most. Only a turn pays for this."""
        base = _rotation_base(self.path) if done is not None and done.st_nlink > 0 else None
        identity = None if done is None else (done.st_dev, done.st_ino)
        for _ in range(3 if base is not None else 0):
            base = cast(str, base)
            n = _rotated_index(base, identity)
            if n <= 1:
                break
            for newer in range(n - 1, 0, -1):
                name = _rotated_name(base, newer)
                try:
                    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                except OSError:
                    continue
                status: Optional[_Stat]
                still: Optional[os.stat_result]
                try:
                    status = self._status(fd)
                    still = os.stat(_rotated_name(base, n))
                except OSError:
                    status = still = None
                if status is None or still is None or not stat.S_ISREG(status.st_mode) or \
                        (still.st_dev, still.st_ino) != identity:
                    os.close(fd)
                    break  # moved on: look again
                if traced:
                    trace("%s: rotated more than once: %s is read first" % (self.path, name))
                self.kept = fd
                return status, True
        return self._open_at_path(), False

    def _look_by_fingerprints(self, status: _Stat, skip: bool, traced: bool) -> Iterator[Message]:
        """One look at the file just opened at the path, whose status is `status`, told by its fingerprints.
        Not the file read: the file read found under a rotated name is read on first, then the one at the
        path from its start."""
        change = self.position.check(cast(int, self.kept), status, by_fingerprints=True)
        if change in _STARTS_OVER:
            found = self._rotated_by_fingerprints()
            if found is not None:
                at_path, (self.kept, rotated, base, n) = self.kept, found
                try:
                    if traced:
                        trace("%s: the file read is %s now: read to its end first" % (self.path,
                                                                                     _rotated_name(base, n)))
                    yield from self._read(rotated, skip, traced)
                    # Rotated more than once since the last look: the files between, oldest first.
                    for newer in range(n - 1, 0, -1):
                        opened = _open_regular(_rotated_name(base, newer))
                        if opened is None:
                            continue
                        os.close(self.kept)
                        self.kept = opened[0]
                        yield from self._read(opened[1], skip, traced)
                finally:
                    os.close(self.kept)
                    self.kept = at_path
                # The file at the path is read from its start, whatever the last file between left.
                change = self.position.check(cast(int, self.kept), status, by_fingerprints=True)
        yield from self._read(status, skip, traced, change)

    def _rotated_by_fingerprints(self) -> Optional[Tuple[int, _Stat, str, int]]:
        """(descriptor, status, base, n) of the regular file under a rotated name (_rotated_name(base, n)) whose
        fingerprints hold against the position, or None. The names end as _rotated_index says."""
        base = _rotation_base(self.path)
        missing = 0
        for n in range(1, ROTATED_NAMES_LOOKED + 1):
            if missing >= 2:
                break
            # A name that cannot be opened or looked at counts as missing, as the component counts it.
            try:
                fd = os.open(_rotated_name(base, n), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            except (OSError, ValueError):
                missing += 1
                continue
            try:
                status = _watch.forced_status(fd)
            except OSError:
                os.close(fd)
                missing += 1
                continue
            missing = 0
            try:
                held = stat.S_ISREG(status.st_mode) and \
                    self.position.check(fd, status, by_fingerprints=True, quick=False) in (SAME, GROWN, MARKED)
            except OSError:
                held = False
            except BaseException:
                os.close(fd)
                raise
            if held:
                return fd, status, base, n
            os.close(fd)
        return None

    def _read(self, status: _Stat, skip: bool, traced: bool, change: Optional[str] = None) -> Iterator[Message]:
        """Checks the kept file, whose status is `status`, against the position (unless `change` gives the
        verdict already), acts on the verdict and yields the messages behind the position. A file told by its
        fingerprints that is unchanged since the last look is not read."""
        fd, position = cast(int, self.kept), self.position
        if change is None:
            change = position.check(fd, status, self.by_fingerprints)
        idle = self.by_fingerprints and change == SAME and position.unchanged(status)
        position.follow(change, status)
        if traced and change != SAME:
            trace("%s: %s" % (self.path, change))
        read = status.st_size > position.reached and not idle
        try:
            if read:
                lines = _complete_lines(fd, position, self.path if traced else None)
                if skip:
                    # A line being written now is yielded once it is whole.
                    for _ in lines:
                        pass
                else:
                    for line in lines:
                        message = parse_line(line, self.errors)
                        if message:
                            yield message
                        elif traced:
                            # The cursor stands behind the line and its line feed.
                            trace("%s: byte %d: skipped: %s" % (self.path, position.offset - len(line) - 1,
                                                                 _skip_reason(line)))
        finally:
            if read or change == MARKED:
                position.record(fd, change)

    def look(self, limit: Optional[int] = None) -> List[Message]:
        """One look, as a list: at most `limit` messages (None: all), the position left behind the last."""
        arrived: List[Message] = []
        if limit is not None and limit <= 0:
            return arrived
        with contextlib.closing(self.messages()) as found:
            for message in found:
                arrived.append(message)
                if limit is not None and len(arrived) >= limit:
                    break
        return arrived


def _looks(path: str, timeout: Optional[float], poll_interval: float) -> Generator[None, None, None]:
    """Yields for each look: at once, then whenever the file may have changed, until `timeout` seconds (None:
    never) have passed. Watching starts before the first look, so nothing appended after it goes unnoticed."""
    deadline = None if timeout is None else time.monotonic() + timeout
    with FileWaiter(path, poll_interval) as waiter:
        while True:
            yield
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return
            if waiter.events():
                waiter.wait(None if deadline is None else deadline - now)
            else:
                time.sleep(poll_interval if deadline is None else min(poll_interval, deadline - now))


def follow(dir: StrPath, from_start: bool = False, timeout: Optional[float] = None, poll_interval: float = 0.1,
           position: Optional[StrPath] = None) -> Generator[Message, None, None]:
    """Yields a Message for every complete line appended to DIR/FromOrinServer.txt, as it arrives, in file
    order and whatever its Id: a host run again numbers from 1 again, and its messages are new ones. Starts
    behind the last complete line unless `from_start`. The read position, a file replaced, truncated,
    rewritten or rotated away, a file told by its bytes alone (LX_FILE_IDENTITY) and the lines skipped follow
    the rules of docs/message-files.md (What a reader must do; Rotation; The peers). The file is looked at once
    before `timeout` (seconds; None: never ends) is checked, then whenever inotify reports a change to it
    (every `poll_interval` seconds where inotify cannot serve, see lxcomm._watch). Its descriptor is kept
    between looks, until the iterator is closed.

    With `position`, a file's path, the read position is kept there, as one line "1 DEV INO OFFSET SKIPPED
    HEAD TAIL" (the file's device and inode, the offset, how far an unfinished over-long line was scanned, and
    the bytes that name the file in hex, "-" when none), written whole after each look that moved it. At the
    start a position found there is taken up, whatever `from_start` says: reading goes on from it while the
    file it names is still the one at the path, or lies under a rotated name, else the file is read from its
    start. A file there that holds no position is ignored; nothing is written there before a file has been
    followed."""
    follower = _Follower(dir, from_start, position)
    try:
        with contextlib.closing(_looks(follower.path, timeout, poll_interval)) as looks:
            for _ in looks:
                yield from follower.messages()
                follower.save()
    finally:
        # The position stands behind the last message handed on, should the caller have stopped early.
        follower.save()
        follower.close()


def arrivals(dir: StrPath, from_start: bool = False, timeout: Optional[float] = None, poll_interval: float = 0.1,
             position: Optional[StrPath] = None, count: Optional[int] = None) -> Generator[List[Message], None, None]:
    """follow() a look at a time: yields the list of messages each look at the file found (possibly none), so
    that a caller can hand on what one look found at once. With `count` it ends once that many messages are
    handed on, and the look that reaches it reads no further. A kept `position` is written once the caller
    comes back for the next look, or closes the iterator: what it was handed counts as taken then."""
    follower = _Follower(dir, from_start, position)
    left = count
    try:
        with contextlib.closing(_looks(follower.path, timeout, poll_interval)) as looks:
            for _ in looks:
                arrived = follower.look(left)
                try:
                    yield arrived
                finally:
                    follower.save()
                if left is not None:
                    left -= len(arrived)
                    if left <= 0:
                        return
    finally:
        follower.close()


async def afollow(dir: StrPath, from_start: bool = False, timeout: Optional[float] = None, poll_interval: float = 0.1,
                  position: Optional[StrPath] = None) -> AsyncGenerator[Message, None]:
    """follow() for asyncio programs: an asynchronous iterator of the same messages, which waits on the event
    loop (loop.add_reader on the inotify descriptor) instead of blocking it."""
    follower = _Follower(dir, from_start, position)
    try:
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        with FileWaiter(follower.path, poll_interval) as waiter:
            while True:
                # Closed with the iterator, so that the position is recorded behind the last message handed on.
                with contextlib.closing(follower.messages()) as found:
                    for message in found:
                        yield message
                follower.save()
                now = loop.time()
                if deadline is not None and now >= deadline:
                    return
                try:
                    await asyncio.wait_for(waiter.wait_async(), None if deadline is None else deadline - now)
                except asyncio.TimeoutError:
                    pass
    finally:
        follower.save()
        follower.close()


# ---- Rotation: new files in place of the old ones, the numbering going on ----

# What link() fails with where the file system keeps no second name for a file: the old one is then renamed
# aside instead, which leaves the name missing for a moment.
_NO_HARD_LINKS = frozenset((errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK))


def _failure(error: Union[OSError, int], what: str) -> OSError:
    """OSError for `error` (an OSError or an errno value) that says what could not be done, as the programs
    say it: "WHAT: REASON"."""
    number = error if isinstance(error, int) else error.errno
    return OSError(number, "%s: %s" % (what, os.strerror(number)))


def _to_rotate(status: os.stat_result, if_larger: Optional[int]) -> bool:
    return stat.S_ISREG(status.st_mode) and (if_larger is None or status.st_size > if_larger)


def _highest_line(fd: int) -> Tuple[bytes, int]:
    """The first complete line of `fd` with the highest valid Id, its bytes as they are, line end included (a
    line written anew could pass the limit of a line), and that Id; (b"", 0) when there is none."""
    carried, highest = b"", 0
    for line in _complete_lines(fd, _Cursor()):
        message = parse_line(line)
        if message and message.id > highest:
            carried, highest = line + b"\n", message.id
    return carried, highest


def _shift_aside(path: str, keep: int) -> None:
    """NAME.n becomes NAME.(n+1) for each n below `keep`, the highest first; one renamed onto NAME.keep
    drops the oldest. The folder is listed, so that a large `keep` costs nothing."""
    folder, name = os.path.split(path)
    pattern = re.compile(re.escape(name) + r"\.([1-9][0-9]*)")
    numbers = []
    for entry in os.listdir(folder or "."):
        match = pattern.fullmatch(entry)
        if match and int(match.group(1)) < keep:
            numbers.append(int(match.group(1)))
    for n in sorted(numbers, reverse=True):
        try:
            os.rename(_rotated_name(path, n), _rotated_name(path, n + 1))
        except FileNotFoundError:
            pass  # another rotation moved it on
        except OSError as error:
            raise _failure(error, "cannot rename " + _rotated_name(path, n)) from None


def _make_fresh(fresh: str, path: str, status: os.stat_result, carried: bytes) -> None:
    """Makes the new file `fresh` for the one at `path` (whose status is `status`) afresh, never through
    whatever the name held: the carried line, its numbering, then the old file's owner and mode. Its
    numbering is recorded before the owner and mode (which may forbid writing it), so that its writers find
    both. A failure after it was made takes it away again."""
    try:
        os.unlink(fresh)
    except FileNotFoundError:
        pass
    except OSError as error:
        raise _failure(error, "cannot remove " + fresh) from None
    try:
        fd = os.open(fresh, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as error:
        raise _failure(error, "cannot create " + fresh) from None
    what = "cannot write " + fresh
    try:
        rest = carried
        while rest:
            rest = rest[os.write(fd, rest):]
        if carried:
            _record_numbering(fd, *_read_numbering(fd))
        what = "cannot give %s the owner and mode of %s" % (fresh, path)
        made = os.fstat(fd)
        if (made.st_uid, made.st_gid) != (status.st_uid, status.st_gid):
            os.fchown(fd, status.st_uid, status.st_gid)
        os.fchmod(fd, stat.S_IMODE(status.st_mode))
    except OSError as error:
        _remove_quietly(fresh)
        raise _failure(error, what) from None
    finally:
        os.close(fd)


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _link_aside(path: str, aside: str, fresh: str) -> None:
    """Gives the file at `path` the second name `aside` (which the shift has moved away, or which is dropped
    when only one old file is kept), so that `path` goes on naming a file until the new one replaces it. Where
    the file system keeps no hard links, the file is renamed aside instead. A failure takes `fresh` away."""
    try:
        try:
            os.link(path, aside, follow_symlinks=False)
        except FileExistsError:
            os.unlink(aside)
            os.link(path, aside, follow_symlinks=False)
        return
    except OSError as error:
        if error.errno not in _NO_HARD_LINKS:
            _remove_quietly(fresh)
            raise _failure(error, "cannot link %s to %s" % (path, aside)) from None
    try:
        os.rename(path, aside)
    except OSError as error:
        _remove_quietly(fresh)
        raise _failure(error, "cannot rename " + path) from None


def _rotate_file(named: str, keep: int, if_larger: Optional[int], carry: bool) -> Optional[str]:
    """Rotates the file at `named`, or where a link there leads; gives the path rotated, or None when there
    was nothing to rotate."""
    # A link is rotated where it leads, so that it goes on naming the live file.
    try:
        path = os.path.realpath(named, strict=True)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise _failure(error, "cannot resolve " + named) from None
    try:
        status = os.stat(path)
    except OSError:
        return None
    if not _to_rotate(status, if_larger):
        return None
    locked = None
    carried = b""
    try:
        if carry:
            # Under the peers' lock no send numbers or appends while the line is picked and the files change
            # places; one that waited goes to the new file.
            try:
                locked = _open_locked(path, create=False)
            except FileNotFoundError:
                return None  # rotated or deleted meanwhile
            except OSError as error:
                raise _failure(error, "cannot open " + path) from None
            try:
                reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError as error:
                raise _failure(error, "cannot read " + path) from None
            try:
                first = status
                status = os.fstat(reader)
                if (status.st_dev, status.st_ino) != (first.st_dev, first.st_ino) or not _to_rotate(status, if_larger):
                    return None  # another rotation came first: the file there now is the new one
                carried, _ = _highest_line(reader)
            finally:
                os.close(reader)
        _shift_aside(path, keep)
        fresh = path + ".new"
        _make_fresh(fresh, path, status, carried)
        # The old file under its new name first, so that the name never goes missing.
        _link_aside(path, _rotated_name(path, 1), fresh)
        try:
            os.replace(fresh, path)
        except OSError as error:
            raise _failure(error, "cannot rename " + fresh) from None
    finally:
        if locked is not None:
            os.close(locked)  # also lets the lock go
    return path


def rotate(dir: StrPath, file: str = "both", keep: int = 5,
           if_larger: Optional[int] = None) -> List[Tuple[str, bool]]:
    """Renames DIR/ToOrinServer.txt and DIR/FromOrinServer.txt aside (`file` "to" or "from" for one of them) to
    NAME.1, the older ones shifted to NAME.2 ... and the oldest beyond NAME.`keep` dropped, and starts new ones
    in their place, by the rules of docs/message-files.md (Rotation): the new ToOrinServer.txt holds a copy of
    the old one's line with the highest valid Id, so that the numbering goes on, and the new FromOrinServer.txt
    starts empty. Gives (path, rotated) for each. A file is rotated when it is a regular file and, with
    `if_larger`, holds more than that many bytes. Where DIR/NAME is a symbolic link, the file it leads to is
    rotated beside itself and the link is left as it is, naming the new file: `path` is then the file's own
    absolute path (the link resolved), else DIR/NAME. Readers look through ROTATED_NAMES_LOOKED old names for
    a file they read, so a larger `keep` keeps files that no reader turns to.

    A new file is made afresh as NAME.new (whatever that name held is removed first, a symbolic link included,
    never written through) and gets the old one's owner, group and mode. The old file gets its new name as a
    hard link before the new one is renamed into place, so that the name always names a file; only where the
    file system keeps no hard links (EPERM, ENOTSUP, EXDEV, EMLINK) is it renamed aside first. A file rotated
    or deleted by someone else meanwhile is not rotated. A failure raises
    OSError saying what could not be done ("cannot link PATH to PATH.1: REASON"); a NAME.new made already is
    taken away again unless it is its own renaming into place that failed."""
    if file not in ("both", "to", "from"):
        raise ValueError("file must be 'both', 'to' or 'from', not %r" % (file,))
    if isinstance(keep, bool) or not isinstance(keep, int) or keep < 1:
        raise ValueError("keep must be an integer of at least 1, not %r" % (keep,))
    if if_larger is not None and (isinstance(if_larger, bool) or not isinstance(if_larger, int) or if_larger < 0):
        raise ValueError("if_larger must be a number of bytes, not %r" % (if_larger,))
    folder = os.fspath(dir)
    chosen = [(INCOMING_NAME, True)] * (file != "from") + [(OUTGOING_NAME, False)] * (file != "to")
    rotated = []
    for name, carry in chosen:
        named = os.path.join(folder, name)
        path = _rotate_file(named, keep, if_larger, carry)
        rotated.append((named, False) if path is None else (path, True))
    return rotated
