"""The message kinds and the message record that both sides of the channel share."""

import enum
from typing import NamedTuple


class MessageType(enum.IntEnum):
    """The five kinds of message; only these exact values have a keyword on a message line."""

    Custom = 1
    Intermediate = 2
    Stop = 4
    Progress = 8
    Message = 16

    @property
    def keyword(self):
        """The type's keyword on a message line: "custom", "intermediate", "stop", "progress", "message"."""
        return self.name.lower()

    @classmethod
    def parse(cls, value):
        """The type named by a keyword ("stop"), by its number (4 or "4") or by a MessageType.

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

    id = 0  # where none was given (one made by _make)

    def __new__(cls, type, text1, text2, id=0):
        heard = super().__new__(cls, type, text1, text2)
        heard.id = id
        return heard

    def __repr__(self):
        return "Heard(type=%r, text1=%r, text2=%r, id=%r)" % (*self, self.id)

    def _replace(self, **changes):
        message_id = changes.pop("id", self.id)
        return Heard(*super()._replace(**changes), id=message_id)
