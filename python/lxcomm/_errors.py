"""HRESULT names and the exception that carries a failure of the component or its platform."""

from __future__ import annotations

from typing import Callable, Optional


S_OK = 0
S_FALSE = 1
E_NOTIMPL = 0x80004001
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_FAIL = 0x80004005
E_UNEXPECTED = 0x8000FFFF
E_ACCESSDENIED = 0x80070005
E_OUTOFMEMORY = 0x8007000E
E_INVALIDARG = 0x80070057
REGDB_E_CLASSNOTREG = 0x80040154
DISP_E_UNKNOWNINTERFACE = 0x80020001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_PARAMNOTFOUND = 0x80020004
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_NONAMEDARGS = 0x80020007
DISP_E_BADVARTYPE = 0x80020008
DISP_E_EXCEPTION = 0x80020009
DISP_E_OVERFLOW = 0x8002000A
DISP_E_BADINDEX = 0x8002000B
DISP_E_BADPARAMCOUNT = 0x8002000E
RPC_E_WRONG_THREAD = 0x8001010E


# The framework's table of standard texts, read through the platform library: _com registers its reader when it
# loads the library (this module imports nothing of the package, so that the peer side loads no library). A
# process that has not loaded it (one that only plays the peer) has none to read, and its failures show their
# number alone.
_standard_description: Optional[Callable[[int], str]] = None


def register_standard_description(describe: Callable[[int], str]) -> None:
    """Makes `describe` the source of the text a ComError without a description takes for its HRESULT."""
    global _standard_description
    _standard_description = describe


def _standard_text(hresult: int) -> str:
    describe = _standard_description
    return describe(hresult) if describe is not None else ""


class ComError(Exception):
    """A failed call of the component or the platform: the HRESULT (as an unsigned 32-bit number), the
    description and the source that the failure left in its exception record or error info. Without a
    description it reads the framework's standard text for the HRESULT, as the component's own failures do."""

    hresult: int
    description: str
    source: str

    def __init__(self, hresult: int, description: str | None = None, source: str | None = None) -> None:
        self.hresult = hresult & 0xFFFFFFFF
        self.description = description or _standard_text(self.hresult)
        self.source = source or ""
        super().__init__(self.hresult, self.description, self.source)

    def __str__(self) -> str:
        text = "0x%08X" % self.hresult
        if self.description:
            text += " " + self.description
        if self.source:
            text += " (" + self.source + ")"
        return text


