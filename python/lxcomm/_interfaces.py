"""Interfaces as data, and the owning pointer that calls them.

An interface lists its own methods, each with its result and parameter types, in the order the C++
interface declares them; their slots follow those of its base. Calls go by method name through the
object's table; the tables of objects made here (the event sinks) are built from the same lists. A test
compares every list with the C++ headers, so a method added there cannot shift a slot unnoticed.
"""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Callable, ClassVar, Dict, Optional, Sequence, Tuple, Type

from . import _com, _errors
from ._com import DISPPARAMS, EXCEPINFO, GUID, HRESULT, VARIANT
from ._errors import ComError

_P = ctypes.POINTER
_BSTR = ctypes.c_void_p
_OUT = _P(ctypes.c_void_p)  # an interface pointer or BSTR handed back


class Interface:
    """An interface: `iid`, and in `methods` its own methods as (name, result type, *parameter types), the
    object pointer left out. `slots` maps every method, the base's first, to (slot, prototype)."""

    iid: ClassVar[Optional[GUID]] = None
    methods: ClassVar[Sequence[Tuple[Any, ...]]] = ()
    slots: ClassVar[Dict[str, Tuple[int, Any]]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # Neither the identifier nor the own methods are inherited.
        cls.iid = cls.__dict__.get("iid")
        cls.methods = tuple(cls.__dict__.get("methods", ()))
        base: Type[Interface] = cls.__mro__[1]
        cls.slots = dict(base.slots)
        for name, restype, *argtypes in cls.methods:
            if name in cls.slots:
                raise TypeError("%s.%s hides a method of its base" % (cls.__name__, name))
            cls.slots[name] = (len(cls.slots), ctypes.CFUNCTYPE(restype, ctypes.c_void_p, *argtypes))

    @classmethod
    def table_type(cls) -> Any:
        """The ctypes structure of this interface's table: one function pointer per slot, in slot order."""
        fields = [(name, prototype) for name, (_, prototype) in sorted(cls.slots.items(), key=lambda i: i[1][0])]
        return type(cls.__name__ + "Table", (ctypes.Structure,), {"_fields_": fields})

    @classmethod
    def table(cls, **functions: Callable[..., Any]) -> Any:
        """A table of Python functions, one for every method by its name; the table keeps them alive."""
        table_type = cls.table_type()
        missing = [name for name, _ in table_type._fields_ if name not in functions]
        if missing or len(functions) != len(table_type._fields_):
            raise TypeError("a table of %s needs exactly its methods; missing %s" % (cls.__name__, missing))
        return table_type(**{name: prototype(functions[name]) for name, prototype in table_type._fields_})


class IUnknown(Interface):
    iid = GUID.parse("00000000-0000-0000-C000-000000000046")
    methods = [("QueryInterface", HRESULT, _P(GUID), _OUT),
               ("AddRef", ctypes.c_uint32),
               ("Release", ctypes.c_uint32)]


class IClassFactory(IUnknown):
    iid = GUID.parse("00000001-0000-0000-C000-000000000046")
    methods = [("CreateInstance", HRESULT, ctypes.c_void_p, _P(GUID), _OUT),
               ("LockServer", HRESULT, ctypes.c_int32)]


class IErrorInfo(IUnknown):
    methods = [("GetGUID", HRESULT, _P(GUID)),
               ("GetSource", HRESULT, _OUT),
               ("GetDescription", HRESULT, _OUT),
               ("GetHelpFile", HRESULT, _OUT),
               ("GetHelpContext", HRESULT, _P(ctypes.c_uint32))]


class ITypeInfo(IUnknown):
    methods = [("GetGuid", HRESULT, _P(GUID)),
               ("GetFuncCount", HRESULT, _P(ctypes.c_uint32)),
               ("GetIDsOfNames", HRESULT, _OUT, ctypes.c_uint32, _P(ctypes.c_int32)),
               ("Invoke", HRESULT, ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint16, _P(DISPPARAMS), _P(VARIANT),
                _P(EXCEPINFO), _P(ctypes.c_uint32)),
               ("GetDocumentation", HRESULT, ctypes.c_int32, _OUT, _OUT, _P(ctypes.c_uint32), _OUT),
               ("GetNames", HRESULT, ctypes.c_int32, _OUT, ctypes.c_uint32, _P(ctypes.c_uint32)),
               ("GetFuncId", HRESULT, ctypes.c_uint32, _P(ctypes.c_int32))]


class ITypeLib(IUnknown):
    methods = [("GetTypeInfoCount", ctypes.c_uint32),
               ("GetTypeInfo", HRESULT, ctypes.c_uint32, _OUT),
               ("GetTypeInfoOfGuid", HRESULT, _P(GUID), _OUT),
               ("GetLibAttr", HRESULT, _P(GUID), _P(ctypes.c_uint16), _P(ctypes.c_uint16))]


class IDispatch(IUnknown):
    iid = GUID.parse("00020400-0000-0000-C000-000000000046")
    methods = [("GetTypeInfoCount", HRESULT, _P(ctypes.c_uint32)),
               ("GetTypeInfo", HRESULT, ctypes.c_uint32, ctypes.c_uint32, _OUT),
               ("GetIDsOfNames", HRESULT, _P(GUID), _OUT, ctypes.c_uint32, ctypes.c_uint32, _P(ctypes.c_int32)),
               ("Invoke", HRESULT, ctypes.c_int32, _P(GUID), ctypes.c_uint32, ctypes.c_uint16, _P(DISPPARAMS),
                _P(VARIANT), _P(EXCEPINFO), _P(ctypes.c_uint32))]


class ILXCommunicationEvents(IUnknown):
    iid = GUID.parse("CFA30B1F-B0B7-4FC5-84D5-0D0F511FAD27")
    methods = [("OnMessage", HRESULT, ctypes.c_int32, _BSTR, _BSTR)]


class ILXCommunicationEvents2(IUnknown):
    iid = GUID.parse("B719D55E-D884-4E67-9571-FBB6B780586F")
    methods = [("OnMessageWithId", HRESULT, ctypes.c_int32, ctypes.c_int32, _BSTR, _BSTR)]


class ILXCommunicationManager(IDispatch):
    iid = GUID.parse("11653A33-2298-45FC-B30A-63BFF50DDE23")
    methods = [("ProcessIncomingMessages", HRESULT),
               ("WriteMessage", HRESULT, ctypes.c_int32, _BSTR, _BSTR),
               ("Advise", HRESULT, ctypes.c_void_p, _P(ctypes.c_int32)),
               ("Unadvise", HRESULT, ctypes.c_int32)]


class ILXCommunicationManager2(ILXCommunicationManager):
    iid = GUID.parse("DE6BCD26-21F0-43FB-BBF9-889B0568061B")
    methods = [("get_WaitHandle", HRESULT, _P(ctypes.c_int32)),
               ("ProcessIncomingMessagesNow", HRESULT)]


class ILXCommunicationManager3(ILXCommunicationManager2):
    iid = GUID.parse("77F2A143-81EA-4FCD-A8C9-66C18DD41871")
    methods = [("AdviseAfter", HRESULT, ctypes.c_void_p, ctypes.c_int32, _P(ctypes.c_int32))]


class ILXContainerRoot(IUnknown):
    methods = [("GetProject", HRESULT, _OUT),
               ("GetDiskManager", HRESULT, _OUT)]


class ILXContainerRootServer(ILXContainerRoot):
    pass


class ILXContainerRootConsumed(IUnknown):
    iid = GUID.parse("38BE313B-84BA-48FF-9912-7FFEAE8F634D")


class ILXContainerRootConsumerServer(IUnknown):
    iid = GUID.parse("2932E658-1953-4041-9737-B6316562E1D6")
    methods = [("OnConnect", HRESULT, ctypes.c_void_p),
               ("OnDisconnect", HRESULT, ctypes.c_void_p)]


def _function(interface: Type[Interface], value: Optional[int], name: str) -> Any:
    slot, prototype = interface.slots[name]
    address: Any = value  # None: a null pointer, which ctypes takes too
    return prototype(ctypes.cast(address, _P(_P(ctypes.c_void_p)))[0][slot])


class ComPtr:
    """One reference on `interface` of an object, owned: released by close(), at the end of a with block or
    when the pointer is collected; copy() adds a reference, detach() hands this one on. A null pointer is
    false. Releasing is skipped at interpreter exit, when the objects' code may call back into a Python
    that is going away."""

    __slots__ = ("value", "interface")

    value: Optional[int]
    interface: Type[Interface]

    def __init__(self, interface: Type[Interface], value: Optional[int] = None) -> None:
        self.interface = interface
        self.value = value or None

    def __bool__(self) -> bool:
        return self.value is not None

    def __repr__(self) -> str:
        return "<ComPtr %s %s>" % (self.interface.__name__, "null" if self.value is None else hex(self.value))

    def function(self, name: str) -> Any:
        """The method's function in the object's table; call it with `value` first."""
        return _function(self.interface, self.value, name)

    def call(self, name: str, *args: Any) -> int:
        result: int = self.function(name)(self.value, *args)
        return result

    def query(self, interface: Type[Interface]) -> ComPtr:
        """A new pointer on `interface` of the same object; a null one when the object has no such interface."""
        out = ctypes.c_void_p()
        iid: Any = interface.iid
        hr = self.call("QueryInterface", ctypes.byref(iid), ctypes.byref(out))
        return ComPtr(interface, out.value if hr == _errors.S_OK else None)

    def copy(self) -> ComPtr:
        if self.value is not None:
            self.call("AddRef")
        return ComPtr(self.interface, self.value)

    def detach(self) -> Optional[int]:
        """The raw pointer, whose reference the caller now owns; this one becomes null."""
        value, self.value = self.value, None
        return value

    def close(self) -> None:
        if self.value is not None:
            value = self.detach()  # null before Release runs: nothing it calls can release it again
            _function(self.interface, value, "Release")(value)

    def __del__(self) -> None:
        if not sys.is_finalizing():
            self.close()

    def __enter__(self) -> ComPtr:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()


def last_error(hr: int, what: Optional[str] = None) -> ComError:
    """ComError for `hr`, described by the thread's error info when the failing code left one."""
    out = ctypes.c_void_p()
    description = source = None
    if _com.GetErrorInfo(0, ctypes.byref(out)) == _errors.S_OK and out.value:
        with ComPtr(IErrorInfo, out.value) as info:
            text = ctypes.c_void_p()
            if info.call("GetDescription", ctypes.byref(text)) == _errors.S_OK:
                description = _com.take_text(text.value)
            text = ctypes.c_void_p()
            if info.call("GetSource", ctypes.byref(text)) == _errors.S_OK:
                source = _com.take_text(text.value)
    return ComError(hr, description, source or what)


def check(hr: int, what: Optional[str] = None) -> int:
    """Raises ComError for a failing HRESULT; gives a successful one back."""
    if hr < 0:
        raise last_error(hr, what)
    return hr


def call_checked(what: str, function: Callable[..., int], *args: Any) -> int:
    """Calls a function that reports failure as error info, starting with a clean slate."""
    _com.SetErrorInfo(0, None)
    return check(function(*args), what)


def set_error_info(description: str, source: str) -> None:
    """Leaves a description as the thread's error info, as a callee does before it returns a failure."""
    out = ctypes.c_void_p()
    if _com.LXCreateErrorInfo(None, _com.utf16z(source), _com.utf16z(description), ctypes.byref(out)) == _errors.S_OK:
        with ComPtr(IErrorInfo, out.value) as info:
            _com.SetErrorInfo(0, info.value)
