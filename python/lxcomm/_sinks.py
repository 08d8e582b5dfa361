"""The event sinks that scripts hand the component: objects made of Python handlers with two faces,
ILXCommunicationEvents and ILXCommunicationEvents2, each with one table shared by all sinks.

The component asks a sink for ILXCommunicationEvents2 when it is registered, and then calls its
OnMessageWithId, which hands on each message's Id; OnMessage still reaches the same handler (with Id 0 for a
handler that takes Ids), for a component that knows only the first events interface."""

from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

from . import _com, _errors
from ._com import GUID
from ._errors import ComError
from ._interfaces import ILXCommunicationEvents, ILXCommunicationEvents2, IUnknown, set_error_info
from ._latebound import pending
from ._types import MessageType

_HANDLER_SOURCE = "lxcomm event handler"
_POINTER_SIZE = ctypes.sizeof(ctypes.c_void_p)


# Sinks the component may call, by the address of either face of their object.
_live_sinks: Dict[int, EventSink] = {}


def _faces_of(this: int) -> Tuple[int, int]:
    """The addresses of both faces of the sink object that `this`, one of them, belongs to: the object is two
    table pointers side by side, the ILXCommunicationEvents one first."""
    if ctypes.c_void_p.from_address(this).value == ctypes.addressof(_TABLE_WITH_IDS):
        return this - _POINTER_SIZE, this
    return this, this + _POINTER_SIZE


# The face that answers each interface. IUnknown is always the first, so that the object's identity is one
# pointer whichever face is asked.
_FACE_OF: Dict[Optional[GUID], int] = {IUnknown.iid: 0, ILXCommunicationEvents.iid: 0, ILXCommunicationEvents2.iid: 1}


def _sink_query_interface(this: int, iid: Any, out: Any) -> int:
    if not out:
        return _com.signed(_errors.E_POINTER)
    face = _FACE_OF.get(iid[0]) if iid else None
    if face is None:
        out[0] = None
        return _com.signed(_errors.E_NOINTERFACE)
    out[0] = _faces_of(this)[face]
    _sink_add_ref(this)
    return _errors.S_OK


def _sink_add_ref(this: int) -> int:
    sink = _live_sinks.get(this)
    if sink is None:
        return 0
    sink.references += 1
    return sink.references


def _sink_release(this: int) -> int:
    sink = _live_sinks.get(this)
    if sink is None:
        return 0
    sink.references = max(sink.references - 1, 0)
    return sink.references


_KINDS: Dict[int, MessageType] = {kind.value: kind for kind in MessageType}
_kind_of = _KINDS.get
_S_OK, _E_UNEXPECTED = _errors.S_OK, _com.signed(_errors.E_UNEXPECTED)
_decode, _memory, _words, _text_of = _com._utf16_decode, _com._memory, _com._words, _com.text_of


def _sink_on_message_with_id(this: int, message_id: int, kind: int, bstr1: Optional[int],
                             bstr2: Optional[int]) -> int:
    # Called once a message: each text is decoded once, in place, as _com.text_of does, without a call of its
    # own when both texts are on a word boundary (every BSTR SysAllocString makes).
    sink = _live_sinks.get(this)
    if sink is None:
        return _E_UNEXPECTED
    if sink.silenced:
        return _S_OK  # its manager was closed during this call: what is still delivered goes nowhere
    try:
        sink.heard += 1
        if bstr1 and bstr2 and not (bstr1 | bstr2) & 3:
            text1 = _decode(_memory[bstr1:bstr1 + _words[(bstr1 - 4) >> 2]], "surrogatepass", True)[0]
            text2 = _decode(_memory[bstr2:bstr2 + _words[(bstr2 - 4) >> 2]], "surrogatepass", True)[0]
        else:
            text1, text2 = _text_of(bstr1), _text_of(bstr2)
        if sink.takes_id:
            sink.on_message(message_id, _kind_of(kind, kind), text1, text2)
        else:
            sink.on_message(_kind_of(kind, kind), text1, text2)
        return _S_OK
    except BaseException as failure:  # nothing may cross back into the component
        return sink.failed(failure)


def _sink_on_message(this: int, kind: int, text1: Optional[int], text2: Optional[int]) -> int:
    # A component that knows only the first events interface: the Id is not known.
    return _sink_on_message_with_id(this, 0, kind, text1, text2)


# The tables every sink shares; `this` finds the sink.
_TABLE = ILXCommunicationEvents.table(QueryInterface=_sink_query_interface, AddRef=_sink_add_ref,
                                      Release=_sink_release, OnMessage=_sink_on_message)
_TABLE_WITH_IDS = ILXCommunicationEvents2.table(QueryInterface=_sink_query_interface, AddRef=_sink_add_ref,
                                                Release=_sink_release, OnMessageWithId=_sink_on_message_with_id)


def is_handler(value: object, ids: bool = False) -> bool:
    """Whether `value` can be made a sink; with `ids`, one that hands its handler each message's Id."""
    return (isinstance(value, EventSink) or getattr(value, "OnMessageWithId", None) is not None or callable(value)
            or not ids and getattr(value, "OnMessage", None) is not None)


HANDLER_TYPES = ("an event handler (an object with OnMessageWithId(id, type, text1, text2) or "
                 "OnMessage(type, text1, text2), or a callable)")
HANDLER_WITH_IDS_TYPES = "an event handler that hears Ids (an object with OnMessageWithId(id, type, text1, text2), " \
                         "or a callable)"


class EventSink:
    """An event sink made of a Python handler: an object with OnMessageWithId(id, type, text1, text2), which
    hears each message's Id; else an object with OnMessage(type, text1, text2), or a plain callable called
    the same way; with `ids`, a callable called as handler(id, type, text1, text2) (an object with OnMessage
    alone cannot take Ids then). It stays callable while it is live; the manager retires it once the component
    can no longer call it, and silences it when the manager is closed while a call may still deliver."""

    on_message: Callable[..., object]
    takes_id: bool

    def __init__(self, handler: object, ids: bool = False) -> None:
        with_id: Optional[Callable[..., object]] = getattr(handler, "OnMessageWithId", None)
        on_message: Optional[Callable[..., object]] = getattr(handler, "OnMessage", None)
        if with_id is not None:
            self.on_message, self.takes_id = with_id, True
        elif ids:
            if not callable(handler):
                raise TypeError("an event handler that hears Ids needs OnMessageWithId(id, type, text1, text2) "
                                "or must be callable, not %s" % type(handler).__name__)
            self.on_message, self.takes_id = handler, True
        elif on_message is not None or callable(handler):
            self.on_message = on_message if on_message is not None else cast(Callable[..., object], handler)
            self.takes_id = False
        else:
            raise TypeError("an event handler needs OnMessageWithId(id, type, text1, text2), "
                            "OnMessage(type, text1, text2) or must be callable, not %s" % type(handler).__name__)
        self.handler = handler
        # The object: its two faces, each its table's address.
        self._object = (ctypes.c_void_p * 2)(ctypes.addressof(_TABLE), ctypes.addressof(_TABLE_WITH_IDS))
        self.address = ctypes.addressof(self._object)
        self.address_with_ids = self.address + _POINTER_SIZE
        self.references = 0
        self.heard = 0  # messages delivered, for Dispatch.wait()
        self.silenced = False
        _live_sinks[self.address] = _live_sinks[self.address_with_ids] = self

    def failed(self, failure: BaseException) -> int:
        """What OnMessage returns for a handler's exception: a failure described by the exception's text,
        which is kept for the call that is delivering, to name as the cause of its ComError."""
        pending.failure = failure
        hr = failure.hresult if isinstance(failure, ComError) and failure.hresult & 0x80000000 else _errors.E_FAIL
        text = failure.description if isinstance(failure, ComError) else str(failure)
        set_error_info(text or type(failure).__name__, _HANDLER_SOURCE)
        return _com.signed(hr)

    def retire(self) -> None:
        """Makes the sink unreachable by its addresses. One the component still holds is kept for ever rather
        than freed under it."""
        _live_sinks.pop(self.address, None)
        _live_sinks.pop(self.address_with_ids, None)
        if self.references:
            _still_held.append(self)


# Retired sinks that something still held a reference on: their memory must outlive any late call.
_still_held: List[EventSink] = []
