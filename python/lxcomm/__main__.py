"""python3 -m lxcomm: the counterpart's command line, lxcomm.peer's send, follow and rotate with the arguments,
output and exit statuses of the lxcomm-peer program. It never loads the platform library.

    python3 -m lxcomm [--verbose] send DIR TYPE TEXT1 TEXT2
    python3 -m lxcomm [--verbose] follow DIR [--from-start] [--json] [--count N] [--timeout S] [--position FILE]
    python3 -m lxcomm [--verbose] rotate DIR [--file to|from] [--keep N] [--if-larger SIZE]

Run as root, rotate first acts as the owner of DIR (its user and group, no supplementary groups) when someone
else than root owns it, so that names in a folder its owner controls cannot lead root to rename or create
files elsewhere; "cannot act as the owner of DIR: REASON" (status 1) when it cannot.
"""

import contextlib
import json
import math
import os
import re
import select
import signal
import sys
import threading

from . import __version__, peer
from ._watch import set_trace_enabled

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
           (control characters in texts as \\r, \\xHH..., a backslash as \\\\), or one JSON object a
           line. A file replaced, truncated or written anew (even under the same inode) is read again
           from its start. SIGINT and SIGTERM stop it cleanly; so does its reader going away, quietly.
           Output always ends after a whole line.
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


# Held while a line is written: a stop signal or a reader gone ends the process between lines, never in one.
_output = threading.Lock()

_STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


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
    """Ends the process by signal `number` itself, as the shell expects of a program it stopped. Outside the
    main thread the signal's default action is already in place (_handle_stops)."""
    if threading.current_thread() is threading.main_thread():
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


def send(args):
    if len(args) != 4:
        raise UsageError("send needs DIR TYPE TEXT1 TEXT2")
    folder, kind, text1, text2 = args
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


def _plain(text):
    """A text for the plain form: a backslash doubled, control characters as \\t, \\n, \\r or \\xHH."""
    out = []
    for c in text:
        code = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif code < 0x20 or code == 0x7F:
            out.append({"\t": "\\t", "\n": "\\n", "\r": "\\r"}.get(c, "\\x%02x" % code))
        else:
            out.append(c)
    return "".join(out)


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
        elif arg in ("-h", "--help"):
            return _print(USAGE)
        elif arg == "--version":
            return _version()
        else:
            raise UsageError("unknown option: " + arg)
        i += 1
    try:
        os.stat(folder)
    except OSError as error:
        raise Failure("cannot watch %s: %s" % (folder, error.strerror)) from None

    if count == 0:
        return 0
    _handle_stops()
    printed = 0
    try:
        # With --count the look that reaches it reads no further, so that a kept position resumes behind the
        # last message printed; the position is written once what a look found is out.
        with contextlib.closing(peer.arrivals(folder, from_start=from_start, timeout=timeout, position=position,
                                              count=count)) as looks:
            for arrived in looks:
                _write_lines(_format(message, as_json).encode("utf-8", "surrogateescape") for message in arrived)
                printed += len(arrived)
                if count is not None and printed >= count:
                    return 0
        return WRONG_USAGE if count is not None else 0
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


def _handle_stops():
    """SIGINT and SIGTERM, and the reader going away, end the process by that signal once the lines being
    written are whole. The signals stay blocked in the main thread, so that none can arrive between its look
    for them and a wait (a Python handler would run only after the wait); threads wait for them instead.

    An idle follower notices that its reader went away because standard output, polled for nothing, reports
    POLLERR (a pipe) or POLLHUP (a socket, a terminal) then; a write to it fails with EPIPE."""
    signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
    for number in _STOPS:
        signal.signal(number, signal.SIG_DFL)

    def stop():
        number = signal.sigwait({signal.SIGINT, signal.SIGTERM})
        with _output:
            _end_by_signal(number)

    def watch():
        poller = select.poll()
        poller.register(1, 0)
        while True:
            for _, events in poller.poll():
                if events & select.POLLNVAL:
                    return  # no standard output: the first line fails to print and is reported
                if events & (select.POLLERR | select.POLLHUP):
                    with _output:
                        _end_by_signal(signal.SIGPIPE)

    for target in (stop, watch):
        threading.Thread(target=target, name="lxcomm " + target.__name__, daemon=True).start()


# The most one write hands on: a run of whole lines up to this size (or one longer line).
_RUN_BYTES = 65536


def _write_lines(lines):
    """Writes what one look found to standard output, unbuffered, so that it is out before the next wait: in
    as few writes as runs of whole lines of at most _RUN_BYTES allow, never a write per line."""
    run, size = [], 0
    for line in lines:
        if run and size + len(line) > _RUN_BYTES:
            _write(b"".join(run))
            run, size = [], 0
        run.append(line)
        size += len(line)
    if run:
        _write(b"".join(run))


def _write(data):
    """Writes whole lines; a stop signal or a reader gone waits until they are out."""
    with _output:
        try:
            while data:
                data = data[os.write(1, data):]
        except BrokenPipeError:
            raise
        except OSError as error:
            raise Failure(_write_error(error)) from None


def _write_error(error):
    """What coreutils say when standard output could not be written."""
    return "write error: %s" % error.strerror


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
