"""lxcomm: a Python client of the OrinServer Communication Manager component, and its counterpart.

- Dispatch(progid_or_module, project=DIR) creates the component in this process and calls it by name
  (it loads the platform library on first use); manager.fileno(), manager.wait() and
  `async for heard in manager.messages()` serve event loops through the component's wait handle, and
  close() from any thread ends them at once;
- manager.Advise(handler) registers a handler: an object with OnMessageWithId(id, type, text1, text2)
  hears each message's Id, one with OnMessage(type, text1, text2) or a callable hears the message without
  it, and Advise(callable, ids=True) calls handler(id, type, text1, text2). A host that keeps the last Id it
  handled resumes after it with Advise(handler, after=LAST) or manager.messages(after=LAST): it hears only
  the messages above LAST, the history first, also from the files a rotation moved aside (ToOrinServer.txt.1
  ...), so that nothing is heard twice or missed across a restart;
- Heard(type, text1, text2), what messages() yields, is that 3-tuple with the message's Id as heard.id
  beside it (not part of the tuple: it unpacks, indexes and compares as the three);
- ComError carries a failure's HRESULT, description and source;
- WriteMessage and lxcomm.peer.send take a message type as a MessageType, its value or its keyword ("stop"),
  and refuse anything else with TypeError before writing;
- MessageType names the five kinds of message and their keywords;
- lxcomm.peer is the counterpart side, in pure Python, reading and writing the message files;
  `python3 -m lxcomm send|follow|rotate` is its command line, as the lxcomm-peer program's.

A manager may be called from any thread; calls on one manager take turns. Handlers run on the thread that
called ProcessIncomingMessages or Advise, inside that call.
"""

# The package's version: pyproject.toml reads it from here, and the build checks that it is the project's.
__version__ = "1.1"

from ._errors import ComError
from ._types import Heard, Message, MessageType

__all__ = ["__version__", "ComError", "Dispatch", "Heard", "Message", "MessageType"]


def __getattr__(name):
    # The platform library is loaded only by those who call the component, not by the peer side.
    if name == "Dispatch":
        from ._dispatch import Dispatch
        return Dispatch
    raise AttributeError("module 'lxcomm' has no attribute %r" % name)
