"""The component model as ctypes sees it: the records that dispatch calls carry, the platform library's C
entry points and BSTR conversion. Interfaces and calls through them are in _interfaces.py."""

from __future__ import annotations

import codecs
import ctypes
import functools
import importlib
import os
import sys
import sysconfig
import uuid
from typing import Any, Callable, Dict, List, Optional, cast

from ._errors import *  # noqa: F401,F403  (the HRESULT names)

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


# The platform library by its SONAME, and the component module under the library folder of an installation.
PLATFORM_SONAME = "liblxplatform.so.1"
MODULE_IN_LIBDIR = os.path.join("CommunicationManager", "CommunicationManager.so")
_HOW_TO_FIX = ("install the library package (lxcommunicationmanager), or set LX_PREFIX to the prefix it was "
               "installed under (cmake --install build --prefix PREFIX)")


def _recorded(name: str) -> Optional[str]:
    """The path that _location.py records for `name`, made absolute; None for a copy without one (installed
    by pip), which looks for a system installation instead."""
    try:
        # Written by the build, so not in the source folder: imported by name.
        location = importlib.import_module("._location", __package__)
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    recorded: str = getattr(location, name)
    return os.path.normpath(os.path.join(here, recorded))


def prefix_library_folders() -> List[str]:
    """The library folders under LX_PREFIX, where an installation puts liblxplatform.so.1: lib/<multiarch
    triplet> (GNUInstallDirs under /usr, a Debian layout) first, then lib."""
    prefix = os.environ.get("LX_PREFIX")
    if not prefix:
        return []
    triplet: Optional[str] = sysconfig.get_config_var("MULTIARCH") or getattr(sys.implementation, "_multiarch", None)
    folders = [os.path.join(prefix, "lib", triplet)] if triplet else []
    return folders + [os.path.join(prefix, "lib")]


def _load_platform_library() -> ctypes.CDLL:
    """The platform library: the one _location.py records (the build tree's, or that of the installation the
    package came with); else the one under LX_PREFIX; else the system's, found by its SONAME through the
    dynamic loader. ImportError, naming every place looked at, when none is there."""
    looked_at = []
    candidates: List[Optional[str]] = [_recorded("PLATFORM_LIBRARY")]
    candidates += [os.path.join(folder, PLATFORM_SONAME) for folder in prefix_library_folders()]
    for path in filter(None, candidates):
        if os.path.exists(path):
            return ctypes.CDLL(path)
        looked_at.append(path)
    try:
        return ctypes.CDLL(PLATFORM_SONAME)
    except OSError as failure:
        looked_at.append("the dynamic loader's search (%s)" % failure)
    raise ImportError("lxcomm cannot find its platform library %s; looked at: %s. To fix it, %s."
                      % (PLATFORM_SONAME, "; ".join(looked_at), _HOW_TO_FIX))


class _DlInfo(ctypes.Structure):
    dli_fname: Optional[bytes]

    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p), ("dli_sname", ctypes.c_char_p),
                ("dli_saddr", ctypes.c_void_p)]


def platform_library_path() -> str:
    """The file the platform library was loaded from (the loader may have found it by its SONAME)."""
    info = _DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(_DlInfo))
    if not dladdr(ctypes.cast(platform.SysFreeString, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return os.path.abspath(platform._name)
    return os.path.realpath(os.fsdecode(info.dli_fname))


def module_path() -> str:
    """The component module of this package's installation: the one _location.py records, else the one in
    the folder the platform library was loaded from (<libdir>/CommunicationManager/CommunicationManager.so).
    ImportError, naming the places looked at, when neither is there."""
    recorded = _recorded("COMPONENT_MODULE")
    beside = os.path.join(os.path.dirname(platform_library_path()), MODULE_IN_LIBDIR)
    for path in (recorded, beside):
        if path and os.path.exists(path):
            return path
    looked_at = "; ".join(filter(None, (recorded, beside)))
    raise ImportError("lxcomm cannot find the component module; looked at: %s. To fix it, %s, or name a "
                      "module or a registered program identifier in Dispatch()." % (looked_at, _HOW_TO_FIX))


# A module loaded later names the same file among its needs, and the loader gives it this very instance.
platform = _load_platform_library()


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
