"""lxcomm.Dispatch against the real component module: calls by name, conversions, sinks, errors, closing."""

import gc
import os
import pydoc
import re
import subprocess
import threading
from collections import Counter

import pytest

import lxcomm
from lxcomm import ComError, MessageType, _com, _errors, _interfaces, _libraries, _loading, _sinks, peer
from helpers import MESSAGE_TYPES_REFUSED, MESSAGE_TYPES_TAKEN, SOURCE_DIR, incoming, outgoing, program, run_python


class TestCallsByName:
    def test_positional_call_appends_a_line(self, manager, folder):
        manager.WriteMessage(8, "Step", "done")
        manager.writemessage(16, "names", "ignore case")
        assert outgoing(folder) == ["1\tprogress\tStep\tdone", "2\tmessage\tnames\tignore case"]

    @pytest.mark.parametrize("args, kwargs", [
        ((), {"type": 4, "text1": "a", "text2": "b"}),
        ((), {"text2": "b", "text1": "a", "type": 4}),
        ((4,), {"text2": "b", "text1": "a"}),
        ((4, "a"), {"text2": "b"}),
        ((), {"TYPE": 4, "Text1": "a", "text2": "b"}),
    ])
    def test_keyword_arguments_land_on_their_parameters(self, manager, folder, args, kwargs):
        manager.WriteMessage(*args, **kwargs)
        assert outgoing(folder) == ["1\tstop\ta\tb"]

    @pytest.mark.python_sinks
    def test_keyword_cookie_for_unadvise(self, manager):
        cookie = manager.Advise(sink=lambda *message: None)
        manager.Unadvise(cookie=cookie)
        with pytest.raises(ComError, match="Invalid communication event sink cookie."):
            manager.Unadvise(cookie)

    @pytest.mark.python_sinks
    def test_a_callable_by_keyword_hears_the_message_as_by_position(self, manager, folder):
        # Naming the sink's parameter says nothing about Ids: the callable hears (type, text1, text2).
        incoming(folder, "1\tstop\tone\ttwo")
        heard = []
        manager.Advise(sink=lambda kind, text1, text2: heard.append((kind, text1, text2)))
        assert heard == [(MessageType.Stop, "one", "two")]

    def test_unknown_keyword_names_the_parameter(self, manager):
        with pytest.raises(ComError) as raised:
            manager.WriteMessage(4, "a", colour="b")
        assert raised.value.hresult == _errors.DISP_E_UNKNOWNNAME
        assert "colour" in raised.value.description

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("kind", list(MessageType))
    def test_every_type_goes_out_and_comes_back(self, manager, folder, kind):
        manager.WriteMessage(kind, "out", "going")
        assert outgoing(folder) == ["1\t%s\tout\tgoing" % kind.keyword]
        incoming(folder, "1\t%s\tin\tcoming" % kind.keyword)
        heard = []
        manager.Advise(lambda *message: heard.append(message))
        assert heard == [(kind, "in", "coming")]
        assert isinstance(heard[0][0], MessageType) and heard[0][0].keyword == kind.keyword

    @pytest.mark.parametrize("value, kind", MESSAGE_TYPES_TAKEN, ids=repr)
    def test_the_type_as_a_member_its_value_or_its_keyword(self, manager, folder, value, kind):
        manager.WriteMessage(value, "a", "b")
        manager.WriteMessage(text1="c", text2="d", type=value)
        assert outgoing(folder) == ["1\t%s\ta\tb" % kind.keyword, "2\t%s\tc\td" % kind.keyword]

    @pytest.mark.parametrize("value", MESSAGE_TYPES_REFUSED, ids=repr)
    def test_any_other_type_is_refused_before_the_call_and_uses_no_id(self, manager, folder, value):
        # The component would take each as a number: one without a keyword uses up an Id and writes nothing.
        for call in (lambda: manager.WriteMessage(value, "a", "b"),
                     lambda: manager.WriteMessage(text1="a", text2="b", TYPE=value)):
            with pytest.raises(TypeError, match=r"^WriteMessage\(\) argument 'type' must be a MessageType, .*, "
                                                r"not %s" % re.escape(type(value).__name__)):
                call()
        manager.WriteMessage("stop", "after", "them")
        assert outgoing(folder) == ["1\tstop\tafter\tthem"]

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("text", ["\U0001F600 smile", "\U0001D11E clef \u4E2D\u6587", "caf\u00E9", ""])
    def test_unicode_beyond_the_basic_plane_both_ways(self, manager, folder, text):
        manager.WriteMessage(1, text, "\U00010348")
        with open(os.path.join(folder, "FromOrinServer.txt"), "rb") as f:
            assert f.read() == ("1\tcustom\t%s\t\U00010348\r\n" % text).encode("utf-8")
        incoming(folder, "1\tcustom\t%s\t\U00010348" % text)
        heard = []
        manager.Advise(lambda kind, text1, text2: heard.append((text1, text2)))
        assert heard == [(text, "\U00010348")]

    def test_help_shows_parameters_and_help_string(self, manager):
        page = pydoc.render_doc(manager.WriteMessage, renderer=pydoc.plaintext)
        assert "WriteMessage(type, text1, text2)" in page
        assert "Appends one message for the counterpart" in page
        # The cookie is Advise's result, not an argument.
        assert "Advise(sink)" in pydoc.render_doc(manager.Advise, renderer=pydoc.plaintext)
        assert manager.ProcessIncomingMessages.__doc__.startswith("ProcessIncomingMessages()")


@pytest.mark.python_sinks
class TestSinks:
    def test_advise_on_a_fresh_object_replays_the_backlog(self, manager, folder):
        incoming(folder, "1\tcustom\tone\ta", "not a message", "2\tstop\ttwo\tb", "3\tprogress\tthree\tc")
        first, second = [], []
        assert manager.Advise(lambda *message: first.append(message)) == 0
        assert [text1 for _, text1, _ in first] == ["one", "two", "three"]
        # A later sink is brought up to date alone.
        assert manager.Advise(lambda *message: second.append(message)) == 1
        assert second == first and len(first) == 3

    def test_handler_object_and_callable_both_hear_polled_messages(self, manager, folder, clock):
        class Handler:
            def __init__(self):
                self.heard = []

            def OnMessage(self, kind, text1, text2):
                self.heard.append((kind, text1, text2))

        handler, plain = Handler(), []
        manager.Advise(handler)
        manager.Advise(lambda *message: plain.append(message))
        incoming(folder, "1\tprogress\tStep\tdone")
        clock.advance()
        manager.ProcessIncomingMessages()
        assert handler.heard == plain == [(MessageType.Progress, "Step", "done")]

    def test_handler_dropped_by_the_script_stays_registered(self, manager, folder, clock):
        heard = []

        class Forgotten:
            def OnMessage(self, kind, text1, text2):
                heard.append(text1)

        manager.Advise(Forgotten())
        gc.collect()
        incoming(folder, "1\tstop\tstill\there")
        clock.advance()
        manager.ProcessIncomingMessages()
        assert heard == ["still"]

    @pytest.mark.parametrize("failure, hresult, description", [
        (ValueError("handler broke"), _errors.E_FAIL, "handler broke"),
        (RuntimeError(), _errors.E_FAIL, "RuntimeError"),
        (ComError(_errors.E_ACCESSDENIED, "Denied here."), _errors.E_ACCESSDENIED, "Denied here."),
    ])
    def test_handler_that_raises_fails_the_poll_with_its_text(self, manager, folder, clock, failure, hresult,
                                                              description):
        def handler(kind, text1, text2):
            raise failure

        manager.Advise(handler)
        incoming(folder, "1\tstop\ta\tb")
        clock.advance()
        with pytest.raises(ComError) as raised:
            manager.ProcessIncomingMessages()
        assert (raised.value.hresult, raised.value.description) == (hresult, description)
        assert raised.value.__cause__ is failure

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("steps", [
        # What the handler does with each message, one call a message: raise, return, or call the manager.
        [ValueError("first"), None, ComError(_errors.E_ACCESSDENIED, "Denied here."), None, RuntimeError("third")],
        [None, "nested", ValueError("after nesting"), "nested", None],
        ["nested failing", None, "nested failing", ValueError("last")],
    ])
    def test_calls_without_arguments_keep_each_outcome_apart(self, manager, folder, clock, steps):
        """Argument-less calls one after another, failing and succeeding in turn, and calls from a handler inside
        one: each failure has its own description and cause, each success gives None, and a call from a handler
        leaves the outer one's outcome alone."""
        handle = manager.fileno()
        step = [None]
        inner = []

        def handler(kind, text1, text2):
            action = step[0]
            if isinstance(action, BaseException):
                raise action
            if action == "nested":
                inner.append((manager.WaitHandle(), manager.ProcessIncomingMessages()))
            elif action == "nested failing":
                with pytest.raises(ComError) as raised:
                    manager.ProcessIncomingMessages(1)
                inner.append(raised.value.hresult)

        manager.Advise(handler)
        for n, action in enumerate(steps, 1):
            step[0] = action
            incoming(folder, "%d\tstop\tmessage\t%d" % (n, n))
            clock.advance()
            if isinstance(action, BaseException):
                with pytest.raises(ComError) as raised:
                    manager.ProcessIncomingMessages()
                expected = action.hresult if isinstance(action, ComError) else _errors.E_FAIL
                assert (raised.value.hresult, raised.value.description) == (expected, str(action) if not
                                                                           isinstance(action, ComError) else
                                                                           action.description)
                assert raised.value.__cause__ is action
            else:
                assert manager.ProcessIncomingMessages() is None
            assert manager.WaitHandle() == handle
        assert inner == [(handle, None) if action == "nested" else _errors.DISP_E_BADPARAMCOUNT
                         for action in steps if isinstance(action, str)]

    def test_handler_that_raises_during_replay_is_not_registered(self, manager, folder, clock):
        incoming(folder, "1\tstop\ta\tb")
        calls = []

        def handler(kind, text1, text2):
            calls.append(text1)
            raise ValueError("not yet")

        with pytest.raises(ComError, match="not yet"):
            manager.Advise(handler)
        gc.collect()
        # A failed Advise has no effect: later polls do not call the handler, and the next sink takes cookie 0.
        incoming(folder, "2\tstop\tc\td")
        clock.advance()
        manager.ProcessIncomingMessages()
        assert calls == ["a"]
        heard = []
        assert manager.Advise(lambda kind, text1, text2: heard.append(text1)) == 0
        assert heard == ["a", "c"]

    def test_interrupt_in_a_handler_reaches_the_script_as_itself(self, manager, folder, clock):
        def handler(kind, text1, text2):
            raise KeyboardInterrupt

        manager.Advise(handler)
        incoming(folder, "1\tstop\ta\tb")
        clock.advance()
        with pytest.raises(KeyboardInterrupt):
            manager.ProcessIncomingMessages()

    def test_unadvise_stops_delivery_and_frees_the_cookie(self, manager, folder, clock):
        heard = []
        first = manager.Advise(lambda *message: heard.append("first"))
        second = manager.Advise(lambda *message: heard.append("second"))
        manager.Unadvise(first)
        assert manager.Advise(lambda *message: heard.append("third")) == first
        manager.Unadvise(second)
        incoming(folder, "1\tstop\ta\tb")
        clock.advance()
        manager.ProcessIncomingMessages()
        assert heard == ["third"]

    def test_a_handler_must_be_callable(self, manager):
        with pytest.raises(TypeError):
            manager.Advise(42.5j)


class WithIds:
    """A handler that hears each message's Id."""

    def __init__(self):
        self.heard = []

    def OnMessageWithId(self, message_id, kind, text1, text2):
        self.heard.append((message_id, kind, text1, text2))


class WithBoth(WithIds):
    def OnMessage(self, kind, text1, text2):
        raise AssertionError("OnMessageWithId comes first")


class WithoutIds:
    def __init__(self):
        self.heard = []

    def OnMessage(self, kind, text1, text2):
        self.heard.append((kind, text1, text2))


def plain_handler(ids):
    """A callable that records what it is called with, and Advise's keyword arguments for it."""
    heard = []
    return heard, (lambda *message: heard.append(message)), ({"ids": True} if ids else {})


def object_handler(kind):
    handler = kind()
    return handler.heard, handler, {}


# (how a handler is made: gives what it heard, the handler and Advise's keyword arguments; whether it hears Ids)
HANDLERS = {
    "object with OnMessageWithId": (lambda: object_handler(WithIds), True),
    "object with OnMessageWithId and OnMessage": (lambda: object_handler(WithBoth), True),
    "callable with ids=True": (lambda: plain_handler(True), True),
    "object with OnMessage": (lambda: object_handler(WithoutIds), False),
    "callable": (lambda: plain_handler(False), False),
}

# What the folders of the resume tests hold: Ids with gaps, and lines that are no messages.
HISTORY_IDS = [2, 4, 6, 8, 10]


def history(folder):
    incoming(folder, "2\tstop\ttwo\t", "not a message", "4\tprogress\tfour\t", "6\tmessage\tsix\t",
             "3\tstop\tlower: never delivered\t", "8\tcustom\teight\t", "10\tintermediate\tten\t")


def texts(heard):
    """Ids and first texts of what a handler that hears Ids heard."""
    return [(message_id, text1) for message_id, _, text1, _ in heard]


NAMES = {2: "two", 4: "four", 6: "six", 8: "eight", 10: "ten", 11: "eleven"}


@pytest.mark.python_sinks
class TestIds:
    @pytest.mark.parametrize("make, with_ids", HANDLERS.values(), ids=HANDLERS.keys())
    def test_each_handler_hears_what_it_takes_in_order(self, manager, folder, clock, make, with_ids):
        history(folder)
        heard, handler, options = make()
        manager.Advise(handler, **options)
        incoming(folder, "11\tstop\televen\tlast")
        clock.advance()
        manager.ProcessIncomingMessages()
        kinds = {2: MessageType.Stop, 4: MessageType.Progress, 6: MessageType.Message, 8: MessageType.Custom,
                 10: MessageType.Intermediate, 11: MessageType.Stop}
        expected = [(n, kinds[n], NAMES[n], "last" if n == 11 else "") for n in HISTORY_IDS + [11]]
        assert heard == (expected if with_ids else [message[1:] for message in expected])

    @pytest.mark.parametrize("make, with_ids", HANDLERS.values(), ids=HANDLERS.keys())
    def test_a_component_that_calls_OnMessage_still_reaches_the_handler(self, make, with_ids):
        heard, handler, options = make()
        sink = _sinks.EventSink(handler, **options)
        try:
            sink.references = 1
            text1, text2 = _com.bstr_from("first"), _com.bstr_from("second")
            try:
                with _interfaces.ComPtr(_interfaces.ILXCommunicationEvents, sink.address) as events:
                    assert events.call("OnMessage", 4, text1, text2) == _errors.S_OK
                    with events.query(_interfaces.ILXCommunicationEvents2) as with_id_face:
                        assert with_id_face.call("OnMessageWithId", 9, 8, text1, text2) == _errors.S_OK
            finally:
                _com.SysFreeString(text1)
                _com.SysFreeString(text2)
        finally:
            sink.retire()
        expected = [(0, MessageType.Stop, "first", "second"), (9, MessageType.Progress, "first", "second")]
        assert heard == (expected if with_ids else [message[1:] for message in expected])

    # (after, what a new object's handler hears of the history, and whether it hears the next message, 11)
    @pytest.mark.parametrize("after, replayed, hears_next", [
        (0, HISTORY_IDS, True),
        (1, HISTORY_IDS, True),
        (4, [6, 8, 10], True),
        (5, [6, 8, 10], True),
        (9, [10], True),
        (10, [], True),
        (11, [], False),
        (2**31 - 1, [], False),
    ])
    def test_advise_after_hears_only_what_lies_above(self, manager, folder, clock, after, replayed, hears_next):
        history(folder)
        heard, handler, options = plain_handler(True)
        others = []
        manager.Advise(lambda *message: others.append(message))
        manager.Advise(handler, after=after, **options)
        assert texts(heard) == [(n, NAMES[n]) for n in replayed]
        incoming(folder, "11\tstop\televen\t")
        clock.advance()
        manager.ProcessIncomingMessages()
        assert texts(heard) == [(n, NAMES[n]) for n in replayed + [11] * hears_next]
        # Others hear on as they did.
        assert [text1 for _, text1, _ in others] == [NAMES[n] for n in HISTORY_IDS + [11]]

    @pytest.mark.parametrize("call", [
        lambda m, handler: m.Advise(handler, after=6),
        lambda m, handler: m.Advise(sink=handler, after=6),
        lambda m, handler: m.advise(handler, after=6),
        lambda m, handler: m.AdviseAfter(handler, 6),
        lambda m, handler: m.AdviseAfter(afterId=6, sink=handler),
    ], ids=["positional", "sink by keyword", "any case", "AdviseAfter", "AdviseAfter by keywords"])
    def test_resumed_by_any_spelling(self, manager, folder, call):
        history(folder)
        handler = WithIds()
        cookie = call(manager, handler)
        assert texts(handler.heard) == [(8, "eight"), (10, "ten")]
        assert manager._sinks[cookie].handler is handler
        manager.Unadvise(cookie)
        assert not manager._sinks

    def test_a_host_resumes_after_the_last_message_it_handled(self, folder, clock, module_path):
        for n in range(1, 4):
            peer.send(folder, "progress", "message %d" % n, "")
        handled = []
        with lxcomm.Dispatch(module_path, project=folder) as first:
            first.Advise(lambda message_id, *message: handled.append(message_id), ids=True)
            peer.send(folder, "progress", "message 4", "")
            clock.advance()
            first.ProcessIncomingMessages()
        assert handled == [1, 2, 3, 4]
        # While no host runs.
        peer.send(folder, "progress", "message 5", "")
        peer.send(folder, "stop", "message 6", "")
        with lxcomm.Dispatch(module_path, project=folder) as second:
            second.Advise(lambda message_id, *message: handled.append(message_id), ids=True, after=handled[-1])
            peer.send(folder, "progress", "message 7", "")
            clock.advance()
            second.ProcessIncomingMessages()
        assert handled == [1, 2, 3, 4, 5, 6, 7]

    # (after, or None for Advise without it: the Ids heard from a folder rotated twice)
    @pytest.mark.parametrize("after, expected", [
        (None, [5, 6, 7]),  # the file alone: its first line is the carried 5
        (0, [1, 2, 3, 4, 5, 6, 7]),
        (1, [2, 3, 4, 5, 6, 7]),
        (2, [3, 4, 5, 6, 7]),
        (3, [4, 5, 6, 7]),  # ToOrinServer.txt.1 begins with 3, carried: it suffices
        (4, [5, 6, 7]),
        (6, [7]),
        (7, []),
    ])
    def test_a_resume_reads_what_rotations_moved_aside(self, folder, clock, module_path, after, expected):
        # ToOrinServer.txt.2 holds 1..3, .1 holds 3 (carried), 4, 5, and the file 5 (carried), 6, 7.
        for first, last in ((1, 3), (4, 5), (6, 7)):
            if first > 1:
                peer.rotate(folder, file="to")
            for n in range(first, last + 1):
                peer.send(folder, "progress", "message %d" % n, "")
        heard = []
        with lxcomm.Dispatch(module_path, project=folder) as manager:
            options = {} if after is None else {"after": after}
            manager.Advise(lambda message_id, kind, text1, text2: heard.append((message_id, text1)), ids=True,
                           **options)
            peer.send(folder, "stop", "message 8", "")
            clock.advance()
            manager.ProcessIncomingMessages()
        assert heard == [(n, "message %d" % n) for n in expected + [8]]

    @pytest.mark.parametrize("after, ids, parameter, takes, given", [
        (True, False, "after", "int", "bool"),
        ("3", False, "after", "int", "str"),
        (3.0, False, "after", "int", "float"),
        (None, "yes", "ids", "bool", "str"),
        (None, 1, "ids", "bool", "int"),
    ])
    def test_wrong_keyword_arguments_are_refused(self, manager, after, ids, parameter, takes, given):
        with pytest.raises(TypeError, match=r"^Advise\(\) argument '%s' must be %s, not %s$" % (parameter, takes,
                                                                                               given)):
            manager.Advise(lambda *message: None, after=after, ids=ids)
        assert not _sinks._live_sinks and not manager._orphans and not manager._sinks

    def test_an_object_without_OnMessageWithId_cannot_take_ids(self, manager):
        with pytest.raises(TypeError, match=r"^Advise\(\) argument 'sink' must be an event handler that hears Ids"
                                            r".*, not WithoutIds$"):
            manager.Advise(WithoutIds(), ids=True)
        assert not _sinks._live_sinks and not manager._orphans

    @pytest.mark.parametrize("after", [-1, -2**31])
    def test_a_negative_id_fails_as_the_component_says(self, manager, folder, after):
        history(folder)
        handler = WithIds()
        with pytest.raises(ComError) as raised:
            manager.Advise(handler, after=after)
        assert (raised.value.hresult, raised.value.description) == (_errors.E_INVALIDARG,
                                                                     "A message Id to resume after is 0 or more.")
        assert handler.heard == [] and not _sinks._live_sinks and not manager._orphans and not manager._sinks

    def test_help_names_the_keyword_arguments(self, manager):
        page = pydoc.render_doc(manager.Advise, renderer=pydoc.plaintext)
        assert "Advise(sink, *, after=None, ids=False)" in page
        assert "after=N" in page and "ids=True" in page and "OnMessageWithId" in page


class TestErrors:
    def test_unwritable_folder_names_the_file(self, manager, folder):
        os.mkdir(os.path.join(folder, "FromOrinServer.txt"))
        with pytest.raises(ComError) as raised:
            manager.WriteMessage(4, "a", "b")
        assert raised.value.hresult == _errors.E_UNEXPECTED
        assert raised.value.description == "Unable to open message file\n %s." % os.path.join(
            folder, "FromOrinServer.txt")

    @pytest.mark.parametrize("call, hresult, text", [
        (lambda m: m.Unadvise(7), _errors.E_INVALIDARG, "Invalid communication event sink cookie."),
        (lambda m: m.Unadvise(-1), _errors.E_INVALIDARG, "Invalid communication event sink cookie."),
        (lambda m: m.WriteMessage(4, "a"), _errors.DISP_E_BADPARAMCOUNT, "Invalid number of parameters."),
        (lambda m: m.Unadvise("seven"), _errors.DISP_E_TYPEMISMATCH, "argument 1"),
        (lambda m: m.Unadvise(2**40), _errors.DISP_E_OVERFLOW, "argument 1"),
        (lambda m: m.NoSuchMethod(), _errors.DISP_E_UNKNOWNNAME, "no method NoSuchMethod"),
        (lambda m: m.ProcessIncomingMessages(1), _errors.DISP_E_BADPARAMCOUNT, "Invalid number of parameters."),
        (lambda m: m.ProcessIncomingMessagesNow(now=1), _errors.DISP_E_UNKNOWNNAME, "now"),
    ])
    def test_failed_calls_carry_their_description(self, manager, call, hresult, text):
        with pytest.raises(ComError) as raised:
            call(manager)
        assert raised.value.hresult == hresult
        assert text in raised.value.description

    def test_unknown_names_are_missing_attributes(self, manager):
        assert not hasattr(manager, "NoSuchMethod")
        assert hasattr(manager, "Advise")

    def test_numbers_beyond_64_bits_are_refused_before_the_call(self, manager):
        with pytest.raises(OverflowError):
            manager.Unadvise(2**64)

    @pytest.mark.parametrize("call, parameter, takes, given", [
        (lambda m: m.WriteMessage(8, b"x", "y"), "text1", "str", "bytes"),
        (lambda m: m.WriteMessage(8, "x", lambda *message: None), "text2", "str", "function"),
        (lambda m: m.WriteMessage(text1=b"x", type=8, text2="y"), "text1", "str", "bytes"),
        (lambda m: m.WriteMessage(type=[8], text1="x", text2="y"), "type", "a MessageType", "list"),
        (lambda m: m.WriteMessage(m, "x", "y"), "type", "a MessageType", "Dispatch"),
        (lambda m: m.Unadvise(object()), "cookie", "int", "object"),
        (lambda m: m.Advise(42.5j), "sink", "an event handler", "complex"),
        (lambda m: m.Advise("text"), "sink", "an event handler", "str"),
        (lambda m: m.Advise(m), "sink", "an event handler", "Dispatch"),
    ])
    def test_a_wrong_argument_type_names_the_parameter_and_registers_nothing(self, manager, folder, call,
                                                                             parameter, takes, given):
        with pytest.raises(TypeError) as raised:
            call(manager)
        assert re.match(r"\w+\(\) argument '%s' must be %s.*, not %s$" % (parameter, re.escape(takes), given),
                        str(raised.value))
        assert not _sinks._live_sinks and not manager._orphans
        assert outgoing(folder) == []

    @pytest.mark.python_sinks
    def test_a_handler_the_component_refused_is_let_go(self, manager):
        with pytest.raises(ComError) as raised:
            manager.Advise(lambda *message: None, 5)
        assert raised.value.hresult == _errors.DISP_E_BADPARAMCOUNT
        assert not _sinks._live_sinks and not manager._orphans

    @pytest.mark.parametrize("target, hresult, text", [
        ("Not.Registered", _errors.REGDB_E_CLASSNOTREG, "Not.Registered"),
        ("/nowhere/CommunicationManager.so", _errors.E_FAIL, "Unable to load module"),
    ])
    def test_creation_failures(self, folder, clock, monkeypatch, target, hresult, text):
        monkeypatch.setenv("LX_REGISTRY", os.path.join(folder, "registry"))
        with pytest.raises(ComError) as raised:
            lxcomm.Dispatch(target, project=folder)
        assert raised.value.hresult == hresult
        assert text in raised.value.description

    def test_project_must_be_a_folder(self, folder, module_path):
        with pytest.raises(ComError) as raised:
            lxcomm.Dispatch(module_path, project=os.path.join(folder, "missing"))
        assert raised.value.hresult == _errors.E_INVALIDARG


class TestStandardTexts:
    COMMON = [_errors.E_FAIL, _errors.E_UNEXPECTED, _errors.E_INVALIDARG, _errors.E_NOTIMPL, _errors.E_POINTER,
              _errors.E_ACCESSDENIED, _errors.E_OUTOFMEMORY, _errors.E_NOINTERFACE, _errors.RPC_E_WRONG_THREAD,
              0x80041234]

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("hresult", COMMON, ids=lambda hr: "0x%08X" % hr)
    def test_python_reads_the_components_texts(self, manager, folder, clock, monkeypatch, hresult):
        # A handler that fails without leaving a description: the component describes the failure itself.
        def handler(kind, text1, text2):
            raise ComError(hresult)

        monkeypatch.setattr(_sinks, "set_error_info", lambda description, source: None)
        manager.Advise(handler)
        incoming(folder, "1\tstop\ta\tb")
        clock.advance()
        with pytest.raises(ComError) as raised:
            manager.ProcessIncomingMessages()
        assert raised.value.hresult == hresult
        assert raised.value.description == ComError(hresult).description != ""

    def test_wrong_thread_reads_well(self):
        assert str(ComError(_errors.RPC_E_WRONG_THREAD)) == "0x8001010E The object is in use on another thread."

    def test_without_the_platform_library_a_failure_shows_its_number(self):
        done = run_python("import sys, lxcomm\n"
                          "failure = lxcomm.ComError(0x80004005)\n"
                          "assert 'lxcomm._com' not in sys.modules\n"
                          "print(failure)\n")
        assert done.returncode == 0, done.stderr
        assert done.stdout == "0x80004005\n"


class TestThreads:
    def test_threads_writing_on_one_manager_take_turns(self, manager, folder):
        def write(thread):
            for i in range(3000):
                manager.WriteMessage(8, "thread %d" % thread, "call %d" % i)

        threads = [threading.Thread(target=write, args=(t,)) for t in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        lines = outgoing(folder)
        assert len(lines) == 9000
        fields = [line.split("\t") for line in lines]
        assert sorted(int(f[0]) for f in fields) == list(range(1, 9001))
        assert Counter((f[1], f[2], f[3]) for f in fields) == Counter(
            ("progress", "thread %d" % t, "call %d" % i) for t in range(3) for i in range(3000))

    @pytest.mark.python_sinks
    def test_a_call_from_another_thread_waits_until_the_delivering_call_returns(self, manager, folder, clock):
        started, outcome = threading.Event(), []

        def other():
            started.set()
            try:
                outcome.append(manager.WriteMessage(16, "other", "thread"))
            except BaseException as failure:
                outcome.append(failure)

        caller = threading.Thread(target=other)

        def handler(kind, text1, text2):
            caller.start()
            started.wait()
            # The other thread cannot get in while this thread is inside the manager.
            manager.WriteMessage(16, "handler", text1)
            assert outcome == []

        manager.Advise(handler)
        incoming(folder, "1\tstop\tin\tcoming")
        clock.advance()
        manager.ProcessIncomingMessages()
        caller.join()
        assert outcome == [None]
        assert outgoing(folder) == ["1\tmessage\thandler\tin", "2\tmessage\tother\tthread"]

    @pytest.mark.python_sinks
    def test_a_handler_calls_its_manager_on_the_same_thread(self, manager, folder):
        incoming(folder, "1\tstop\ta\tb", "2\tstop\tc\td")
        cookies = []

        def handler(kind, text1, text2):
            manager.WriteMessage(16, "heard", text1)
            if not cookies:
                cookies.append(manager.Advise(lambda *message: None))

        manager.Advise(handler)
        assert outgoing(folder) == ["1\tmessage\theard\ta", "2\tmessage\theard\tc"]
        assert len(manager._sinks) == 2


class TestLifetime:
    @pytest.mark.python_sinks
    def test_close_removes_sinks_and_ends_every_call(self, folder, clock, module_path):
        heard = []
        manager = lxcomm.Dispatch(module_path, project=folder)
        manager.Advise(lambda *message: heard.append(message))
        manager.close()
        manager.close()
        assert manager.closed
        assert not _sinks._live_sinks
        with pytest.raises(ComError) as raised:
            manager.WriteMessage(4, "a", "b")
        assert raised.value.hresult == _errors.E_UNEXPECTED

    @pytest.mark.python_sinks
    @pytest.mark.parametrize("during", ["Advise", "ProcessIncomingMessages"])
    def test_close_in_a_handler_ends_delivery_and_the_call(self, folder, clock, module_path, during):
        manager = lxcomm.Dispatch(module_path, project=folder)
        heard, after_close = [], []

        def handler(kind, text1, text2):
            heard.append(text1)
            manager.close()
            try:
                manager.WriteMessage(4, "after", "close")
            except ComError as failure:
                after_close.append(failure.hresult)

        sink, others = _sinks.EventSink(handler), []
        try:
            if during == "Advise":
                incoming(folder, "1\tstop\tone\ta", "2\tstop\ttwo\tb", "3\tstop\tthree\tc")
                with pytest.raises(ComError, match="closed during Advise") as raised:
                    manager.Advise(sink)
            else:
                others = [_sinks.EventSink(lambda *message: heard.append("other")) for _ in range(2)]
                manager.Advise(others[0])
                manager.Advise(sink)
                manager.Advise(others[1])
                incoming(folder, "1\tstop\tone\ta", "2\tstop\ttwo\tb")
                clock.advance()
                with pytest.raises(ComError, match="closed during ProcessIncomingMessages") as raised:
                    manager.ProcessIncomingMessages()
            assert raised.value.hresult == _errors.E_UNEXPECTED
            assert heard == (["one"] if during == "Advise" else ["other", "one"])
            assert after_close == [_errors.E_UNEXPECTED]
            assert manager.closed and repr(manager) == "<lxcomm.Dispatch closed>"
            # Everything was let go once: the sinks hold no references, the module has no live object.
            assert not _sinks._live_sinks and not manager._owned()
            assert all(s.references == 0 for s in [sink] + others)
            assert _libraries._modules[os.path.abspath(module_path)].DllCanUnloadNow() == _errors.S_OK
            manager.close()
        finally:
            manager.close()
        with lxcomm.Dispatch(module_path, project=folder) as again:
            again.WriteMessage(4, "next", "manager")
        assert outgoing(folder)[-1] == "1\tstop\tnext\tmanager"

    def test_a_manager_dropped_without_close_lets_the_component_go(self, folder, clock, module_path):
        manager = lxcomm.Dispatch(module_path, project=folder)
        manager.WriteMessage(4, "a", "b")
        module = _libraries._modules[os.path.abspath(module_path)]
        assert module.DllCanUnloadNow() == _errors.S_FALSE
        del manager
        gc.collect()
        assert module.DllCanUnloadNow() == _errors.S_OK

    def test_context_manager_closes_and_a_new_manager_works(self, folder, clock, module_path):
        with lxcomm.Dispatch(module_path, project=folder) as manager:
            manager.WriteMessage(4, "a", "b")
        assert manager.closed
        # After the framework's shutdown a new object loads its type information again.
        with lxcomm.Dispatch(module_path, project=folder) as manager:
            manager.WriteMessage(4, "c", "d")
        assert outgoing(folder) == ["1\tstop\ta\tb", "1\tstop\tc\td"]

    def test_created_by_program_identifier(self, folder, clock, monkeypatch, module_path):
        registry = os.path.join(folder, "registry")
        monkeypatch.setenv("LX_REGISTRY", registry)
        subprocess.run([program("lxregsvr"), module_path], check=True, capture_output=True,
                       env=dict(os.environ, LX_REGISTRY=registry))
        with lxcomm.Dispatch("LXContainer.CommunicationManager", project=folder) as manager:
            manager.WriteMessage(16, "by", "progid")
        assert outgoing(folder) == ["1\tmessage\tby\tprogid"]


def header_guids(path):
    """The identifiers a header defines, by name, in the textual form."""
    with open(path) as f:
        text = f.read()
    found = {}
    pattern = (r"(\w+)\{\s*0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+),\s*"
               r"\{((?:\s*0x[0-9A-Fa-f]+,?){8})\}\}")
    for name, a, b, c, tail in re.findall(pattern, text):
        rest = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]+)", tail)]
        found[name] = "{%08X-%04X-%04X-%02X%02X-%s}" % (int(a, 16), int(b, 16), int(c, 16), rest[0], rest[1],
                                                         "".join("%02X" % x for x in rest[2:]))
    return found


def test_identifiers_match_the_headers():
    guids = header_guids(os.path.join(SOURCE_DIR, "CommunicationManager", "LXCommunicationManager.h"))
    guids.update(header_guids(os.path.join(SOURCE_DIR, "platform", "container", "ContainerInterfaces.h")))
    for name in ["CLSID_LXCommunicationManager", "LIBID_LXCommunicationManager"]:
        assert str(getattr(_loading, name)) == guids[name], name
    for interface in [_interfaces.ILXCommunicationManager, _interfaces.ILXCommunicationManager2,
                      _interfaces.ILXCommunicationManager3, _interfaces.ILXCommunicationEvents,
                      _interfaces.ILXCommunicationEvents2, _interfaces.ILXContainerRootConsumerServer,
                      _interfaces.ILXContainerRootConsumed]:
        assert str(interface.iid) == guids["IID_" + interface.__name__], interface.__name__


def test_dir_lists_the_components_members_and_the_objects_own(manager):
    members = {"ProcessIncomingMessages", "WriteMessage", "Advise", "Unadvise", "WaitHandle",
               "ProcessIncomingMessagesNow"}
    own = {"fileno", "wait", "messages", "close", "closed"}
    listed = dir(manager)
    assert listed == sorted(set(listed))
    assert members | own <= set(listed)
    # Each listed member is callable by that name.
    assert manager.WaitHandle() == manager.fileno()
    manager.close()
    assert own <= set(dir(manager)) and not members & set(dir(manager))
