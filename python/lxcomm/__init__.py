"""lxcomm: a Python client of the OrinServer Communication Manager component, and its counterpart.

- Dispatch(progid_or_module, project=DIR) creates the component in this process and calls it by name
  (it loads the platform library on first use); manager.fileno(), manager.wait() and
  `async for heard in manager.messages()` serve event loops through the component's wait handle;
- ComError carries a failure's HRESULT, description and source;
- MessageType names the five kinds of message and their keywords;
- lxcomm.peer is the counterpart side, in pure Python, reading and writing the message files;
  `python3 -m lxcomm send|follow` is its command line, as the lxcomm-peer program's.

A manager may be called from any thread; calls on one manager take turns. Handlers run on the thread that
called ProcessIncomingMessages or Advise, inside that call.
"""

# The package's version: pyproject.toml reads it from here, and the build checks that it is the project's.
__version__ = "1.0"

from ._errors import ComError
from ._types import Heard, Message, MessageType

__all__ = ["__version__", "ComError", "Dispatch", "Heard", "Message", "MessageType"]


def __getattr__(name):
    # The platform library is loaded only by those who call the component, not by the peer side.
    if name == "Dispatch":
        from ._dispatch import Dispatch
        return Dispatch
    raise AttributeError("module 'lxcomm' has no attribute %r" % name)
