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


class Heard(NamedTuple):
    """One message as an event handler hears it: its type (a MessageType for the five kinds) and texts."""

    type: MessageType
    text1: str
    text2: str
