"""Dispatch: the component created in this process and called by name."""

from __future__ import annotations

import asyncio
import collections
import ctypes
import functools
import inspect
import os
import select
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, AsyncGenerator, Callable, Deque, Dict, Iterator, List, Literal, Optional,
                    Sequence, Tuple, TypeVar, Union, cast, overload)

from . import _com, _loading, _sinks, _variant
from ._com import DISPPARAMS, EXCEPINFO, GUID, GUID_NULL, VARIANT, signed
from ._errors import ComError
from ._interfaces import (ComPtr, ILXCommunicationEvents, ILXCommunicationManager2, ILXCommunicationManager3,
                          ILXContainerRootConsumed, ILXContainerRootConsumerServer, ILXContainerRootServer, ITypeInfo,
                          IUnknown, call_checked, check, last_error)
from ._loading import Target
from ._sinks import HANDLER_TYPES, HANDLER_WITH_IDS_TYPES, EventSink, is_handler
from ._types import Handler, HandlerOfIds, HandlerWithIds, Heard, MessageType, MessageTypeLike, message_type_argument
from ._watch import _poll

_Manager = TypeVar("_Manager", bound="Dispatch")
# The project folder as Dispatch() takes it.
StrPath = Union[str, "os.PathLike[str]"]
# (VARTYPE, interface) of a parameter as the type library declares it.
_Declared = Tuple[int, GUID]
# A member as the type information describes it: its name, help text, parameter names and declared types.
_Signature = Tuple[str, Optional[str], List[str], Optional[List[_Declared]]]

# The project file name inside the project folder; the message files lie beside it.
PROJECT_FILE = "lxcomm.lxproj"

# What a call without arguments hands its handlers: no sink.
_NO_SINKS: Tuple[EventSink, ...] = ()

DISPATCH_METHOD = 0x1
DISPATCH_PROPERTYGET = 0x2


class _UnknownName(ComError, AttributeError):
    """A name the component's type library does not know; also an AttributeError, so hasattr() works."""


class Dispatch:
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

    @overload
    def __init__(self, progid_or_module: Optional[Target] = None, *, project: StrPath) -> None: ...

    @overload
    def __init__(self, progid_or_module: Optional[Target], project: StrPath) -> None: ...

    def __init__(self, progid_or_module: Optional[Target] = None, project: Optional[StrPath] = None) -> None:
        if project is None:
            raise TypeError("Dispatch needs project=DIR, the folder where the message files lie")
        self._lock = threading.RLock()
        self._closed = True
        # The references this object owns, released in the reverse order of their making. None until made,
        # which every use but _owned() comes after.
        self._dispatch = self._root = self._consumed = self._consumer = cast(ComPtr, None)
        self._type_info: Optional[ComPtr] = None
        self._sinks: Dict[int, EventSink] = {}  # cookie -> EventSink
        self._orphans: List[EventSink] = []  # sinks the component may hold under a cookie nobody was told
        self._running: List[Sequence[EventSink]] = []  # the sinks handed to each call on the stack, outermost first
        # (event loop, callback that wakes it) of each messages() iterator waiting.
        self._readers: List[Tuple[asyncio.AbstractEventLoop, Callable[[], None]]] = []
        # (read end, write end) of the pipe close() writes to, made by the first wait().
        self._wake: Optional[Tuple[int, int]] = None
        self._methods: Dict[str, Callable[..., Any]] = {}
        # What calls without arguments share (_make_bare_method).
        self._bare_records: Optional[Tuple[DISPPARAMS, VARIANT, EXCEPINFO, ctypes.c_uint32]] = None
        self._signatures: Dict[int, _Signature] = {}  # dispid -> (name, doc, parameter names, declared types or None)
        self._library_folder: Optional[str] = None
        folder = os.path.abspath(os.fspath(project))
        if not os.path.isdir(folder):
            raise ComError(_com.E_INVALIDARG, "The project folder %s is not a folder." % folder, "lxcomm")
        try:
            target = _loading.default_target() if progid_or_module is None else progid_or_module
            self._dispatch, self._library_folder = _loading.create(target)
            self._invoke_function = self._dispatch.function("Invoke")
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

    def _release_all(self) -> None:
        for pointer in self._owned():
            pointer.close()

    def __enter__(self: _Manager) -> _Manager:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<lxcomm.Dispatch %s>" % ("closed" if self._closed else "at 0x%x" % cast(int, self._dispatch.value))

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Removes every sink, disconnects the component from its container, releases it and shuts the
        framework down. Calling it again does nothing. Raises the first failure after doing all of it.

        From a handler, while the component is delivering: no handler of this manager is called any more, and
        the rest happens when the call that was delivering returns (that call then raises ComError). A wait()
        blocked on another thread raises ComError at once, and a messages() iterator waiting on an event loop
        ends (StopAsyncIteration), whichever thread calls it."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._methods.clear()
            # Whoever waits on another thread or event loop ends now, not at the next message or timeout.
            if self._wake is not None:
                os.write(self._wake[1], b"\0")
            for loop, wake in self._readers:
                try:
                    loop.call_soon_threadsafe(wake)
                except RuntimeError:
                    pass  # its loop is closed: nothing waits there any more
            self._readers.clear()
            if self._running:
                # The component is on this thread's stack, inside a call: releasing it now would pull its
                # object and the framework's type information from under that call.
                for sink in self._every_sink():
                    sink.silenced = True
                return
            failure = self._tear_down()
        if failure is not None:
            raise failure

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
                self._invoke("Unadvise", self._ids_of_names(["Unadvise"])[0], (cookie,), {}, [])
            except ComError as failure:
                first_failure = first_failure or failure
        try:
            call_checked("OnDisconnect", self._consumer.function("OnDisconnect"), self._consumer.value,
                         self._consumed.value)
        except ComError as failure:
            first_failure = first_failure or failure
        self._signatures.clear()
        self._release_all()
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
                raise ComError(_com.E_UNEXPECTED, "The communication manager was closed during wait.", "lxcomm")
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

    def __dir__(self) -> List[str]:
        """The component's methods and properties as its type information names them, beside this object's own
        attributes (fileno, wait, messages, close...)."""
        with self._lock:
            members = self._member_names() if not self._closed else []
        return sorted(set(super().__dir__()) | set(members))

    def _member_names(self) -> List[str]:
        """The names of the members the type information describes; none when it cannot be read."""
        try:
            info = self._get_type_info()
            count = ctypes.c_uint32()
            check(info.call("GetFuncCount", ctypes.byref(count)))
            get_id = info.function("GetFuncId")
            names = []
            for index in range(count.value):
                dispid = ctypes.c_int32()
                check(get_id(info.value, index, ctypes.byref(dispid)))
                names.append(self._describe(dispid.value, "")[0])
            return [name for name in names if name]
        except ComError:
            return []

    def _member(self, name: str) -> Callable[..., Any]:
        """The component's member `name` as a method, made from its type information the first time."""
        if name.startswith("_"):
            raise AttributeError(name)
        with self._lock:
            bound = self._methods.get(name)
            if bound is None:
                bound = self._methods[name] = self._make_method(name)
            return bound

    if not TYPE_CHECKING:
        # Any other name is the component's member of that name. Type checkers do not see it, so that they
        # refuse a name the component does not have; LateBoundDispatch lets them take any.
        __getattr__ = _member

    def _check_open(self) -> None:
        if self._closed:
            raise ComError(_com.E_UNEXPECTED, "The communication manager is closed.", "lxcomm")

    def _ids_of_names(self, names: List[str]) -> List[int]:
        """Dispatch identifiers of a member (first name) and of its parameters (further names)."""
        buffers = [ctypes.create_string_buffer(_com.utf16z(name)) for name in names]
        pointers = (ctypes.c_void_p * len(names))(*[ctypes.addressof(b) for b in buffers])
        ids = (ctypes.c_int32 * len(names))()
        _com.SetErrorInfo(0, None)
        hr = self._dispatch.call("GetIDsOfNames", ctypes.byref(GUID_NULL), pointers, len(names), 0, ids)
        if hr == signed(_com.DISP_E_UNKNOWNNAME):
            unknown = [n for n, i in zip(names, ids) if i == -1]
            if ids[0] == -1:
                raise _UnknownName(hr, "The component has no method %s." % names[0], "lxcomm")
            raise ComError(hr, "%s has no parameter %s." % (names[0], ", ".join(unknown)), "lxcomm")
        check(hr, "GetIDsOfNames")
        return list(ids)

    def _make_method(self, name: str) -> Callable[..., Any]:
        self._check_open()
        dispid = self._ids_of_names([name])[0]
        name, doc, parameters, _ = self._signature(dispid, name)
        extra: List[inspect.Parameter] = []
        call: Any
        if name.lower() == "advise":
            call, doc = self._make_advise(name, dispid, doc)
            extra = [inspect.Parameter("after", inspect.Parameter.KEYWORD_ONLY, default=None),
                     inspect.Parameter("ids", inspect.Parameter.KEYWORD_ONLY, default=False)]
        elif name.lower() == "writemessage":
            call, doc = self._make_write_message(name, dispid, doc, parameters)
        elif not parameters and name.lower() not in ("unadvise", "adviseafter"):
            call = self._make_bare_method(name, dispid)
        else:
            def general(*args: Any, **kwargs: Any) -> Any:
                return self._call(name, args, kwargs, dispid)

            call = general
        call.__name__ = name
        call.__qualname__ = "ILXCommunicationManager." + name
        call.__doc__ = doc
        call.__signature__ = inspect.Signature(
            [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in parameters] + extra)
        method: Callable[..., Any] = call
        return method

    def _make_advise(self, name: str, dispid: int, doc: Optional[str]) -> Tuple[Callable[..., Any], str]:
        """Advise as the component declares it, with what lxcomm adds as keyword arguments: `after`, an Id to
        resume after (AdviseAfter by name), and `ids`, whether a callable hears each message's Id."""

        def advise(*args: Any, after: object = None, ids: object = False, **kwargs: Any) -> Any:
            if not isinstance(ids, bool):
                raise TypeError("%s() argument 'ids' must be bool, not %s" % (name, type(ids).__name__))
            if after is None:
                return self._call(name, args, kwargs, dispid, ids=ids)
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
            return self._call("AdviseAfter", args, kwargs, ids=ids)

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

    def _signature(self, dispid: int, name: str) -> _Signature:
        signature = self._signatures.get(dispid)
        if signature is None:
            name, doc, parameters = self._describe(dispid, name)
            signature = self._signatures[dispid] = (name, doc, parameters, self._declared_types(dispid, parameters))
        return signature

    def _declared_types(self, dispid: int, parameters: List[str]) -> Optional[List[_Declared]]:
        """(VARTYPE, interface) of each parameter as the type library declares it, or None when the library's
        file is not at hand; arguments are then passed as they are and the component judges them."""
        if self._library_folder is None:
            return None
        room = max(len(parameters), 1)
        types, interfaces, count = (ctypes.c_uint16 * room)(), (GUID * room)(), ctypes.c_uint32()
        # The newest interface describes every member; a module of before it, those it has.
        for interface in (ILXCommunicationManager3, ILXCommunicationManager2):
            hr = _com.LXGetParameterTypes(os.fsencode(self._library_folder),
                                          ctypes.byref(_loading.LIBID_LXCommunicationManager),
                                          ctypes.byref(interface.iid), dispid, types, interfaces, room,
                                          ctypes.byref(count))
            _com.SetErrorInfo(0, None)
            if hr == _com.S_OK:
                break
        if hr != _com.S_OK or count.value != len(parameters):
            return None
        return [(types[i], GUID.from_buffer_copy(interfaces[i])) for i in range(count.value)]

    def _get_type_info(self) -> ComPtr:
        """The component's ITypeInfo, asked for once and kept until close()."""
        if not self._type_info:
            info = ctypes.c_void_p()
            _com.SetErrorInfo(0, None)
            check(self._dispatch.call("GetTypeInfo", 0, 0, ctypes.byref(info)), "GetTypeInfo")
            self._type_info = ComPtr(ITypeInfo, info.value)
        return self._type_info

    def _describe(self, dispid: int, name: str) -> Tuple[str, Optional[str], List[str]]:
        """The member's name as the type library spells it, its help string and its parameter names."""
        try:
            info = self._get_type_info()
            member, help_pointer = ctypes.c_void_p(), ctypes.c_void_p()
            check(info.call("GetDocumentation", dispid, ctypes.byref(member), ctypes.byref(help_pointer), None,
                            None))
            name = _com.take_text(member.value) or name
            help_text = _com.take_text(help_pointer.value)
            names = (ctypes.c_void_p * 16)()
            count = ctypes.c_uint32()
            check(info.call("GetNames", dispid, names, len(names), ctypes.byref(count)))
            texts = [_com.take_text(names[i]) for i in range(count.value)]
            parameters = texts[1:]
        except ComError:
            return name, None, []
        doc = "%s(%s)" % (name, ", ".join(parameters))
        if help_text:
            doc += "\n\n" + help_text + ("" if help_text.endswith(".") else ".")
        return name, doc, parameters

    def _call(self, name: str, args: Sequence[Any], kwargs: Dict[str, Any], dispid: Optional[int] = None,
              ids: bool = False) -> Any:
        with self._lock:
            self._check_open()
            sinks: List[EventSink] = []
            self._running.append(sinks)
            cause: Optional[BaseException] = None
            try:
                if dispid is None:
                    dispid = self._ids_of_names([name])[0]
                result = self._invoke(name, dispid, args, kwargs, sinks, ids)
                self._note_sinks(name, args, kwargs, result, sinks)
                if not self._closed:
                    return result
            except Exception as failure:
                if not self._closed:
                    raise
                cause = failure
            finally:
                self._running.pop()
                self._settle(sinks)
                # close() from a handler left the release to the outermost call, now that it has returned.
                if self._closed and not self._running and self._dispatch:
                    cause = cause or self._tear_down()
            raise ComError(_com.E_UNEXPECTED, "The communication manager was closed during %s." % name,
                           "lxcomm") from cause

    def _make_bare_method(self, name: str, dispid: int) -> Callable[..., Any]:
        """The method of a member without parameters. Called without arguments, it invokes `dispid` through
        records made once (the manager's DISPPARAMS, result, exception record and argument error index, and
        Invoke without ctypes' argument conversions), in one frame, with what _call does around it: the same
        locking, delivery bookkeeping, failures and close() from a handler. Only the outermost call on the stack
        uses the records: a handler that calls the manager again goes the general way, as does a call with
        arguments, which the component refuses."""
        if self._bare_records is None:
            self._bare_records = (DISPPARAMS(None, None, 0, 0), VARIANT(), EXCEPINFO(), ctypes.c_uint32(0xFFFFFFFF))
        params, result, exception, faulty = self._bare_records
        invoke = functools.partial(_com.unchecked(self._invoke_function), ctypes.c_void_p(self._dispatch.value),
                                   dispid, ctypes.byref(GUID_NULL), 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                   ctypes.byref(params), ctypes.byref(result), ctypes.byref(exception),
                                   ctypes.byref(faulty))
        acquire, release, running, general = self._lock.acquire, self._lock.release, self._running, self._call
        push, pop = running.append, running.pop
        clear_error_info, pending, take, empty = _com.clear_error_info, _sinks.pending, _variant.take, _com.VT_EMPTY

        def call(*args: Any, **kwargs: Any) -> Any:
            acquire()  # the manager's lock, as in _call; acquire and release cost less than a with block
            try:
                if args or kwargs or running or self._closed:
                    return general(name, args, kwargs, dispid)
                push(_NO_SINKS)
                cause: Optional[BaseException] = None
                try:
                    pending.failure = None
                    clear_error_info()
                    hr = invoke()
                    cause = pending.failure
                    if cause is not None:
                        pending.failure = None
                    if hr < 0:
                        try:
                            failure = self._failure(hr, exception, None, name)
                        finally:
                            # Its texts are freed: the next call starts from an empty record.
                            ctypes.memset(ctypes.addressof(exception), 0, ctypes.sizeof(exception))
                            faulty.value = 0xFFFFFFFF
                        if cause is not None and not isinstance(cause, Exception):
                            raise cause  # KeyboardInterrupt, SystemExit: the script's own business
                        raise failure from cause
                    cause = None
                    value = None if result.vt == empty else take(result)
                    if not self._closed:
                        return value
                except Exception as failure:
                    if not self._closed:
                        raise
                    cause = failure
                finally:
                    pop()
                    # close() from a handler left the release to the outermost call, now that it has returned.
                    if self._closed and not running and self._dispatch:
                        cause = cause or self._tear_down()
                raise ComError(_com.E_UNEXPECTED, "The communication manager was closed during %s." % name,
                               "lxcomm") from cause
            finally:
                release()

        return call

    def _note_sinks(self, name: str, args: Sequence[Any], kwargs: Dict[str, Any], result: object,
                    sinks: List[EventSink]) -> None:
        lowered = name.lower()
        if lowered in ("advise", "adviseafter") and sinks and isinstance(result, int):
            self._sinks[result] = sinks.pop()
        elif lowered == "unadvise":
            cookie = args[0] if args else next(iter(kwargs.values()), None)
            sink = self._sinks.pop(cookie, None)
            if sink is not None:
                sink.retire()

    def _settle(self, sinks: List[EventSink]) -> None:
        """Sinks a call was handed but did not register: retired when the component let go of them, else kept
        callable until close(), since it may have passed them on."""
        for sink in sinks:
            if sink.references:
                self._orphans.append(sink)
            else:
                sink.retire()

    def _invoke(self, name: str, dispid: int, args: Sequence[Any], kwargs: Dict[str, Any], sinks: List[EventSink],
                ids: bool = False) -> _variant.Value:
        _, _, parameters, declared = self._signature(dispid, name)
        folded = [p.lower() for p in parameters]
        count = len(args) + len(kwargs)
        variants = (VARIANT * max(count, 1))()
        named = (ctypes.c_int32 * max(len(kwargs), 1))()
        keys = list(kwargs)
        # Argument names in rgvarg order: the named ones first, then positions last first.
        names: List[Union[str, int]] = list(keys)
        bstrs: List[int] = []
        try:
            if kwargs:
                dispids = self._ids_of_names([name] + keys)
                for i, key in enumerate(keys):
                    index = folded.index(key.lower()) if key.lower() in folded else None
                    self._to_variant(kwargs[key], variants[i], bstrs, sinks, name,
                                     parameters[index] if index is not None else key,
                                     declared[index] if declared and index is not None else None, ids)
                    named[i] = dispids[i + 1]
            for j, value in enumerate(reversed(args)):
                index = len(args) - 1 - j
                self._to_variant(value, variants[len(kwargs) + j], bstrs, sinks, name,
                                 parameters[index] if index < len(parameters) else "argument %d" % (index + 1),
                                 declared[index] if declared and index < len(declared) else None, ids)
                names.append(index)
            params = DISPPARAMS(variants, named if kwargs else None, count, len(kwargs))
            result = VARIANT()
            exception = EXCEPINFO()
            faulty = ctypes.c_uint32(0xFFFFFFFF)
            _sinks.pending.failure = None
            _com.SetErrorInfo(0, None)
            # As script hosts do: a name may be a method or a property to read (WaitHandle).
            hr = self._invoke_function(self._dispatch.value, dispid, ctypes.byref(GUID_NULL), 0,
                                       DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                       ctypes.byref(params), ctypes.byref(result), ctypes.byref(exception),
                                       ctypes.byref(faulty))
            cause, _sinks.pending.failure = getattr(_sinks.pending, "failure", None), None
            if hr < 0:
                failure = self._failure(hr, exception, names[faulty.value] if faulty.value < count else None, name)
                if cause is not None and not isinstance(cause, Exception):
                    raise cause  # KeyboardInterrupt, SystemExit: the script's own business
                raise failure from cause
            return _variant.take(result)
        finally:
            for bstr in bstrs:
                _com.SysFreeString(bstr)

    @staticmethod
    def _failure(hr: int, exception: EXCEPINFO, argument: Union[str, int, None], name: str) -> ComError:
        description = _com.take_text(exception.bstrDescription)
        source = _com.take_text(exception.bstrSource)
        _com.SysFreeString(exception.bstrHelpFile)
        if hr == signed(_com.DISP_E_EXCEPTION):
            hr = exception.scode or (0x80040200 + exception.wCode if exception.wCode else _com.E_FAIL)
        elif not description:
            error = last_error(hr)
            description, source = error.description, error.source
        failure = ComError(hr, description, source)
        if argument is not None:
            what = ("argument %d" % (argument + 1)) if isinstance(argument, int) else "argument %s" % argument
            failure.description += " (%s, %s)" % (name, what)
            failure.args = (failure.hresult, failure.description, failure.source)
        return failure

    @staticmethod
    def _to_variant(value: object, variant: VARIANT, bstrs: List[int], sinks: List[EventSink], member: str,
                    parameter: str, declared: Optional[_Declared], ids: bool = False) -> None:
        """Fills `variant` with `value` for `parameter` of `member`, declared as (VARTYPE, interface) or not
        known (None). Numbers and strings go to the component as they are, which converts or refuses them as
        its type library says; what lxcomm cannot pass at all, or what the parameter can never take, raises
        TypeError before anything is made for it. A handler becomes a sink, one that hands a callable each
        message's Id with `ids`."""
        vt, interface = declared if declared is not None else (None, None)
        takes_pointer = vt in (_com.VT_UNKNOWN, _com.VT_DISPATCH)
        takes_handler = vt is None or (vt == _com.VT_UNKNOWN and interface in (ILXCommunicationEvents.iid,
                                                                                IUnknown.iid))
        takes_manager = vt is None or vt == _com.VT_DISPATCH or (vt == _com.VT_UNKNOWN and interface == IUnknown.iid)
        if value is None or isinstance(value, (bool, int, float, str)) and not takes_pointer:
            _variant.put(variant, value, bstrs)
        elif isinstance(value, Dispatch) and takes_manager:
            value._check_open()
            variant.vt, variant.punkVal = _com.VT_DISPATCH, value._dispatch.value
        elif is_handler(value, ids) and takes_handler:
            sink = value if isinstance(value, EventSink) else EventSink(value, ids)
            sinks.append(sink)
            variant.vt, variant.punkVal = _com.VT_UNKNOWN, sink.address
        else:
            raise TypeError("%s() argument %r must be %s, not %s"
                            % (member, parameter, _what_it_takes(vt, interface, ids), type(value).__name__))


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


def _what_it_takes(vt: Optional[int], interface: Optional[GUID], ids: bool = False) -> str:
    """The Python types a parameter declared as `vt` takes, for a TypeError; `ids`: a handler must hear Ids."""
    handlers = HANDLER_WITH_IDS_TYPES if ids else HANDLER_TYPES
    if vt is None:
        return "int, float, str, bool, None, an lxcomm.Dispatch or " + handlers
    if vt == _com.VT_UNKNOWN and interface in (ILXCommunicationEvents.iid, IUnknown.iid):
        return handlers
    if vt == _com.VT_DISPATCH:
        return "an lxcomm.Dispatch"
    if vt == _com.VT_UNKNOWN:
        return "an object of interface %s (lxcomm makes none)" % interface
    if vt == _com.VT_BSTR:
        return "str"
    if vt == _com.VT_R8:
        return "float or int"
    return "int"


def _close_descriptors(*descriptors: int) -> None:
    for descriptor in descriptors:
        os.close(descriptor)


def _required(pointer: ComPtr) -> ComPtr:
    if not pointer:
        raise ComError(_com.E_NOINTERFACE, "The object does not offer %s." % pointer.interface.__name__, "lxcomm")
    return pointer
