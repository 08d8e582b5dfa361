"""The event sinks that scripts hand the component: ILXCommunicationEvents objects made of Python
handlers, with one table shared by all of them."""

import ctypes
import threading

from . import _com
from ._errors import ComError
from ._interfaces import ILXCommunicationEvents, IUnknown, set_error_info
from ._types import MessageType

_HANDLER_SOURCE = "lxcomm event handler"


# The exception a handler raised during the current call, so that the call's ComError can name it as cause.
pending = threading.local()

# Sinks the component may call, by the address of their object.
_live_sinks = {}


def _sink_query_interface(this, iid, out):
    if not out:
        return _com.signed(_com.E_POINTER)
    if iid and (iid[0] == ILXCommunicationEvents.iid or iid[0] == IUnknown.iid):
        out[0] = this
        _sink_add_ref(this)
        return _com.S_OK
    out[0] = None
    return _com.signed(_com.E_NOINTERFACE)


def _sink_add_ref(this):
    sink = _live_sinks.get(this)
    if sink is None:
        return 0
    sink.references += 1
    return sink.references


def _sink_release(this):
    sink = _live_sinks.get(this)
    if sink is None:
        return 0
    sink.references = max(sink.references - 1, 0)
    return sink.references


_KINDS = {kind.value: kind for kind in MessageType}


def _sink_on_message(this, kind, text1, text2):
    sink = _live_sinks.get(this)
    if sink is None:
        return _com.signed(_com.E_UNEXPECTED)
    if sink.silenced:
        return _com.S_OK  # its manager was closed during this call: what is still delivered goes nowhere
    try:
        sink.heard += 1
        sink.on_message(_KINDS.get(kind, kind), _com.text_of(text1), _com.text_of(text2))
        return _com.S_OK
    except BaseException as failure:  # nothing may cross back into the component
        return sink.failed(failure)


# The table every sink shares; `this` finds the sink.
_TABLE = ILXCommunicationEvents.table(QueryInterface=_sink_query_interface, AddRef=_sink_add_ref,
                                      Release=_sink_release, OnMessage=_sink_on_message)


def is_handler(value):
    return isinstance(value, EventSink) or getattr(value, "OnMessage", None) is not None or callable(value)


HANDLER_TYPES = "an event handler (an object with OnMessage(type, text1, text2), or a callable)"


class EventSink:
    """An ILXCommunicationEvents object made of a Python handler: an object with OnMessage(type, text1, text2)
    or a plain callable. It stays callable while it is live; the manager retires it once the component can no
    longer call it, and silences it when the manager is closed while a call may still deliver."""

    def __init__(self, handler):
        on_message = getattr(handler, "OnMessage", None)
        if on_message is None and not callable(handler):
            raise TypeError("an event handler needs OnMessage(type, text1, text2) or must be callable, not %s"
                            % type(handler).__name__)
        self.handler = handler
        self.on_message = on_message if on_message is not None else handler
        self._object = ctypes.c_void_p(ctypes.addressof(_TABLE))  # an object is its table's address
        self.address = ctypes.addressof(self._object)
        self.references = 0
        self.heard = 0  # OnMessage calls, for Dispatch.wait()
        self.silenced = False
        _live_sinks[self.address] = self

    def failed(self, failure):
        """What OnMessage returns for a handler's exception: a failure described by the exception's text,
        which is kept for the call that is delivering, to name as the cause of its ComError."""
        pending.failure = failure
        hr = failure.hresult if isinstance(failure, ComError) and failure.hresult & 0x80000000 else _com.E_FAIL
        text = failure.description if isinstance(failure, ComError) else str(failure)
        set_error_info(text or type(failure).__name__, _HANDLER_SOURCE)
        return _com.signed(hr)

    def retire(self):
        """Makes the sink unreachable by its address. One the component still holds is kept for ever rather
        than freed under it."""
        _live_sinks.pop(self.address, None)
        if self.references:
            _still_held.append(self)


# Retired sinks that something still held a reference on: their memory must outlive any late call.
_still_held = []
