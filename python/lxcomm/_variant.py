"""VARIANT conversion: the plain Python values a call by name passes, and the value a call gives back."""

from __future__ import annotations

import ctypes
from typing import List, Union

from . import _com

# What a call by name passes and gives back.
Value = Union[None, bool, int, float, str]


def put(variant: _com.VARIANT, value: Value, bstrs: List[int]) -> None:
    """Fills `variant` with None, a bool, an int (32 bits, else 64), a float or a str; a new BSTR is added to
    `bstrs`, which the caller frees after the call."""
    if value is None:
        variant.vt = _com.VT_EMPTY
    elif isinstance(value, bool):
        variant.vt, variant.boolVal = _com.VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        value = int(value)  # an IntEnum too
        if -2**31 <= value < 2**31:
            variant.vt, variant.lVal = _com.VT_I4, value
        elif -2**63 <= value < 2**63:
            variant.vt, variant.llVal = _com.VT_I8, value
        else:
            raise OverflowError("%d does not fit in 64 bits" % value)
    elif isinstance(value, float):
        variant.vt, variant.dblVal = _com.VT_R8, value
    else:
        variant.bstrVal = _com.bstr_from(value)
        bstrs.append(variant.bstrVal)
        variant.vt = _com.VT_BSTR


def take(result: _com.VARIANT) -> Value:
    """The Python value of a call's result, which is then cleared."""
    vt = result.vt
    if vt == _com.VT_EMPTY:
        return None
    try:
        if vt == _com.VT_I4:
            return result.lVal
        if vt == _com.VT_I8:
            return result.llVal
        if vt == _com.VT_BOOL:
            return result.boolVal != 0
        if vt == _com.VT_R8:
            return result.dblVal
        if vt == _com.VT_BSTR:
            return _com.text_of(result.bstrVal)
        raise TypeError("lxcomm cannot return a value of variant type %d" % vt)
    finally:
        _com.VariantClear(ctypes.byref(result))
