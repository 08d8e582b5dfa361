"""The message kinds and the message record that both sides of the channel share."""

from __future__ import annotations

import enum
from typing import Any, Callable, Dict, Literal, NamedTuple, Protocol, Union


class MessageType(enum.IntEnum):
    """The five kinds of message; only these exact values have a keyword on a message line."""

    Custom = 1
    Intermediate = 2
    Stop = 4
    Progress = 8
    Message = 16

    @property
    def keyword(self) -> str:
        """The type's keyword on a message line: "custom", "intermediate", "stop", "progress", "message"."""
        return self.name.lower()

    @classmethod
    def parse(cls, value: object) -> MessageType:
        """The type named by a keyword ("stop"), by its number (4 or "4") or by a MessageType, as a command line
        names it; calls in Python take theirs through message_type_argument, which refuses "4".

        Raises ValueError for anything else: other numbers and combinations of bits have no keyword."""
        if isinstance(value, cls):
            return value
        if isinstance(value, str):
            for member in cls:
                if value == member.keyword or value == str(member.value):
                    return member
        elif isinstance(value, int) and not isinstance(value, bool):
            try:
                return cls(value)
            except ValueError:
                pass
        raise ValueError("not a message type: %r (expected custom, intermediate, stop, progress, message "
                         "or 1, 2, 4, 8, 16)" % (value,))


# What a call takes as a message type (WriteMessage, lxcomm.peer.send): a MessageType, its value or its
# keyword. A type checker refuses what message_type_argument refuses when the call runs: other numbers, bools,
# floats and numbers written as a str.
MessageTypeLike = Union[MessageType, Literal[1, 2, 4, 8, 16],
                        Literal["custom", "intermediate", "stop", "progress", "message"]]

_MESSAGE_TYPE_TAKES = ("a MessageType, its value (1, 2, 4, 8, 16) or its keyword "
                       "('custom', 'intermediate', 'stop', 'progress', 'message')")


def message_type_argument(value: object, function: str, parameter: str = "type") -> MessageType:
    """The MessageType that the argument `parameter` of `function` names: a MessageType, an int equal to one
    of the five values, or a keyword. Anything else, a bool, another number, a float or a number written as a
    str among them, raises TypeError naming the parameter, so that the caller refuses it before it writes
    anything or uses up an Id. Text from a command line, where "4" stands for stop, goes through parse."""
    if isinstance(value, MessageType):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        if value in _BY_VALUE:
            return _BY_VALUE[value]
    elif isinstance(value, str):
        if value in _BY_KEYWORD:
            return _BY_KEYWORD[value]
    # A short plain value is shown as given, so that 99 and "4" read as what was refused; any other by its type.
    given = type(value).__name__
    if isinstance(value, (bool, float)) or isinstance(value, int) and value.bit_length() <= 64 \
            or isinstance(value, str) and len(value) <= 32:
        given += " " + repr(value)
    raise TypeError("%s() argument %r must be %s, not %s" % (function, parameter, _MESSAGE_TYPE_TAKES, given))


_BY_VALUE: Dict[int, MessageType] = {member.value: member for member in MessageType}
_BY_KEYWORD: Dict[str, MessageType] = {member.keyword: member for member in MessageType}


class HandlerWithIds(Protocol):
    """An event handler that hears each message's Id: an object with OnMessageWithId(id, type, text1, text2)."""

    def OnMessageWithId(self, id: int, type: MessageType, text1: str, text2: str, /) -> object: ...


class HandlerWithoutIds(Protocol):
    """An event handler that hears each message without its Id: an object with OnMessage(type, text1, text2)."""

    def OnMessage(self, type: MessageType, text1: str, text2: str, /) -> object: ...


# What Advise() takes as a handler, and with ids=True: a callable is then called as handler(id, type, text1,
# text2). The type is a MessageType for each of the five kinds, the only ones a message line holds.
Handler = Union[HandlerWithIds, HandlerWithoutIds, Callable[[MessageType, str, str], object]]
HandlerOfIds = Union[HandlerWithIds, Callable[[int, MessageType, str, str], object]]


class Message(NamedTuple):
    """One message as read from a message file."""

    id: int
    type: MessageType
    keyword: str
    text1: str
    text2: str


class _HeardFields(NamedTuple):
    type: MessageType
    text1: str
    text2: str


class Heard(_HeardFields):
    """One message as an event handler hears it: the 3-tuple (type, text1, text2), its type a MessageType for
    the five kinds, and the message's Id as the attribute `id` (0 where it is not known).

    The Id rides beside the tuple, not in it: a Heard unpacks, indexes, measures and compares as (type, text1,
    text2) (two messages with the same type and texts are equal whatever their Ids), and _fields and _asdict()
    name those three. Heard(type, text1, text2, id=7) makes one; _replace(id=...) and copies keep or change the
    Id."""

    id: int = 0  # where none was given (one made by _make)

    def __new__(cls, type: MessageType, text1: str, text2: str, id: int = 0) -> Heard:
        heard = super().__new__(cls, type, text1, text2)
        heard.id = id
        return heard

    def __repr__(self) -> str:
        return "Heard(type=%r, text1=%r, text2=%r, id=%r)" % (*self, self.id)

    def _replace(self, **changes: Any) -> Heard:
        message_id = changes.pop("id", self.id)
        return Heard(*super()._replace(**changes), id=message_id)
