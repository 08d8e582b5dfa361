"""lxcomm.peer: numbering, locking, sanitising and parsing of lines, and following the component's file."""

import multiprocessing
import os

import pytest

from lxcomm import Message, MessageType, peer


def write(folder, name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


def read(folder, name="ToOrinServer.txt"):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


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

    def test_a_dangling_last_line_is_ended_first(self, folder):
        write(folder, "ToOrinServer.txt", b"1\tstop\ta\tb\r\n7\tstop\thalf")
        assert peer.send(folder, 8, "x", "y") == 8
        assert read(folder) == b"1\tstop\ta\tb\r\n7\tstop\thalf\r\n8\tprogress\tx\ty\r\n"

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

    def test_a_fifo_in_the_files_place_does_not_hang(self, folder):
        os.mkfifo(os.path.join(folder, "FromOrinServer.txt"))
        with pytest.raises(OSError, match="not a regular file"):
            self.step(folder)
