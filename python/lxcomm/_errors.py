"""HRESULT names and the exception that carries a failure of the component or its platform."""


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

# What a failure says when nobody described it.
_STANDARD_TEXTS = {
    E_NOTIMPL: "Not implemented.",
    E_NOINTERFACE: "No such interface supported.",
    E_POINTER: "Invalid pointer.",
    E_FAIL: "Unspecified error.",
    E_UNEXPECTED: "Catastrophic failure.",
    E_ACCESSDENIED: "Access is denied.",
    E_OUTOFMEMORY: "Out of memory.",
    E_INVALIDARG: "The parameter is incorrect.",
    REGDB_E_CLASSNOTREG: "Class not registered.",
    DISP_E_UNKNOWNINTERFACE: "Unknown interface.",
    DISP_E_MEMBERNOTFOUND: "Member not found.",
    DISP_E_PARAMNOTFOUND: "Parameter not found.",
    DISP_E_TYPEMISMATCH: "Type mismatch.",
    DISP_E_UNKNOWNNAME: "Unknown name.",
    DISP_E_NONAMEDARGS: "No named arguments.",
    DISP_E_BADVARTYPE: "Bad variable type.",
    DISP_E_EXCEPTION: "Exception occurred.",
    DISP_E_OVERFLOW: "Out of present range.",
    DISP_E_BADINDEX: "Invalid index.",
    DISP_E_BADPARAMCOUNT: "Invalid number of parameters.",
}


class ComError(Exception):
    """A failed call of the component or the platform: the HRESULT (as an unsigned 32-bit number), the
    description and the source that the failure left in its exception record or error info."""

    def __init__(self, hresult, description=None, source=None):
        self.hresult = hresult & 0xFFFFFFFF
        self.description = description or _STANDARD_TEXTS.get(self.hresult, "")
        self.source = source or ""
        super().__init__(self.hresult, self.description, self.source)

    def __str__(self):
        text = "0x%08X" % self.hresult
        if self.description:
            text += " " + self.description
        if self.source:
            text += " (" + self.source + ")"
        return text


