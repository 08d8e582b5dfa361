"""The late-bound client: one object called by name through its IDispatch, as its type information describes
its members, whatever component it is. The communication manager (_manager.py) is built on it; it adds what
that component's calls hand over (event sinks) and what they need around them.

Members become methods when they are first asked for, with the names, help texts and parameters the type
information gives. Arguments go in as VARIANTs, the types the type library declares for the parameters
judging what can be passed at all; a failure of a call raises ComError with the description and source the
object left. Calls take turns under the client's lock, and an object's callbacks may call the client again
or close it: the object is then released once the outermost call has returned."""

from __future__ import annotations

import ctypes
import functools
import inspect
import os
import threading
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generic, List, NamedTuple, Optional, Sequence, Tuple, TypeVar,
                    Union, cast)

from . import _com, _errors, _variant
from ._com import DISPPARAMS, EXCEPINFO, GUID, GUID_NULL, VARIANT, signed
from ._errors import ComError
from ._interfaces import ComPtr, ITypeInfo, IUnknown, check, last_error

_Client = TypeVar("_Client", bound="LateBoundClient[Any]")
# What one call on the stack keeps of what it made of its arguments for the object to call back; its kind is
# the subclass's (the manager's: the event sinks a call made of handlers).
_Frame = TypeVar("_Frame")
# (VARTYPE, interface) of a parameter as the type library declares it.
Declared = Tuple[int, GUID]
# A member as the type information describes it: its name, help text, parameter names and declared types.
Signature = Tuple[str, Optional[str], List[str], Optional[List[Declared]]]

DISPATCH_METHOD = 0x1
DISPATCH_PROPERTYGET = 0x2

class _Pending(threading.local):
    """The exception a callback made in Python raised during the current call on this thread (a handler behind
    an event sink), so that the call's ComError can name it as its cause. Every call by name takes it and
    leaves None, which a call without arguments relies on instead of clearing it before it starts."""

    failure: Optional[BaseException] = None


pending = _Pending()


class TypeLibrary(NamedTuple):
    """Where the parameters' declared types are read: the folder of the type library file, the library's
    identifier, and the interfaces that describe the members, the one to ask first first."""

    folder: str
    libid: GUID
    interfaces: Tuple[GUID, ...]


class UnknownName(ComError, AttributeError):
    """A name the object's type information does not know; also an AttributeError, so hasattr() works."""


class LateBoundClient(Generic[_Frame]):
    """One object's members called by name through its IDispatch. Any attribute not its own is the object's
    member of that name; dir() lists them. A subclass attaches the object (_attach) and says what a call
    keeps of the arguments it makes callable objects of (_new_frame, _argument_object)."""

    # What the client is called in its failures ("The object is closed.").
    _title = "object"
    # The interface the members' methods are named after (their __qualname__).
    _interface_name = "IDispatch"

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._closed = True
        # None until attached, which every use but _owned() comes after.
        self._dispatch = cast(ComPtr, None)
        self._type_info: Optional[ComPtr] = None
        self._type_library: Optional[TypeLibrary] = None
        self._running: List[_Frame] = []  # what each call on the stack made of its arguments, outermost first
        # A call without arguments is on this thread's stack (_make_bare_method): it makes nothing of its
        # arguments, so it takes no place on _running, whose list costs more to grow and shrink than this flag.
        self._bare_busy = False
        self._methods: Dict[str, Callable[..., Any]] = {}
        # What calls without arguments share (_make_bare_method).
        self._bare_records: Optional[Tuple[DISPPARAMS, VARIANT, EXCEPINFO, ctypes.c_uint32]] = None
        self._invoke_clears_error_info = False  # set by _attach
        self._signatures: Dict[int, Signature] = {}  # dispid -> (name, doc, parameter names, declared types or None)

    def _attach(self, dispatch: ComPtr, type_library: Optional[TypeLibrary], clears_error_info: bool = False) -> None:
        """Makes `dispatch`, whose reference the client now owns, the object it calls; `type_library`, when at
        hand, declares the types of its members' parameters. `clears_error_info`: the object's Invoke clears
        the thread's error info before anything else it does, so that a call without arguments need not clear
        it first (a foreign call as dear as a sixth of the whole call)."""
        self._dispatch = dispatch
        self._invoke_clears_error_info = clears_error_info
        self._invoke_function = dispatch.function("Invoke")
        self._type_library = type_library

    # ---- What a subclass adds ----

    def _new_frame(self) -> _Frame:
        """What a call keeps of what it makes of its arguments, pushed on _running for the call's length."""
        raise NotImplementedError

    def _argument_object(self, value: object, variant: VARIANT, frame: _Frame, vt: Optional[int],
                         interface: Optional[GUID]) -> bool:
        """Fills `variant` with an object made of `value` for the object to call, noted in `frame`, when
        `value` is such and the parameter, declared as (vt, interface) or not known (None), takes it; False
        when not."""
        return False

    def _called(self, name: str, args: Sequence[Any], kwargs: Dict[str, Any], result: object,
                frame: _Frame) -> None:
        """Bookkeeping after a successful call by name."""

    def _finished(self, frame: _Frame) -> None:
        """What the call that kept `frame` made and did not hand on, once it has returned."""

    def _closing(self) -> None:
        """close() has begun, under the lock: what waits on the client is woken. The object may still be in a
        call on this thread's stack (_in_call), which releases it when it returns."""

    def _owned(self) -> List[ComPtr]:
        """The references this object holds, in the order they are released: the last made first."""
        return [p for p in (self._type_info, self._dispatch) if p]

    def _in_call(self) -> bool:
        """Whether a call on the object is on this thread's stack (under the lock, only this thread's can be)."""
        return self._bare_busy or bool(self._running)

    def _tear_down(self) -> Optional[ComError]:
        """Releases the object; gives the first failure instead of raising it."""
        self._signatures.clear()
        self._release_all()
        return None

    # ---- Its life ----

    def _release_all(self) -> None:
        for pointer in self._owned():
            pointer.close()

    def __enter__(self: _Client) -> _Client:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Releases the object. Calling it again does nothing. From a callback, while the object is in a call,
        the release waits until that call has returned (the call then raises ComError)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._methods.clear()
            self._closing()
            if self._in_call():
                # The object is on this thread's stack, inside a call: releasing it now would pull it and the
                # framework's type information from under that call.
                return
            failure = self._tear_down()
        if failure is not None:
            raise failure

    def _check_open(self) -> None:
        if self._closed:
            raise ComError(_errors.E_UNEXPECTED, "The %s is closed." % self._title, "lxcomm")

    # ---- Names and type information ----

    def __dir__(self) -> List[str]:
        """The object's methods and properties as its type information names them, beside this object's own
        attributes."""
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
        """The object's member `name` as a method, made from its type information the first time."""
        if name.startswith("_"):
            raise AttributeError(name)
        with self._lock:
            bound = self._methods.get(name)
            if bound is None:
                bound = self._methods[name] = self._make_method(name)
            return bound

    if not TYPE_CHECKING:
        # Any other name is the object's member of that name. Type checkers do not see it, so that they refuse
        # a name a subclass does not declare.
        __getattr__ = _member

    def _ids_of_names(self, names: List[str]) -> List[int]:
        """Dispatch identifiers of a member (first name) and of its parameters (further names)."""
        buffers = [ctypes.create_string_buffer(_com.utf16z(name)) for name in names]
        pointers = (ctypes.c_void_p * len(names))(*[ctypes.addressof(b) for b in buffers])
        ids = (ctypes.c_int32 * len(names))()
        _com.SetErrorInfo(0, None)
        hr = self._dispatch.call("GetIDsOfNames", ctypes.byref(GUID_NULL), pointers, len(names), 0, ids)
        if hr == signed(_errors.DISP_E_UNKNOWNNAME):
            unknown = [n for n, i in zip(names, ids) if i == -1]
            if ids[0] == -1:
                raise UnknownName(hr, "The component has no method %s." % names[0], "lxcomm")
            raise ComError(hr, "%s has no parameter %s." % (names[0], ", ".join(unknown)), "lxcomm")
        check(hr, "GetIDsOfNames")
        return list(ids)

    def _signature(self, dispid: int, name: str) -> Signature:
        signature = self._signatures.get(dispid)
        if signature is None:
            name, doc, parameters = self._describe(dispid, name)
            signature = self._signatures[dispid] = (name, doc, parameters, self._declared_types(dispid, parameters))
        return signature

    def _declared_types(self, dispid: int, parameters: List[str]) -> Optional[List[Declared]]:
        """(VARTYPE, interface) of each parameter as the type library declares it, or None when the library's
        file is not at hand; arguments are then passed as they are and the object judges them."""
        library = self._type_library
        if library is None:
            return None
        room = max(len(parameters), 1)
        types, interfaces, count = (ctypes.c_uint16 * room)(), (GUID * room)(), ctypes.c_uint32()
        hr = _errors.E_FAIL
        for iid in library.interfaces:
            hr = _com.LXGetParameterTypes(os.fsencode(library.folder), ctypes.byref(library.libid), ctypes.byref(iid),
                                          dispid, types, interfaces, room, ctypes.byref(count))
            _com.SetErrorInfo(0, None)
            if hr == _errors.S_OK:
                break
        if hr != _errors.S_OK or count.value != len(parameters):
            return None
        return [(types[i], GUID.from_buffer_copy(interfaces[i])) for i in range(count.value)]

    def _get_type_info(self) -> ComPtr:
        """The object's ITypeInfo, asked for once and kept until close()."""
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

    # ---- Methods ----

    def _make_method(self, name: str) -> Callable[..., Any]:
        self._check_open()
        dispid = self._ids_of_names([name])[0]
        name, doc, parameters, _ = self._signature(dispid, name)
        call, doc, extra = self._method_of(name, dispid, doc, parameters)
        call.__name__ = name
        call.__qualname__ = self._interface_name + "." + name
        call.__doc__ = doc
        call.__signature__ = inspect.Signature(
            [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in parameters] + extra)
        method: Callable[..., Any] = call
        return method

    def _method_of(self, name: str, dispid: int, doc: Optional[str],
                   parameters: List[str]) -> Tuple[Any, Optional[str], List[inspect.Parameter]]:
        """The function that calls the member, its help text and the keyword parameters it adds to the member's
        own: a member without parameters takes the way of calls without arguments (_make_bare_method)."""
        if not parameters:
            return self._make_bare_method(name, dispid), doc, []

        def general(*args: Any, **kwargs: Any) -> Any:
            return self._call(name, args, kwargs, dispid)

        return general, doc, []

    def _call(self, name: str, args: Sequence[Any], kwargs: Dict[str, Any], dispid: Optional[int] = None,
              frame: Optional[_Frame] = None) -> Any:
        """Calls the member `name` (`dispid`, when known) with `args` and `kwargs`; `frame` keeps what the
        call makes of them (a new one by default)."""
        with self._lock:
            self._check_open()
            if frame is None:
                frame = self._new_frame()
            self._running.append(frame)
            cause: Optional[BaseException] = None
            try:
                if dispid is None:
                    dispid = self._ids_of_names([name])[0]
                result = self._invoke(name, dispid, args, kwargs, frame)
                self._called(name, args, kwargs, result, frame)
                if not self._closed:
                    return result
            except Exception as failure:
                if not self._closed:
                    raise
                cause = failure
            finally:
                self._running.pop()
                self._finished(frame)
                # close() from a callback left the release to the outermost call, now that it has returned.
                if self._closed and not self._in_call() and self._dispatch:
                    cause = cause or self._tear_down()
            raise ComError(_errors.E_UNEXPECTED, "The %s was closed during %s." % (self._title, name),
                           "lxcomm") from cause

    def _make_bare_method(self, name: str, dispid: int) -> Callable[..., Any]:
        """The method of a member without parameters. Called without arguments, it invokes `dispid` through
        records made once (the client's DISPPARAMS, result, exception record and argument error index, and
        Invoke without ctypes' argument conversions), in one frame, with what _call does around it: the same
        locking, failures and close() from a callback. Only the outermost call on the stack uses the records:
        a callback that calls the client again goes the general way, as does a call with arguments, which the
        object refuses."""
        if self._bare_records is None:
            self._bare_records = (DISPPARAMS(None, None, 0, 0), VARIANT(), EXCEPINFO(), ctypes.c_uint32(0xFFFFFFFF))
        params, result, exception, faulty = self._bare_records
        # The object's pointer goes as a reference to a byte at its address, which ctypes passes as it is where
        # a c_void_p would be converted on each call.
        this = ctypes.byref(ctypes.c_char.from_address(cast(int, self._dispatch.value)))
        invoke: Callable[[], int] = functools.partial(
            _com.unchecked(self._invoke_function), this, dispid, ctypes.byref(GUID_NULL), 0,
            DISPATCH_METHOD | DISPATCH_PROPERTYGET, ctypes.byref(params), ctypes.byref(result),
            ctypes.byref(exception), ctypes.byref(faulty))
        if not self._invoke_clears_error_info:
            invoke = _clearing_error_info_first(invoke)
        acquire, release, running, general = self._lock.acquire, self._lock.release, self._running, self._call
        take, empty = _variant.take, _com.VT_EMPTY
        closed_during = "The %s was closed during %s." % (self._title, name)

        def call(*args: Any, **kwargs: Any) -> Any:
            acquire()  # the client's lock, as in _call; acquire and release cost less than a with block
            try:
                if args or kwargs or self._bare_busy or running or self._closed:
                    return general(name, args, kwargs, dispid)
                self._bare_busy = True
                cause: Optional[BaseException] = None
                try:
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
                    self._bare_busy = False
                    # close() from a callback left the release to the outermost call, now that it has returned.
                    if self._closed and not running and self._dispatch:
                        cause = cause or self._tear_down()
                raise ComError(_errors.E_UNEXPECTED, closed_during, "lxcomm") from cause
            finally:
                release()

        return call

    def _invoke(self, name: str, dispid: int, args: Sequence[Any], kwargs: Dict[str, Any],
                frame: _Frame) -> _variant.Value:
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
                    self._to_variant(kwargs[key], variants[i], bstrs, frame, name,
                                     parameters[index] if index is not None else key,
                                     declared[index] if declared and index is not None else None)
                    named[i] = dispids[i + 1]
            for j, value in enumerate(reversed(args)):
                index = len(args) - 1 - j
                self._to_variant(value, variants[len(kwargs) + j], bstrs, frame, name,
                                 parameters[index] if index < len(parameters) else "argument %d" % (index + 1),
                                 declared[index] if declared and index < len(declared) else None)
                names.append(index)
            params = DISPPARAMS(variants, named if kwargs else None, count, len(kwargs))
            result = VARIANT()
            exception = EXCEPINFO()
            faulty = ctypes.c_uint32(0xFFFFFFFF)
            pending.failure = None
            _com.SetErrorInfo(0, None)
            # As script hosts do: a name may be a method or a property to read (WaitHandle).
            hr = self._invoke_function(self._dispatch.value, dispid, ctypes.byref(GUID_NULL), 0,
                                       DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                       ctypes.byref(params), ctypes.byref(result), ctypes.byref(exception),
                                       ctypes.byref(faulty))
            cause, pending.failure = pending.failure, None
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
        if hr == signed(_errors.DISP_E_EXCEPTION):
            hr = exception.scode or (0x80040200 + exception.wCode if exception.wCode else _errors.E_FAIL)
        elif not description:
            error = last_error(hr)
            description, source = error.description, error.source
        failure = ComError(hr, description, source)
        if argument is not None:
            what = ("argument %d" % (argument + 1)) if isinstance(argument, int) else "argument %s" % argument
            failure.description += " (%s, %s)" % (name, what)
            failure.args = (failure.hresult, failure.description, failure.source)
        return failure

    # ---- Arguments ----

    def _to_variant(self, value: object, variant: VARIANT, bstrs: List[int], frame: _Frame, member: str,
                    parameter: str, declared: Optional[Declared]) -> None:
        """Fills `variant` with `value` for `parameter` of `member`, declared as (VARTYPE, interface) or not
        known (None). Numbers and strings go to the object as they are, which converts or refuses them as
        its type library says; a client goes as its object's IDispatch, and what _argument_object makes a
        callable object of as that object. What lxcomm cannot pass at all, or what the parameter can never
        take, raises TypeError before anything is made for it."""
        vt, interface = declared if declared is not None else (None, None)
        takes_pointer = vt in (_com.VT_UNKNOWN, _com.VT_DISPATCH)
        if value is None or isinstance(value, (bool, int, float, str)) and not takes_pointer:
            _variant.put(variant, value, bstrs)
        elif isinstance(value, LateBoundClient) and takes_client(vt, interface):
            value._check_open()
            variant.vt, variant.punkVal = _com.VT_DISPATCH, value._dispatch.value
        elif not self._argument_object(value, variant, frame, vt, interface):
            raise TypeError("%s() argument %r must be %s, not %s"
                            % (member, parameter, self._what_it_takes(vt, interface, frame), type(value).__name__))

    def _what_it_takes(self, vt: Optional[int], interface: Optional[GUID], frame: _Frame) -> str:
        """The Python types a parameter declared as `vt` takes, for a TypeError."""
        if vt is None:
            return "int, float, str, bool, None or " + CLIENT_TYPE
        if takes_client(vt, interface):
            return CLIENT_TYPE
        if vt == _com.VT_UNKNOWN:
            return "an object of interface %s (lxcomm makes none)" % interface
        if vt == _com.VT_BSTR:
            return "str"
        if vt == _com.VT_R8:
            return "float or int"
        return "int"


def _clearing_error_info_first(invoke: Callable[[], int]) -> Callable[[], int]:
    """`invoke` after clearing the thread's error info, for an object whose Invoke does not clear it itself:
    what the call's failure finds there is then its own."""
    clear_error_info = _com.clear_error_info

    def cleared_first() -> int:
        clear_error_info()
        return invoke()

    return cleared_first


# What a parameter that takes a client takes, for a TypeError.
CLIENT_TYPE = "an lxcomm.Dispatch"


def takes_client(vt: Optional[int], interface: Optional[GUID]) -> bool:
    """Whether a parameter declared as (vt, interface), or not known (None), takes a client's object."""
    return vt is None or vt == _com.VT_DISPATCH or (vt == _com.VT_UNKNOWN and interface == IUnknown.iid)
