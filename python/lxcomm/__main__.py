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

import argparse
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
from types import FrameType
from typing import Any, Callable, List, NoReturn, Optional, Sequence, Tuple, Union

from . import __version__, peer
from ._watch import FileWaiter, set_trace_enabled

PROGRAM = "lxcomm"
COMMAND = "python3 -m lxcomm"

USAGE = """\
Usage: {0} [--verbose] send DIR TYPE TEXT1 TEXT2
  or:  {0} [--verbose] follow DIR [OPTION]...
  or:  {0} [--verbose] rotate DIR [OPTION]...
Play the counterpart: append messages to DIR/ToOrinServer.txt and follow
DIR/FromOrinServer.txt.

Commands:
  send     append one message to DIR/ToOrinServer.txt, numbered one above the
           highest Id in the file, and print its Id. TYPE is custom,
           intermediate, stop, progress, message or 1, 2, 4, 8, 16. Its
           options come before DIR: TEXT1 and TEXT2 are taken as they are.
           A message line holds at most 1048576 bytes, line end included; a
           longer one is refused. The line goes in whole with one write, and
           no line another writer appended is touched. When it was glued onto
           a line a writer left unfinished, that line is made unreadable (its
           first byte becomes '#') and the message is appended again, whole.
  follow   print the messages appended to DIR/FromOrinServer.txt:
           ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2 (control characters in texts as
           \\r, \\xHH, \\u009b..., a backslash as \\\\), or one JSON object a line.
           A file replaced, truncated or written anew (even under the same
           inode) is read again from its start. SIGINT and SIGTERM stop it
           cleanly; so does its reader going away, quietly. Output always ends
           after a whole line.
  rotate   rename DIR/ToOrinServer.txt and DIR/FromOrinServer.txt aside
           (NAME.1, older ones shifted, the oldest beyond --keep dropped) and
           start new ones: the new ToOrinServer.txt holds a copy of the line
           with the highest Id, so that numbering goes on above it; the new
           FromOrinServer.txt is empty. A file behind a symbolic link is
           rotated where the link leads. Run as root, it acts as the owner of
           DIR (unless root owns DIR).

Options of follow:
  --from-start       start at the beginning of the file, not at its end
  --json             print each message as one JSON object a line
  --count N          stop after N messages
  --timeout S        stop after S seconds; over 1e9: never. What the file
                       holds at the start is printed even with --timeout 0
  --position FILE    keep the read position in FILE and resume from it

Options of rotate:
  --file to|from     only ToOrinServer.txt (to) or FromOrinServer.txt (from)
  --keep N           keep N old files, at most 1000 (default 5)
  --if-larger SIZE   only a file larger than SIZE bytes (suffixes k, M, G)

Other options:
  --verbose          name on standard error each line skipped and why, each
                       change found in a followed file, each torn line marked
                       and each fallback to the timer (as LX_TRACE=1 does)
  -h, --help         display this help and exit
  --version          output version information and exit

Options and operands come in any order (send's options before DIR, --verbose
before or after the command), -- ends the options, and a long option may be
shortened while it stays unambiguous.

Exit status:
  0       done, or follow stopped as asked: --count reached, or --timeout
          without --count
  1       a failure: a file or the output that cannot be read or written
  2       wrong usage, or follow's --timeout ended it before --count
          messages came
  128+N   follow ended by signal N after a clean shutdown: SIGINT (130) and
          SIGTERM (143), or SIGPIPE (141) when its reader went away; it ends
          by the signal itself, as a shell expects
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


def _error(text: object) -> None:
    os.write(2, ("%s: %s\n" % (PROGRAM, " ".join(str(text).split("\n")))).encode("utf-8", "replace"))


def _wrong_usage(text: object) -> int:
    _error(text)
    os.write(2, ("Try '%s --help'.\n" % COMMAND).encode())
    return WRONG_USAGE


def _print(text: str) -> int:
    """Writes `text` to standard output, unbuffered. A reader gone ends the process by SIGPIPE, quietly, as
    it ends a program of coreutils; any other failure raises Failure, as _write does."""
    try:
        _write(text.encode("utf-8"))
    except BrokenPipeError:
        _end_by_signal(signal.SIGPIPE)
    return 0


def _end_by_signal(number: int) -> NoReturn:
    """Ends the process by signal `number` itself, with its default action, as the shell expects of a program
    it stopped."""
    signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    os.kill(os.getpid(), number)
    os._exit(128 + number)  # not reached while the signal's default action ends the process


def _number(text: str, what: str, minimum: int, maximum: int) -> int:
    if not _INTEGER.fullmatch(text) or not minimum <= int(text) <= maximum:
        raise UsageError("invalid %s: %s" % (what, text))
    return int(text)


def _seconds(text: str) -> Optional[float]:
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


def _position(text: str) -> str:
    """--position's file: an empty name would be taken for none."""
    if not text:
        raise UsageError("--position is empty")
    return text


def _which(text: str) -> str:
    """--file: to or from."""
    if text not in ("to", "from"):
        raise UsageError("--file takes to or from, not " + text)
    return text


def _size(text: str) -> int:
    """A size in bytes, with a suffix k, M or G for powers of 1024."""
    digits, unit = text, 1
    if text and text[-1] in "kMG":
        digits, unit = text[:-1], 1024 ** ("kMG".index(text[-1]) + 1)
    if not _INTEGER.fullmatch(digits) or not 0 <= int(digits) <= INT64_MAX // unit:
        raise UsageError("invalid size: " + text)
    return int(digits) * unit


def _os_failure(error: OSError) -> str:
    """One line for an OSError: the file it concerns, then what went wrong."""
    reason = error.strerror or str(error)
    return "%s: %s" % (os.fsdecode(error.filename), reason) if error.filename else reason


class _Answered(Exception):
    """--help or --version met among the options: answered at once, whatever follows."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Answer(argparse.Action):
    """--help or --version: prints its answer when it is met, as lxcomm-peer does, and ends the reading."""

    def __init__(self, option_strings: Sequence[str], dest: str, answer: Callable[[], int]) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS)
        self.answer = answer

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None], option_string: Optional[str] = None) -> None:
        raise _Answered(self.answer())


class _Value(argparse.Action):
    """An option's value, checked by `convert` when it is met, so that a wrong one is told before what follows
    it (as lxcomm-peer tells it)."""

    def __init__(self, option_strings: Sequence[str], dest: str, convert: Callable[[str], object],
                 default: object = None) -> None:
        super().__init__(option_strings, dest, default=default)
        self.convert = convert

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None], option_string: Optional[str] = None) -> None:
        setattr(namespace, self.dest, self.convert(str(values)))


class _Parser(argparse.ArgumentParser):
    """argparse, with lxcomm-peer's ways and texts: options and operands in any order, --opt=value and --opt
    value, -- ending the options, unambiguous abbreviations; --help, --version and --verbose after the command
    too. argparse's own messages and exits are replaced: wrong usage raises UsageError with lxcomm-peer's text.
    An unknown option is told once the others are read (argparse collects them), so that --help anywhere still
    answers; lxcomm-peer goes the same way. The options are added in the order of lxcomm-peer's table for the
    command, which is the order an ambiguous abbreviation lists them in."""

    def __init__(self) -> None:
        super().__init__(prog=COMMAND, add_help=False, allow_abbrev=True)
        self.long_options: List[str] = []

    def flag(self, name: str) -> None:
        self.add_argument(name, action="store_true")
        self.long_options.append(name)

    def value(self, name: str, convert: Callable[[str], object], default: object = None) -> None:
        self.add_argument(name, action=_Value, convert=convert, default=default)
        self.long_options.append(name)

    def common(self) -> None:
        """The options every command takes, before or after it, after its own."""
        self.flag("--verbose")
        self.add_argument("-h", "--help", action=_Answer, answer=lambda: _print(USAGE))
        self.add_argument("--version", action=_Answer, answer=_version)
        self.long_options += ["--help", "--version"]

    def read(self, args: Sequence[str], intermixed: bool = True) -> Tuple[argparse.Namespace, List[str]]:
        """The options of `args` and the operands in order, the first unknown option refused. What follows --
        is all operands, as getopt takes it (argparse's intermixed reading would look at it again). Without
        `intermixed` the operands are a remainder (parser.add_argument("operands", nargs=argparse.REMAINDER)):
        the options end at the first operand."""
        args = list(args)
        ended = args.index("--") if intermixed and "--" in args else len(args)
        head, tail = args[:ended], args[ended + 1:]
        if intermixed:
            namespace, extras = self.parse_known_intermixed_args(head)
        else:
            namespace, extras = self.parse_known_args(head)
        operands: List[str] = list(getattr(namespace, "operands", None) or []) + extras
        if not intermixed and operands[:1] == ["--"]:
            operands = operands[1:]  # the end of the options, which argparse leaves to a remainder
        # What getopt takes for an option: argparse lets "-1" (it looks like a number) through as an operand.
        unknown = [arg for arg in extras + operands * intermixed if arg.startswith("-") and arg not in ("-", "--")]
        for arg in head:
            if arg in unknown:
                raise UsageError("unknown option: " + (arg if arg.startswith("--") else arg[:2]))
        return namespace, operands + tail

    def error(self, message: str) -> NoReturn:
        raise UsageError(self._text(message))

    def _text(self, message: str) -> str:
        """lxcomm-peer's text for what argparse found wrong."""
        ambiguous = re.fullmatch(r"ambiguous option: (.*) could match .*", message, re.DOTALL)
        if ambiguous:
            name = ambiguous.group(1).split("=", 1)[0]
            return "option '%s' is ambiguous; possibilities: %s" % (
                name, " ".join("'%s'" % option for option in self.long_options if option.startswith(name)))
        wrong = re.fullmatch(r"argument (\S+): (expected one argument|ignored explicit argument .*)", message,
                             re.DOTALL)
        if wrong:
            name = wrong.group(1).split("/")[-1]
            if wrong.group(2) == "expected one argument":
                return name + " needs a value"
            return "option '%s' doesn't allow an argument" % name
        return message


def _too_many(operands: Sequence[str], count: int) -> None:
    """No operand beyond the `count` a command takes."""
    if len(operands) > count:
        raise UsageError("too many arguments: " + operands[count])


def _set_verbose(namespace: argparse.Namespace) -> None:
    if namespace.verbose:
        set_trace_enabled(True)


def _check_dir(folder: str) -> None:
    """DIR, the first argument of every command, once its options are read (--help among them answers first).
    Empty, it would name files of the current folder."""
    if not folder:
        raise UsageError("DIR is empty")


def send(args: Sequence[str]) -> int:
    parser = _Parser()
    parser.common()
    # The texts may begin with '-': send's options end at DIR.
    parser.add_argument("operands", nargs=argparse.REMAINDER)
    namespace, operands = parser.read(args, intermixed=False)
    _set_verbose(namespace)
    if len(operands) != 4:
        raise UsageError("send needs DIR TYPE TEXT1 TEXT2")
    folder, type_name, text1, text2 = operands
    _check_dir(folder)
    try:
        kind = peer.MessageType.parse(type_name)
    except ValueError:
        raise UsageError("unknown type: " + type_name) from None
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


def _plain(text: str) -> str:
    """A text for the plain form, its control characters escaped (see _PLAIN_ESCAPES)."""
    return text.translate(_PLAIN_ESCAPES)


def _format(message: "peer.Message", as_json: bool) -> str:
    if as_json:
        return json.dumps({"id": message.id, "type": int(message.type), "keyword": message.keyword,
                           "text1": message.text1, "text2": message.text2},
                          ensure_ascii=False, separators=(",", ":")) + "\n"
    return "%d\t%s\t%s\t%s\n" % (message.id, message.keyword, _plain(message.text1), _plain(message.text2))


def follow(args: Sequence[str]) -> int:
    parser = _Parser()
    parser.flag("--from-start")
    parser.flag("--json")
    parser.value("--count", lambda text: _number(text, "count", 0, INT64_MAX))
    parser.value("--timeout", _seconds)
    parser.value("--position", _position)
    parser.common()
    parser.add_argument("operands", nargs="*")
    namespace, operands = parser.read(args)
    _set_verbose(namespace)
    if not operands:
        raise UsageError("follow needs DIR")
    _too_many(operands, 1)
    folder = operands[0]
    from_start: bool = namespace.from_start
    as_json: bool = namespace.json
    count: Optional[int] = namespace.count
    timeout: Optional[float] = namespace.timeout
    position: Optional[str] = namespace.position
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


def rotate(args: Sequence[str]) -> int:
    parser = _Parser()
    parser.value("--file", _which, "both")
    parser.value("--keep", lambda text: _number(text, "count of files to keep", 1, peer.ROTATED_NAMES_LOOKED), 5)
    parser.value("--if-larger", _size)
    parser.common()
    parser.add_argument("operands", nargs="*")
    namespace, operands = parser.read(args)
    _set_verbose(namespace)
    if not operands:
        raise UsageError("rotate needs DIR")
    _too_many(operands, 1)
    folder = operands[0]
    which: str = namespace.file
    keep: int = namespace.keep
    if_larger: Optional[int] = namespace.if_larger
    _check_dir(folder)
    _act_as_owner_of(folder)
    try:
        rotated = peer.rotate(folder, which, keep, if_larger)
    except OSError as error:
        raise Failure(_os_failure(error)) from None
    return _print("".join("rotated %s to %s.1\n" % (path, path) for path, done in rotated if done))


def _act_as_owner_of(folder: str) -> None:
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

    def __init__(self, timeout: Optional[float], clock: Callable[[], float] = time.monotonic) -> None:
        self.signal = 0  # the stop signal that came
        self.clock = clock
        self.deadline: Optional[float] = None if timeout is None else clock() + timeout
        self.first_look = False
        self.wakeup, alarm = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(alarm, warn_on_full_buffer=False)
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, self._note)
        # Let in even when the parent started this process with them blocked.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})

    def _note(self, number: int, frame: Optional[FrameType]) -> None:
        self.signal = self.signal or number

    def requested(self) -> bool:
        return self.signal != 0

    def deadline_came(self) -> bool:
        """The deadline has come, whether or not it counts yet."""
        return self.deadline is not None and self.clock() >= self.deadline

    def interrupted(self) -> bool:
        """A stop signal came, or the deadline passed outside the first look: whatever follow does, it ends."""
        return self.requested() or (self.deadline_came() and not self.first_look)

    def left(self) -> Optional[float]:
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

    def __init__(self, fd: int, stop: _Stop, clock: Callable[[], float] = time.monotonic) -> None:
        self.fd = fd
        self.stop = stop
        self.clock = clock
        self.buffer = bytearray()
        self.error = 0
        self.cut_short = False
        self.give_up: Optional[float] = None  # the end of writing after a stop, on `clock`
        self.piece_bytes: Optional[int] = None  # the longest write of several lines to a pipe or socket; None: no limit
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

    def append(self, line: bytes) -> bool:
        """Adds a whole line; False once the output has failed or was cut short."""
        if self.error or self.cut_short:
            return False
        self.buffer += line
        return len(self.buffer) < self.BLOCK_BYTES or self.flush()

    def flush(self) -> bool:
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

    def reader_left(self) -> None:
        """The reader went away while follow was idle (its wait saw POLLERR or POLLHUP on the output)."""
        self.error = self.error or errno.EPIPE

    @property
    def failed(self) -> bool:
        return self.error != 0

    @property
    def reader_gone(self) -> bool:
        return self.error == errno.EPIPE

    def _line_end(self, start: int) -> int:
        lf = self.buffer.find(b"\n", start)
        return len(self.buffer) if lf < 0 else lf + 1

    def _piece_end(self, start: int) -> int:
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

    def _goes_in_at_once(self, length: int) -> bool:
        """Whether `length` bytes of whole lines go in whole without waiting: to a pipe or socket, a piece
        that cannot be cut while there is room for it; anything else takes every write at once."""
        if self.piece_bytes is None:
            return True
        if self.pipe_bytes and length <= self.pipe_bytes and self._pipe_empty():
            return True
        return length <= _PIPE_BUF and self._room(0)

    def _pipe_empty(self) -> bool:
        try:
            unread, = struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))
        except OSError:
            return False
        return bool(unread == 0)

    def _room(self, timeout: float) -> bool:
        """Whether the output takes something within `timeout` seconds (or has failed: the write tells)."""
        poller = select.poll()
        poller.register(self.fd, select.POLLOUT)
        return bool(poller.poll(math.ceil(timeout * 1000)))

    def _write(self, start: int, end: int) -> int:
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

    def _wait_for_room(self) -> bool:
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

    def _stop_span_end(self, start: int) -> int:
        """Where what goes out next after a stop from `start` ends: the rest of a line begun, else whole lines
        of at most PIPE_BUF bytes together, which a pipe takes whole, or one longer line."""
        if start > 0 and self.buffer[start - 1] != 0x0A:
            return self._line_end(start)
        if len(self.buffer) - start <= _PIPE_BUF:
            return len(self.buffer)
        last = self.buffer.rfind(b"\n", start, start + _PIPE_BUF)
        return last + 1 if last >= 0 else self._line_end(start)

    def _write_while_taken(self, start: int, end: int) -> int:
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

    def __init__(self, folder: str, from_start: bool, as_json: bool, count: Optional[int], position: Optional[str],
                 waiter: FileWaiter, stop: _Stop) -> None:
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

    def run(self) -> int:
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

    def _count_reached(self) -> bool:
        return self.count is not None and self.printed >= self.count

    def _look(self) -> None:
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

    def _save(self) -> None:
        try:
            self.follower.save()
        except OSError as error:
            raise Failure("cannot write %s: %s" % (self.position, error.strerror)) from None

    def _wait_for_change(self) -> bool:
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

    def _finish(self, status: int) -> int:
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


def _write(data: bytes) -> None:
    """Writes all of `data` to standard output, unbuffered. BrokenPipeError when the reader has gone."""
    try:
        while data:
            data = data[os.write(1, data):]
    except BrokenPipeError:
        raise
    except OSError as error:
        raise Failure(_write_error(error.errno)) from None


def _write_error(number: int) -> str:
    """What coreutils say when standard output could not be written."""
    return "write error: %s" % os.strerror(number)


def _version() -> int:
    return _print("%s (LXCommunicationManager) %s\n" % (PROGRAM, __version__))


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    try:
        # The common options before the command; the command and what follows it go to the command, which
        # takes them too.
        parser = _Parser()
        parser.common()
        parser.add_argument("operands", nargs=argparse.REMAINDER)
        namespace, operands = parser.read(args, intermixed=False)
        _set_verbose(namespace)
        if not operands:
            raise UsageError("a command is missing: send, follow or rotate")
        command, rest = operands[0], operands[1:]
        if command == "send":
            return send(rest)
        if command == "follow":
            return follow(rest)
        if command == "rotate":
            return rotate(rest)
        raise UsageError("unknown command: " + command)
    except _Answered as answered:
        return answered.status
    except UsageError as wrong:
        return _wrong_usage(wrong)
    except Failure as failure:
        _error(failure)
        return 1


if __name__ == "__main__":
    sys.exit(main())
