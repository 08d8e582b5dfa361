"""lxcomm.peer: numbering, appending without touching other writers' lines, parsing of lines, following the
component's file and waiting for it, by the tables of cases shared with the C++ side where there are some."""

import asyncio
import ctypes
import errno
import fcntl
import multiprocessing
import os
import re
import resource
import shutil
import stat
import struct
import subprocess
import threading
import time

import pytest

from lxcomm import Message, MessageType, _watch, peer
from helpers import MESSAGE_TYPES_REFUSED, MESSAGE_TYPES_TAKEN, case_bytes, case_line, case_table

MESSAGE_LINES = case_table("message-lines.json")
NUMBERING = case_table("numbering.json")
FILE_CHANGES = case_table("file-changes.json")


def write(folder, name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


def read(folder, name="ToOrinServer.txt"):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def age(path, seconds):
    """Sets the file's modification time `seconds` into the past."""
    status = os.stat(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns - int(seconds * 1e9)))


def delivered(folder):
    """What the component takes from the file it reads: the complete lines that are messages, each only when
    its Id is above every Id taken before; as (Id, text1, text2)."""
    taken, highest = [], 0
    for line in read(folder).split(b"\n")[:-1]:
        message = peer.parse_line(line) if len(line) < peer.MAX_LINE_BYTES else None
        if message and message.id > highest:
            taken.append((message.id, message.text1, message.text2))
            highest = message.id
    return taken


def calendar(monkeypatch, now):
    """Sets the calendar clock that send reads to `now`, seconds since the epoch."""
    class Clock:
        @staticmethod
        def time():
            return now

    monkeypatch.setattr(peer, "time", Clock)


class WrappedOs:
    """The os module as peer sees it, with some functions stood in for."""

    def __init__(self, **functions):
        self.__dict__.update(functions)

    def __getattr__(self, name):
        return getattr(os, name)


def counted_preads(monkeypatch):
    """The sizes of what the peer reads with pread from now on, in a list that grows as it reads."""
    read_bytes = []

    def pread(fd, length, at):
        data = os.pread(fd, length, at)
        read_bytes.append(len(data))
        return data

    monkeypatch.setattr(peer, "os", WrappedOs(pread=pread))
    return read_bytes


@pytest.fixture
def traces(monkeypatch, capfd):
    """Tracing on; traces() gives the lx-trace lines written since the last call, without their prefix."""
    monkeypatch.setenv("LX_TRACE", "1")
    monkeypatch.setattr(_watch, "_tracing", None)
    capfd.readouterr()

    def taken():
        return [line[len("lx-trace: "):] for line in capfd.readouterr().err.splitlines()
                if line.startswith("lx-trace: ")]
    return taken


def attributes_kept(folder):
    """Whether the folder's file system keeps user extended attributes."""
    probe = os.path.join(folder, "probe")
    open(probe, "wb").close()
    try:
        os.setxattr(probe, "user.lxcomm.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


def send_with_size_limit(folder, limit):
    """peer.send in a child process whose files cannot grow past `limit` bytes: the Id it gave, or the text of
    the OSError it raised."""
    def child(connection):
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            connection.send(peer.send(folder, "message", "second text", "more"))
        except OSError as error:
            connection.send(str(error))

    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=child, args=(sender,))
    process.start()
    sender.close()
    try:
        return receiver.recv()
    finally:
        process.join()


@pytest.fixture
def small_disk(folder):
    """A file system of its own holding 8 KiB; grow(size) makes it larger."""
    mount = os.path.join(folder, "disk")
    os.mkdir(mount)
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", mount],
                                           capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", mount], check=True)


def grow(mount):
    subprocess.run(["mount", "-o", "remount,size=64k", mount], check=True)


FIRST = b"41\tmessage\tfirst\t\r\n"
FRAGMENT = b"97\tstop\thal"  # left by a writer that died mid-line; ended as it is, a message above 41
SECOND = b"42\tmessage\tsecond text\tmore\r\n"  # what the cut send writes
# (a fragment before: none, "dead" for two seconds or "fresh", bytes that go in): inside the line end, the Id,
# the texts, just before CR and LF. Behind a fragment the line goes in twice, glued and then whole, and the
# second write can be cut as well.
CUTS = [(None, cut) for cut in (0, 1, 2, 15, len(SECOND) - 2, len(SECOND) - 1, len(SECOND))] + \
       [(fragment, cut) for fragment in ("dead", "fresh")
        for cut in (0, 1, 2, 17, len(SECOND) - 1, len(SECOND), len(SECOND) + 1, len(SECOND) + 17,
                    2 * len(SECOND) - 1, 2 * len(SECOND))]


def before_cut(folder, fragment, filler=b""):
    """The file the cut send appends to, with the fragment at its end."""
    write(folder, "ToOrinServer.txt", FIRST + filler + (FRAGMENT if fragment else b""))
    if fragment == "dead":
        age(os.path.join(folder, "ToOrinServer.txt"), 2)


def expected_after_cut(fragment, cut):
    """The Id the cut send reports (None when it fails) and what the component takes from the file: after the
    cut, once a careless writer has ended the last line, and after one more send."""
    whole = cut >= len(SECOND) * (2 if fragment else 1)
    taken = [(41, "first", "")] + ([(42, "second text", "more")] if whole else [])
    if fragment == "fresh" and cut == 0:
        # Nothing went in, so the line may be another writer's under way: it is left as it is, theirs to end.
        taken.append((97, "hal", ""))
    return (42 if whole else None), taken, taken + [(taken[-1][0] + 1, "third", "")]


def check_after_cut(folder, taken, taken_after_send):
    # Whoever ends the line next, no fragment reads as a message.
    write(folder, "ToOrinServer.txt", b"\r\n")
    assert delivered(folder) == taken
    assert peer.send(folder, "message", "third", "") == taken_after_send[-1][0]
    assert delivered(folder) == taken_after_send


LONG = b"5" * peer.MAX_LINE_BYTES
X_Y = b"4\tprogress\tx\ty\r\n"
DEAD = "marked a dead unfinished line before appending"
# What a look traces of the file it follows.
GROWN = "grown"
MARKED = "torn lines marked in what was read; reading goes on"
TRUNCATED = "truncated; read again from its start"
REPLACED = "replaced by another file; read from its start"
REWRITTEN = "rewritten; read again from its start"
FINISHING = "names another file now, or none; the one read is read to its end first"
ROTATED_TWICE = "rotated more than once: {base}.1 is read first"
GLUED = "marked a line glued onto an unfinished one"


class TestSend:
    @pytest.mark.parametrize("existing, expected_id", [
        (None, 1),
        (b"", 1),
        (b"5\tstop\t\t\r\n", 6),
        (b"9\tstop\ta\tb\r\n3\tstop\tc\td\r\n", 10),
        (b"0\tstop\r\nx\tstop\r\n8\tStop\r\n-4\tstop\r\n2147483648\tstop\r\n", 1),
        (b"12abc\tprogress\tx\ty\r\n", 13),
    ])
    def test_numbered_above_the_highest_valid_id(self, folder, existing, expected_id):
        if existing is not None:
            write(folder, "ToOrinServer.txt", existing)
        assert peer.send(folder, "stop", "a", "b") == expected_id
        assert read(folder).endswith(b"%d\tstop\ta\tb\r\n" % expected_id)

    # (the file, seconds since it was modified, the Id, the file after the send, the marks made and where)
    @pytest.mark.parametrize("existing, seconds, expected_id, expected, marks", [
        # Glued onto an unfinished line: that line is marked and the message goes in again; the unfinished
        # line does not count.
        (b"1\tstop\ta\tb\r\n7\tstop\thalf", 0, 2,
         b"1\tstop\ta\tb\r\n#\tstop\thalf2\tprogress\tx\ty\r\n2\tprogress\tx\ty\r\n", [(12, GLUED)]),
        # Dead for a second, it is marked before the append already; the append is mended all the same.
        (b"1\tstop\ta\tb\r\n7\tstop\thalf", 2, 2,
         b"1\tstop\ta\tb\r\n#\tstop\thalf2\tprogress\tx\ty\r\n2\tprogress\tx\ty\r\n", [(12, DEAD)]),
        (b"7\tstop\ta\tb\r", 0, 1, b"#\tstop\ta\tb\r1\tprogress\tx\ty\r\n1\tprogress\tx\ty\r\n", [(0, GLUED)]),
        (b"3\tstop\r\n#\tstop", 0, 4, b"3\tstop\r\n#\tstop" + X_Y + X_Y, [(8, GLUED)]),
        (b"3\tstop\r\n", 2, 4, b"3\tstop\r\n" + X_Y, []),
        pytest.param(b"3\tstop\r\n" + LONG + b"\r\n", 2, 4, b"3\tstop\r\n" + LONG + b"\r\n" + X_Y, [],
                     id="over-long line ended"),
        # An unfinished line longer than readers take is skipped whole, whatever is glued to it: its start
        # is not looked for.
        pytest.param(b"3\tstop\r\n" + LONG, 2, 4, b"3\tstop\r\n" + LONG + X_Y + X_Y, [],
                     id="over-long line unended"),
        pytest.param(b"3\tstop\r\n" + LONG[:-1], 2, 4, b"3\tstop\r\n#" + LONG[1:-1] + X_Y + X_Y,
                     [(8, DEAD)], id="unended line just within reach"),
    ])
    def test_a_line_glued_onto_an_unfinished_one_is_marked_and_sent_again(self, folder, traces, monkeypatch,
                                                                            existing, seconds, expected_id, expected,
                                                                            marks):
        write(folder, "ToOrinServer.txt", existing)
        path = os.path.join(folder, "ToOrinServer.txt")
        calendar(monkeypatch, os.stat(path).st_mtime_ns / 1e9 + seconds)
        assert peer.send(folder, 8, "x", "y") == expected_id
        assert read(folder) == expected
        assert traces() == ["%s: byte %d: %s" % (path, at, what) for at, what in marks]

    @pytest.mark.parametrize("now, dead", [(1_700_000_000.999, False), (1_700_000_001.0, True)])
    def test_a_fragment_counts_as_dead_after_a_second(self, folder, traces, monkeypatch, now, dead):
        write(folder, "ToOrinServer.txt", b"7\tstop\thalf")
        path = os.path.join(folder, "ToOrinServer.txt")
        os.utime(path, ns=(1_700_000_000 * 10**9, 1_700_000_000 * 10**9))
        calendar(monkeypatch, now)
        peer.send(folder, 8, "x", "y")
        assert traces() == ["%s: byte 0: %s" % (path, DEAD if dead else GLUED)]

    def test_a_line_another_writer_is_still_writing_is_left_alone(self, folder, monkeypatch):
        # A plain writer's line is under way (the file ends inside it, modified just now) while send looks at
        # the file; the kernel finishes that write before it lets the send's append in.
        theirs = b"50\tmessage\tfrom a plain writer\t" + b"w" * 5000 + b"\r\n"
        write(folder, "ToOrinServer.txt", FIRST + theirs[:30])
        calendar(monkeypatch, os.stat(os.path.join(folder, "ToOrinServer.txt")).st_mtime_ns / 1e9)
        rest = [theirs[30:]]

        def write_after_theirs(fd, data):
            if rest:
                write(folder, "ToOrinServer.txt", rest.pop())
            return os.write(fd, data)

        monkeypatch.setattr(peer, "os", WrappedOs(write=write_after_theirs))
        assert peer.send(folder, 8, "x", "y") == 42
        assert read(folder) == FIRST + theirs + b"42\tprogress\tx\ty\r\n"

    def test_whole_lines_of_other_writers_are_never_touched(self, folder):
        theirs = [b"%d\tmessage\tplain %d\t%s\r\n" % (10000 + n, n, b"w" * (256 << 10)) for n in range(40)]

        def plain_writer():
            fd = os.open(os.path.join(folder, "ToOrinServer.txt"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            for line in theirs:
                assert os.write(fd, line) == len(line)
            os.close(fd)

        context = multiprocessing.get_context("fork")
        writer = context.Process(target=plain_writer)
        with context.Pool(4) as pool:
            writer.start()
            ids = pool.starmap(peer.send, [(folder, "message", "n%d" % n, "") for n in range(60)])
        writer.join()
        assert writer.exitcode == 0
        ours = [b"%d\tmessage\tn%d\t\r\n" % (message_id, n) for n, message_id in enumerate(ids)]
        assert sorted(read(folder).split(b"\n")[:-1]) == sorted(line[:-1] for line in theirs + ours)

    @pytest.mark.parametrize("existing, text_bytes, fits", [
        (None, peer.MAX_LINE_BYTES - 14, True),  # "1", the keyword, three tabs, "x" and CR LF make 14
        (None, peer.MAX_LINE_BYTES - 13, False),
        (b"9\tstop\r\n", peer.MAX_LINE_BYTES - 14, False),  # Id 10 takes one byte more
        (None, 1500000, False),
    ])
    def test_a_line_longer_than_readers_take_is_refused(self, folder, existing, text_bytes, fits):
        if existing is not None:
            write(folder, "ToOrinServer.txt", existing)
        next_id = 10 if existing else 1
        if fits:
            assert peer.send(folder, "message", "a" * text_bytes, "x") == next_id
            assert delivered(folder)[-1] == (next_id, "a" * text_bytes, "x")
        else:
            with pytest.raises(ValueError, match="a message line holds at most 1048576 bytes"):
                peer.send(folder, "message", "a" * text_bytes, "x")
            assert (read(folder) if existing else None) == existing
            assert peer.send(folder, "stop", "", "") == next_id

    @pytest.mark.parametrize("fragment, cut", CUTS)
    def test_a_write_cut_by_a_size_limit_leaves_nothing_to_read(self, folder, fragment, cut):
        before_cut(folder, fragment)
        reported, *expected = expected_after_cut(fragment, cut)
        outcome = send_with_size_limit(folder, os.path.getsize(os.path.join(folder, "ToOrinServer.txt")) + cut)
        if reported is None:
            assert isinstance(outcome, str) and "ToOrinServer.txt" in outcome
        else:
            assert outcome == reported
        check_after_cut(folder, *expected)

    @pytest.mark.parametrize("fragment, cut", CUTS)
    def test_a_write_cut_by_a_full_disk_leaves_nothing_to_read(self, small_disk, fragment, cut):
        filler = 8192 - cut - len(FIRST) - len(FRAGMENT if fragment else b"") - 2
        before_cut(small_disk, fragment, b"x" * filler + b"\r\n")
        reported, *expected = expected_after_cut(fragment, cut)
        if reported is None:
            with pytest.raises(OSError, match="ToOrinServer.txt"):
                peer.send(small_disk, "message", "second text", "more")
        else:
            assert peer.send(small_disk, "message", "second text", "more") == reported
        grow(small_disk)
        check_after_cut(small_disk, *expected)

    def test_the_highest_id_is_refused(self, folder):
        write(folder, "ToOrinServer.txt", b"2147483647\tstop\t\t\r\n")
        with pytest.raises(OverflowError):
            peer.send(folder, "stop", "a", "b")

    @pytest.mark.parametrize("value, kind", MESSAGE_TYPES_TAKEN, ids=repr)
    def test_type_as_a_member_its_value_or_its_keyword(self, folder, value, kind):
        assert peer.send(folder, value, "a", "b") == 1
        assert read(folder) == b"1\t%s\ta\tb\r\n" % kind.keyword.encode()
        assert peer.format_line(2, value, "a", "b") == b"2\t%s\ta\tb\r\n" % kind.keyword.encode()

    @pytest.mark.parametrize("value", MESSAGE_TYPES_REFUSED, ids=repr)
    def test_other_types_are_refused_and_nothing_is_written(self, folder, value):
        for call in (peer.send, lambda _, *message: peer.format_line(1, *message)):
            with pytest.raises(TypeError, match=r"argument 'type' must be a MessageType, .*, not %s"
                                                % re.escape(type(value).__name__)):
                call(folder, value, "a", "b")
        assert not os.path.exists(os.path.join(folder, "ToOrinServer.txt"))

    def test_texts_must_be_strings(self, folder):
        with pytest.raises(TypeError):
            peer.send(folder, "stop", 5, "b")
        assert not os.path.exists(os.path.join(folder, "ToOrinServer.txt"))

    def test_tabs_and_line_breaks_become_blanks(self, folder):
        peer.send(folder, "custom", "a\tb\nc", "d\r\ne\ud800")
        assert read(folder) == "1\tcustom\ta b c\td  e\ufffd\r\n".encode("utf-8")

    def test_concurrent_senders_never_share_an_id(self, folder):
        context = multiprocessing.get_context("fork")
        with context.Pool(6) as pool:
            ids = pool.starmap(peer.send, [(folder, "message", "n%d" % n, "") for n in range(120)])
        assert sorted(ids) == list(range(1, 121))
        lines = read(folder).split(b"\r\n")[:-1]
        assert sorted(int(line.split(b"\t")[0]) for line in lines) == list(range(1, 121))


class TestNumbering:
    """How far a send read the file and the highest Id there, kept in the file's extended attribute."""

    @pytest.mark.parametrize("case", [case for case in NUMBERING["cases"] if "value" in case],
                             ids=lambda case: case["name"])
    def test_the_value_names_what_was_read(self, folder, case):
        content = case_bytes(case["content"])
        assert peer._numbering_value(content, case["highest"], case["end"]) == case["value"]
        write(folder, "ToOrinServer.txt", content)
        fd = os.open(os.path.join(folder, "ToOrinServer.txt"), os.O_RDONLY)
        try:
            assert peer._read_numbering(fd) == (case["highest"], case["end"])
        finally:
            os.close(fd)

    @pytest.mark.parametrize("case", NUMBERING["cases"], ids=lambda case: case["name"])
    def test_a_send_numbers_next(self, folder, case):
        if not attributes_kept(folder):
            pytest.skip("the file system keeps no extended attributes")
        write(folder, "ToOrinServer.txt", case_bytes(case["content"]))
        path = os.path.join(folder, "ToOrinServer.txt")
        os.setxattr(path, peer.NUMBERING_ATTRIBUTE, case.get("value", case.get("attribute")).encode())
        assert peer.send(folder, "stop", "a", "b") == case["next"]

    # (the file, what the attribute records after one send, given the file then)
    @pytest.mark.parametrize("existing, recorded", [
        (b"", lambda after: (1, len(after))),
        (b"5\tstop\t\t\r\n", lambda after: (6, len(after))),
        # The line did not land where the reading ended: the next send reads on from there.
        (b"5\tstop\t\t\r\n7\tstop\thal", lambda after: (5, 10)),
    ])
    def test_a_send_records_where_the_numbering_goes_on(self, folder, existing, recorded):
        if not attributes_kept(folder):
            pytest.skip("the file system keeps no extended attributes")
        write(folder, "ToOrinServer.txt", existing)
        peer.send(folder, "stop", "a", "b")
        after = read(folder)
        value = os.getxattr(os.path.join(folder, "ToOrinServer.txt"), peer.NUMBERING_ATTRIBUTE).decode()
        assert value == peer._numbering_value(after, *recorded(after))

    def test_a_send_reads_only_what_came_since_the_last(self, folder, monkeypatch):
        if not attributes_kept(folder):
            pytest.skip("the file system keeps no extended attributes")
        write(folder, "ToOrinServer.txt", b"".join(b"%d\tmessage\tline\t\r\n" % n for n in range(1, 20001)))
        assert peer.send(folder, "stop", "a", "b") == 20001
        # Lines of a writer that takes no lock come between: they count, and only they are read.
        since = b"30000\tstop\tplain\t\r\n29000\tstop\tplain\t\r\n"
        write(folder, "ToOrinServer.txt", since)
        read_bytes = counted_preads(monkeypatch)
        assert peer.send(folder, "stop", "a", "b") == 30001
        assert sum(read_bytes) < len(since) + 6 * peer.FINGERPRINT_BYTES

    def test_without_extended_attributes_the_whole_file_is_read(self, folder, monkeypatch):
        def unsupported(*args):
            raise OSError(errno.ENOTSUP, os.strerror(errno.ENOTSUP))

        monkeypatch.setattr(peer, "os", WrappedOs(getxattr=unsupported, setxattr=unsupported))
        assert [peer.send(folder, "stop", "a", "b") for _ in range(2)] == [1, 2]
        write(folder, "ToOrinServer.txt", b"50\tstop\tplain\t\r\n")
        assert peer.send(folder, "stop", "a", "b") == 51


class TestLines:
    """The message lines of message-lines.json, read and written."""

    READ = MESSAGE_LINES["read"]

    @pytest.mark.parametrize("case", [case for case in READ if len(case_line(case["line"])) <= peer.MAX_LINE_BYTES],
                             ids=lambda case: repr(case_line(case["line"])[:40]))
    def test_parse_line(self, case):
        message = peer.parse_line(case_line(case["line"])[:-1])
        if "skipped" in case:
            assert message is None
        else:
            check_message(message, case["message"])

    def test_a_file_of_them_reads_as_each_says(self, folder, traces):
        data = b"".join(case_line(case["line"]) for case in self.READ)
        write(folder, "FromOrinServer.txt", data)
        path = os.path.join(folder, "FromOrinServer.txt")
        found = list(peer.follow(folder, from_start=True, timeout=0))
        expected_skips, start = [], 0
        for case in self.READ:
            if "skipped" in case:
                expected_skips.append("%s: byte %d: skipped: %s" % (path, start, case["skipped"]))
            start += len(case_line(case["line"]))
        assert [line for line in traces() if "skipped" in line] == expected_skips
        expected = [case["message"] for case in self.READ if "message" in case]
        assert len(found) == len(expected)
        for message, case_message in zip(found, expected):
            check_message(message, case_message)

    @pytest.mark.parametrize("case", MESSAGE_LINES["written"], ids=lambda case: case["line"][:40])
    def test_format_line(self, case):
        message_id, kind, text1, text2 = case["message"]
        assert peer.format_line(message_id, kind, case_bytes(text1).decode("utf-8"),
                                case_bytes(text2).decode("utf-8")) == case_line(case["line"])

    def test_a_formatted_line_reads_back(self):
        line = peer.format_line(42, "intermediate", "caf\u00e9 \U0001F600", "two words")
        assert peer.parse_line(line.rstrip(b"\n")) == Message(42, MessageType.Intermediate, "intermediate",
                                                             "caf\u00e9 \U0001F600", "two words")


# Lines at the edges of the way most lines are read (an Id of ten digits or fewer, a keyword without a blank)
# and of the way the rest are: both must read a line alike.
EDGE_LINES = [
    (b"7\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"0000000007\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"00000000007\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"2147483647\tcustom\ta\tb", (2147483647, MessageType.Custom, "a", "b")),
    (b"2147483648\tstop\ta\tb", None),
    (b"9999999999\tstop\ta\tb", None),
    (b"99999999999999999999\tstop\ta\tb", None),
    (b"0\tstop\ta\tb", None),
    (b"\tstop\ta\tb", None),
    (b"+7\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"7 x\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"7x\tstop\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"\xd9\xa3\tstop\ta\tb", None),
    (b"7\tstop x\ta\tb", (7, MessageType.Stop, "a", "b")),
    (b"7\tStop\ta\tb", None),
    (b"7\tstop\ta\tb\r", (7, MessageType.Stop, "a", "b")),
    (b"7\tstop\ta\tb\r\r", (7, MessageType.Stop, "a", "b\r")),
    (b"7\tstop\ta\tb\tc\r", (7, MessageType.Stop, "a", "b")),
    (b"7\tstop\ta\r", (7, MessageType.Stop, "a", "")),
    (b"7\tstop\r", (7, MessageType.Stop, "", "")),
    (b"7\tprogress\t\xff\tb c", (7, MessageType.Progress, "\ufffd", "b c")),
    (b"7\t\tstop\ta\tb", None),
]


@pytest.mark.parametrize("line, expected", EDGE_LINES, ids=repr)
def test_parse_line_at_the_edges(line, expected):
    message = peer.parse_line(line)
    if expected is None:
        assert message is None
    else:
        message_id, kind, text1, text2 = expected
        assert message == Message(message_id, kind, kind.keyword, text1, text2) and type(message) is Message


def test_parse_line_decodes_with_the_handler_given():
    assert peer.parse_line(b"7\tstop\t\xff\tb", errors="surrogateescape").text1 == "\udcff"
    with pytest.raises(UnicodeDecodeError):
        peer.parse_line(b"7\tstop\t\xff\tb", errors="strict")


def check_message(message, expected):
    message_id, kind, text1, text2 = expected
    assert message is not None
    assert (message.id, message.type, message.keyword) == (message_id, kind, MessageType(kind).keyword)
    for text, expected_text in ((message.text1, text1), (message.text2, text2)):
        if expected_text is not None:
            assert text == case_bytes(expected_text).decode("utf-8", "replace")


# ---- The steps and contents of file-changes.json ----

def case_content(items):
    data = []
    for item in items:
        if "lines" in item:
            tag, first, last, *width = item["lines"]
            for n in range(first, last + 1):
                line = b"%04d\tmessage\t%s %04d\t" % (n, tag.encode(), n)
                data.append(line + b"p" * ((width[0] - len(line) - 2) if width else 0) + b"\r\n")
        elif "bytes" in item:
            data.append(case_bytes(item["bytes"]))
        else:
            piece, times = item["repeat"]
            data.append(case_bytes(piece) * times)
    return b"".join(data)


# What the tests of traced changes start with: three messages and an empty line.
TRACED_FILE = case_content([{"lines": ["old", 1, 2]}, {"bytes": "\n"}, {"lines": ["old", 3, 3]}])
EMPTY_LINE_AT = TRACED_FILE.index(b"\n\n") + 1


def changed_byte(at):
    """TRACED_FILE with a '#' over the byte at `at`, as a table's string."""
    data = bytearray(TRACED_FILE)
    data[at:at + 1] = peer.TORN_LINE_MARK
    return data.decode("latin-1")


def printed(prints):
    """What a look finds, as (Id, text1), for a list of [TAG, FROM, TO]."""
    return [(n, "%s %04d" % (tag, n)) for tag, first, last in prints for n in range(first, last + 1)]


def case_folder(folder, kind=None):
    """The watched folder of a case, beside its sibling "elsewhere"; with kind "link" a symbolic link to the
    sibling channel.1."""
    os.mkdir(os.path.join(folder, "elsewhere"))
    watched = os.path.join(folder, "channel")
    if kind == "link":
        os.mkdir(os.path.join(folder, "channel.1"))
        os.symlink("channel.1", watched)
    else:
        os.mkdir(watched)
    return watched


def apply_step(watched, step):
    operation, *args = step

    def path(name):
        return os.path.join(watched, peer.OUTGOING_NAME + name[4:] if name.startswith("FILE") else name)

    if operation in ("put", "append"):
        with open(path(args[0]), "wb" if operation == "put" else "ab") as f:
            f.write(case_content(args[1:]))
    elif operation == "rewrite":
        data = case_content(args[1:])
        assert os.path.getsize(path(args[0])) == len(data)
        with open(path(args[0]), "r+b") as f:
            f.write(data)
    elif operation == "truncate":
        os.truncate(path(args[0]), 0)
    elif operation == "delete":
        os.unlink(path(args[0]))
    elif operation == "rename":
        os.rename(path(args[0]), path(args[1]))
    elif operation == "copy-over":
        shutil.copyfile(path(args[0]), path(args[0]) + ".copy")
        os.rename(path(args[0]) + ".copy", path(args[0]))
    elif operation == "link":
        os.symlink(args[1], path(args[0]) + ".new")
        os.replace(path(args[0]) + ".new", path(args[0]))
    elif operation == "fifo":
        os.mkfifo(path(args[0]))
    elif operation == "replace-folder":
        os.rename(watched, watched + ".old")
        os.mkdir(watched)
    elif operation == "point-folder":
        # ln -sfn NAME new, then mv -T new channel: the link changes in one rename.
        os.makedirs(os.path.join(os.path.dirname(watched), args[0]), exist_ok=True)
        os.symlink(args[0], watched + ".new")
        os.replace(watched + ".new", watched)
    elif operation == "mark":
        data = read(watched, path(args[0]))
        starts = [0] + [i + 1 for i, byte in enumerate(data) if byte == 0x0A]
        with open(path(args[0]), "r+b") as f:
            f.seek(starts[args[1] - 1])
            f.write(peer.TORN_LINE_MARK)
    elif operation == "poke":
        with open(path(args[0]), "r+b") as f:
            f.seek(args[1])
            f.write(args[2].encode("latin-1"))
    else:
        raise AssertionError("unknown step %r" % operation)


def steps_of(watched, steps):
    return lambda: [apply_step(watched, step) for step in steps]


@pytest.fixture
def looks(monkeypatch):
    """Follows a folder from the start and gives what each look at the file found, as lists of (Id, text1).
    Between two looks the next step is applied; once all are applied the follower's clock runs out, so it ends
    after one more look. The follower's clock is the test's, and its waits the real ones asked whether the
    change was noticed at once: a change noticed only by a timer fails the test."""
    def run(followed, steps, inotify=True):
        pending = list(steps)

        def between():
            if pending:
                pending.pop(0)()
                return True
            Clock.now += 2
            return False

        class Clock:
            now = 0.0

            @staticmethod
            def monotonic():
                return Clock.now

            # The calendar stays the real one: files' modification times are read against it.
            time = staticmethod(time.time)

            @staticmethod
            def sleep(seconds):
                between()  # where inotify cannot serve: each poll interval is a look

        class WaiterClock:
            """The waiter's own clock: the test's time, so that its timer fires only once time runs out."""
            monotonic = Clock.monotonic

            @staticmethod
            def sleep(seconds):
                pass

        class SteppingWaiter(_watch.FileWaiter):
            def wait(self, timeout=None):
                stepped = between()
                noticed = super().wait(0)
                assert noticed or not stepped, "the waiter missed a change"
                return noticed

        if inotify:
            monkeypatch.delenv("LX_NO_INOTIFY", raising=False)
        else:
            monkeypatch.setenv("LX_NO_INOTIFY", "1")
        monkeypatch.setattr(peer, "time", Clock)
        monkeypatch.setattr(_watch, "time", WaiterClock)
        monkeypatch.setattr(peer, "FileWaiter", SteppingWaiter)
        found = [[(m.id, m.text1) for m in arrived]
                 for arrived in peer.arrivals(followed, from_start=True, timeout=1)]
        assert not pending
        return found
    return run


# Rotations that a look meets half done, or whose file is not there yet, in the form of the cases of
# file-changes.json: what lxcomm-peer's FileLook does with them (a look that finds the name that held the file
# read gone, or its newer one not yet made, and a link that leads nowhere for a moment).
ROTATIONS_UNDER_WAY = [
    # The third rotation has shifted the oldest file on but not yet the one below it: one name is missing.
    {"name": "rotated twice, the third rotation's shift under way: the file between is read across the gap",
     "before": [["put", "FILE", {"lines": ["old", 1, 3]}]], "prints": [["old", 1, 3]],
     "looks": [{"steps": [["append", "FILE", {"lines": ["old", 4, 5]}], ["rename", "FILE", "FILE.1"],
                          ["put", "FILE", {"lines": ["mid", 6, 7]}], ["rename", "FILE.1", "FILE.2"],
                          ["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["new", 8, 9]}],
                          ["rename", "FILE.2", "FILE.3"]],
                "prints": [["old", 4, 5], ["mid", 6, 7], ["new", 8, 9]]}]},
    # Renamed aside with nothing in its place (logrotate's nocreate, a rename by hand): the file is held, so
    # that the next look finds what came after it even when that was rotated on meanwhile.
    {"name": "renamed away with nothing after it, then rotated again before the next look",
     "before": [["put", "FILE", {"lines": ["old", 1, 3]}]], "prints": [["old", 1, 3]],
     "looks": [{"steps": [["append", "FILE", {"lines": ["old", 4, 5]}], ["rename", "FILE", "FILE.1"]],
                "prints": [["old", 4, 5]]},
               {"steps": [["put", "FILE", {"lines": ["mid", 6, 7]}], ["rename", "FILE.1", "FILE.2"],
                          ["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["new", 8, 9]}]],
                "prints": [["mid", 6, 7], ["new", 8, 9]]}]},
    {"name": "renamed away with nothing after it twice, then a new file",
     "before": [["put", "FILE", {"lines": ["old", 1, 3]}]], "prints": [["old", 1, 3]],
     "looks": [{"steps": [["rename", "FILE", "FILE.1"]], "prints": []},
               {"steps": [["put", "FILE", {"lines": ["mid", 4, 5]}], ["rename", "FILE.1", "FILE.2"],
                          ["rename", "FILE", "FILE.1"]], "prints": [["mid", 4, 5]]},
               {"steps": [["append", "FILE.1", {"lines": ["mid", 6, 6]}],
                          ["put", "FILE", {"lines": ["new", 7, 8]}]], "prints": [["mid", 6, 6], ["new", 7, 8]]}]},
    # A file deleted is not held: nothing can come after it under its names.
    {"name": "deleted with lines not yet read, the new file later",
     "before": [["put", "FILE", {"lines": ["old", 1, 3]}]], "prints": [["old", 1, 3]],
     "looks": [{"steps": [["append", "FILE", {"lines": ["old", 4, 5]}], ["delete", "FILE"]],
                "prints": [["old", 4, 5]]},
               {"steps": [["put", "FILE", {"lines": ["new", 6, 7]}]], "prints": [["new", 6, 7]]}]},
    # The link's file renamed aside and its new one not yet made: the rotated names are still beside it.
    {"name": "rotated twice behind a linked file that is not there for the look",
     "before": [["put", "real", {"lines": ["old", 1, 3]}], ["link", "FILE", "real"]], "prints": [["old", 1, 3]],
     "looks": [{"steps": [["append", "real", {"lines": ["old", 4, 5]}], ["rename", "real", "real.1"],
                          ["put", "real", {"lines": ["mid", 6, 7]}], ["rename", "real.1", "real.2"],
                          ["rename", "real", "real.1"]],
                "prints": [["old", 4, 5], ["mid", 6, 7]]},
               {"steps": [["put", "real", {"lines": ["new", 8, 9]}]], "prints": [["new", 8, 9]]}]},
    {"name": "rotated twice behind a link into another folder that is not there for the look",
     "before": [["put", "../elsewhere/real", {"lines": ["old", 1, 3]}], ["link", "FILE", "../elsewhere/real"]],
     "prints": [["old", 1, 3]],
     "looks": [{"steps": [["rename", "../elsewhere/real", "../elsewhere/real.1"],
                          ["put", "../elsewhere/real", {"lines": ["mid", 4, 5]}],
                          ["rename", "../elsewhere/real.1", "../elsewhere/real.2"],
                          ["rename", "../elsewhere/real", "../elsewhere/real.1"]],
                "prints": [["mid", 4, 5]]},
               {"steps": [["put", "../elsewhere/real", {"lines": ["new", 6, 7]}]], "prints": [["new", 6, 7]]}]},
]


class TestFollow:
    def step(self, folder, **options):
        """One look at the file, as a fresh follower."""
        return [(m.id, m.text1) for m in peer.follow(folder, timeout=0, **options)]

    def test_from_start_or_from_the_end(self, folder):
        write(folder, "FromOrinServer.txt", b"1\tstop\told\t\r\n")
        assert self.step(folder, from_start=True) == [(1, "old")]
        assert self.step(folder) == []
        assert self.step(os.path.join(folder, "none")) == []

    def test_complete_lines_only_and_invalid_lines_skipped(self, folder):
        write(folder, "FromOrinServer.txt", b"1\tstop\ta\t\r\nnot a message\r\n2\tstop\thal")
        follower = peer.follow(folder, from_start=True, poll_interval=0)
        assert next(follower).text1 == "a"
        write(folder, "FromOrinServer.txt", b"f\t\r\n3\tstop\tc\t\r\n")
        assert [next(follower).text1, next(follower).text1] == ["half", "c"]

    def test_replaced_or_truncated_file_is_read_again_from_its_start(self, folder):
        path = os.path.join(folder, "FromOrinServer.txt")
        write(folder, "FromOrinServer.txt", b"1\tstop\tfirst\t\r\n")
        follower = peer.follow(folder, from_start=True, poll_interval=0)
        assert next(follower).text1 == "first"
        # Replaced by a file of the same size: only its inode tells.
        replacement = os.path.join(folder, "new.txt")
        with open(replacement, "wb") as f:
            f.write(b"1\tstop\tsecond\r\n")
        os.replace(replacement, path)
        assert next(follower).text1 == "second"
        # Truncated and written again, shorter.
        with open(path, "wb") as f:
            f.write(b"1\tstop\tz\r\n")
        assert next(follower).text1 == "z"

    @pytest.mark.parametrize("make", [os.mkfifo, os.mkdir])
    def test_anything_but_a_regular_file_counts_as_no_file(self, folder, make):
        make(os.path.join(folder, "FromOrinServer.txt"))
        assert self.step(folder, from_start=True) == []

    @pytest.mark.parametrize("case", FILE_CHANGES["cases"] + ROTATIONS_UNDER_WAY, ids=lambda case: case["name"])
    def test_file_changes_lose_and_repeat_nothing(self, folder, looks, monkeypatch, case):
        # A case for another identity than the file system's own is run with it forced.
        if "identity" in case:
            monkeypatch.setenv(peer.FILE_IDENTITY_VARIABLE, case["identity"])
        else:
            monkeypatch.delenv(peer.FILE_IDENTITY_VARIABLE, raising=False)
        watched = case_folder(folder, case.get("folder"))
        for step in case["before"]:
            apply_step(watched, step)
        steps = [steps_of(watched, look["steps"]) for look in case["looks"]]
        expected = [printed(case["prints"])] + [printed(look["prints"]) for look in case["looks"]]
        # Then the position stands behind the last line: what comes next is found alone.
        last = max([n for found in expected for n, _ in found], default=0) + 1
        steps.append(steps_of(watched, [["append", "FILE", {"lines": ["after", last, last]}]]))
        expected.append(printed([["after", last, last]]))
        # The look after the clock ran out finds nothing again.
        expected.append([])
        assert looks(watched, steps, case.get("inotify", True)) == expected

    # (steps between the first look and the second, what the second look names)
    @pytest.mark.parametrize("steps, changes", [
        # A mark is a line's first byte become '#'; any other change to what was read is a rewrite.
        ([["mark", "FILE", 1]], [MARKED]),
        ([["rewrite", "FILE", {"bytes": changed_byte(14)}]], [REWRITTEN]),
        # A line feed is never marked, even one that starts a line.
        ([["rewrite", "FILE", {"bytes": changed_byte(EMPTY_LINE_AT)}]], [REWRITTEN]),
        ([], []),
        ([["append", "FILE", {"lines": ["old", 4, 4]}]], [GROWN]),
        ([["mark", "FILE", 2]], [MARKED]),
        ([["truncate", "FILE"], ["append", "FILE", {"lines": ["new", 1, 1]}]], [TRUNCATED]),
        ([["rewrite", "FILE", {"bytes": TRACED_FILE.replace(b"old", b"new").decode("latin-1")}]], [REWRITTEN]),
        # The kept file is finished first, its verdict taken on its descriptor, then the one at the path.
        ([["rename", "FILE", "FILE.1"], ["put", "FILE", {"bytes": TRACED_FILE.decode("latin-1")}]],
         [FINISHING, REPLACED]),
        ([["append", "FILE", {"lines": ["old", 4, 4]}], ["delete", "FILE"],
          ["put", "FILE", {"bytes": TRACED_FILE.decode("latin-1")}]], [FINISHING, GROWN, REPLACED]),
        # Renamed away with nothing after it: held, and read to its end again by every look until a file
        # comes after it. Deleted, it is let go.
        ([["rename", "FILE", "FILE.1"]], [FINISHING, FINISHING]),
        ([["delete", "FILE"], ["fifo", "FILE"]], [FINISHING]),
        # Rotated twice: the file between is named as it is turned to, then read from its start as a new one.
        ([["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["mid", 1, 1]}], ["rename", "FILE.1", "FILE.2"],
          ["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["new", 1, 1]}]],
         [FINISHING, ROTATED_TWICE, REPLACED, REPLACED]),
    ])
    def test_each_change_found_is_traced(self, folder, looks, traces, steps, changes):
        watched = case_folder(folder)
        apply_step(watched, ["put", "FILE", {"bytes": TRACED_FILE.decode("latin-1")}])
        looks(watched, [steps_of(watched, steps)] if steps else [])
        path = os.path.join(watched, peer.OUTGOING_NAME)
        assert [line for line in traces() if "waiting by the timer" not in line and "skipped" not in line] == \
            ["%s: %s" % (path, change.format(base=os.path.realpath(path))) for change in ["first look"] + changes]

    def test_an_over_long_unfinished_line_is_scanned_once(self, followed, looks, monkeypatch):
        read_bytes = counted_preads(monkeypatch)
        write(followed, "FromOrinServer.txt", b"001\tmessage\tbefore 001\t\r\n" + b"x" * (3 << 19))
        counts = []
        steps = [lambda: (counts.append(sum(read_bytes)), write(followed, "FromOrinServer.txt", b"x" * 65536)),
                 lambda: (counts.append(sum(read_bytes)),
                          write(followed, "FromOrinServer.txt", b"\r\n002\tmessage\tafter 002\t\r\n"))]
        assert sum(looks(followed, steps), []) == [(1, "before 001"), (2, "after 002")]
        # The second look reads what was appended and the bytes that name the file, not the line again.
        assert counts[1] - counts[0] < 65536 + 4 * peer.FINGERPRINT_BYTES

    def test_an_unchanged_look_costs_a_stat_an_fstat_and_one_read(self, folder, monkeypatch):
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        write(folder, "FromOrinServer.txt", b"".join(b"%d\tstop\tline\t\r\n" % n for n in range(1, 500)))
        looks = peer.arrivals(folder, from_start=True, poll_interval=0)
        try:
            assert len(next(looks)) == 499
            calls = []

            def counted(name):
                def call(*args, **options):
                    calls.append(name)
                    return getattr(os, name)(*args, **options)
                return call

            monkeypatch.setattr(peer, "os", WrappedOs(**{name: counted(name)
                                                         for name in ("open", "stat", "fstat", "pread", "read")}))
            assert next(looks) == []
            assert sorted(calls) == ["fstat", "pread", "stat"]
        finally:
            looks.close()

    @pytest.mark.parametrize("how", ["closed", "renamed away, finished, followed and quiet", "deleted and finished"])
    def test_the_file_read_is_held_until_closed_or_finished(self, folder, monkeypatch, how):
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        path = os.path.join(folder, "FromOrinServer.txt")
        write(folder, "FromOrinServer.txt", b"1\tstop\ta\t\r\n")
        status = os.stat(path)
        identity = status.st_dev, status.st_ino
        looks = peer.arrivals(folder, from_start=True, poll_interval=0)
        try:
            assert [m.id for m in next(looks)] == [1]
            assert descriptors_of(identity) == 1
            if how == "closed":
                looks.close()
            else:
                write(folder, "FromOrinServer.txt", b"2\tstop\tb\t\r\n")
                if how.startswith("renamed"):
                    os.rename(path, path + ".1")
                else:
                    os.unlink(path)
                assert [m.id for m in next(looks)] == [2]
                if how.startswith("renamed"):
                    # Nothing came after it yet: held, so that the next look looks for it again.
                    assert descriptors_of(identity) == 1
                    write(folder, "FromOrinServer.txt", b"1\tstop\tnew\t\r\n")
                    assert [m.text1 for m in next(looks)] == ["new"]
                    # Left, for what a late writer adds, until it has been quiet long enough.
                    assert descriptors_of(identity) == 1
                    quiet = os.stat(path + ".1").st_mtime - peer.LEFT_FILE_QUIET_SECONDS
                    os.utime(path + ".1", (quiet, quiet))
                    assert next(looks) == []
            assert descriptors_of(identity) == 0
        finally:
            looks.close()

    def test_a_rotation_that_moves_on_while_the_newer_file_is_opened_is_followed(self, followed, monkeypatch):
        """The file read lies at FILE.2 when the look turns to it; as it opens FILE.1, a rotation moves every
        file on by one. What it opened is then not the next file: it looks again and reads each in turn."""
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        path = os.path.join(followed, FROM)

        def rotation(tag, n):
            for k in (2, 1):
                if os.path.exists("%s.%d" % (path, k)):
                    os.rename("%s.%d" % (path, k), "%s.%d" % (path, k + 1))
            os.rename(path, path + ".1")
            write(followed, FROM, case_content([{"lines": [tag, n, n]}]))

        write(followed, FROM, case_content([{"lines": ["old", 1, 1]}]))
        looks = peer.arrivals(followed, from_start=True, poll_interval=0)
        try:
            assert [m.text1 for m in next(looks)] == ["old 0001"]
            rotation("mid", 2)
            rotation("new", 3)
            moved = []

            def open_moved_on(name, *args, **options):
                if name == path + ".1" and not moved:
                    moved.append(name)
                    rotation("newest", 4)
                return os.open(name, *args, **options)

            monkeypatch.setattr(peer, "os", WrappedOs(open=open_moved_on))
            assert [m.text1 for m in next(looks)] == ["mid 0002", "new 0003", "newest 0004"]
            assert moved
        finally:
            looks.close()

    def test_a_follower_misses_nothing_across_rotations(self, followed, looks):
        def append(tag, first, last):
            write(followed, "FromOrinServer.txt", case_content([{"lines": [tag, first, last]}]))

        append("old", 1, 3)
        steps = [lambda: (append("old", 4, 5), peer.rotate(followed, file="from"), append("new", 6, 7)),
                 lambda: append("new", 8, 9),
                 lambda: peer.rotate(followed, file="from"),
                 lambda: append("newer", 10, 10)]
        assert looks(followed, steps) == [printed([["old", 1, 3]]), printed([["old", 4, 5], ["new", 6, 7]]),
                                          printed([["new", 8, 9]]), [], printed([["newer", 10, 10]]), []]

    def test_lines_up_to_the_limit_are_taken(self, folder):
        def line(message_id, length):
            start = b"%d\tstop\tlimit\t" % message_id
            return start + b"y" * (length - len(start) - 2) + b"\r\n"

        # Starting off a block boundary, each line's end is met after an unfinished part under the limit.
        write(folder, "FromOrinServer.txt", line(1, 100) + line(2, peer.MAX_LINE_BYTES) +
              line(3, peer.MAX_LINE_BYTES + 1) + line(4, 100))
        assert [m.id for m in peer.follow(folder, from_start=True, timeout=0)] == [1, 2, 4]


@pytest.fixture
def followed(folder):
    """The followed folder: one inside the test's own, so that it can itself be replaced."""
    path = os.path.join(folder, "channel")
    os.mkdir(path)
    return path


def descriptors_of(identity):
    """How many of this process's descriptors refer to the file (device, inode)."""
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            status = os.stat(os.path.join("/proc/self/fd", name))
        except OSError:
            continue
        count += (status.st_dev, status.st_ino) == identity
    return count


def inotify_serves(folder):
    with _watch.FileWaiter(os.path.join(folder, "probe")) as probe:
        return probe.fileno() is not None


def layout(folder, kind):
    """The path a waiter watches: in a plain folder, a symbolic link to a file in another folder, or in a
    folder that is a symbolic link."""
    os.mkdir(os.path.join(folder, "real"))
    if kind == "plain":
        return os.path.join(folder, "real", "FromOrinServer.txt")
    if kind == "file link":
        os.mkdir(os.path.join(folder, "channel"))
        os.symlink("../real/FromOrinServer.txt", os.path.join(folder, "channel", "FromOrinServer.txt"))
    else:
        os.symlink("real", os.path.join(folder, "channel"))
    return os.path.join(folder, "channel", "FromOrinServer.txt")


class TestFollowWaits:
    """The waiter behind follow: inotify on the folder, and on the folder behind a symbolic link."""

    @pytest.fixture(autouse=True)
    def inotify_on(self, monkeypatch):
        monkeypatch.delenv("LX_NO_INOTIFY", raising=False)

    @pytest.fixture
    def clock(self, monkeypatch):
        """The waiter's clock, moved only by the test."""
        class Clock:
            now = 100.0

            @staticmethod
            def monotonic():
                return Clock.now

        monkeypatch.setattr(_watch, "time", Clock)
        return Clock

    # (the path's layout, the timer's period; None: no timer)
    @pytest.mark.parametrize("kind, period", [("plain", None), ("file link", _watch.TIMER_SECONDS),
                                              ("folder link", _watch.TIMER_SECONDS),
                                              ("network", _watch.REMOTE_TIMER_SECONDS)])
    def test_a_timer_serves_beside_inotify_behind_a_link_or_on_a_network(self, folder, monkeypatch, clock, kind,
                                                                         period):
        if not inotify_serves(folder):
            pytest.skip("inotify cannot serve here")
        if kind == "network":
            monkeypatch.setattr(_watch, "_remote_folder", lambda path: True)
        start, step = clock.now, period or _watch.TIMER_SECONDS
        with _watch.FileWaiter(layout(folder, "plain" if kind == "network" else kind)) as waiter:
            assert not waiter.wait(0)
            clock.now = start + step * 0.999
            assert not waiter.wait(0)
            clock.now = start + step
            assert waiter.wait(0) == (period is not None)
            assert not waiter.wait(0)  # the next period has begun

    def test_the_network_file_systems_are_the_shared_list(self):
        listed = {int(case["type"], 16) for case in case_table("remote-file-systems.json")["cases"]}
        assert _watch._REMOTE_FILE_SYSTEMS == listed

    def test_the_folder_of_the_file_is_asked_whether_it_is_remote(self, folder, monkeypatch, clock):
        if not inotify_serves(folder):
            pytest.skip("inotify cannot serve here")
        asked = []
        monkeypatch.setattr(_watch, "_remote_folder", lambda path: asked.append(path) or True)
        with _watch.FileWaiter(os.path.join(folder, "FromOrinServer.txt")) as waiter:
            clock.now += _watch.TIMER_SECONDS
            assert waiter.wait(0)  # nothing changed: the timer
        assert asked == [folder]

    @pytest.mark.parametrize("kind", ["file link", "folder link"])
    def test_an_append_behind_a_link_wakes_the_waiter(self, folder, clock, kind):
        path = layout(folder, kind)
        with _watch.FileWaiter(path) as waiter:
            if waiter.fileno() is None:
                pytest.skip("inotify cannot serve here")
            write(os.path.join(folder, "real"), "other.txt", b"x")
            assert not waiter.wait(0)
            write(os.path.join(folder, "real"), "FromOrinServer.txt", b"x")
            assert waiter.wait(0)

    def no_instance(self, monkeypatch):
        class Library:
            @staticmethod
            def inotify_init1(flags):
                ctypes.set_errno(errno.EMFILE)
                return -1

        monkeypatch.setattr(_watch, "_library", Library)
        return "no inotify instance: %s" % os.strerror(errno.EMFILE)

    @pytest.mark.parametrize("setup", ["switched off", "no instance", "no folder", "link", "network"])
    def test_each_fallback_to_the_timer_is_traced_once(self, folder, monkeypatch, traces, setup):
        path = os.path.join(folder, "FromOrinServer.txt")
        if setup == "switched off":
            monkeypatch.setenv("LX_NO_INOTIFY", "1")
            reason = "inotify is switched off (LX_NO_INOTIFY)"
        elif setup == "no instance":
            reason = self.no_instance(monkeypatch)
        else:
            if not inotify_serves(folder):
                pytest.skip("inotify cannot serve here")
            traces()
            if setup == "no folder":
                path = os.path.join(folder, "missing", "FromOrinServer.txt")
                reason = "the folder cannot be watched: %s" % os.strerror(errno.ENOENT)
            elif setup == "network":
                monkeypatch.setattr(_watch, "_remote_folder", lambda path: True)
                reason = "a network file system: remote writers are looked for every 100 ms"
            else:
                path = layout(folder, "file link")
                reason = "a symbolic link on the way: a change behind it is seen once a second"
        with _watch.FileWaiter(path, poll_interval=0) as waiter:
            waiter.wait(0)
            waiter.wait(0)
        assert traces() == ["%s: waiting by the timer: %s" % (path, reason)]

    def test_a_folder_that_went_away_is_traced_and_watched_again(self, folder, traces):
        if not inotify_serves(folder):
            pytest.skip("inotify cannot serve here")
        traces()
        watched = os.path.join(folder, "channel")
        os.mkdir(watched)
        with _watch.FileWaiter(os.path.join(watched, "FromOrinServer.txt"), poll_interval=0) as waiter:
            os.rename(watched, watched + ".old")
            assert waiter.wait(0)
            assert waiter.wait(0) and waiter.fileno() is None  # polling until it is back
            os.mkdir(watched)
            assert waiter.wait(0) and waiter.fileno() is not None  # watched again: what came meanwhile may be new
            assert not waiter.wait(0)
        assert traces() == ["%s: waiting by the timer: the folder went away; watching it again once it is back"
                            % os.path.join(watched, "FromOrinServer.txt")]

    def unmounted(self, waiter):
        """Hands the waiter what inotify reports when the watched folder's file system is unmounted."""
        wd = waiter._folder_wd
        assert waiter._take_events(struct.pack("iIII", wd, _watch.IN_UNMOUNT, 0, 0) +
                                   struct.pack("iIII", wd, _watch.IN_IGNORED, 0, 0))

    # (whether the folder is on a network file system, the timer's period after the unmount)
    @pytest.mark.parametrize("remote, period", [(False, _watch.TIMER_SECONDS), (True, _watch.REMOTE_TIMER_SECONDS)],
                             ids=["local", "network"])
    def test_after_an_unmount_a_mount_over_the_folder_is_watched(self, folder, monkeypatch, clock, traces, remote,
                                                                 period):
        """A stand-in for a mount: the folder's identity is made another one's, as a file system mounted over
        it gives it."""
        if not inotify_serves(folder):
            pytest.skip("inotify cannot serve here")
        monkeypatch.setattr(_watch, "_remote_folder", lambda path: remote)
        traces()
        watched = os.path.join(folder, "channel")
        os.mkdir(watched)
        path = os.path.join(watched, FROM)
        with _watch.FileWaiter(path) as waiter:
            self.unmounted(waiter)
            assert waiter.fileno() is None
            assert waiter.wait(0)  # watched anew: what came meanwhile may be new
            instance = waiter.fileno()
            assert instance is not None and not waiter.wait(0)
            clock.now += period
            assert waiter.wait(0)  # the timer serves beside the watch of the covered folder
            assert waiter.fileno() == instance
            status = os.stat(watched)
            monkeypatch.setattr(waiter, "_folder_identity", lambda: (status.st_dev + 1, status.st_ino))
            assert waiter.wait(0)  # another folder there: watched anew
            assert waiter.fileno() is not None and not waiter.wait(0)
            write(watched, FROM, b"x")
            assert waiter.wait(0)
        # Traced as the timer begins to serve: on a network, before the unmount.
        reason = ("a network file system: remote writers are looked for every 100 ms" if remote else
                  "the folder's file system was unmounted: a mount over it again is looked for at each tick")
        assert traces() == ["%s: waiting by the timer: %s" % (path, reason)]

    @pytest.mark.skipif(os.geteuid() != 0, reason="only root mounts a file system")
    def test_a_file_system_mounted_again_over_the_folder_is_watched(self, folder, clock):
        watched = os.path.join(folder, "channel")
        os.mkdir(watched)

        def mount():
            done = subprocess.run(["mount", "-t", "tmpfs", "lxcomm-test", watched], capture_output=True, text=True)
            if done.returncode != 0:
                pytest.skip("no tmpfs can be mounted here: %s" % done.stderr.strip())

        def unmount():
            subprocess.run(["umount", watched], check=True)

        mount()
        mounted = True
        try:
            with _watch.FileWaiter(os.path.join(watched, FROM)) as waiter:
                if waiter.fileno() is None:
                    pytest.skip("inotify cannot serve here")
                unmount()
                mounted = False
                assert waiter.wait(0)  # the unmount
                assert waiter.wait(0)  # the covered folder watched anew
                assert not waiter.wait(0)
                mount()
                mounted = True
                assert waiter.wait(0)  # the folder mounted over it watched anew
                assert not waiter.wait(0)
                write(watched, FROM, b"x")
                assert waiter.wait(0)
        finally:
            if mounted:
                unmount()


# ---- Rotation ----

TO, FROM = peer.INCOMING_NAME, peer.OUTGOING_NAME
ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="only root gives files to another user")
TO_LINES = b"3\tstop\ta\t\r\n9\tprogress\thighest\t\r\n7\tstop\tb\t\r\n"
CARRIED = b"9\tprogress\thighest\t\r\n"
FROM_LINES = b"1\tstop\tout\t\r\n"
# The files of a folder before a rotation, by name, and what each one's symbol stands for.
BEFORE_ROTATION = {TO: "to", TO + ".1": "to 1", TO + ".2": "to 2", FROM: "from", FROM + ".1": "from 1"}
SYMBOLS = {"to": TO_LINES, "carried": CARRIED, "from": FROM_LINES, "": b"", "to 1": b"to 1\r\n", "to 2": b"to 2\r\n",
           "from 1": b"from 1\r\n"}


def files_in(folder):
    """The files of a folder, by name, with their contents."""
    return {name: read(folder, name) for name in sorted(os.listdir(folder))}


def with_symbols(files):
    return {name: SYMBOLS[symbol] for name, symbol in files.items()}


class TestRotate:
    @pytest.fixture
    def rotated(self, folder):
        for name, symbol in BEFORE_ROTATION.items():
            write(folder, name, SYMBOLS[symbol])
        return folder

    # (the arguments, which files are rotated, the files afterwards by name and symbol)
    @pytest.mark.parametrize("options, which, after", [
        ({}, [TO, FROM], {TO: "carried", TO + ".1": "to", TO + ".2": "to 1", TO + ".3": "to 2",
                          FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"}),
        ({"file": "to"}, [TO], {TO: "carried", TO + ".1": "to", TO + ".2": "to 1", TO + ".3": "to 2",
                                FROM: "from", FROM + ".1": "from 1"}),
        ({"file": "from"}, [FROM], {TO: "to", TO + ".1": "to 1", TO + ".2": "to 2",
                                    FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"}),
        # NAME.keep is the oldest kept: the one renamed onto it is dropped.
        ({"keep": 2}, [TO, FROM], {TO: "carried", TO + ".1": "to", TO + ".2": "to 1",
                                   FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"}),
        # Only one kept: NAME.1 gives way; what lies beyond it stays as it was.
        ({"keep": 1}, [TO, FROM], {TO: "carried", TO + ".1": "to", TO + ".2": "to 2", FROM: "", FROM + ".1": "from"}),
        ({"keep": 10**12}, [TO, FROM], {TO: "carried", TO + ".1": "to", TO + ".2": "to 1", TO + ".3": "to 2",
                                        FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"}),
    ], ids=["both", "to", "from", "keep 2", "keep 1", "keep many"])
    def test_which_files_and_how_many_old_ones(self, rotated, options, which, after):
        chosen = {"to": [TO], "from": [FROM]}.get(options.get("file"), [TO, FROM])
        assert peer.rotate(rotated, **options) == [(os.path.join(rotated, name), name in which) for name in chosen]
        assert files_in(rotated) == with_symbols(after)

    @pytest.mark.parametrize("size, if_larger, rotated", [(100, None, True), (100, 99, True), (100, 100, False),
                                                          (0, 0, False), (1, 0, True), (0, None, True)])
    def test_only_a_file_larger_than_if_larger_is_rotated(self, folder, size, if_larger, rotated):
        for name in (TO, FROM):
            write(folder, name, b"x" * size)
        assert [done for _, done in peer.rotate(folder, if_larger=if_larger)] == [rotated, rotated]
        expected = {TO: b"", TO + ".1": b"x" * size, FROM: b"", FROM + ".1": b"x" * size} if rotated else \
            {TO: b"x" * size, FROM: b"x" * size}
        assert files_in(folder) == expected

    @pytest.mark.parametrize("make", [None, os.mkfifo, os.mkdir])
    def test_anything_but_a_regular_file_is_left_alone(self, folder, make):
        if make is not None:
            for name in (TO, FROM):
                make(os.path.join(folder, name))
        before = sorted(os.listdir(folder))
        assert peer.rotate(folder) == [(os.path.join(folder, TO), False), (os.path.join(folder, FROM), False)]
        assert sorted(os.listdir(folder)) == before

    # (what the incoming file holds, the line the new one starts with, the Id of the next send)
    @pytest.mark.parametrize("existing, carried, next_id", [
        (TO_LINES, CARRIED, 10),
        # The first of the lines with the highest Id, its bytes as they are: a line written anew with CR LF
        # could pass the limit of a line.
        (b"4\tstop\tfirst\t\r\n4\tstop\tsecond\t\r\n", b"4\tstop\tfirst\t\r\n", 5),
        (b"2\tstop\ta\t\r\n5\tmessage\tno carriage return\n", b"5\tmessage\tno carriage return\n", 6),
        (b"5\tstop\t" + b"y" * (peer.MAX_LINE_BYTES - 8) + b"\n", b"5\tstop\t" + b"y" * (peer.MAX_LINE_BYTES - 8) + b"\n", 6),
        (b"2\tstop\ta\t\r\n5\tmessage\ttwo carriage returns\r\r\n", b"5\tmessage\ttwo carriage returns\r\r\n", 6),
        (b"12abc\tprogress\tx\ty\r\n", b"12abc\tprogress\tx\ty\r\n", 13),
        # Complete valid lines only: an unfinished one, one marked torn, one out of range or over-long is none.
        (b"3\tstop\t\t\r\n99\tstop\thal", b"3\tstop\t\t\r\n", 4),
        (b"3\tstop\t\t\r\n#9\tstop\t\t\r\n2147483648\tstop\t\t\r\n", b"3\tstop\t\t\r\n", 4),
        (b"3\tstop\t\t\r\n8\tstop\t" + b"y" * peer.MAX_LINE_BYTES + b"\r\n", b"3\tstop\t\t\r\n", 4),
        (b"x\tstop\r\n", b"", 1),
        (b"", b"", 1),
    ], ids=["highest inside", "the first of two", "line feed alone", "line feed alone at the limit", "two carriage returns", "characters after the Id",
            "unfinished", "marked and out of range", "over-long", "no valid line", "empty"])
    def test_the_new_incoming_file_starts_with_the_highest_line(self, folder, existing, carried, next_id):
        write(folder, TO, existing)
        peer.rotate(folder, file="to")
        assert read(folder) == carried
        assert read(folder, TO + ".1") == existing
        path = os.path.join(folder, TO)
        if carried and attributes_kept(folder):
            assert os.getxattr(path, peer.NUMBERING_ATTRIBUTE).decode() == \
                peer._numbering_value(carried, next_id - 1, len(carried))
        assert peer.send(folder, "stop", "after", "") == next_id
        assert read(folder) == carried + b"%d\tstop\tafter\t\r\n" % next_id

    # (the mode of the old files, their owner and group: None for the test's own)
    @pytest.mark.parametrize("mode, owner", [
        (0o600, None), (0o640, None), (0o664, None), (0o4751, None),
        pytest.param(0o640, (65534, 65534), marks=ROOT_ONLY),
        pytest.param(0o600, (0, 65534), marks=ROOT_ONLY),
    ])
    def test_the_new_files_keep_the_old_ones_owner_and_mode(self, folder, mode, owner):
        for name in (TO, FROM):
            write(folder, name, TO_LINES)
            if owner is not None:
                os.chown(os.path.join(folder, name), *owner)
            os.chmod(os.path.join(folder, name), mode)
        expected = owner or (os.getuid(), os.getgid())
        peer.rotate(folder)
        for name in (TO, FROM):
            status = os.stat(os.path.join(folder, name))
            assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (mode, *expected), name
            assert read(folder, name + ".1") == TO_LINES
        # The numbering was recorded before the mode could forbid it.
        if attributes_kept(folder):
            assert os.getxattr(os.path.join(folder, TO), peer.NUMBERING_ATTRIBUTE).decode() == \
                peer._numbering_value(CARRIED, 9, len(CARRIED))

    # (where the link leads from the folder, the rotated file's own path there)
    @pytest.mark.parametrize("target, real", [
        ("sub/real.txt", "sub/real.txt"),
        ("../elsewhere/real.txt", "elsewhere/real.txt"),
        ("chain", "sub/real.txt"),  # a link to a link
    ])
    def test_a_linked_file_is_rotated_where_it_leads(self, folder, target, real):
        channel = os.path.join(folder, "channel")
        for path in (channel, os.path.join(channel, "sub"), os.path.join(folder, "elsewhere")):
            os.mkdir(path)
        real_path = os.path.join(channel, real) if not real.startswith("elsewhere") else os.path.join(folder, real)
        write(os.path.dirname(real_path), os.path.basename(real_path), TO_LINES)
        write(os.path.dirname(real_path), os.path.basename(real_path) + ".1", b"older\r\n")
        if target == "chain":
            os.symlink("sub/real.txt", os.path.join(channel, "chain"))
        os.symlink(target, os.path.join(channel, TO))
        assert peer.rotate(channel, file="to") == [(os.path.realpath(real_path), True)]
        # The link names the live file still; the rotated names lie beside it, shifted.
        assert os.readlink(os.path.join(channel, TO)) == target
        assert read(channel) == CARRIED
        assert read(os.path.dirname(real_path), os.path.basename(real_path) + ".1") == TO_LINES
        assert read(os.path.dirname(real_path), os.path.basename(real_path) + ".2") == b"older\r\n"
        assert not os.path.exists(real_path + ".new")
        assert peer.send(channel, "stop", "after", "") == 10

    def test_a_link_that_leads_nowhere_is_nothing_to_rotate(self, folder):
        os.symlink("missing.txt", os.path.join(folder, TO))
        assert peer.rotate(folder, file="to") == [(os.path.join(folder, TO), False)]
        assert sorted(os.listdir(folder)) == [TO]

    # What NAME.new holds before the rotation: it is removed, never written through or kept.
    @pytest.mark.parametrize("left", ["link to a file outside", "dangling link", "file", "fifo"])
    def test_the_new_file_is_made_afresh(self, rotated, left, folder):
        outside = os.path.join(os.path.dirname(folder), os.path.basename(folder) + ".outside")
        with open(outside, "wb") as f:
            f.write(b"not ours\n")
        try:
            for name in (TO, FROM):
                fresh = os.path.join(rotated, name + ".new")
                if left == "link to a file outside":
                    os.symlink(outside, fresh)
                elif left == "dangling link":
                    os.symlink(outside + ".missing", fresh)
                elif left == "file":
                    write(rotated, name + ".new", b"99\tstop\tstale\t\r\n")
                else:
                    os.mkfifo(fresh)
            peer.rotate(rotated)
            assert read(os.path.dirname(outside), os.path.basename(outside)) == b"not ours\n"
            assert not os.path.exists(outside + ".missing")
        finally:
            os.unlink(outside)
        assert files_in(rotated) == with_symbols({TO: "carried", TO + ".1": "to", TO + ".2": "to 1", TO + ".3": "to 2",
                                                  FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"})
        assert all(stat.S_ISREG(os.lstat(os.path.join(rotated, name)).st_mode) for name in (TO, FROM))

    # (the call that fails while the new file is made, what the failure says)
    @pytest.mark.parametrize("failing, said", [
        ("write", "cannot write {path}.new"),
        ("fstat", "cannot give {path}.new the owner and mode of {path}"),
        ("fchmod", "cannot give {path}.new the owner and mode of {path}"),
        ("fchown", "cannot give {path}.new the owner and mode of {path}"),
    ])
    def test_a_new_file_that_cannot_be_finished_is_taken_away(self, rotated, monkeypatch, failing, said):
        path = os.path.join(rotated, TO)
        if failing == "fchown":
            os.chown(path, os.getuid(), os.getgid() + 1)  # only a different group asks for fchown
        calls = []

        def fail(*args, **options):
            if failing != "fstat" or os.path.exists(path + ".new"):
                calls.append(failing)
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            return os.fstat(*args, **options)

        monkeypatch.setattr(peer, "os", WrappedOs(**{failing: fail}))
        with pytest.raises(OSError) as raised:
            peer.rotate(rotated, file="to")
        assert calls and raised.value.errno == errno.EIO
        assert raised.value.strerror == said.format(path=path) + ": " + os.strerror(errno.EIO)
        # The old ones were shifted already; the file in use stays, and no new one is left.
        assert files_in(rotated) == with_symbols({TO: "to", TO + ".2": "to 1", TO + ".3": "to 2", FROM: "from",
                                                  FROM + ".1": "from 1"})

    @pytest.mark.parametrize("link_error", [None, errno.EXDEV, errno.EPERM, errno.ENOTSUP, errno.EMLINK])
    def test_the_name_always_names_a_file_where_links_serve(self, rotated, monkeypatch, link_error):
        present = []

        def watched(name):
            def call(*args, **options):
                if name == "link" and link_error is not None:
                    raise OSError(link_error, os.strerror(link_error))
                result = getattr(os, name)(*args, **options)
                present.append((name, all(os.path.isfile(os.path.join(rotated, n)) for n in (TO, FROM))))
                return result
            return call

        monkeypatch.setattr(peer, "os", WrappedOs(**{name: watched(name) for name in ("link", "rename", "replace",
                                                                                      "unlink")}))
        peer.rotate(rotated)
        assert files_in(rotated) == with_symbols({TO: "carried", TO + ".1": "to", TO + ".2": "to 1", TO + ".3": "to 2",
                                                  FROM: "", FROM + ".1": "from", FROM + ".2": "from 1"})
        if link_error is None:
            assert [name for name, _ in present].count("link") == 2
            assert all(named for _, named in present), present

    def test_a_link_that_fails_otherwise_leaves_the_file_in_place(self, rotated, monkeypatch):
        def link(*args, **options):
            raise OSError(errno.EACCES, os.strerror(errno.EACCES))

        monkeypatch.setattr(peer, "os", WrappedOs(link=link))
        with pytest.raises(PermissionError) as raised:
            peer.rotate(rotated)
        path = os.path.join(rotated, TO)
        assert raised.value.strerror == "cannot link %s to %s.1: %s" % (path, path, os.strerror(errno.EACCES))
        # The old files were shifted already; the files in use and their numbering stay as they were.
        assert read(rotated) == TO_LINES and read(rotated, FROM) == FROM_LINES
        assert not os.path.exists(path + ".new") and not os.path.exists(path + ".1")

    def test_a_send_that_waited_for_the_lock_appends_to_the_new_file(self, folder, monkeypatch):
        write(folder, TO, TO_LINES)
        waiting, rotation_locked = threading.Event(), threading.Event()

        class Fcntl:
            """The sender takes the lock only once the rotation holds it, on the file it opened before."""
            LOCK_EX = fcntl.LOCK_EX

            @staticmethod
            def flock(fd, operation):
                if threading.current_thread() is sender and not waiting.is_set():
                    waiting.set()
                    assert rotation_locked.wait(60)
                fcntl.flock(fd, operation)
                if threading.current_thread() is not sender:
                    rotation_locked.set()

        monkeypatch.setattr(peer, "fcntl", Fcntl)
        ids = []
        sender = threading.Thread(target=lambda: ids.append(peer.send(folder, "stop", "waited", "")))
        sender.start()
        try:
            assert waiting.wait(60)
            peer.rotate(folder, file="to")
        finally:
            rotation_locked.set()
            sender.join(60)
        assert ids == [10]
        assert read(folder) == CARRIED + b"10\tstop\twaited\t\r\n"
        assert read(folder, TO + ".1") == TO_LINES

    @pytest.mark.parametrize("options", [{"file": "both ways"}, {"keep": 0}, {"keep": "5"}, {"if_larger": -1}])
    def test_wrong_arguments_are_refused(self, rotated, options):
        with pytest.raises(ValueError):
            peer.rotate(rotated, **options)
        assert files_in(rotated) == with_symbols(BEFORE_ROTATION)


# ---- A follower's read position kept in a file ----

def followed_lines(folder, position, **options):
    """What a follower that looks once finds, as (Id, text1)."""
    return [(m.id, m.text1) for m in peer.follow(folder, timeout=0, position=position, **options)]


def saved_position(path, offset, skipped=0):
    """The line that keeps a position in the file at `path`, from the file itself."""
    data = read(os.path.dirname(path), os.path.basename(path))
    status = os.stat(path)
    reached = max(offset, skipped)
    length = min(reached, peer.FINGERPRINT_BYTES)
    head, tail = data[:length], data[reached - length:reached]
    return "1 %d %d %d %d %s %s\n" % (status.st_dev, status.st_ino, offset, skipped, head.hex() or "-",
                                      tail.hex() or "-")


LONG_FILE = case_content([{"lines": ["line", 1, 100, 32]}])


class TestPosition:
    @pytest.fixture
    def position(self, folder):
        return os.path.join(folder, "position")

    # (what the file holds, where the position stands after a look: offset, how far a line was scanned)
    @pytest.mark.parametrize("content, offset, skipped", [
        (b"", 0, 0),
        (FROM_LINES * 3, 3 * len(FROM_LINES), 0),
        (LONG_FILE, len(LONG_FILE), 0),
        (LONG_FILE + b"7\tstop\thal", len(LONG_FILE), 0),
        (FROM_LINES + b"x" * (peer.MAX_LINE_BYTES + 10), len(FROM_LINES), len(FROM_LINES) + peer.MAX_LINE_BYTES + 10),
    ], ids=["empty", "short", "long", "unfinished line", "over-long line"])
    def test_the_position_is_one_line(self, folder, position, content, offset, skipped):
        write(folder, FROM, content)
        followed_lines(folder, position, from_start=True)
        with open(position, "rb") as f:
            assert f.read().decode() == saved_position(os.path.join(folder, FROM), offset, skipped)
        assert not os.path.exists(position + ".new")

    @pytest.mark.parametrize("stop", ["after the look", "follow closed", "arrivals count", "afollow closed"])
    def test_resumes_exactly_where_it_stopped(self, folder, position, stop):
        write(folder, FROM, case_content([{"lines": ["line", 1, 3]}]))
        if stop == "after the look":
            assert followed_lines(folder, position, from_start=True) == printed([["line", 1, 3]])
            taken = 3
        elif stop == "follow closed":
            messages = peer.follow(folder, from_start=True, timeout=0, position=position)
            assert next(messages).id == 1
            messages.close()
            taken = 1
        elif stop == "arrivals count":
            assert [[m.id for m in found] for found in peer.arrivals(folder, from_start=True, timeout=0,
                                                                     position=position, count=2)] == [[1, 2]]
            taken = 2
        else:
            async def first():
                messages = peer.afollow(folder, from_start=True, timeout=0, position=position)
                message = await messages.__anext__()
                await messages.aclose()
                return message

            assert asyncio.run(first()).id == 1
            taken = 1
        # Appended while it was not running, and a line under way.
        write(folder, FROM, case_content([{"lines": ["line", 4, 5]}]) + b"0006\tmessage\tline 0")
        # The position goes first, from the start or not.
        assert followed_lines(folder, position, from_start=True) == printed([["line", taken + 1, 5]])
        write(folder, FROM, b"006\t\r\n" + case_content([{"lines": ["line", 7, 7]}]))
        assert followed_lines(folder, position) == printed([["line", 6, 7]])
        assert followed_lines(folder, position) == []

    # (the steps between two runs, what the second finds)
    @pytest.mark.parametrize("steps, prints", [
        ([["append", "FILE", {"lines": ["line", 101, 102]}]], [["line", 101, 102]]),
        ([["mark", "FILE", 1], ["mark", "FILE", 100], ["append", "FILE", {"lines": ["line", 101, 101]}]],
         [["line", 101, 101]]),
        ([["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["new", 1, 2]}]], [["new", 1, 2]]),
        ([["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["line", 1, 100, 32]}]], [["line", 1, 100]]),
        ([["delete", "FILE"], ["put", "FILE", {"lines": ["new", 1, 3]}]], [["new", 1, 3]]),
        ([["truncate", "FILE"], ["append", "FILE", {"lines": ["line", 1, 40, 32]}]], [["line", 1, 40]]),
        ([["rewrite", "FILE", {"lines": ["LINE", 1, 100, 32]}]], [["LINE", 1, 100]]),
        # Behind an unchanged head, the bytes just before the position tell.
        ([["rewrite", "FILE", {"lines": ["line", 1, 99, 32]}, {"lines": ["diff", 100, 100, 32]}]],
         [["line", 1, 99], ["diff", 100, 100]]),
        # The file it names, rotated away: found under its rotated name, it is read on, then what came after.
        ([["rename", "FILE", "FILE.1"], ["append", "FILE.1", {"lines": ["line", 101, 102]}],
          ["put", "FILE", {"lines": ["new", 1, 2]}]], [["line", 101, 102], ["new", 1, 2]]),
        ([["append", "FILE", {"lines": ["line", 101, 102]}], ["rename", "FILE", "FILE.1"],
          ["put", "FILE", {"lines": ["mid", 1, 2]}], ["rename", "FILE.1", "FILE.2"], ["rename", "FILE", "FILE.1"],
          ["put", "FILE", {"lines": ["new", 1, 3]}]], [["line", 101, 102], ["mid", 1, 2], ["new", 1, 3]]),
        ([["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["mid", 1, 2]}], ["rename", "FILE.1", "FILE.2"],
          ["rename", "FILE", "FILE.1"], ["put", "FILE", {"lines": ["mid", 3, 4]}], ["rename", "FILE.2", "FILE.3"],
          ["rename", "FILE.1", "FILE.2"], ["rename", "FILE", "FILE.1"]], [["mid", 1, 4]]),
        # The rotated names end where two in a row are missing: one missing is a rotation under way, whose
        # shift has moved the file on but not yet the one below it.
        ([["rename", "FILE", "FILE.2"], ["put", "FILE", {"lines": ["new", 1, 2]}]], [["new", 1, 2]]),
        ([["rename", "FILE", "FILE.2"], ["append", "FILE.2", {"lines": ["line", 101, 102]}],
          ["put", "FILE", {"lines": ["new", 1, 2]}]], [["line", 101, 102], ["new", 1, 2]]),
        ([["rename", "FILE", "FILE.3"], ["append", "FILE.3", {"lines": ["line", 101, 102]}],
          ["put", "FILE", {"lines": ["new", 1, 2]}]], [["new", 1, 2]]),
    ], ids=["appended", "marked", "rotated", "replaced by the same bytes", "deleted and written anew",
            "truncated and refilled", "rewritten at its start", "rewritten before the position",
            "appended under its rotated name", "rotated twice", "rotated three times, none in its place",
            "behind a gap in the rotated names", "appended behind a gap in the rotated names",
            "appended behind two missing rotated names"])
    def test_resumes_only_in_the_file_it_names(self, folder, position, steps, prints):
        write(folder, FROM, LONG_FILE)
        assert followed_lines(folder, position, from_start=True) == printed([["line", 1, 100]])
        for step in steps:
            apply_step(folder, step)
        assert followed_lines(folder, position) == printed(prints)
        # Then the position stands behind the last line of the file at the path, or of the newest rotated one.
        newest = os.path.join(folder, FROM if os.path.exists(os.path.join(folder, FROM)) else FROM + ".1")
        with open(position) as f:
            assert f.read() == saved_position(newest, os.path.getsize(newest))

    def test_resumes_across_rotations_by_rotate(self, folder, position, traces):
        def append(tag, first, last):
            write(folder, FROM, case_content([{"lines": [tag, first, last]}]))

        append("one", 1, 3)
        assert [m.id for m in peer.follow(folder, from_start=True, timeout=0, position=position)] == [1, 2, 3]
        append("one", 4, 5)
        for tag, first in (("two", 6), ("three", 8)):
            peer.rotate(folder, file="from")
            append(tag, first, first + 1)
        peer.rotate(folder, file="from")
        traces()
        assert followed_lines(folder, position) == printed([["one", 4, 5], ["two", 6, 7], ["three", 8, 9]])
        base = os.path.join(folder, FROM)
        assert [line for line in traces() if "rotated more than once" in line] == \
            ["%s: rotated more than once: %s.%d is read first" % (base, base, n) for n in (2, 1)]
        append("four", 10, 10)
        assert followed_lines(folder, position) == printed([["four", 10, 10]])

    @pytest.mark.parametrize("text, ignored", [
        ("1 1 2 0 0 - -\n", False),
        ("", True), ("\n", True), ("position\n", True), ("1 1 2 0 0 - -", True), ("1 1 2 0 0 - -\r\n", True),
        ("1 1 2 0 0 - -\n1 1 2 0 0 - -\n", True), ("2 1 2 0 0 - -\n", True), ("1 1 2 0 0 - - -\n", True),
        ("1 1 2 0 0 -\n", True), ("1  1 2 0 0 - -\n", True), ("1 1 2 -4 0 - -\n", True), ("1 1 2 +4 0 - -\n", True),
        ("1 %d 2 0 0 - -\n" % 2**64, True), ("1 1 2 %d 0 - -\n" % 2**63, True), ("1 1 2 4 0 0A 0a\n", True),
        ("1 1 2 4 0 0a0 0a\n", True), ("1 1 2 4 0 0a \n", True), ("1 1 2 4 0 %s 0a\n" % ("00" * 1025), True),
    ])
    def test_a_file_that_holds_no_position_is_ignored(self, folder, position, traces, text, ignored):
        write(folder, FROM, FROM_LINES)
        with open(position, "w") as f:
            f.write(text)
        # A position names a file that is not there: reading starts with the file at the path. Ignored, the
        # follower starts at its end.
        assert followed_lines(folder, position) == ([] if ignored else [(1, "out")])
        assert [line for line in traces() if "position" in line] == \
            (["%s: not a read position; ignored" % position] if ignored else [])
        with open(position) as f:
            assert f.read() == saved_position(os.path.join(folder, FROM), len(FROM_LINES))

    def test_the_position_is_written_once_what_a_look_found_was_handed_on(self, folder, position, monkeypatch):
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        path = os.path.join(folder, FROM)
        write(folder, FROM, FROM_LINES)
        looks = peer.arrivals(folder, from_start=True, poll_interval=0, position=position)
        assert len(next(looks)) == 1
        assert not os.path.exists(position)
        write(folder, FROM, FROM_LINES)
        assert len(next(looks)) == 1
        assert read(folder, "position").decode() == saved_position(path, len(FROM_LINES))
        looks.close()
        assert read(folder, "position").decode() == saved_position(path, 2 * len(FROM_LINES))

    def test_a_look_that_moved_nothing_writes_nothing(self, folder, position):
        followed_lines(folder, position, from_start=True)
        assert not os.path.exists(position)  # no file named yet
        write(folder, FROM, FROM_LINES)
        followed_lines(folder, position, from_start=True)
        written = os.stat(position).st_ino
        followed_lines(folder, position)
        assert os.stat(position).st_ino == written


# ---- Appending where the file system is not a local one ----

def test_a_send_finds_its_line_by_the_file_not_by_the_offset(folder, monkeypatch):
    """On a network mount the server appends at the file's real end while the descriptor's offset follows this
    machine's stale idea of the size: the fragment the line was glued onto is found by reading the end."""
    write(folder, "ToOrinServer.txt", b"1\tstop\ta\t\r\n2\tsto")
    monkeypatch.setattr(peer, "_offset", lambda fd: 11)  # as if the file still ended behind line 1
    assert peer.send(folder, "progress", "b", "") == 2
    assert read(folder) == b"1\tstop\ta\t\r\n#\tsto2\tprogress\tb\t\r\n2\tprogress\tb\t\r\n"


@pytest.mark.parametrize("appends", [False, True])
def test_a_mark_that_lands_elsewhere_fails(folder, appends):
    """A mark through a descriptor that appends after all lands at the end: it is found missing and fails."""
    write(folder, "ToOrinServer.txt", b"1\tstop\ta\t\r\n2\tsto")
    fd = os.open(os.path.join(folder, "ToOrinServer.txt"), os.O_RDWR | (os.O_APPEND if appends else 0))
    try:
        assert peer._mark(fd, "ToOrinServer.txt", 11, "a test's line") == (not appends)
    finally:
        os.close(fd)
    assert read(folder)[11:12] == (b"2" if appends else b"#")


@pytest.mark.parametrize("refused, error", [
    # Some network file systems refuse every write-only append open: the descriptor is opened for reading too.
    (os.O_WRONLY, errno.EIO),
    # A file this process may only write is still appended to, write-only (root is never refused, hence made up).
    (os.O_RDWR, errno.EACCES),
])
def test_an_append_open_refused_one_way_does_not_stop_a_send(folder, monkeypatch, refused, error):
    def open_as_such_a_share(path, flags, *args, **options):
        if flags & os.O_APPEND and flags & os.O_ACCMODE == refused:
            raise OSError(error, os.strerror(error), path)
        return os.open(path, flags, *args, **options)

    write(folder, "ToOrinServer.txt", b"1\tstop\ta\t\r\n")
    monkeypatch.setattr(peer, "os", WrappedOs(open=open_as_such_a_share))
    assert peer.send(folder, "progress", "b", "") == 2
    assert read(folder) == b"1\tstop\ta\t\r\n2\tprogress\tb\t\r\n"


# ---- Following where the file system is not a local one ----

EXT4, NFS = 0xEF53, 0x6969


class TestFollowElsewhere:
    """How a follower tells the file it reads and takes its status, by the file system of the file opened."""

    @pytest.fixture
    def file_system(self, monkeypatch):
        """Sets the file system type every file is taken to lie on; gives the descriptors it was asked of."""
        asked = []

        def choose(kind):
            monkeypatch.setattr(_watch, "file_system_type", lambda where: asked.append(where) or kind)
        return choose, asked

    @pytest.fixture
    def forced(self, monkeypatch):
        """The descriptors whose status was asked of the file system anew, in order."""
        asked = []
        taken = _watch.forced_status
        monkeypatch.setattr(_watch, "forced_status", lambda fd: asked.append(fd) or taken(fd))
        return asked

    # (LX_FILE_IDENTITY, the file system type; by fingerprints, forced status)
    @pytest.mark.parametrize("chosen, kind, expected", [
        (None, EXT4, (False, False)),
        (None, NFS, (False, True)),
        (None, _watch.FUSE_SUPER_MAGIC, (True, True)),
        (None, None, (False, False)),  # the file system cannot be told
        ("", _watch.FUSE_SUPER_MAGIC, (True, True)),
        ("inodes", _watch.FUSE_SUPER_MAGIC, (False, True)),
        ("fingerprints", EXT4, (True, True)),
        ("Fingerprints", EXT4, (False, False)),
        ("something else", _watch.FUSE_SUPER_MAGIC, (True, True)),
    ])
    def test_the_identity_rule_by_file_system_and_variable(self, folder, monkeypatch, file_system, chosen, kind,
                                                          expected):
        choose, asked = file_system
        choose(kind)
        if chosen is None:
            monkeypatch.delenv(peer.FILE_IDENTITY_VARIABLE, raising=False)
        else:
            monkeypatch.setenv(peer.FILE_IDENTITY_VARIABLE, chosen)
        write(folder, FROM, FROM_LINES)
        fd = os.open(os.path.join(folder, FROM), os.O_RDONLY)
        try:
            assert peer._identity_rule(fd) == expected
            assert asked == [fd]  # the file opened is asked, not its path
        finally:
            os.close(fd)

    # (file system type, whether the kept descriptor's status is forced)
    @pytest.mark.parametrize("kind, refreshed", [(EXT4, False), (NFS, True)], ids=["local", "network"])
    def test_on_a_network_file_system_the_kept_file_status_is_forced(self, folder, monkeypatch, file_system,
                                                                      forced, kind, refreshed):
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        monkeypatch.delenv(peer.FILE_IDENTITY_VARIABLE, raising=False)
        file_system[0](kind)
        write(folder, FROM, FROM_LINES)
        status = os.stat(os.path.join(folder, FROM))
        looks = peer.arrivals(folder, from_start=True, poll_interval=0)
        try:
            assert [m.id for m in next(looks)] == [1]
            opened = list(forced)
            write(folder, FROM, b"2\tstop\tmore\t\r\n")
            assert [m.id for m in next(looks)] == [2]
            assert next(looks) == []
            # The inode rule: the file stays held between looks, its status asked anew at each where remote.
            assert descriptors_of((status.st_dev, status.st_ino)) == 1
            assert len(opened) == refreshed and forced[len(opened):] == opened * 2
        finally:
            looks.close()

    def test_told_by_fingerprints_nothing_is_held_and_an_idle_file_is_not_read(self, folder, monkeypatch,
                                                                            file_system, forced):
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        monkeypatch.delenv(peer.FILE_IDENTITY_VARIABLE, raising=False)
        file_system[0](_watch.FUSE_SUPER_MAGIC)
        write(folder, FROM, FROM_LINES + b"2\tstop\tunfinish")
        status = os.stat(os.path.join(folder, FROM))
        looks = peer.arrivals(folder, from_start=True, poll_interval=0)
        try:
            assert [m.id for m in next(looks)] == [1]
            assert descriptors_of((status.st_dev, status.st_ino)) == 0
            read_bytes = counted_preads(monkeypatch)
            assert next(looks) == []
            assert read_bytes == []  # the size and change time tell it: not even the unfinished line is read
            write(folder, FROM, b"ed\t\r\n")
            assert [m.text1 for m in next(looks)] == ["unfinished"]
            assert descriptors_of((status.st_dev, status.st_ino)) == 0
            assert len(forced) == 3  # each look's file opened afresh
        finally:
            looks.close()

    def test_a_position_kept_by_fingerprints_goes_on_in_a_copy(self, folder, monkeypatch):
        monkeypatch.setenv(peer.FILE_IDENTITY_VARIABLE, "fingerprints")
        position = os.path.join(folder, "position")
        write(folder, FROM, case_content([{"lines": ["line", 1, 3]}]))
        assert followed_lines(folder, position, from_start=True) == printed([["line", 1, 3]])
        # Another inode, as a remount shows it, and one more line; then a rotation moved it aside.
        apply_step(folder, ["copy-over", "FILE"])
        write(folder, FROM, case_content([{"lines": ["line", 4, 4]}]))
        assert followed_lines(folder, position) == printed([["line", 4, 4]])
        write(folder, FROM, case_content([{"lines": ["line", 5, 5]}]))
        os.rename(os.path.join(folder, FROM), os.path.join(folder, FROM + ".1"))
        write(folder, FROM, case_content([{"lines": ["new", 1, 1]}]))
        status = os.stat(os.path.join(folder, FROM + ".1"))
        looks = peer.arrivals(folder, timeout=0, position=position)
        try:
            assert [(m.id, m.text1) for m in next(looks)] == printed([["line", 5, 5], ["new", 1, 1]])
            # Found by its bytes, not held by its inode.
            assert descriptors_of((status.st_dev, status.st_ino)) == 0
        finally:
            looks.close()

    def test_another_inode_is_compared_whatever_its_size_and_change_time(self, folder, monkeypatch):
        """Timestamps as coarse as a network file system's: a file put in place of the one read with the same
        size may show the same change time. Its inode tells that it changed."""
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        monkeypatch.setenv(peer.FILE_IDENTITY_VARIABLE, "fingerprints")
        taken = _watch.forced_status

        def coarse(fd):
            status = taken(fd)
            status.st_ctime_ns = 10**18
            return status

        monkeypatch.setattr(_watch, "forced_status", coarse)
        write(folder, FROM, case_content([{"lines": ["old", 1, 3]}]))
        looks = peer.arrivals(folder, from_start=True, poll_interval=0)
        try:
            assert [(m.id, m.text1) for m in next(looks)] == printed([["old", 1, 3]])
            write(folder, FROM + ".new", case_content([{"lines": ["new", 1, 3]}]))
            os.rename(os.path.join(folder, FROM + ".new"), os.path.join(folder, FROM))
            assert [(m.id, m.text1) for m in next(looks)] == printed([["new", 1, 3]])
        finally:
            looks.close()

    def test_the_rotated_names_end_where_two_are_missing(self, folder, monkeypatch):
        monkeypatch.setenv(peer.FILE_IDENTITY_VARIABLE, "fingerprints")
        position = os.path.join(folder, "position")
        write(folder, FROM, case_content([{"lines": ["old", 1, 2]}]))
        assert followed_lines(folder, position, from_start=True) == printed([["old", 1, 2]])
        # The file read lies at .4, beyond a gap of two: not looked at, the file at the path read from its start.
        write(folder, FROM, case_content([{"lines": ["old", 3, 3]}]))
        os.rename(os.path.join(folder, FROM), os.path.join(folder, FROM + ".4"))
        write(folder, FROM + ".1", case_content([{"lines": ["other", 1, 1]}]))
        write(folder, FROM, case_content([{"lines": ["new", 1, 1]}]))
        assert followed_lines(folder, position) == printed([["new", 1, 1]])


class TestForcedStatus:
    """The status a follower asks of the file system anew: statx, or fstat where there is none."""

    @pytest.fixture(autouse=True)
    def statx_untried(self, monkeypatch):
        monkeypatch.setattr(_watch, "_statx_missing", False)

    FIELDS = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_size", "st_mtime_ns", "st_ctime_ns")

    def status_of(self, folder):
        write(folder, FROM, FROM_LINES)
        os.link(os.path.join(folder, FROM), os.path.join(folder, "second name"))
        fd = os.open(os.path.join(folder, FROM), os.O_RDONLY)
        try:
            return _watch.forced_status(fd), os.fstat(fd)
        finally:
            os.close(fd)

    def test_it_is_what_fstat_says_asked_of_the_file_system(self, folder, monkeypatch):
        libc, flags = _watch._library(), []

        class Library:
            @staticmethod
            def statx(fd, path, asked, mask, buffer):
                flags.append(asked)
                return libc.statx(fd, path, asked, mask, buffer)

        monkeypatch.setattr(_watch, "_library", Library)
        forced, fstat = self.status_of(folder)
        assert [getattr(forced, name) for name in self.FIELDS] == [getattr(fstat, name) for name in self.FIELDS]
        assert flags == [0x1000 | 0x2000]  # the kernel's AT_EMPTY_PATH | AT_STATX_FORCE_SYNC

    # (what the C library's statx does: None, no statx at all; else the errno it fails with)
    @pytest.mark.parametrize("failure, falls_back", [(None, True), (errno.ENOSYS, True), (errno.EINVAL, True),
                                                     (errno.EIO, False)])
    def test_without_statx_fstat_serves(self, folder, monkeypatch, failure, falls_back):
        class Library:
            pass

        if failure is not None:
            def statx(*args):
                ctypes.set_errno(failure)
                return -1
            Library.statx = staticmethod(statx)
        monkeypatch.setattr(_watch, "_library", Library)
        if falls_back:
            forced, fstat = self.status_of(folder)
            assert [getattr(forced, name) for name in self.FIELDS] == \
                [getattr(fstat, name) for name in self.FIELDS]
            assert _watch._statx_missing  # not tried again
        else:
            with pytest.raises(OSError) as raised:
                self.status_of(folder)
            assert raised.value.errno == failure
