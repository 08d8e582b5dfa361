"""lxcomm.peer: numbering, locking, sanitising and parsing of lines, and following the component's file."""

import multiprocessing
import os
import resource
import subprocess

import pytest

from lxcomm import Message, MessageType, peer


def write(folder, name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


def read(folder, name="ToOrinServer.txt"):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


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
# (a fragment before, bytes that go in): inside the line end, the Id, the texts, just before CR and LF.
CUTS = [(False, cut) for cut in (0, 1, 2, 15, len(SECOND) - 2, len(SECOND) - 1, len(SECOND))] + \
       [(True, cut) for cut in (0, 1, 2, 3, 17, len(SECOND) + 1, len(SECOND) + 2)]


def expected_after_cut(dangling, cut):
    """The Id the cut send reports (None when it fails) and what the component takes from the file: after the
    cut, once a careless writer has ended the last line, and after one more send."""
    whole = cut >= len(SECOND) + (2 if dangling else 0)
    taken = [(41, "first", "")] + ([(42, "second text", "more")] if whole else [])
    return (42 if whole else None), taken, taken + [(taken[-1][0] + 1, "third", "")]


def check_after_cut(folder, taken, taken_after_send):
    # Whoever ends the line next, no fragment reads as a message.
    write(folder, "ToOrinServer.txt", b"\r\n")
    assert delivered(folder) == taken
    assert peer.send(folder, "message", "third", "") == taken_after_send[-1][0]
    assert delivered(folder) == taken_after_send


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

    LONG = b"5" * peer.MAX_LINE_BYTES

    @pytest.mark.parametrize("existing, expected_id, expected", [
        # A fragment is marked, ended, and does not count: it can never be a message.
        (b"1\tstop\ta\tb\r\n7\tstop\thalf", 2, b"1\tstop\ta\tb\r\n#\tstop\thalf\r\n2\tprogress\tx\ty\r\n"),
        (b"7\tstop\ta\tb\r", 1, b"#\tstop\ta\tb\r\r\n1\tprogress\tx\ty\r\n"),
        (b"3\tstop\r\n#\tstop", 4, b"3\tstop\r\n#\tstop\r\n4\tprogress\tx\ty\r\n"),
        # An over-long line is no fragment once ended; unended, it is one like any other.
        pytest.param(b"3\tstop\r\n" + LONG + b"\r\n", 4, b"3\tstop\r\n" + LONG + b"\r\n4\tprogress\tx\ty\r\n",
                     id="over-long line ended"),
        pytest.param(b"3\tstop\r\n" + LONG, 4, b"3\tstop\r\n#" + LONG[1:] + b"\r\n4\tprogress\tx\ty\r\n",
                     id="over-long line unended"),
    ])
    def test_a_dangling_last_line_is_made_unreadable_and_ended(self, folder, existing, expected_id, expected):
        write(folder, "ToOrinServer.txt", existing)
        assert peer.send(folder, 8, "x", "y") == expected_id
        assert read(folder) == expected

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

    @pytest.mark.parametrize("dangling, cut", CUTS)
    def test_a_write_cut_by_a_size_limit_leaves_nothing_to_read(self, folder, dangling, cut):
        write(folder, "ToOrinServer.txt", FIRST + (FRAGMENT if dangling else b""))
        reported, *expected = expected_after_cut(dangling, cut)
        outcome = send_with_size_limit(folder, os.path.getsize(os.path.join(folder, "ToOrinServer.txt")) + cut)
        if reported is None:
            assert isinstance(outcome, str) and "ToOrinServer.txt" in outcome
        else:
            assert outcome == reported
        check_after_cut(folder, *expected)

    @pytest.mark.parametrize("dangling, cut", CUTS)
    def test_a_write_cut_by_a_full_disk_leaves_nothing_to_read(self, small_disk, dangling, cut):
        before = FIRST + (FRAGMENT if dangling else b"")
        filler = 8192 - cut - len(before) - 2
        write(small_disk, "ToOrinServer.txt", FIRST + b"x" * filler + b"\r\n" + before[len(FIRST):])
        reported, *expected = expected_after_cut(dangling, cut)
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

    @pytest.mark.parametrize("kind", ["progress", 8, "8", MessageType.Progress])
    def test_type_as_keyword_or_number(self, folder, kind):
        peer.send(folder, kind, "a", "b")
        assert read(folder) == b"1\tprogress\ta\tb\r\n"

    @pytest.mark.parametrize("kind", [3, "Stop", "bogus", 0, True])
    def test_other_types_are_refused_and_nothing_is_written(self, folder, kind):
        with pytest.raises(ValueError):
            peer.send(folder, kind, "a", "b")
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


class TestParseLine:
    @pytest.mark.parametrize("line, expected", [
        (b"3\tprogress\tStep\tdone", (3, MessageType.Progress, "Step", "done")),
        (b"3\tprogress\tStep\tdone\r", (3, MessageType.Progress, "Step", "done")),
        (b"5\tstop", (5, MessageType.Stop, "", "")),
        (b"3\tprogress\tStep", (3, MessageType.Progress, "Step", "")),
        (b"4 now\tstop now\tstep one\ttwo", (4, MessageType.Stop, "step one", "two")),
        (b"12abc\tmessage\ta\tb\textra\tmore", (12, MessageType.Message, "a", "b")),
        (b"+7\tcustom\ta\tb", (7, MessageType.Custom, "a", "b")),
        (b"2147483647\tintermediate\t\t", (2147483647, MessageType.Intermediate, "", "")),
        (b"1\tstop\t\xc3\xbc\xff\t", (1, MessageType.Stop, "\u00fc\ufffd", "")),
        # An incomplete sequence is one U+FFFD, whatever follows it.
        (b"1\tstop\t\xe2\x82\t\xe2\x82A", (1, MessageType.Stop, "\ufffd", "\ufffdA")),
        (b"", None),
        (b"0\tstop", None),
        (b"-1\tstop", None),
        (b"abc\tstop", None),
        (b"2147483648\tstop", None),
        (b"1\tStop", None),
        (b"1\tstopped", None),
    ])
    def test_component_rules(self, line, expected):
        message = peer.parse_line(line)
        if expected is None:
            assert message is None
        else:
            assert (message.id, message.type, message.text1, message.text2) == expected
            assert message.keyword == message.type.keyword

    def test_a_formatted_line_reads_back(self):
        line = peer.format_line(42, "intermediate", "caf\u00e9 \U0001F600", "two words")
        assert peer.parse_line(line.rstrip(b"\n")) == Message(42, MessageType.Intermediate, "intermediate",
                                                             "caf\u00e9 \U0001F600", "two words")


def lines(first, last, word, width=0):
    """Message lines first..last with the texts "WORD N", each padded with a second text to `width` bytes."""
    made = []
    for n in range(first, last + 1):
        line = b"%03d\tmessage\t%s %03d\t" % (n, word.encode(), n)
        made.append(line + b"p" * (width - len(line) - 2) + b"\r\n")
    return b"".join(made)


def messages(first, last, word):
    return [(n, "%s %03d" % (word, n)) for n in range(first, last + 1)]


def path_in(followed, name="FromOrinServer.txt"):
    return os.path.join(followed, name)


# Changes to the followed folder, each a function of its path.
def put(data, name="FromOrinServer.txt"):
    def change(followed):
        with open(path_in(followed, name), "wb") as f:
            f.write(data)
    return change


def append(data):
    return lambda followed: write(followed, "FromOrinServer.txt", data)


def rotate(followed):
    os.rename(path_in(followed), path_in(followed, "FromOrinServer.txt.1"))


def delete(followed):
    os.unlink(path_in(followed))


def truncate(followed):
    os.truncate(path_in(followed), 0)


def rewrite(data):
    """Overwrites the file from its start, keeping its size."""
    def change(followed):
        assert os.path.getsize(path_in(followed)) == len(data)
        with open(path_in(followed), "r+b") as f:
            f.write(data)
    return change


def link_to(name):
    """Points the file's name, a symlink, at `name`."""
    def change(followed):
        os.symlink(name, path_in(followed, "link"))
        os.replace(path_in(followed, "link"), path_in(followed))
    return change


def replace_folder(followed):
    os.rename(followed, followed + ".old")
    os.mkdir(followed)


def make_fifo(followed):
    os.mkfifo(path_in(followed))


FIXED = 32  # bytes a line of the tables' longer files
OVER_LONG = b"x" * (3 << 19)  # 1.5 MiB without a line feed
MANY = 60000

# (name, the file before the follower starts, changes (each applied whole between two looks), the messages
# a follower from the start yields: every complete line of every file, once, in file order)
FILE_CHANGES = [
    ("appended", [put(lines(1, 3, "old"))], [[append(lines(4, 5, "old"))]], messages(1, 5, "old")),
    ("rotated", [put(lines(1, 3, "old"))],
     [[rotate, put(lines(1, 2, "new"))], [append(lines(3, 4, "new"))]],
     messages(1, 3, "old") + messages(1, 4, "new")),
    # Only the inode tells: the new file starts with the same lines.
    ("rotated to a file that starts the same", [put(lines(1, 3, "same"))],
     [[rotate, put(lines(1, 5, "same"))]], messages(1, 3, "same") + messages(1, 5, "same")),
    ("truncated in place and refilled", [put(lines(1, 3, "old"))],
     [[truncate, append(lines(1, 5, "new"))]], messages(1, 3, "old") + messages(1, 5, "new")),
    ("truncated, looked at shorter, refilled", [put(lines(1, 3, "old"))],
     [[truncate, append(lines(1, 1, "new"))], [append(lines(2, 5, "new"))]],
     messages(1, 3, "old") + messages(1, 5, "new")),
    ("deleted and re-created", [put(lines(1, 3, "old"))],
     [[delete, put(lines(1, 5, "new"))]], messages(1, 3, "old") + messages(1, 5, "new")),
    # The first KiB is the same: the bytes before the position tell the files apart.
    ("refilled with the same first KiB", [put(lines(1, 100, "line", FIXED))],
     [[truncate, append(lines(1, 40, "line", FIXED) + lines(101, 200, "line", FIXED))]],
     messages(1, 100, "line") + messages(1, 40, "line") + messages(101, 200, "line")),
    ("re-created with the same first KiB", [put(lines(1, 100, "line", FIXED))],
     [[delete, put(lines(1, 40, "line", FIXED) + lines(101, 200, "line", FIXED))]],
     messages(1, 100, "line") + messages(1, 40, "line") + messages(101, 200, "line")),
    ("over-long unfinished line, then truncated and refilled", [put(OVER_LONG)],
     [[truncate, append(lines(1, MANY, "line", FIXED))]], messages(1, MANY, "line")),
    ("over-long unfinished line, then re-created", [put(OVER_LONG)],
     [[delete, put(lines(1, MANY, "line", FIXED))]], messages(1, MANY, "line")),
    ("symlink pointed at another file", [put(lines(1, 3, "old"), "a.txt"), link_to("a.txt")],
     [[put(lines(1, 2, "new"), "b.txt"), link_to("b.txt")], [append(lines(3, 4, "new"))]],
     messages(1, 3, "old") + messages(1, 4, "new")),
    ("folder replaced", [put(lines(1, 3, "old"))],
     [[replace_folder, put(lines(1, 4, "new"))]], messages(1, 3, "old") + messages(1, 4, "new")),
    # Within the first KiB the head tells, whether or not the change time moved.
    ("rewritten to the same size", [put(lines(1, 3, "old"))],
     [[rewrite(lines(1, 3, "new"))]], messages(1, 3, "old") + messages(1, 3, "new")),
    # Beyond it, the bytes before the position tell once the file has grown.
    ("rewritten to the same size beyond the first KiB, then appended", [put(lines(1, 100, "line", FIXED))],
     [[rewrite(lines(1, 40, "line", FIXED) + lines(141, 200, "line", FIXED)), append(lines(201, 210, "line"))]],
     messages(1, 100, "line") + messages(1, 40, "line") + messages(141, 210, "line")),
    ("a FIFO until a file takes its place", [make_fifo],
     [[delete, put(lines(1, 3, "new"))]], messages(1, 3, "new")),
    # A host run again numbers from 1 again: its lines are new messages.
    ("a second run's lower Ids", [put(lines(1, 3, "first run"))],
     [[append(lines(1, 3, "second run"))]], messages(1, 3, "first run") + messages(1, 3, "second run")),
]


@pytest.fixture
def followed(folder):
    """The followed folder: one inside the test's own, so that it can itself be replaced."""
    path = os.path.join(folder, "channel")
    os.mkdir(path)
    return path


@pytest.fixture
def looks(monkeypatch):
    """Follows a folder from the start, applying one step between two looks at the file, and gives what was
    yielded as (Id, text1). The follower's clock and sleep are stood in for: a wait applies the next step, and
    once all are applied time runs out, so the follower ends after one more look."""
    def run(followed, steps):
        class Clock:
            now = 0.0

            @staticmethod
            def monotonic():
                return Clock.now

            @staticmethod
            def sleep(seconds):
                if pending:
                    pending.pop(0)()
                else:
                    Clock.now += 2

        pending = list(steps)
        # The polling fallback, whose pauses are the test's clock: each pause makes the next change.
        monkeypatch.setenv("LX_NO_INOTIFY", "1")
        monkeypatch.setattr(peer, "time", Clock)
        followed_messages = [(m.id, m.text1) for m in peer.follow(followed, from_start=True, timeout=1)]
        assert not pending
        return followed_messages
    return run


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

    @pytest.mark.parametrize("name, setup, changes, expected", FILE_CHANGES, ids=[case[0] for case in FILE_CHANGES])
    def test_file_changes_lose_and_repeat_nothing(self, followed, looks, name, setup, changes, expected):
        for change in setup:
            change(followed)
        steps = [lambda step=step: [change(followed) for change in step] for step in changes]
        assert looks(followed, steps) == expected

    def test_an_over_long_unfinished_line_is_scanned_once(self, followed, looks, monkeypatch):
        class CountingOs:
            """The os module, counting the bytes pread reads."""
            read = 0

            def __getattr__(self, name):
                return getattr(os, name)

            def pread(self, fd, length, at):
                data = os.pread(fd, length, at)
                CountingOs.read += len(data)
                return data

        monkeypatch.setattr(peer, "os", CountingOs())
        put(lines(1, 1, "before") + b"x" * (3 << 19))(followed)
        counts = []
        steps = [lambda: (counts.append(CountingOs.read), append(b"x" * 65536)(followed)),
                 lambda: (counts.append(CountingOs.read), append(b"\r\n" + lines(2, 2, "after"))(followed))]
        assert looks(followed, steps) == messages(1, 1, "before") + messages(2, 2, "after")
        # The second look reads what was appended and the bytes that name the file, not the line again.
        assert counts[1] - counts[0] < 65536 + 4 * peer.FINGERPRINT_BYTES

    def test_lines_up_to_the_limit_are_taken(self, folder):
        def line(message_id, length):
            start = b"%d\tstop\tlimit\t" % message_id
            return start + b"y" * (length - len(start) - 2) + b"\r\n"

        # Starting off a block boundary, each line's end is met after an unfinished part under the limit.
        write(folder, "FromOrinServer.txt", line(1, 100) + line(2, peer.MAX_LINE_BYTES) +
              line(3, peer.MAX_LINE_BYTES + 1) + line(4, 100))
        assert [m.id for m in peer.follow(folder, from_start=True, timeout=0)] == [1, 2, 4]
