"""The component model as the package sees it: BSTRs read back as they were written."""

import pytest

from lxcomm import _com


@pytest.mark.parametrize("text", ["", "ascii", "caf\u00E9", "\U0001F600 pair", "lone \ud800 high", "lone \udc00",
                                  "zero\0inside", "x" * 70000])
def test_bstr_text_comes_back_whole(text):
    bstr = _com.bstr_from(text)
    try:
        # By its length prefix, not up to a zero; unpaired surrogates stay as they were.
        assert _com.text_of(bstr) == text
    finally:
        _com.SysFreeString(bstr)


def test_null_bstr_is_the_empty_string():
    assert _com.text_of(None) == "" and _com.take_text(None) == ""
