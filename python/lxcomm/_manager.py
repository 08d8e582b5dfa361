"""Dispatch: the communication manager, created in this process, connected to its container and called by
name through the late-bound client (_latebound.py); what it adds: the event sinks its calls are handed,
wait(), messages() and fileno() on its wait handle, and the members it declares for type checkers."""

from __future__ import annotations

import asyncio
import collections
import ctypes
import inspect
import os
import select
import time
import weakref
from typing import (TYPE_CHECKING, Any, AsyncGenerator, Callable, Deque, Dict, Iterator, List, Literal, Optional,
                    Sequence, Tuple, Union, cast, overload)

from . import _com, _errors, _loading
from ._com import GUID, VARIANT
from ._errors import ComError
from ._interfaces import (ComPtr, ILXCommunicationEvents, ILXCommunicationManager2, ILXCommunicationManager3,
                          ILXContainerRootConsumed, ILXContainerRootConsumerServer, ILXContainerRootServer, IUnknown,
                          call_checked)
from ._latebound import CLIENT_TYPE, LateBoundClient, TypeLibrary
from ._loading import Target
from ._sinks import HANDLER_TYPES, HANDLER_WITH_IDS_TYPES, EventSink, is_handler
from ._types import Handler, HandlerOfIds, HandlerWithIds, Heard, MessageType, MessageTypeLike, message_type_argument
from ._watch import _poll

# The project folder as Dispatch() takes it.
StrPath = Union[str, "os.PathLike[str]"]

# The project file name inside the project folder; the message files lie beside it.
PROJECT_FILE = "lxcomm.lxproj"


class _Delivery(List[EventSink]):
    """What one call on the manager's stack was handed as handlers: the sinks made of them; with `ids`, a
    callable among them hears each message's Id (Advise(..., ids=True))."""

    __slots__ = ("ids",)

    def __init__(self, ids: bool = False) -> None:
        super().__init__()
        self.ids = ids


class Dispatch(LateBoundClient[_Delivery]):
    """The communication manager, created in this process and connected to a container whose project
    lies in `project`; its methods are called by name.

    `progid_or_module` is a program identifier found through the registry store
    ("LXContainer.CommunicationManager") or the path of a module file; by default, the module built or
    installed with this package. Integers and strings go in as the component model's integers and BSTRs;
    positional and keyword arguments both work. An argument of a type its parameter cannot take raises
    TypeError naming the parameter and what it takes, before anything is called or registered. WriteMessage's
    type is a MessageType, its value (4) or its keyword ("stop"), as lxcomm.peer.send takes it; anything else
    (True, 99, 4.5, "4") raises TypeError before the call, so no Id is used up. A failure of the call raises
    ComError with the description and source the component gave. Type checkers know the communication
    manager's members (ProcessIncomingMessages, ProcessIncomingMessagesNow, WriteMessage, Advise, AdviseAfter,
    Unadvise, WaitHandle) and refuse any other name; LateBoundDispatch takes any.

    Advise(handler) accepts any object with OnMessageWithId(id, type, text1, text2), which hears each
    message's Id too, or with OnMessage(type, text1, text2), or a callable called the same way; only a
    parameter declared as the events interface (or IUnknown) takes one. Advise(handler, ids=True) calls a
    callable as handler(id, type, text1, text2). Advise(handler, after=N) resumes after the message N: the
    handler hears only the messages whose Id is above N, the history first (a new object reads the rotated
    files, ToOrinServer.txt.1 ..., where the file no longer holds all that lies above N), so that a host that
    keeps the last Id it handled hears nothing twice and misses nothing when it starts again. The manager
    keeps a handler alive until Unadvise or close(). close(), or leaving a with block, removes the sinks,
    disconnects, releases the component and shuts the framework down.

    Threads: any thread may call the manager. Calls on one manager take turns: each method call, Advise,
    Unadvise and close() holds the manager's lock for its whole length, so another thread's call waits for
    it. Handlers run on the thread that called ProcessIncomingMessages or Advise, inside that call, and may
    call the same manager again. close() from inside a handler ends delivery at once; the call that was
    delivering then raises ComError saying the manager was closed, and the component is released when that
    call has returned. close() from one thread ends at once a wait() blocked on another (it raises ComError)
    and a messages() iterator waiting on any event loop (the loop over it ends).
    """

    if TYPE_CHECKING:
        # The component's members, which __getattr__ makes from its type information when they are first
        # asked for; declared here for type checkers, which then refuse a name the component does not have.
        # Other components' members are reached through LateBoundDispatch.

        def ProcessIncomingMessages(self) -> None:
            """Reads new incoming messages and hands them to every handler."""

        def ProcessIncomingMessagesNow(self) -> None:
            """Reads new incoming messages at once and hands them to every handler."""

        def WriteMessage(self, type: MessageTypeLike, text1: str, text2: str) -> None:
            """Appends one message for the counterpart."""

        @overload
        def Advise(self, sink: Handler, *, after: Optional[int] = None, ids: Literal[False] = False) -> int: ...

        @overload
        def Advise(self, sink: HandlerOfIds, *, after: Optional[int] = None, ids: Literal[True]) -> int: ...

        @overload
        def Advise(self, sink: HandlerWithIds, *, after: Optional[int] = None, ids: bool) -> int: ...

        def Advise(self, sink: object, *, after: Optional[int] = None, ids: bool = False) -> int:
            """Registers a handler; gives its cookie."""
            ...

        def AdviseAfter(self, sink: Handler, afterId: int) -> int:
            """Registers a handler that hears only the messages above an Id; gives its cookie."""
            ...

        def Unadvise(self, cookie: int) -> None:
            """Removes the handler registered under a cookie."""

        def WaitHandle(self) -> int:
            """A descriptor that becomes readable when new messages may have come (see fileno())."""
            ...

    _title = "communication manager"
    _interface_name = "ILXCommunicationManager"

    @overload
    def __init__(self, progid_or_module: Optional[Target] = None, *, project: StrPath) -> None: ...

    @overload
    def __init__(self, progid_or_module: Optional[Target], project: StrPath) -> None: ...

    def __init__(self, progid_or_module: Optional[Target] = None, project: Optional[StrPath] = None) -> None:
        if project is None:
            raise TypeError("Dispatch needs project=DIR, the folder where the message files lie")
        super().__init__()
        # The references this object owns beside the component's, released in the reverse order of their
        # making. None until made, which every use but _owned() comes after.
        self._root = self._consumed = self._consumer = cast(ComPtr, None)
        self._sinks: Dict[int, EventSink] = {}  # cookie -> EventSink
        self._orphans: List[EventSink] = []  # sinks the component may hold under a cookie nobody was told
        # (event loop, callback that wakes it) of each messages() iterator waiting.
        self._readers: List[Tuple[asyncio.AbstractEventLoop, Callable[[], None]]] = []
        # (read end, write end) of the pipe close() writes to, made by the first wait().
        self._wake: Optional[Tuple[int, int]] = None
        folder = os.path.abspath(os.fspath(project))
        if not os.path.isdir(folder):
            raise ComError(_errors.E_INVALIDARG, "The project folder %s is not a folder." % folder, "lxcomm")
        try:
            target = _loading.default_target() if progid_or_module is None else progid_or_module
            dispatch, library_folder, own_class = _loading.create(target)
            # The newest interface describes every member; a module of before it, those it has. The
            # component's Invoke starts by clearing the thread's error info, as the platform's dispatch
            # implementation does for every object built on it.
            self._attach(dispatch, None if library_folder is None else TypeLibrary(
                library_folder, _loading.LIBID_LXCommunicationManager,
                (ILXCommunicationManager3.iid, ILXCommunicationManager2.iid)), clears_error_info=own_class)
            root = ctypes.c_void_p()
            call_checked("LXCreateSimpleContainerRootForPath", _com.LXCreateSimpleContainerRootForPath,
                         os.fsencode(os.path.join(folder, PROJECT_FILE)), ctypes.byref(root))
            self._root = ComPtr(ILXContainerRootServer, root.value)
            self._consumed = _required(self._root.query(ILXContainerRootConsumed))
            self._consumer = _required(self._dispatch.query(ILXContainerRootConsumerServer))
            call_checked("OnConnect", self._consumer.function("OnConnect"), self._consumer.value,
                         self._consumed.value)
            self._closed = False
        except BaseException:
            self._release_all()
            raise

    def _owned(self) -> List[ComPtr]:
        """The references this object holds, in the order they are released: the last made first."""
        return [p for p in (self._type_info, self._consumer, self._consumed, self._root, self._dispatch) if p]

    def __repr__(self) -> str:
        return "<lxcomm.Dispatch %s>" % ("closed" if self._closed else "at 0x%x" % cast(int, self._dispatch.value))

    def close(self) -> None:
        """Removes every sink, disconnects the component from its container, releases it and shuts the
        framework down. Calling it again does nothing. Raises the first failure after doing all of it.

        From a handler, while the component is delivering: no handler of this manager is called any more, and
        the rest happens when the call that was delivering returns (that call then raises ComError). A wait()
        blocked on another thread raises ComError at once, and a messages() iterator waiting on an event loop
        ends (StopAsyncIteration), whichever thread calls it."""
        super().close()

    def _closing(self) -> None:
        # Whoever waits on another thread or event loop ends now, not at the next message or timeout.
        if self._wake is not None:
            os.write(self._wake[1], b"\0")
        for loop, wake in self._readers:
            try:
                loop.call_soon_threadsafe(wake)
            except RuntimeError:
                pass  # its loop is closed: nothing waits there any more
        self._readers.clear()
        # A call that is delivering on this thread's stack delivers nothing more.
        if self._in_call():
            for sink in self._every_sink():
                sink.silenced = True

    def _every_sink(self) -> Iterator[EventSink]:
        yield from self._sinks.values()
        yield from self._orphans
        for sinks in self._running:
            yield from sinks

    def _tear_down(self) -> Optional[ComError]:
        """Unadvises, disconnects, releases and shuts down; gives the first failure instead of raising it."""
        first_failure: Optional[ComError] = None
        for cookie in list(self._sinks):
            try:
                self._invoke("Unadvise", self._ids_of_names(["Unadvise"])[0], (cookie,), {}, _Delivery())
            except ComError as failure:
                first_failure = first_failure or failure
        try:
            call_checked("OnDisconnect", self._consumer.function("OnDisconnect"), self._consumer.value,
                         self._consumed.value)
        except ComError as failure:
            first_failure = first_failure or failure
        first_failure = super()._tear_down() or first_failure
        # The component is gone with its last reference: nothing can call the sinks any more.
        for sink in list(self._sinks.values()) + self._orphans:
            sink.retire()
        self._sinks.clear()
        self._orphans.clear()
        _com.LXShutdownFramework()
        _com.CoFreeUnusedLibraries()
        return first_failure

    def fileno(self) -> int:
        """The component's wait handle (WaitHandle): a descriptor that becomes readable when the incoming file
        may hold something new, for select.poll, selectors or an asyncio loop's add_reader. The component owns
        it: never read or close it. It is valid until close()."""
        return self.WaitHandle()

    def _heard(self) -> int:
        with self._lock:
            return sum(sink.heard for sink in self._every_sink())

    def _wake_descriptor(self) -> int:
        """The read end of a pipe that close() writes one byte to and nobody drains, so that it stays readable
        from then on: wait() polls it beside the wait handle. Made on first use; its descriptors are closed when
        the manager is collected, not by close(), since a wait() on another thread may be about to poll it."""
        with self._lock:
            self._check_open()
            if self._wake is None:
                read_end, write_end = os.pipe()
                os.set_blocking(write_end, False)
                self._wake = (read_end, write_end)
                weakref.finalize(self, _close_descriptors, read_end, write_end)
            return self._wake[0]

    def wait(self, timeout: Optional[float] = None) -> int:
        """Blocks until something arrives, and delivers it: waits on the wait handle, then reads at once
        (ProcessIncomingMessagesNow), until a read has handed at least one message to the handlers or
        `timeout` seconds (None: no limit) have passed. Gives the number of messages the handlers heard, 0 on
        a timeout. Other threads may call the manager meanwhile: the lock is held only for each read.

        close() from another thread ends a wait at once: it raises ComError ("The communication manager was
        closed during wait."). A wait on a manager closed already raises ComError ("... is closed.")."""
        handle = self.fileno()
        waited_on = [(handle, select.POLLIN), (self._wake_descriptor(), select.POLLIN)]
        deadline = None if timeout is None else time.monotonic() + timeout
        ready = True  # a first read: what came before the handle was asked for has woken nobody
        while True:
            if self._closed:
                raise ComError(_errors.E_UNEXPECTED, "The communication manager was closed during wait.", "lxcomm")
            if ready:
                before = self._heard()
                self.ProcessIncomingMessagesNow()
                heard = self._heard() - before
                if heard:
                    return heard
            if deadline is not None and time.monotonic() >= deadline:
                return 0
            remaining = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            # poll, not select: a process with many files open gives the handle a number above FD_SETSIZE.
            ready = bool(_poll(waited_on, remaining))

    async def messages(self, *, after: Optional[int] = None) -> AsyncGenerator[Heard, None]:
        """An asynchronous iterator of what a handler hears: each message as Heard(type, text1, text2) with its
        Id as heard.id, the history of the incoming file first (as a newly advised handler hears it), then
        every message as it arrives, read on the event loop's wake-up through the wait handle. With `after`
        (an Id, as Advise takes it) it resumes after that message: only the messages above it, the history
        from the rotated files too where the file no longer holds it all. Closing the iterator (aclose(), or
        contextlib.aclosing around the loop; otherwise its collection once the loop is left) removes its
        handler. close() of the manager, from any thread or from the loop, ends it: it yields nothing more and
        the loop over it ends (StopAsyncIteration) at once, also while it waits. On a manager closed already,
        its first step raises ComError ("... is closed."). The calls run on the event loop's thread."""
        loop = asyncio.get_running_loop()
        arrived: Deque[Heard] = collections.deque()
        woken = asyncio.Event()

        def hear(message_id: int, kind: MessageType, text1: str, text2: str) -> None:
            arrived.append(Heard(kind, text1, text2, id=message_id))

        cookie = self.Advise(hear, after=after, ids=True)
        reader: Tuple[asyncio.AbstractEventLoop, Callable[[], None]] = (loop, woken.set)
        watched: Optional[int] = None
        try:
            with self._lock:
                if self._closed:
                    return
                # The loop waits on a descriptor of this iterator's own for the wait handle: another iterator on
                # the same loop cannot take its registration over, and close() on another thread, which closes
                # the component's descriptor, cannot leave the loop registered on a number that may be reused.
                watched = os.dup(self.fileno())
                self._readers.append(reader)
            loop.add_reader(watched, woken.set)
            if not self._read_unless_closed():
                return
            while True:
                while arrived and not self._closed:
                    yield arrived.popleft()
                if self._closed:
                    return
                await woken.wait()
                woken.clear()
                if not self._read_unless_closed():
                    return
        finally:
            with self._lock:
                if reader in self._readers:
                    self._readers.remove(reader)
                if not self._closed:
                    self.Unadvise(cookie)
            if watched is not None:
                loop.remove_reader(watched)
                os.close(watched)

    def _read_unless_closed(self) -> bool:
        """ProcessIncomingMessagesNow for messages(); False, and no failure, once close() has come first or
        came during the read."""
        try:
            if not self._closed:
                self.ProcessIncomingMessagesNow()
        except ComError:
            if not self._closed:
                raise
        return not self._closed

    # ---- Calls: the sinks they are handed ----

    def _new_frame(self) -> _Delivery:
        return _Delivery()

    def _method_of(self, name: str, dispid: int, doc: Optional[str],
                   parameters: List[str]) -> Tuple[Any, Optional[str], List[inspect.Parameter]]:
        lowered = name.lower()
        if lowered == "advise":
            advise, doc = self._make_advise(name, dispid, doc)
            return advise, doc, [inspect.Parameter("after", inspect.Parameter.KEYWORD_ONLY, default=None),
                                 inspect.Parameter("ids", inspect.Parameter.KEYWORD_ONLY, default=False)]
        if lowered == "writemessage":
            write_message, doc = self._make_write_message(name, dispid, doc, parameters)
            return write_message, doc, []
        if lowered in ("unadvise", "adviseafter"):
            # Whatever the type information says, their calls go the way that keeps the sinks' books (_called).
            def general(*args: Any, **kwargs: Any) -> Any:
                return self._call(name, args, kwargs, dispid)

            return general, doc, []
        return super()._method_of(name, dispid, doc, parameters)

    def _make_advise(self, name: str, dispid: int, doc: Optional[str]) -> Tuple[Callable[..., Any], str]:
        """Advise as the component declares it, with what lxcomm adds as keyword arguments: `after`, an Id to
        resume after (AdviseAfter by name), and `ids`, whether a callable hears each message's Id."""

        def advise(*args: Any, after: object = None, ids: object = False, **kwargs: Any) -> Any:
            if not isinstance(ids, bool):
                raise TypeError("%s() argument 'ids' must be bool, not %s" % (name, type(ids).__name__))
            if after is None:
                return self._call(name, args, kwargs, dispid, _Delivery(ids))
            # An Id the component refuses (a negative one) fails as the component says.
            if isinstance(after, bool) or not isinstance(after, int):
                raise TypeError("%s() argument 'after' must be int, not %s" % (name, type(after).__name__))
            if kwargs:
                with self._lock:
                    self._check_open()
                    resume = self._ids_of_names(["AdviseAfter"])[0]
                    parameters = self._signature(resume, "AdviseAfter")[2]
                kwargs = dict(kwargs, **{parameters[1] if len(parameters) > 1 else "afterId": after})
            else:
                args += (after,)
            return self._call("AdviseAfter", args, kwargs, frame=_Delivery(ids))

        doc = (doc or "%s(sink)" % name) + (
            "\n\nKeyword arguments of lxcomm's:\n"
            "  after=N   resume after the message N (AdviseAfter): the sink hears only the messages whose Id is\n"
            "            above N, the history first, read from the rotated files too where the incoming file\n"
            "            no longer holds all of it; N is an int, 0 or more (after=0: the whole history,\n"
            "            the rotated files' too, where Advise without it replays the incoming file alone)\n"
            "  ids=True  call a callable handler as handler(id, type, text1, text2); a handler with\n"
            "            OnMessageWithId(id, type, text1, text2) hears the Ids whatever ids says")
        return advise, doc

    def _make_write_message(self, name: str, dispid: int, doc: Optional[str],
                            parameters: List[str]) -> Tuple[Callable[..., Any], str]:
        """WriteMessage with its type judged here, by the rule lxcomm.peer.send follows: the component takes
        any number and uses up an Id on one without a keyword, writing nothing, and would read a bool, a
        float or a number in a str as a number."""
        type_name = parameters[0] if parameters else "type"

        def write_message(*args: Any, **kwargs: Any) -> Any:
            if args:
                args = (message_type_argument(args[0], name, type_name),) + args[1:]
            for key in kwargs:
                if key.lower() == type_name.lower():
                    kwargs[key] = message_type_argument(kwargs[key], name, type_name)
            return self._call(name, args, kwargs, dispid)

        doc = (doc or "%s(%s, text1, text2)" % (name, type_name)) + (
            "\n\n%s must be a MessageType, its value (1, 2, 4, 8, 16) or its keyword ('custom', 'intermediate',\n"
            "'stop', 'progress', 'message'); anything else raises TypeError before the call, so no Id is used up."
            % type_name)
        return write_message, doc

    def _called(self, name: str, args: Sequence[Any], kwargs: Dict[str, Any], result: object,
                frame: _Delivery) -> None:
        lowered = name.lower()
        if lowered in ("advise", "adviseafter") and frame and isinstance(result, int):
            self._sinks[result] = frame.pop()
        elif lowered == "unadvise":
            cookie = args[0] if args else next(iter(kwargs.values()), None)
            sink = self._sinks.pop(cookie, None)
            if sink is not None:
                sink.retire()

    def _finished(self, frame: _Delivery) -> None:
        """Sinks a call was handed but did not register: retired when the component let go of them, else kept
        callable until close(), since it may have passed them on."""
        for sink in frame:
            if sink.references:
                self._orphans.append(sink)
            else:
                sink.retire()

    def _argument_object(self, value: object, variant: VARIANT, frame: _Delivery, vt: Optional[int],
                         interface: Optional[GUID]) -> bool:
        """A handler becomes a sink, one that hands a callable each message's Id when the call says `ids`; only
        a parameter declared as the events interface (or IUnknown), or not known, takes one."""
        if not is_handler(value, frame.ids) or not _takes_handler(vt, interface):
            return False
        sink = value if isinstance(value, EventSink) else EventSink(value, frame.ids)
        frame.append(sink)
        variant.vt, variant.punkVal = _com.VT_UNKNOWN, sink.address
        return True

    def _what_it_takes(self, vt: Optional[int], interface: Optional[GUID], frame: _Delivery) -> str:
        handlers = HANDLER_WITH_IDS_TYPES if frame.ids else HANDLER_TYPES
        if vt is None:
            return "int, float, str, bool, None, %s or %s" % (CLIENT_TYPE, handlers)
        if _takes_handler(vt, interface):
            return handlers
        return super()._what_it_takes(vt, interface, frame)


class LateBoundDispatch(Dispatch):
    """A Dispatch for type checkers that do not know the component's members: any name is a method taking any
    arguments, as for a component of another program identifier that offers members of its own. It is the same
    object when the program runs; Dispatch itself declares the communication manager's members, so that a
    type checker refuses a misspelt one.

        manager = lxcomm.LateBoundDispatch("Other.ProgId", project=folder)
        manager.AnyMember(1, "two")
    """

    if TYPE_CHECKING:
        def __getattr__(self, name: str) -> Callable[..., Any]: ...


def _takes_handler(vt: Optional[int], interface: Optional[GUID]) -> bool:
    """Whether a parameter declared as (vt, interface), or not known (None), takes an event handler."""
    return vt is None or (vt == _com.VT_UNKNOWN and interface in (ILXCommunicationEvents.iid, IUnknown.iid))


def _close_descriptors(*descriptors: int) -> None:
    for descriptor in descriptors:
        os.close(descriptor)


def _required(pointer: ComPtr) -> ComPtr:
    if not pointer:
        raise ComError(_errors.E_NOINTERFACE, "The object does not offer %s." % pointer.interface.__name__, "lxcomm")
    return pointer
