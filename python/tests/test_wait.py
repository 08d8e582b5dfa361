"""Waiting without polling: the component's wait handle from Python (fileno, wait, messages), and the peer's
follow and afollow woken by inotify, with polling where inotify is switched off."""

import asyncio
import contextlib
import os
import resource
import selectors
import threading

import pytest

from lxcomm import ComError, Heard, MessageType, _manager, _watch, peer
from lxcomm._watch import FileWaiter
from helpers import incoming, inotify_instance_to_be_had

PATIENCE = 30  # seconds; a wait ends as soon as the change the test made is seen
FD_SETSIZE = 1024  # the first descriptor select.select refuses


@pytest.fixture
def about_to_poll(monkeypatch):
    """An event set each time wait() or a follower is about to block in poll, so that a test acts once the
    waiting has begun."""
    polling = threading.Event()
    poll = _watch._poll

    def signalling_poll(descriptors, timeout):
        polling.set()
        return poll(descriptors, timeout)

    monkeypatch.setattr(_watch, "_poll", signalling_poll)
    monkeypatch.setattr(_manager, "_poll", signalling_poll)
    return polling


@pytest.fixture
def high_descriptors():
    """Every descriptor below FD_SETSIZE + 64 taken, so that the descriptors opened during the test are numbered
    above what select.select takes; the soft limit of open files is raised for it within the hard one."""
    taken_up_to = FD_SETSIZE + 64
    needed = taken_up_to + 256  # room for what the test opens
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip("the hard limit of open files, %d, leaves no room above descriptor %d" % (hard, FD_SETSIZE))
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    fillers = []
    try:
        while not fillers or fillers[-1] < taken_up_to:
            fillers.append(os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC))
        yield
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def in_thread(call):
    """Runs call() on a thread of its own; gives the thread and the list that gets its result or exception."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as failure:
            outcome.append(failure)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


async def first_of(iterator):
    return await anext(iterator)


class TestWaitHandle:
    @pytest.mark.python_sinks
    def test_the_handle_wakes_a_selector_and_the_read_at_once_delivers(self, manager, folder):
        heard = []
        manager.Advise(lambda *message: heard.append(message))
        handle = manager.WaitHandle()
        assert handle == manager.fileno() >= 0
        with selectors.DefaultSelector() as selector:
            selector.register(manager, selectors.EVENT_READ)
            manager.ProcessIncomingMessagesNow()
            assert selector.select(timeout=0) == []
            incoming(folder, "1\tprogress\tStep\tone")
            assert selector.select(timeout=PATIENCE)
            manager.ProcessIncomingMessagesNow()  # the clock has not moved: a poll would not be due
            assert heard == [(MessageType.Progress, "Step", "one")]
            assert selector.select(timeout=0) == []

    @pytest.mark.python_sinks
    def test_wait_delivers_what_came_or_gives_0_after_the_timeout(self, manager, folder):
        heard = []
        manager.Advise(lambda *message: heard.append(message[1]))
        assert manager.wait(timeout=0) == 0
        incoming(folder, "1\tmessage\ta\t", "2\tstop\tb\t")
        assert manager.wait(timeout=PATIENCE) == 2
        assert heard == ["a", "b"]
        manager.WriteMessage(16, "our own file", "changes")  # may wake the handle; nothing is heard
        assert manager.wait(timeout=0) == 0

    @pytest.mark.python_sinks
    def test_messages_yields_the_history_then_each_arrival(self, manager, folder):
        incoming(folder, "1\tprogress\tbefore\t")

        async def main():
            got = []
            async with contextlib.aclosing(manager.messages()) as messages:
                async for heard in messages:
                    got.append(heard)
                    if heard.type == MessageType.Stop:
                        break
                    incoming(folder, "2\tstop\tafter\tit")
            return got

        assert asyncio.run(asyncio.wait_for(main(), PATIENCE)) == [
            Heard(MessageType.Progress, "before", ""), Heard(MessageType.Stop, "after", "it")]
        assert manager._sinks == {}  # its handler went with the iterator

    # (after, or None: the Ids messages() yields of the history 1, 2, 3, then of the arrival 4)
    @pytest.mark.python_sinks
    @pytest.mark.parametrize("after, expected", [(None, [1, 2, 3, 4]), (0, [1, 2, 3, 4]), (2, [3, 4]), (3, [4]),
                                                 (4, [])])
    def test_messages_yields_each_id_and_resumes_after_one(self, manager, folder, after, expected):
        incoming(folder, "1\tprogress\tone\t", "2\tprogress\ttwo\t", "3\tprogress\tthree\t")

        async def main():
            got = []
            messages = manager.messages(**({} if after is None else {"after": after}))
            try:
                while len(got) < len([n for n in expected if n <= 3]):
                    got.append(await messages.__anext__())
                # Once it waits, an arrival; and one more that ends the test.
                arrival = asyncio.ensure_future(messages.__anext__())
                await asyncio.sleep(0)
                incoming(folder, "4\tstop\tfour\tlast", "5\tstop\tend\t")
                while True:
                    heard = await arrival
                    if heard.id == 5:
                        return got
                    got.append(heard)
                    arrival = asyncio.ensure_future(messages.__anext__())
            finally:
                await messages.aclose()

        got = asyncio.run(asyncio.wait_for(main(), PATIENCE))
        assert [heard.id for heard in got] == expected
        names = {1: "one", 2: "two", 3: "three", 4: "four"}
        assert got == [(MessageType.Stop if n == 4 else MessageType.Progress, names[n], "last" if n == 4 else "")
                       for n in expected]
        assert all(isinstance(heard, Heard) and len(heard) == 3 for heard in got)
        assert manager._sinks == {}

    @pytest.mark.python_sinks
    def test_wait_takes_a_handle_above_fd_setsize(self, high_descriptors, about_to_poll, manager, folder):
        heard = []
        manager.Advise(lambda *message: heard.append(message[1]))
        assert manager.fileno() >= FD_SETSIZE
        writer, _ = in_thread(lambda: about_to_poll.wait(PATIENCE) and incoming(folder, "1\tstop\thigh\t"))
        assert manager.wait(timeout=PATIENCE) == 1
        writer.join(PATIENCE)
        assert heard == ["high"]

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("after, failure", [(-1, ComError), (True, TypeError)])
    def test_messages_refuses_what_advise_refuses(self, manager, after, failure):
        async def main():
            async with contextlib.aclosing(manager.messages(after=after)) as messages:
                async for _ in messages:
                    pass

        with pytest.raises(failure):
            asyncio.run(asyncio.wait_for(main(), PATIENCE))
        assert manager._sinks == {} and manager._readers == []


class TestClosing:
    """close() ends at once whatever waits on the manager, from whichever thread it comes; waiting after it
    fails."""

    @pytest.mark.parametrize("timeout", [None, 3600])
    def test_close_from_another_thread_ends_a_wait(self, manager, about_to_poll, timeout):
        waiter, outcome = in_thread(lambda: manager.wait(timeout=timeout))
        assert about_to_poll.wait(PATIENCE)
        manager.close()
        waiter.join(PATIENCE)
        assert not waiter.is_alive()
        assert [(type(o), getattr(o, "description", o)) for o in outcome] == [
            (ComError, "The communication manager was closed during wait.")]

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("closer", ["another thread", "another task"])
    def test_close_ends_a_waiting_messages_loop(self, manager, folder, closer):
        incoming(folder, "1\tprogress\tbefore\t")

        async def main():
            got = []
            heard_one = asyncio.Event()

            async def consume():
                async for heard in manager.messages():
                    got.append(heard.text1)
                    heard_one.set()  # and the loop waits for the next message

            consumer = asyncio.ensure_future(consume())
            await heard_one.wait()
            if closer == "another thread":
                await asyncio.get_running_loop().run_in_executor(None, manager.close)
            else:
                manager.close()
            await asyncio.wait_for(consumer, PATIENCE)  # it ends, without a failure
            return got

        assert asyncio.run(asyncio.wait_for(main(), 2 * PATIENCE)) == ["before"]
        assert manager._readers == []

    @pytest.mark.python_sinks
    def test_a_messages_loop_closed_between_two_messages_yields_no_more(self, manager, folder):
        incoming(folder, "1\tprogress\tone\t", "2\tprogress\ttwo\t")

        async def main():
            got = []
            async for heard in manager.messages():
                got.append(heard.text1)
                manager.close()
            return got

        assert asyncio.run(asyncio.wait_for(main(), PATIENCE)) == ["one"]

    @pytest.mark.parametrize("wait", [
        lambda manager: manager.wait(timeout=0),
        lambda manager: asyncio.run(first_of(manager.messages())),
    ], ids=["wait", "messages"])
    def test_waiting_on_a_closed_manager_fails(self, manager, wait):
        manager.close()
        with pytest.raises(ComError, match="The communication manager is closed."):
            wait(manager)


class TestFileWaiter:
    @pytest.fixture(autouse=True)
    def inotify_on(self, monkeypatch):
        # What inotify does is tested here, whatever the environment says; the timer where it is off.
        monkeypatch.delenv("LX_NO_INOTIFY", raising=False)

    def test_wakes_for_its_file_only(self, folder):
        if not inotify_instance_to_be_had():
            pytest.skip("no inotify instance to be had")
        with FileWaiter(os.path.join(folder, "watched")) as waiter:
            assert waiter.fileno() is not None
            with open(os.path.join(folder, "other"), "wb") as f:
                f.write(b"x")
            assert not waiter.wait(timeout=0)
            with open(os.path.join(folder, "watched"), "wb") as f:
                f.write(b"x")
            assert waiter.wait(timeout=PATIENCE)

    @pytest.mark.parametrize("setting", ["1", "yes"])
    def test_switched_off_it_polls(self, folder, monkeypatch, setting):
        monkeypatch.setenv("LX_NO_INOTIFY", setting)
        with FileWaiter(os.path.join(folder, "watched"), poll_interval=0) as waiter:
            assert waiter.fileno() is None
            assert waiter.wait(timeout=PATIENCE)  # each poll interval counts as a possible change

    def test_a_folder_made_later_is_watched_from_then_on(self, folder):
        if not inotify_instance_to_be_had():
            pytest.skip("no inotify instance to be had")
        later = os.path.join(folder, "later")
        with FileWaiter(os.path.join(later, "watched"), poll_interval=0) as waiter:
            assert waiter.fileno() is None
            os.mkdir(later)
            assert waiter.events()
            with open(os.path.join(later, "watched"), "wb") as f:
                f.write(b"x")
            assert waiter.wait(timeout=PATIENCE)


class TestFollowWakes:
    @pytest.fixture(autouse=True)
    def inotify_on(self, monkeypatch):
        # What inotify does is tested here, whatever the environment says; the timer where it is off.
        monkeypatch.delenv("LX_NO_INOTIFY", raising=False)

    def test_follow_wakes_on_an_append_long_before_its_poll_interval(self, folder):
        if not inotify_instance_to_be_had():
            pytest.skip("no inotify instance to be had")
        follower = peer.follow(folder, from_start=True, timeout=PATIENCE, poll_interval=3600)
        got = []
        reader = threading.Thread(target=lambda: got.append(next(follower)))
        reader.start()
        with open(os.path.join(folder, "FromOrinServer.txt"), "ab") as f:
            f.write(b"1\tstop\tawake\t\r\n")
        reader.join(PATIENCE)
        assert [m.text1 for m in got] == ["awake"]
        follower.close()

    def test_follow_waits_on_descriptors_above_fd_setsize(self, high_descriptors, about_to_poll, folder):
        with FileWaiter(os.path.join(folder, "probe")) as probe:
            inotify_serves = probe.fileno() is not None
        follower = peer.follow(folder, from_start=True, timeout=PATIENCE)
        reader, got = in_thread(lambda: next(follower))
        # Where inotify serves, the follower waits in poll; where it cannot, the append is seen by polling.
        assert not inotify_serves or about_to_poll.wait(PATIENCE)
        with open(os.path.join(folder, "FromOrinServer.txt"), "ab") as f:
            f.write(b"1\tstop\thigh\t\r\n")
        reader.join(PATIENCE)
        assert [m.text1 for m in got] == ["high"]
        follower.close()

    def test_afollow_waits_on_the_event_loop(self, folder):
        if not inotify_instance_to_be_had():
            pytest.skip("no inotify instance to be had")

        async def main():
            messages = peer.afollow(folder, from_start=True, timeout=PATIENCE, poll_interval=3600)
            first = asyncio.ensure_future(messages.__anext__())
            await asyncio.sleep(0)  # the follower has looked once and waits on the loop
            with open(os.path.join(folder, "FromOrinServer.txt"), "ab") as f:
                f.write(b"1\tprogress\tasync\t\r\n")
            message = await first
            await messages.aclose()
            return message

        assert asyncio.run(main()).text1 == "async"
