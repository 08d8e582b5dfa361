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
- the package carries its annotations (py.typed): Dispatch declares the communication manager's members, so
  that a type checker refuses a misspelt one, and LateBoundDispatch(progid_or_module, project=DIR), the same
  object, lets it take any member, as another program identifier's component may have; MessageTypeLike,
  HandlerWithIds and HandlerWithoutIds name what WriteMessage and Advise take;
- lxcomm.peer is the counterpart side, in pure Python, reading and writing the message files;
  `python3 -m lxcomm send|follow|rotate` is its command line, as the lxcomm-peer program's.

A manager may be called from any thread; calls on one manager take turns. Handlers run on the thread that
called ProcessIncomingMessages or Advise, inside that call.
"""

# The package's version: pyproject.toml reads it from here, and the build checks that it is the project's.
__version__ = "1.1"

from typing import TYPE_CHECKING, List

from ._errors import ComError
from ._types import HandlerWithIds, HandlerWithoutIds, Heard, Message, MessageType, MessageTypeLike

if TYPE_CHECKING:
    from ._manager import Dispatch, LateBoundDispatch

__all__ = ["__version__", "ComError", "Dispatch", "HandlerWithIds", "HandlerWithoutIds", "Heard",
           "LateBoundDispatch", "Message", "MessageType", "MessageTypeLike"]

# Made on first use: the platform library is loaded only by those who call the component, not by the peer side.
_CALLING_THE_COMPONENT = ("Dispatch", "LateBoundDispatch")


def __dir__() -> List[str]:
    # The names a user calls, for dir() and pydoc, which documents only what dir() names. The component's
    # classes are among them where the platform library can be loaded.
    names = set(globals())
    try:
        from . import _manager
    except ImportError:
        pass
    else:
        names.update(name for name in _CALLING_THE_COMPONENT if hasattr(_manager, name))
    return sorted(names)


if not TYPE_CHECKING:
    # Type checkers see the classes imported above, and take no other name.
    def __getattr__(name):
        if name in _CALLING_THE_COMPONENT:
            from . import _manager
            return getattr(_manager, name)
        raise AttributeError("module 'lxcomm' has no attribute %r" % name)
