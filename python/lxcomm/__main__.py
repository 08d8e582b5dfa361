"""python3 -m lxcomm: the counterpart's command line, lxcomm.peer's send, follow and rotate with the arguments,
output and exit statuses of the lxcomm-peer program. It never loads the platform library.

    python3 -m lxcomm [--verbose] send DIR TYPE TEXT1 TEXT2
    python3 -m lxcomm [--verbose] follow DIR [--from-start] [--json] [--count N] [--timeout S] [--position FILE]
    python3 -m lxcomm [--verbose] rotate DIR [--file to|from] [--keep N] [--if-larger SIZE]

Run as root, rotate first acts as the owner of DIR (its user and group, no supplementary groups) when someone
else than root owns it, so that names in a folder its owner controls cannot lead root to rename or create
files elsewhere; "cannot act as the owner of DIR: REASON" (status 1) when it cannot.
"""

import signal

if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    # Until the command's own handlers are in place, an interrupt ends the process by the signal, quietly, as
    # it ends lxcomm-peer, rather than with a KeyboardInterrupt traceback from whatever was under way.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import errno
import fcntl
import json
import math
import os
import re
import select
import stat
import struct
import sys
import termios
import time

from . import __version__, peer
from ._watch import FileWaiter, set_trace_enabled

PROGRAM = "lxcomm"
COMMAND = "python3 -m lxcomm"

USAGE = """\
Usage: {0} [--verbose] send DIR TYPE TEXT1 TEXT2
  or:  {0} [--verbose] follow DIR [--from-start] [--json] [--count N] [--timeout S]
                        [--position FILE]
  or:  {0} [--verbose] rotate DIR [--file to|from] [--keep N] [--if-larger SIZE]
Play the counterpart: append messages to DIR/ToOrinServer.txt and follow DIR/FromOrinServer.txt.

Commands:
  send     append one message to DIR/ToOrinServer.txt, numbered one above the highest Id in the file,
           and print its Id. TYPE is custom, intermediate, stop, progress, message or 1, 2, 4, 8, 16.
           A message line holds at most 1048576 bytes, line end included; a longer one is refused.
           The line goes in whole with one write, and no line another writer appended is touched.
           When it was glued onto a line a writer left unfinished, that line is made unreadable (its
           first byte becomes '#') and the message is appended again, whole.
  follow   print the messages appended to DIR/FromOrinServer.txt: ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2
           (control characters in texts as \\r, \\xHH, \\u009b..., a backslash as \\\\), or one JSON
           object a line. A file replaced, truncated or written anew (even under the same inode) is read
           again from its start. SIGINT and SIGTERM stop it cleanly; so does its reader going away,
           quietly. Output always ends after a whole line.
  rotate   rename DIR/ToOrinServer.txt and DIR/FromOrinServer.txt aside (NAME.1, older ones shifted, the
           oldest beyond --keep dropped) and start new ones: the new ToOrinServer.txt holds a copy of the
           line with the highest Id, so that numbering goes on above it; the new FromOrinServer.txt is empty.
           A file behind a symbolic link is rotated where the link leads. Run as root, it acts as the owner
           of DIR (unless root owns DIR).

Options of follow:
  --from-start    start at the beginning of the file, not at its current end
  --json          print each message as one JSON object a line
  --count N       stop after N messages
  --timeout S     stop after S seconds; over 1e9: never. What the file holds at the start is printed
                  even with --timeout 0
  --position FILE keep the read position in FILE and resume from it

Options of rotate:
  --file to|from  only ToOrinServer.txt (to) or FromOrinServer.txt (from)
  --keep N        keep N old files, at most 1000 (default 5)
  --if-larger SIZE  only a file larger than SIZE bytes (suffixes k, M, G)

Other options:
  --verbose       name on standard error each line skipped and why, each change found in a followed
                  file, each torn line marked and each fallback to the timer (as LX_TRACE=1 does)
  -h, --help      display this help and exit
  --version       output version information and exit

Exit status:
  0       done, or follow stopped as asked: --count reached, or --timeout without --count
  1       a failure: a file or the output that cannot be read or written
  2       wrong usage, or follow's --timeout ended it before --count messages came
  128+N   follow ended by signal N after a clean shutdown: SIGINT (130) and SIGTERM (143), or
          SIGPIPE (141) when its reader went away; it ends by the signal itself, as a shell expects
""".format(COMMAND)

WRONG_USAGE = 2
INT64_MAX = 2**63 - 1
# What strtoll and strtod take whole, so that the same arguments are valid here as for lxcomm-peer.
_INTEGER = re.compile(r"[ \t\n\v\f\r]*[+-]?[0-9]+")
_DECIMAL = re.compile(r"[ \t\n\v\f\r]*[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_HEXADECIMAL = re.compile(r"[ \t\n\v\f\r]*[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?[0-9]+)?")
_SPECIAL = re.compile(r"[ \t\n\v\f\r]*[+-]?(inf|infinity|nan)", re.IGNORECASE)


class UsageError(Exception):
    """Wrong usage: a missing or malformed argument, an unknown option or command."""


class Failure(Exception):
    """A failure that ends the program with status 1."""


def _error(text):
    os.write(2, ("%s: %s\n" % (PROGRAM, " ".join(str(text).split("\n")))).encode("utf-8", "replace"))


def _wrong_usage(text):
    _error(text)
    os.write(2, ("Try '%s --help'.\n" % COMMAND).encode())
    return WRONG_USAGE


def _print(text):
    """Writes `text` to standard output, unbuffered. A reader gone ends the process by SIGPIPE, quietly, as
    it ends a program of coreutils; any other failure raises Failure, as _write does."""
    try:
        _write(text.encode("utf-8"))
    except BrokenPipeError:
        _end_by_signal(signal.SIGPIPE)
    return 0


def _end_by_signal(number):
    """Ends the process by signal `number` itself, with its default action, as the shell expects of a program
    it stopped."""
    signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    os.kill(os.getpid(), number)
    os._exit(128 + number)  # not reached while the signal's default action ends the process


def _number(text, what, minimum, maximum):
    if not _INTEGER.fullmatch(text) or not minimum <= int(text) <= maximum:
        raise UsageError("invalid %s: %s" % (what, text))
    return int(text)


def _seconds(text):
    """A timeout as lxcomm-peer reads it: a number of seconds, at least 0; None (no deadline) above 1e9."""
    if _DECIMAL.fullmatch(text) or _SPECIAL.fullmatch(text):
        value = float(text)
    elif _HEXADECIMAL.fullmatch(text):
        body = text.strip(" \t\n\v\f\r")
        sign = -1.0 if body.startswith("-") else 1.0
        body = body.lstrip("+-")
        value = sign * float.fromhex(body if re.search("[pP]", body) else body + "p0")
    else:
        raise UsageError("invalid timeout: " + text)
    if math.isnan(value) or value < 0:
        raise UsageError("invalid timeout: " + text)
    return None if value > 1e9 else value


def _size(text):
    """A size in bytes, with a suffix k, M or G for powers of 1024."""
    digits, unit = text, 1
    if text and text[-1] in "kMG":
        digits, unit = text[:-1], 1024 ** ("kMG".index(text[-1]) + 1)
    if not _INTEGER.fullmatch(digits) or not 0 <= int(digits) <= INT64_MAX // unit:
        raise UsageError("invalid size: " + text)
    return int(digits) * unit


def _os_failure(error):
    """One line for an OSError: the file it concerns, then what went wrong."""
    reason = error.strerror or str(error)
    return "%s: %s" % (os.fsdecode(error.filename), reason) if error.filename else reason


def _check_dir(folder):
    """DIR, the first argument of every command, once its options are read (--help among them answers first).
    Empty, it would name files of the current folder."""
    if not folder:
        raise UsageError("DIR is empty")


def send(args):
    if len(args) != 4:
        raise UsageError("send needs DIR TYPE TEXT1 TEXT2")
    folder, kind, text1, text2 = args
    _check_dir(folder)
    try:
        kind = peer.MessageType.parse(kind)
    except ValueError:
        raise UsageError("unknown type: " + kind) from None
    try:
        message_id = peer.send(folder, kind, text1, text2)
    except (ValueError, OverflowError) as refused:
        raise Failure(str(refused)) from None
    except OSError as error:
        raise Failure(_os_failure(error)) from None
    # The message is in the file whatever happens now: a caller that cannot read its Id is told which it is.
    try:
        return _print("%d\n" % message_id)
    except Failure as failure:
        raise Failure("the message went in as %d, but its Id could not be printed: %s" % (message_id, failure)) \
            from None


# What the plain form writes for each character it does not write as it is: a backslash doubled, the C0
# controls and DEL as \t, \n, \r or \xHH, the C1 controls U+0080 to U+009F (U+009B is CSI to a terminal)
# as \u0080 to \u009f. A text decoded with surrogateescape holds a byte that is not part of valid UTF-8 as
# the lone surrogate U+DC00 + byte: one of 0x80 to 0x9F (C1 to a terminal that reads bytes) is written \xHH,
# the others stay as they are. lxcomm-peer's plain form, byte for byte.
_PLAIN_ESCAPES = {code: "\\x%02x" % code for code in [*range(0x20), 0x7F]}
_PLAIN_ESCAPES.update({ord("\\"): "\\\\", ord("\t"): "\\t", ord("\n"): "\\n", ord("\r"): "\\r"})
_PLAIN_ESCAPES.update({code: "\\u%04x" % code for code in range(0x80, 0xA0)})
_PLAIN_ESCAPES.update({0xDC00 + byte: "\\x%02x" % byte for byte in range(0x80, 0xA0)})


def _plain(text):
    """A text for the plain form, its control characters escaped (see _PLAIN_ESCAPES)."""
    return text.translate(_PLAIN_ESCAPES)


def _format(message, as_json):
    if as_json:
        return json.dumps({"id": message.id, "type": int(message.type), "keyword": message.keyword,
                           "text1": message.text1, "text2": message.text2},
                          ensure_ascii=False, separators=(",", ":")) + "\n"
    return "%d\t%s\t%s\t%s\n" % (message.id, message.keyword, _plain(message.text1), _plain(message.text2))


def follow(args):
    if not args:
        raise UsageError("follow needs DIR")
    folder = args[0]
    from_start = as_json = False
    count = None
    timeout = None
    position = None
    i = 1
    while i < len(args):
        arg = args[i]
        if arg == "--from-start":
            from_start = True
        elif arg == "--json":
            as_json = True
        elif arg == "--verbose":
            set_trace_enabled(True)
        elif arg == "--count" and i + 1 < len(args):
            i += 1
            count = _number(args[i], "count", 0, INT64_MAX)
        elif arg == "--timeout" and i + 1 < len(args):
            i += 1
            timeout = _seconds(args[i])
        elif arg == "--position" and i + 1 < len(args):
            i += 1
            position = args[i]
            if not position:
                raise UsageError("--position is empty")
        elif arg in ("-h", "--help"):
            return _print(USAGE)
        elif arg == "--version":
            return _version()
        else:
            raise UsageError("unknown option: " + arg)
        i += 1
    _check_dir(folder)
    # A folder that does not exist, or something else in its place, would never hold a message: say so rather
    # than wait for ever, whether inotify or the timer would serve the wait.
    try:
        status = os.stat(folder)
    except OSError as error:
        raise Failure("cannot watch %s: %s" % (folder, error.strerror)) from None
    if not stat.S_ISDIR(status.st_mode):
        raise Failure("cannot watch %s: %s" % (folder, os.strerror(errno.ENOTDIR)))
    path = os.path.join(folder, peer.OUTGOING_NAME)
    with FileWaiter(path) as waiter:
        stop = _Stop(timeout)
        try:
            return _Follow(folder, from_start, as_json, count, position, waiter, stop).run()
        except BrokenPipeError:
            _end_by_signal(signal.SIGPIPE)
        except OSError as error:
            raise Failure(_os_failure(error)) from None


def rotate(args):
    if not args:
        raise UsageError("rotate needs DIR")
    folder = args[0]
    which, keep, if_larger = "both", 5, None
    i = 1
    while i < len(args):
        arg = args[i]
        if arg == "--file" and i + 1 < len(args):
            i += 1
            which = args[i]
            if which not in ("to", "from"):
                raise UsageError("--file takes to or from, not " + which)
        elif arg == "--keep" and i + 1 < len(args):
            i += 1
            keep = _number(args[i], "count of files to keep", 1, peer.ROTATED_NAMES_LOOKED)
        elif arg == "--if-larger" and i + 1 < len(args):
            i += 1
            if_larger = _size(args[i])
        elif arg == "--verbose":
            set_trace_enabled(True)
        elif arg in ("-h", "--help"):
            return _print(USAGE)
        elif arg == "--version":
            return _version()
        else:
            raise UsageError("unknown option: " + arg)
        i += 1
    _check_dir(folder)
    _act_as_owner_of(folder)
    try:
        rotated = peer.rotate(folder, which, keep, if_larger)
    except OSError as error:
        raise Failure(_os_failure(error)) from None
    return _print("".join("rotated %s to %s.1\n" % (path, path) for path, done in rotated if done))


def _act_as_owner_of(folder):
    """Run as root (a system timer), rotate acts as the folder's owner: names in a folder that its owner
    controls must not lead root to rename or create files elsewhere. A folder that root owns, or that is not
    there (which has nothing to rotate, whoever asks), is left to root."""
    if os.geteuid() != 0:
        return
    try:
        status = os.stat(folder)
    except OSError:
        return
    if status.st_uid == 0:
        return
    try:
        os.setgroups([])
        os.setresgid(status.st_gid, status.st_gid, status.st_gid)
        os.setresuid(status.st_uid, status.st_uid, status.st_uid)
    except OSError as error:
        raise Failure("cannot act as the owner of %s: %s" % (folder, error.strerror)) from None


class _Stop:
    """What ends a follow early: SIGINT or SIGTERM, whose handlers only note the signal, and the deadline, on
    `clock`. A signal's arrival also makes `wakeup` readable (signal.set_wakeup_fd), so that a wait that
    includes it returns at once, even one begun after the signal came: none is slept through. While the first
    look lasts (`first_look`) the deadline is not looked at, so that what the file holds at the start is
    printed even under --timeout 0."""

    def __init__(self, timeout, clock=time.monotonic):
        self.signal = 0  # the stop signal that came
        self.clock = clock
        self.deadline = None if timeout is None else clock() + timeout
        self.first_look = False
        self.wakeup, alarm = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(alarm, warn_on_full_buffer=False)
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, self._note)
        # Let in even when the parent started this process with them blocked.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})

    def _note(self, number, frame):
        self.signal = self.signal or number

    def requested(self):
        return self.signal != 0

    def deadline_came(self):
        """The deadline has come, whether or not it counts yet."""
        return self.deadline is not None and self.clock() >= self.deadline

    def interrupted(self):
        """A stop signal came, or the deadline passed outside the first look: whatever follow does, it ends."""
        return self.requested() or (self.deadline_came() and not self.first_look)

    def left(self):
        """Seconds until the deadline (None: no deadline)."""
        return None if self.deadline is None else max(self.deadline - self.clock(), 0.0)


# What a blocked write waits for at most once the deadline has come during the first look: as long as the
# C++ programs' repeated alarm leaves it.
_DEADLINE_TICK = 0.1
_PIPE_BUF = select.PIPE_BUF
_F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)


class _Output:
    """Standard output for follow, buffered and written whole lines only, by the rules lxcomm-peer's output
    keeps. The follower appends whole lines and flushes after each look, before its wait; a block of
    BLOCK_BYTES is flushed as it gathers, so memory stays bounded.

    Output only ever ends after a whole line, even when a stop or the deadline comes while the reader takes
    nothing. To a pipe or socket nothing is written that could wait: each write follows poll's word that the
    output takes something, and is of whole lines that go in whole (into an empty pipe, up to its capacity;
    else at most PIPE_BUF, which the kernel takes whole), or at most PIPE_BUF bytes of a longer line. The wait
    for room ends with a stop signal (stop.wakeup) or the deadline. After a stop the lines buffered, and the
    rest of a line begun, still go out while the reader takes them, until FINISH_SECONDS after the stop's
    first wait for room; then the rest is dropped, and so is every later line (the program is ending):
    flush() says False then, and the follower keeps its old position, so that a resume prints those lines
    again rather than lose them. The deadline come while a write waits drops the rest as well, and ends the
    first look, so that a reader that never reads cannot hold follow beyond its deadline.

    A reader that has gone (EPIPE) is kept apart from other failures, which are kept with their errno."""

    BLOCK_BYTES = 64 * 1024
    FINISH_SECONDS = 2.0

    def __init__(self, fd, stop, clock=time.monotonic):
        self.fd = fd
        self.stop = stop
        self.clock = clock
        self.buffer = bytearray()
        self.error = 0
        self.cut_short = False
        self.give_up = None  # the end of writing after a stop, on `clock`
        self.piece_bytes = None  # the longest write of several lines to a pipe or socket; None: no limit
        self.pipe_bytes = 0  # a pipe's capacity, 0 for anything else
        try:
            status = os.fstat(fd)
        except OSError:
            return
        if stat.S_ISFIFO(status.st_mode) or stat.S_ISSOCK(status.st_mode):
            self.piece_bytes = _PIPE_BUF
        if stat.S_ISFIFO(status.st_mode):
            try:
                self.pipe_bytes = max(fcntl.fcntl(fd, _F_GETPIPE_SZ), 0)
            except OSError:
                pass

    def append(self, line):
        """Adds a whole line; False once the output has failed or was cut short."""
        if self.error or self.cut_short:
            return False
        self.buffer += line
        return len(self.buffer) < self.BLOCK_BYTES or self.flush()

    def flush(self):
        """Writes what is buffered; False on a failure, or when a stop or the deadline cut the output short
        (now or before)."""
        data, done = self.buffer, 0
        while not self.error and done < len(data):
            at_line_end = done == 0 or data[done - 1] == 0x0A
            end = self._piece_end(done)
            # Once stopped, what was read for the reader still goes out while the reader takes it, in writes
            # that wait for room, until FINISH_SECONDS after the first such wait: a reader that reads loses
            # nothing and its position stays exact, and one that does not holds the stop up no longer.
            if self.cut_short:
                break
            if self.stop.interrupted() and not (at_line_end and self._goes_in_at_once(end - done)):
                span_end = self._stop_span_end(done)
                written = self._write_while_taken(done, span_end)
                done += written
                if done < span_end:
                    self.cut_short = True
                continue
            done += self._write(done, end)
        complete = done == len(data) and not self.cut_short
        self.buffer = bytearray()
        return complete

    def reader_left(self):
        """The reader went away while follow was idle (its wait saw POLLERR or POLLHUP on the output)."""
        self.error = self.error or errno.EPIPE

    @property
    def failed(self):
        return self.error != 0

    @property
    def reader_gone(self):
        return self.error == errno.EPIPE

    def _line_end(self, start):
        lf = self.buffer.find(b"\n", start)
        return len(self.buffer) if lf < 0 else lf + 1

    def _piece_end(self, start):
        """Where the next write from `start` ends: the rest of a line begun; to a pipe or socket, the whole
        lines that go in with one write that cannot be cut (at least one line, however long); elsewhere,
        all that is buffered."""
        if start > 0 and self.buffer[start - 1] != 0x0A:
            return self._line_end(start)
        limit = self.pipe_bytes if self.pipe_bytes and self._pipe_empty() else self.piece_bytes
        if limit is None or len(self.buffer) - start <= limit:
            return len(self.buffer)
        last = self.buffer.rfind(b"\n", start, start + limit)
        return last + 1 if last >= 0 else self._line_end(start)

    def _goes_in_at_once(self, length):
        """Whether `length` bytes of whole lines go in whole without waiting: to a pipe or socket, a piece
        that cannot be cut while there is room for it; anything else takes every write at once."""
        if self.piece_bytes is None:
            return True
        if self.pipe_bytes and length <= self.pipe_bytes and self._pipe_empty():
            return True
        return length <= _PIPE_BUF and self._room(0)

    def _pipe_empty(self):
        try:
            unread, = struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))
        except OSError:
            return False
        return unread == 0

    def _room(self, timeout):
        """Whether the output takes something within `timeout` seconds (or has failed: the write tells)."""
        poller = select.poll()
        poller.register(self.fd, select.POLLOUT)
        return bool(poller.poll(math.ceil(timeout * 1000)))

    def _write(self, start, end):
        """Writes of the bytes from `start` to `end` what goes in without waiting; gives how many did. To a
        pipe or socket it first waits for room, until a stop signal or the deadline; a stop leaves the choice
        to flush(), the deadline cuts the output short."""
        view = memoryview(self.buffer)[start:end]
        try:
            if self.piece_bytes is not None:
                if not self._wait_for_room():
                    return 0
                if not (len(view) <= _PIPE_BUF or (self.pipe_bytes and len(view) <= self.pipe_bytes
                                                  and self._pipe_empty())):
                    view = view[:_PIPE_BUF]
            try:
                return os.write(self.fd, view)
            except BlockingIOError:
                return 0  # a descriptor shared with someone who made it non-blocking: wait again
            except OSError as error:
                self.error = error.errno or errno.EIO
                return 0
        finally:
            view.release()

    def _wait_for_room(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLOUT)
        poller.register(self.stop.wakeup, select.POLLIN)
        while True:
            left = self.stop.left()
            if left is not None and left <= 0:
                left = _DEADLINE_TICK
            ready = dict(poller.poll(None if left is None else math.ceil(left * 1000)))
            if self.fd in ready:
                return True
            if ready:
                return False  # a stop signal: flush() looks whether the rest may still go out
            if self.stop.deadline_came():
                # A write that waits past the deadline gives up, and ends a first look under way.
                self.cut_short = True
                self.stop.first_look = False
                return False

    def _stop_span_end(self, start):
        """Where what goes out next after a stop from `start` ends: the rest of a line begun, else whole lines
        of at most PIPE_BUF bytes together, which a pipe takes whole, or one longer line."""
        if start > 0 and self.buffer[start - 1] != 0x0A:
            return self._line_end(start)
        if len(self.buffer) - start <= _PIPE_BUF:
            return len(self.buffer)
        last = self.buffer.rfind(b"\n", start, start + _PIPE_BUF)
        return last + 1 if last >= 0 else self._line_end(start)

    def _write_while_taken(self, start, end):
        """Writes the bytes from `start` to `end` while the reader takes them, until FINISH_SECONDS after the
        first call that had to wait; gives how many went out. Each write is of at most PIPE_BUF bytes and
        follows POLLOUT, so none waits for long."""
        if self.give_up is None:
            self.give_up = self.clock() + self.FINISH_SECONDS
        rest = memoryview(self.buffer)[start:end]
        written = 0
        try:
            while written < len(rest) and not self.error:
                left = self.give_up - self.clock()
                if left <= 0:
                    break  # the reader takes nothing: the rest stays out
                poller = select.poll()
                poller.register(self.fd, select.POLLOUT)
                ready = poller.poll(math.ceil(left * 1000))
                if not ready:
                    continue
                events = ready[0][1]
                if events & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
                    self.error = errno.EBADF if events & select.POLLNVAL else errno.EPIPE
                    break
                try:
                    written += os.write(self.fd, rest[written:written + _PIPE_BUF])
                except BlockingIOError:
                    pass
                except OSError as error:
                    self.error = error.errno or errno.EIO
        finally:
            rest.release()
        return written


class _Follow:
    """follow's run: each look prints the messages appended since the last; the position is written once
    everything a look printed went out (never past what standard output took), and then it waits for the file
    to change, for a stop signal, the deadline, or its reader to go away. lxcomm-peer follow's own loop."""

    def __init__(self, folder, from_start, as_json, count, position, waiter, stop):
        self.as_json = as_json
        self.count = count
        self.position = position
        self.waiter = waiter
        self.stop = stop
        self.output = _Output(1, stop)
        self.output_polled = True
        self.printed = 0
        try:
            # The plain form shows the bytes of invalid UTF-8 as lxcomm-peer does (see _PLAIN_ESCAPES); the JSON
            # form replaces them.
            self.follower = peer._Follower(folder, from_start, position,
                                           "replace" if as_json else "surrogateescape")
        except OSError as error:
            raise Failure("cannot read %s: %s" % (position, error.strerror)) from None

    def run(self):
        try:
            first = True
            while True:
                if self._count_reached():
                    return self._finish(0)
                # What the file holds at the start is read and printed before the deadline is looked at.
                self.stop.first_look = first
                try:
                    self._look()
                    # Everything a look read goes out before the wait, and only then the position behind it;
                    # when a stop cut the output short, the position stays where it was, so that a resume
                    # prints again rather than loses what did not go out.
                    if self.output.flush():
                        self._save()
                finally:
                    self.stop.first_look = first = False
                if self.output.failed:
                    return self._finish(1)
                if self._count_reached():
                    return self._finish(0)
                if self.stop.requested():
                    return self._finish(0)
                if self.stop.deadline_came():
                    return self._finish(2 if self.count is not None else 0)
                if not self._wait_for_change():
                    return self._finish(1)
        finally:
            self.follower.close()

    def _count_reached(self):
        return self.count is not None and self.printed >= self.count

    def _look(self):
        """One look: its messages to the output, until the count, a failed output, a stop or the deadline;
        the position then stands behind the last message handed on."""
        found = self.follower.messages()
        try:
            while not (self._count_reached() or self.output.failed or self.stop.interrupted()):
                message = next(found, None)
                if message is None:
                    break
                if self.output.append(_format(message, self.as_json).encode("utf-8", "surrogateescape")):
                    self.printed += 1
        finally:
            found.close()

    def _save(self):
        try:
            self.follower.save()
        except OSError as error:
            raise Failure("cannot write %s: %s" % (self.position, error.strerror)) from None

    def _wait_for_change(self):
        """Waits for the file, a stop signal or the deadline. False when the output's reader has gone:
        standard output is polled asking for nothing, which reports POLLERR (a pipe) or POLLHUP (a socket, a
        terminal) once its reader has gone, so an idle follower notices that too."""
        others = [(self.stop.wakeup, select.POLLIN)] + [(1, 0)] * self.output_polled
        self.waiter.wait(self.stop.left(), others)
        if self.output_polled:
            poller = select.poll()
            poller.register(1, 0)
            for _, events in poller.poll(0):
                if events & (select.POLLERR | select.POLLHUP):
                    self.output.reader_left()
                    return False
                if events & select.POLLNVAL:
                    # No standard output at all: nothing to watch; the first message fails to print and is
                    # reported.
                    self.output_polled = False
        return True

    def _finish(self, status):
        """The end of a run: what is printed goes out, a failing output is reported. A stop signal, or a
        reader gone, ends the process as it would have outright."""
        self.output.flush()
        if self.stop.signal:
            _end_by_signal(self.stop.signal)
        if self.output.reader_gone:
            _end_by_signal(signal.SIGPIPE)
        if self.output.failed:
            raise Failure(_write_error(self.output.error))
        return status


def _write(data):
    """Writes all of `data` to standard output, unbuffered. BrokenPipeError when the reader has gone."""
    try:
        while data:
            data = data[os.write(1, data):]
    except BrokenPipeError:
        raise
    except OSError as error:
        raise Failure(_write_error(error.errno)) from None


def _write_error(number):
    """What coreutils say when standard output could not be written."""
    return "write error: %s" % os.strerror(number)


def _version():
    return _print("%s (LXCommunicationManager) %s\n" % (PROGRAM, __version__))


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    try:
        # As a command, or among the options of follow; never among send's texts.
        if args and args[0] in ("-h", "--help"):
            return _print(USAGE)
        if args and args[0] == "--version":
            return _version()
        # Before the command, for every command; send takes no options among its texts.
        if args and args[0] == "--verbose":
            set_trace_enabled(True)
            args = args[1:]
        if not args:
            raise UsageError("a command is missing: send, follow or rotate")
        command, rest = args[0], args[1:]
        if command == "send":
            return send(rest)
        if command == "follow":
            return follow(rest)
        if command == "rotate":
            return rotate(rest)
        raise UsageError("unknown command: " + command)
    except UsageError as wrong:
        return _wrong_usage(wrong)
    except Failure as failure:
        _error(failure)
        return 1


if __name__ == "__main__":
    sys.exit(main())
