"""The component model as the package sees it: BSTRs read back as they were written, interface tables
that match the C++ interfaces slot for slot."""

import ctypes
import gc
import os
import re
import sys

import pytest

from lxcomm import _com, _interfaces, _sinks
from helpers import SOURCE_DIR


@pytest.mark.parametrize("text", ["", "ascii", "caf\u00E9", "\U0001F600 pair", "lone \ud800 high", "lone \udc00",
                                  "zero\0inside", "x" * 70000])
def test_bstr_text_comes_back_whole(text):
    bstr = _com.bstr_from(text)
    try:
        # By its length prefix, not up to a zero; unpaired surrogates stay as they were.
        assert _com.text_of(bstr) == text
    finally:
        _com.SysFreeString(bstr)


@pytest.mark.parametrize("offset", [0, 1, 2, 3])
@pytest.mark.parametrize("text", ["", "ascii", "caf\u00E9 \U0001F600", "lone \ud800"])
def test_text_of_reads_a_bstr_at_any_address(text, offset):
    # Any alignment of the text, the length before it included, whatever made it.
    units = text.encode("utf-16-le", "surrogatepass")
    buffer = ctypes.create_string_buffer(16 + len(units) + 2)
    start = ctypes.addressof(buffer) + 8 + offset
    ctypes.memmove(start - 4, ctypes.c_uint32(len(units)).value.to_bytes(4, sys.byteorder) + units + b"\0\0",
                   len(units) + 6)
    assert _com.text_of(start) == text


def test_null_bstr_is_the_empty_string():
    assert _com.text_of(None) == "" and _com.take_text(None) == ""


def placed_bstr(text, offset):
    """A buffer holding `text` as a BSTR at `offset` bytes past a word boundary, and the BSTR's address."""
    units = text.encode("utf-16-le", "surrogatepass")
    buffer = ctypes.create_string_buffer(16 + len(units) + 2)
    start = ctypes.addressof(buffer) + 8 + offset
    ctypes.memmove(start - 4, len(units).to_bytes(4, sys.byteorder) + units + b"\0\0", len(units) + 6)
    return buffer, start


# (text1 and its offset, text2 and its offset); None: a null BSTR.
SINK_TEXTS = [(("first", 0), ("caf\u00E9 \U0001F600", 0)), ((None, 0), ("second", 0)), (("first", 0), (None, 0)),
              ((None, 0), (None, 0)), (("odd", 2), ("even", 0)), (("even", 0), ("odd", 1)), (("lone \ud800", 3), ("", 0))]


@pytest.mark.parametrize("first, second", SINK_TEXTS)
def test_a_sink_hands_on_both_texts_wherever_they_lie(first, second):
    heard = []
    sink = _sinks.EventSink(lambda *message: heard.append(message), ids=True)
    try:
        placed = [placed_bstr(text, offset) if text is not None else (None, None) for text, offset in (first, second)]
        hr = _sinks._sink_on_message_with_id(sink.address_with_ids, 7, 4, placed[0][1], placed[1][1])
    finally:
        sink.retire()
    assert hr == 0
    assert heard == [(7, _sinks.MessageType.Stop, first[0] or "", second[0] or "")]


HEADERS = ["platform/com/Unknown.h", "platform/com/Dispatch.h", "platform/com/TypeInfo.h", "platform/com/ErrorInfo.h",
           "platform/com/ClassFactory.h", "platform/container/ContainerInterfaces.h",
           "CommunicationManager/LXCommunicationManager.h"]


def header_interfaces():
    """Each interface the headers declare: name -> (base or None, [(method, parameter count)] in order)."""
    found = {}
    for header in HEADERS:
        with open(os.path.join(SOURCE_DIR, header)) as f:
            text = re.sub(r"//[^\n]*", "", f.read())
        for name, base, body in re.findall(r"struct (\w+)(?: : (\w+))? \{(.*?)\n\};", text, re.S):
            methods = [(method, 0 if not parameters.strip() else parameters.count(",") + 1)
                       for method, parameters in re.findall(r"virtual [\w*]+ (\w+)\(([^)]*)\) = 0;", body)]
            found[name] = (base or None, methods)
    return found


def test_interface_tables_match_the_headers():
    declared = header_interfaces()
    tables = [value for value in vars(_interfaces).values()
              if isinstance(value, type) and issubclass(value, _interfaces.Interface) and value is not _interfaces.Interface]
    assert len(tables) > 10
    for interface in tables:
        base = interface.__mro__[1]
        assert declared[interface.__name__] == (
            None if base is _interfaces.Interface else base.__name__,
            [(name, len(argtypes)) for name, _, *argtypes in interface.methods]), interface.__name__
        # Slots follow the base's, in declaration order.
        assert [name for name, _ in interface.table_type()._fields_] == (
            [name for name, _ in base.table_type()._fields_] if base is not _interfaces.Interface else []) + [
            name for name, *_ in interface.methods]


def _close_twice(pointer):
    pointer.close()
    pointer.close()


def _leave_a_with_block(pointer):
    with pointer:
        pass


def _copy_then_close_both(pointer):
    other = pointer.copy()
    assert other.value == pointer.value
    pointer.close()
    other.close()


def _drop(pointer):
    del pointer


@pytest.mark.parametrize("use, releases", [
    (_close_twice, 1),
    (_leave_a_with_block, 1),
    (_copy_then_close_both, 1),
    (_drop, 1),
    (lambda pointer: pointer.detach(), 0),
])
def test_an_owned_pointer_releases_its_reference_once(use, releases):
    sink = _sinks.EventSink(lambda *message: None)
    try:
        sink.references = 1  # the reference the pointer takes over
        use(_interfaces.ComPtr(_interfaces.IUnknown, sink.address))
        gc.collect()
        assert sink.references == 1 - releases
    finally:
        sink.retire()


def test_query_gives_an_owned_pointer_or_a_null_one():
    sink = _sinks.EventSink(lambda *message: None)
    try:
        sink.references = 1
        with _interfaces.ComPtr(_interfaces.IUnknown, sink.address) as unknown:
            with unknown.query(_interfaces.ILXCommunicationEvents) as events:
                assert events.value == sink.address and sink.references == 2
            assert sink.references == 1
            assert not unknown.query(_interfaces.IDispatch)
        assert sink.references == 0
    finally:
        sink.retire()


@pytest.mark.parametrize("start", ["ILXCommunicationEvents", "ILXCommunicationEvents2"])
def test_a_sink_has_two_faces_and_one_identity(start):
    sink = _sinks.EventSink(lambda *message: None)
    faces = {"ILXCommunicationEvents": sink.address, "ILXCommunicationEvents2": sink.address_with_ids,
             "IUnknown": sink.address}
    try:
        sink.references = 1
        with _interfaces.ComPtr(getattr(_interfaces, start), faces[start]) as held:
            for name, address in faces.items():
                with held.query(getattr(_interfaces, name)) as face:
                    assert face.value == address and sink.references == 2, name
            assert not held.query(_interfaces.IDispatch) and sink.references == 1
        assert sink.references == 0
    finally:
        sink.retire()
    assert sink.address not in _sinks._live_sinks and sink.address_with_ids not in _sinks._live_sinks
