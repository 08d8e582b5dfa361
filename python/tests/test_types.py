"""The package's types: mypy --strict passes on the package itself and on every Python example of README.md and
docs/*.md, each checked against the package as a user's program finds it (the build tree's copy, which a type
checker takes only for its py.typed), and it refuses what the package refuses when it runs.

Examples are taken from the Markdown as tests/e2e/readme takes them: fenced blocks marked ```python. A block
that is a fragment, not a program, is marked by the line `<!-- fragment -->` just before its fence, and is not
checked."""

import glob
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from helpers import SOURCE_DIR, build_dir

DEBIAN_PYTHON = "/usr/bin/python3"
FRAGMENT_MARK = "<!-- fragment -->"
_BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


@pytest.fixture(scope="module")
def mypy():
    """Runs Debian's mypy --strict on the given files or options, in a folder of its own; gives (status, output)."""
    checked = subprocess.run([DEBIAN_PYTHON, "-c", "import mypy"], capture_output=True)
    if checked.returncode != 0:
        pytest.skip("Debian's mypy is not installed (the package mypy; scripts/setup installs it)")
    scratch = tempfile.mkdtemp(prefix="lxcomm-types-")

    def run(*arguments, cwd=scratch, path=None):
        environment = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "MYPYPATH")}
        if path is not None:
            environment["PYTHONPATH"] = path
        result = subprocess.run([DEBIAN_PYTHON, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                                 os.devnull, "--no-error-summary", "--show-error-codes", *arguments],
                                capture_output=True, text=True, cwd=cwd, env=environment, timeout=300)
        return result.returncode, result.stdout + result.stderr

    try:
        yield run
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture(scope="module")
def built_package():
    """The folder that holds the build tree's copy of the package, what a program has on its path."""
    folder = os.path.join(build_dir(), "python")
    if not os.path.exists(os.path.join(folder, "lxcomm", "__init__.py")):
        pytest.skip("no build tree's package at %s" % folder)
    return folder


def test_the_package_passes_strict_checking(mypy):
    status, output = mypy("lxcomm", cwd=os.path.join(SOURCE_DIR, "python"))
    assert status == 0, output


def _examples():
    """(name, code) of each Python block of README.md and docs/*.md that is not marked a fragment; the name says
    where it is (README_md_line_1071: the block whose fence is on line 1071) and is a module's name."""
    documents = [os.path.join(SOURCE_DIR, "README.md")] + sorted(glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))
    examples = []
    for document in documents:
        with open(document, encoding="utf-8") as f:
            text = f.read()
        stem = re.sub(r"\W", "_", os.path.relpath(document, SOURCE_DIR))
        for block in _BLOCK.finditer(text):
            before = text[:block.start()].rstrip("\n").rsplit("\n", 1)[-1]
            if block.group(1) == "python" and before.strip() != FRAGMENT_MARK:
                examples.append(("%s_line_%d" % (stem, text.count("\n", 0, block.start()) + 1), block.group(2)))
    return examples


def test_the_examples_pass_strict_checking_against_the_package(mypy, built_package, tmp_path):
    examples = _examples()
    assert examples, "README.md holds no Python example"
    for name, code in examples:
        (tmp_path / (name + ".py")).write_text(code, encoding="utf-8")
    # One module a block, all in one run; each error line names its block by the module's file.
    status, output = mypy(*sorted(name + ".py" for name, _ in examples), cwd=str(tmp_path), path=built_package)
    assert status == 0, output


# What a program may write, and whether the types let it: None, or the text that mypy's error holds.
USES = [
    ("m.WriteMesage(lxcomm.MessageType.Stop, 'a', 'b')", '"Dispatch" has no attribute "WriteMesage"'),
    ("m.WriteMessage(lxcomm.MessageType.Stop, 'a', 'b')", None),
    ("m.WriteMessage(type=4, text1='a', text2='b')", None),
    ("m.WriteMessage('stop', 'a', 'b')", None),
    ("m.WriteMessage(99, 'a', 'b')", 'incompatible type "Literal[99]"'),
    ("m.WriteMessage('4', 'a', 'b')", 'incompatible type "Literal[\'4\']"'),
    ("m.WriteMessage(True, 'a', 'b')", 'incompatible type "Literal[True]"'),
    ("cookie: int = m.Advise(lambda kind, text1, text2: print(kind.keyword))\nm.Unadvise(cookie)", None),
    ("m.Advise(lambda message_id, kind, text1, text2: print(message_id + 1, kind.keyword), ids=True, after=3)",
     None),
    ("def hear(kind: lxcomm.MessageType, text1: str, text2: str) -> None: ...\nm.Advise(hear, ids=True)",
     'No overload variant of "Advise"'),
    ("class H:\n    def OnMessageWithId(self, i: int, t: lxcomm.MessageType, a: str, b: str) -> None: ...\n"
     "m.Advise(H(), ids=True)\nm.AdviseAfter(H(), 5)", None),
    ("n: int = m.WaitHandle() + m.fileno() + m.wait(0.5)\nm.ProcessIncomingMessagesNow()", None),
    ("async def main() -> None:\n    async for heard in m.messages(after=2):\n"
     "        print(heard.id, heard.type.keyword)", None),
    ("lxcomm.Dispatch()", "[call-overload]"),
    ("lxcomm.LateBoundDispatch('Other.ProgId', project='.').AnyMember(1, 'two')", None),
    ("lxcomm.peer.send('.', 'progress', 'a', 'b') + 1", None),
    ("lxcomm.peer.send('.', 5, 'a', 'b')", 'incompatible type "Literal[5]"'),
    ("for message in lxcomm.peer.follow('.', timeout=0):\n    print(message.id, message.type.keyword)", None),
]


def test_the_types_take_what_the_package_takes_and_refuse_the_rest(mypy, built_package, tmp_path):
    names = []
    for n, (use, _) in enumerate(USES):
        lines = ["import lxcomm", "import lxcomm.peer", "m = lxcomm.Dispatch(project='.')"] + use.split("\n")
        (tmp_path / ("use_%d.py" % n)).write_text("\n".join(lines) + "\n", encoding="utf-8")
        names.append("use_%d.py" % n)
    _, output = mypy(*names, cwd=str(tmp_path), path=built_package)
    for n, (use, refused) in enumerate(USES):
        errors = [line for line in output.splitlines() if line.startswith("use_%d.py:" % n)]
        if refused is None:
            assert not errors, (use, errors)
        else:
            assert any(refused in line for line in errors), (use, refused, errors)


def test_pydoc_names_what_a_user_calls(built_package):
    environment = dict(os.environ, PYTHONPATH=built_package)
    page = subprocess.run([DEBIAN_PYTHON, "-m", "pydoc", "lxcomm"], capture_output=True, text=True,
                          env=environment, timeout=60, check=True).stdout
    for name in ("class Dispatch", "class LateBoundDispatch", "class Heard", "class Message(", "class MessageType",
                 "class ComError"):
        assert name in page, name
    assert re.search(r"^PACKAGE CONTENTS\n(    .*\n)*    peer\n", page, re.MULTILINE), page
