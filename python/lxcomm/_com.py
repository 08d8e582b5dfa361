"""The component model as ctypes sees it: the records that dispatch calls carry, the platform library's C
entry points and BSTR conversion. Interfaces and calls through them are in _interfaces.py; where the
platform library is found, in _libraries.py."""

from __future__ import annotations

import codecs
import ctypes
import functools
import sys
import uuid
from typing import Any, Callable, Dict, Optional, cast

from . import _errors, _libraries
from ._errors import S_OK

HRESULT = ctypes.c_int32


class GUID(ctypes.Structure):
    _fields_ = [
        ("Data1", ctypes.c_uint32),
        ("Data2", ctypes.c_uint16),
        ("Data3", ctypes.c_uint16),
        ("Data4", ctypes.c_ubyte * 8),
    ]

    @classmethod
    def parse(cls, text: str) -> GUID:
        return cls.from_buffer_copy(uuid.UUID(text).bytes_le)

    def __str__(self) -> str:
        return "{%s}" % str(uuid.UUID(bytes_le=bytes(self))).upper()

    def __eq__(self, other: object) -> bool:
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self) -> int:
        return hash(bytes(self))


GUID_NULL = GUID()

VT_EMPTY = 0
VT_NULL = 1
VT_I4 = 3
VT_R8 = 5
VT_BSTR = 8
VT_DISPATCH = 9
VT_BOOL = 11
VT_UNKNOWN = 13
VT_I8 = 20
VT_BYREF = 0x4000


class _VariantValue(ctypes.Union):
    _fields_ = [
        ("llVal", ctypes.c_int64),
        ("lVal", ctypes.c_int32),
        ("dblVal", ctypes.c_double),
        ("boolVal", ctypes.c_int16),
        ("scode", ctypes.c_int32),
        ("bstrVal", ctypes.c_void_p),
        ("punkVal", ctypes.c_void_p),
    ]


class VARIANT(ctypes.Structure):
    # The fields, for type checkers (ctypes makes them from _fields_); the value's are reached directly.
    vt: int
    llVal: int
    lVal: int
    dblVal: float
    boolVal: int
    scode: int
    bstrVal: Optional[int]
    punkVal: Optional[int]

    _anonymous_ = ("value",)
    _fields_ = [
        ("vt", ctypes.c_uint16),
        ("wReserved1", ctypes.c_uint16),
        ("wReserved2", ctypes.c_uint16),
        ("wReserved3", ctypes.c_uint16),
        ("value", _VariantValue),
    ]


class DISPPARAMS(ctypes.Structure):
    cArgs: int
    cNamedArgs: int

    _fields_ = [
        ("rgvarg", ctypes.POINTER(VARIANT)),
        ("rgdispidNamedArgs", ctypes.POINTER(ctypes.c_int32)),
        ("cArgs", ctypes.c_uint32),
        ("cNamedArgs", ctypes.c_uint32),
    ]


class EXCEPINFO(ctypes.Structure):
    wCode: int
    bstrSource: Optional[int]
    bstrDescription: Optional[int]
    bstrHelpFile: Optional[int]
    scode: int

    _fields_ = [
        ("wCode", ctypes.c_uint16),
        ("wReserved", ctypes.c_uint16),
        ("bstrSource", ctypes.c_void_p),
        ("bstrDescription", ctypes.c_void_p),
        ("bstrHelpFile", ctypes.c_void_p),
        ("dwHelpContext", ctypes.c_uint32),
        ("pvReserved", ctypes.c_void_p),
        ("pfnDeferredFillIn", ctypes.c_void_p),
        ("scode", ctypes.c_int32),
    ]


# The platform library, loaded on the first import of this module (ImportError when it is not found); the peer
# side never imports it.
platform = _libraries.platform_library()


def _declare(name: str, restype: Any, *argtypes: Any) -> Any:
    function = getattr(platform, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


SysAllocStringLen = _declare("SysAllocStringLen", ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32)
SysFreeString = _declare("SysFreeString", None, ctypes.c_void_p)
VariantInit = _declare("VariantInit", None, ctypes.POINTER(VARIANT))
VariantClear = _declare("VariantClear", HRESULT, ctypes.POINTER(VARIANT))
GetErrorInfo = _declare("GetErrorInfo", HRESULT, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p))
SetErrorInfo = _declare("SetErrorInfo", HRESULT, ctypes.c_uint32, ctypes.c_void_p)
LXStandardDescription = _declare("LXStandardDescription", HRESULT, HRESULT, ctypes.POINTER(ctypes.c_void_p))
LXGetParameterTypes = _declare("LXGetParameterTypes", HRESULT, ctypes.c_char_p, ctypes.POINTER(GUID),
                               ctypes.POINTER(GUID), ctypes.c_int32, ctypes.POINTER(ctypes.c_uint16),
                               ctypes.POINTER(GUID), ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32))
LXCreateErrorInfo = _declare("LXCreateErrorInfo", HRESULT, ctypes.POINTER(GUID), ctypes.c_char_p, ctypes.c_char_p,
                             ctypes.POINTER(ctypes.c_void_p))
CLSIDFromProgID = _declare("CLSIDFromProgID", HRESULT, ctypes.c_char_p, ctypes.POINTER(GUID))
CoCreateInstance = _declare("CoCreateInstance", HRESULT, ctypes.POINTER(GUID), ctypes.c_void_p, ctypes.c_uint32,
                            ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))
CoFreeUnusedLibraries = _declare("CoFreeUnusedLibraries", None)
LoadRegTypeLib = _declare("LoadRegTypeLib", HRESULT, ctypes.POINTER(GUID), ctypes.c_uint16, ctypes.c_uint16,
                          ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p))
LXRegisterTypeLibFile = _declare("LXRegisterTypeLibFile", HRESULT, ctypes.c_char_p)
LXCreateSimpleContainerRootForPath = _declare("LXCreateSimpleContainerRootForPath", HRESULT, ctypes.c_char_p,
                                              ctypes.POINTER(ctypes.c_void_p))
LXShutdownFramework = _declare("LXShutdownFramework", None)
ClockFunction = ctypes.CFUNCTYPE(ctypes.c_double)
LXSetClock = _declare("LXSetClock", None, ClockFunction)

CLSCTX_INPROC_SERVER = 0x1


def unchecked(function: Any) -> Any:
    """`function`, which gives a 32-bit result (an HRESULT), again without argument types: ctypes then passes
    ints, None and ctypes objects (byref() among them) as they are, with none of the per-call conversions
    that argument types cost. For calls on a hot path whose arguments are made once, of the right types."""
    bare: Any = ctypes.CFUNCTYPE(ctypes.c_int32)(cast(int, ctypes.cast(function, ctypes.c_void_p).value))
    bare.argtypes = None
    return bare


# SetErrorInfo(0, None), which each call by name starts with: a clean slate for the error info of its failure.
clear_error_info: Callable[[], int] = functools.partial(unchecked(SetErrorInfo), 0, None)


def utf16z(text: str) -> bytes:
    """A zero-terminated UTF-16 buffer for an LPCOLESTR argument."""
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def bstr_from(text: str) -> int:
    """A new BSTR holding `text` (any Unicode, lone surrogates included); the caller frees it."""
    units = text.encode("utf-16-le", "surrogatepass")
    bstr: Optional[int] = SysAllocStringLen(units, len(units) // 2)
    if not bstr:
        raise MemoryError("SysAllocStringLen")
    return bstr


_utf16_decode = codecs.utf_16_le_decode


_byte_length = ctypes.c_uint32.from_address

# The process's memory as bytes and as 32-bit words, both by address: a BSTR's byte length (the 32 bits
# before its text, what SysStringByteLen reads) is one index into the words, and its text one slice of the
# bytes, which the decoder reads in place. Neither makes a ctypes object nor a foreign call, which cost as
# much again as the decoding itself for each text a handler receives.
_memory = memoryview((ctypes.c_char * sys.maxsize).from_address(0)).cast("B")
_words = _memory[:sys.maxsize & ~3].cast("I")


def text_of(bstr: Optional[int]) -> str:
    """The text of a BSTR that stays its owner's; a null BSTR is the empty string. Unpaired surrogates are
    kept as they are, so that the text goes back to the component unchanged."""
    if not bstr:
        return ""
    if bstr & 3:
        # Not on a word boundary (never so from SysAllocString): the length is read by a ctypes object.
        return _utf16_decode(_memory[bstr:bstr + _byte_length(bstr - 4).value], "surrogatepass", True)[0]
    return _utf16_decode(_memory[bstr:bstr + _words[(bstr - 4) >> 2]], "surrogatepass", True)[0]


def take_text(bstr: Optional[int]) -> str:
    """The text of a BSTR handed to us, which is then freed."""
    try:
        return text_of(bstr)
    finally:
        SysFreeString(bstr)


def signed(hr: int) -> int:
    """An HRESULT as the signed 32-bit number a C function returns."""
    hr &= 0xFFFFFFFF
    return hr - 2**32 if hr & 0x80000000 else hr


_standard_texts: Dict[int, str] = {}


def standard_description(hresult: int) -> str:
    """The framework's own text for an HRESULT ("Unspecified failure." for E_FAIL), the one the component
    gives a failure it did not describe; kept once asked for."""
    hresult &= 0xFFFFFFFF
    text = _standard_texts.get(hresult)
    if text is None:
        out = ctypes.c_void_p()
        if LXStandardDescription(signed(hresult), ctypes.byref(out)) != S_OK:
            return ""
        text = _standard_texts[hresult] = take_text(out.value)
    return text


# ComError reads its standard texts from here, now that the platform library is loaded.
_errors.register_standard_description(standard_description)
