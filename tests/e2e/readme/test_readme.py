"""Every block of the README and of docs/*.md, run as it is written, and every link between them followed.

The table below names each fenced block of the documents by a text that only it holds, and says what is done
with it: run as a shell script, saved as the file the document says it is, compared with the file it shows
whole, or compared with what the program it describes prints. A block the table does not know fails the test,
so that a new block comes with its test.

Blocks run in a scratch copy of the machine (scratch.py), from the source tree with `build/` the tree under
test, in groups that share one scratch and run in the order of DOCUMENTS and of their place in each, as a reader
who follows the documents in that order runs them. The commands that run the whole suite are not run here,
where they would run this test again: each must be, as written, a line of scripts/test or .ci/run, which CI
runs.

Every relative link of the documents leads to a file of the source tree, and every anchor to a heading there."""

import dataclasses
import glob
import os
import re
import shlex
import subprocess
import sys
import typing

import pytest

import scratch

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.environ.get("LX_TEST_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
# The documents, in the order a reader takes them and their blocks run in: the README, then docs/.
DOCUMENTS = ["README.md", "docs/message-files.md", "docs/programs.md", "docs/administration.md", "docs/hosts.md",
             "docs/python.md", "docs/architecture.md", "docs/api-mainpage.md"]
# Set inside a scratch: a suite run there (a block runs one) must not run these tests again.
NESTED = "LX_README_TEST"


@dataclasses.dataclass
class Run:
    """Runs the block with bash -e -o pipefail in the group's scratch, and checks its standard output."""
    group: str
    out: typing.Optional[str] = None   # all of it
    out_has: tuple = ()                # texts it holds
    out_end: typing.Optional[str] = None
    lines: typing.Optional[list] = None  # its lines, in any order
    suite: tuple = ()                  # commands of the block that run the whole suite: checked, not run
    # Benchmarks of the block: their status 1 says that a figure missed its target, which they print; any other
    # failure fails the block.
    benchmarks: tuple = ()
    script: typing.Optional[typing.Callable] = None  # makes the script of a block that is not one
    timeout: float = 600


@dataclasses.dataclass
class Save:
    """Saves the block in the group's scratch as the file the document says it is (from the source tree)."""
    group: str
    path: str


@dataclasses.dataclass
class SameAs:
    """The block is this file of the source tree, whole."""
    path: str


@dataclasses.dataclass
class Synopsis:
    """The block names exactly the options that the program's --help names: a program of build/tools, or
    with `python` the Python package's command line from build/python."""
    program: str
    python: bool = False


@dataclasses.dataclass
class Sample:
    """The block is what this program of the build tree prints, but for the figures."""
    command: list


def _format_lines(block):
    """The format block's example lines, written to the incoming file and read by the host."""
    examples = [line for line in block.splitlines() if line[:1].isdigit()]
    data = "".join(line.replace("<TAB>", "\\t").replace("<CR><LF>", "\\r\\n") for line in examples)
    return "mkdir -p /tmp/chat\nprintf '%s' > /tmp/chat/ToOrinServer.txt\n" % data + \
        "build/tools/lxcomm-host /tmp/chat --timeout 0\n"


PIP_SENT = "16\tHello host\tfrom pip\n"

BLOCKS = [
    ("bash scripts/demo", Run("demo", suite=("bash scripts/test",),
                              out_has=("host exit status: 143", "Every message crossed."))),
    ("3<TAB>progress<TAB>Step<TAB>done", Run("format", script=_format_lines, out="progress\tStep\tdone\n")),
    ("mkdir -p /tmp/first", Run("programs", out="1\nprogress\tStep one\tof three\n"
                                                 "1\tmessage\tHello peer\tfrom the host\n")),
    ("lxcomm-host --help | --version", Synopsis("lxcomm-host")),
    ("build/tools/lxcomm-host /tmp/chat --stop-at-eof",
     Run("programs", out="1\nprogress\tStep one\tof three\nprogress\tStep one\tof three\nStep one\n")),
    ("lxcomm-peer --help | --version", Synopsis("lxcomm-peer")),
    ("lxcomm-peer send /tmp/chat message",
     Run("programs", out='2\n{"id":1,"type":16,"keyword":"message","text1":"Hello peer","text2":"from the host"}\n')),
    ("lxregsvr --help | --version", Synopsis("lxregsvr")),
    ("lxcreate --help | --version", Synopsis("lxcreate")),
    ("python3 -m lxcomm --help | --version", Synopsis("lxcomm", python=True)),
    ("LX_TRACE=1 build/tools/lxcomm-host /tmp/chat --timeout 0", Run("programs", out="progress\tStep one\tof three\n"
                                                                                 "message\tHello host\tfrom the peer\n")),
    ("build/tools/lxregsvr build/", Run("registration", out_has=(
        "DllRegisterServer build/CommunicationManager/CommunicationManager.so: 0x00000000 Success.\n"
        "KapCLSIDFromProgID LXContainer.CommunicationManager: 0x00000000 Success.\n",
        "objects alive 0, modules still loaded 0\n"
        "DllUnregisterServer build/CommunicationManager/CommunicationManager.so: 0x00000000 Success.\n"))),
    ("apt install ./build-deb/packages/*.deb", Run("installing", timeout=1500, out_has=(
        "Usage: lxcomm-host DIR", "KapCLSIDFromProgID LXContainer.CommunicationManager: 0x00000000 Success.",
        "objects alive 0, modules still loaded 0\n"))),
    ("man lxcomm-host", Run("installing", out_has=("LXCOMM-HOST(1)",))),
    ("pip install --no-build-isolation", Run("installing", out_end="\n1\n")),
    ("find_package(LXCommunicationManager", Save("installing", "my-host/CMakeLists.txt")),
    ("cmake -S my-host", Run("installing", out_end=PIP_SENT)),
    ("c++ -std=c++20 examples/minimal_host.cpp -o minimal_host $(pkg-config --cflags",
     Run("installing", out=PIP_SENT)),
    ("cmake --install build --prefix ~/lx", Run("installing", out_end=PIP_SENT)),
    ("// minimal_host DIR:", SameAs("examples/minimal_host.cpp")),
    ("Latency from an appended line to the sink", Sample(["bench/latency_bench", "20", "1"])),
    ("// event_loop_host DIR:", SameAs("examples/event_loop_host.cpp")),
    ("build/examples/event_loop_host /tmp/chat", Run("waiting", out="1\n2\n8\tStep one\tof three\n4\tFinished\tbye\n")),
    ("ctest --test-dir build -L e2e", Run("building", timeout=1800, out_has=("100% tests passed",), suite=(
        "cmake -S . -B build -G Ninja && cmake --build build", "ctest --test-dir build --output-on-failure -j2",
        "bash scripts/test --sanitize"), benchmarks=(
        "build/bench/host_bench", "build/bench/channel_bench", "build/bench/channel_bench 1000000 200 poll advise",
        "build/bench/latency_bench", "cmake --build build --target python-bench"))),
    ("--target abi-baseline", Run("building")),
    ("stopped.append(kind == lxcomm.MessageType.Stop)", Save("python", "host.py")),
    ("from lxcomm import peer", Save("python", "peer.py")),
    ("async def main(folder", SameAs("examples/asyncio_host.py")),
    ("python3 host.py /tmp/chat & python3 peer.py /tmp/chat", Run("python", lines=[
        "1 progress hello from Python", "sent 1", "stop bye from the peer", "stop bye from the peer",
        "sent 2", "1 progress hello from Python", "stop bye from the peer"])),
    ("build/tools/lxcomm-peer stream /tmp/chat 3 --seed 1", Run("resuming", out="3\n1\n2\n3\n")),
    ("build/tools/lxcomm-peer rotate /tmp/chat ", Run("rotating", out=(
        "1\nrotated /tmp/chat/ToOrinServer.txt to /tmp/chat/ToOrinServer.txt.1\n2\nstop\tafter\tthe rotation\n"))),
]


FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def _read(document):
    with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as f:
        return f.read()


def _readme_blocks():
    """The documents' fenced blocks, in order: (language, text)."""
    return [block for document in DOCUMENTS for block in FENCED.findall(_read(document))]


def _block(needle):
    found = [text for _, text in _readme_blocks() if needle in text]
    assert len(found) == 1, "%d blocks of the documents hold %r" % (len(found), needle)
    return found[0]


def _command(line):
    """A line of a block without its comment."""
    return re.sub(r"\s+#\s.*$", "", line).strip()




def _help_options(synopsis):
    if synopsis.python:
        package = os.path.join(BUILD_DIR, "python")
        if not os.path.isdir(os.path.join(package, synopsis.program)):
            pytest.skip("%s is not staged in %s" % (synopsis.program, package))
        command = [sys.executable, "-m", synopsis.program, "--help"]
        environment = dict(os.environ, PYTHONPATH=package)
    else:
        path = os.path.join(BUILD_DIR, "tools", synopsis.program)
        if not os.access(path, os.X_OK):
            pytest.skip("%s is not built" % path)
        command, environment = [path, "--help"], None
    help_text = subprocess.run(command, capture_output=True, text=True, check=True, env=environment).stdout
    return set(re.findall(r"--[a-z][a-z-]*", help_text))


def _figures_out(text):
    """Lines with every figure, and whether it met its target, made the same."""
    text = re.sub(r"\d+(\.\d+)?x?", "#", text)
    text = re.sub(r"\b(yes|no)\b", "#", text)
    return [" ".join(line.split()) for line in text.splitlines() if line.strip()]


CHECKS = [(needle, action) for needle, action in BLOCKS if not isinstance(action, (Run, Save)) or
          (isinstance(action, Run) and action.suite)]


@pytest.mark.parametrize("needle, action", CHECKS, ids=[needle for needle, _ in CHECKS])
def test_block_holds(needle, action):
    block = _block(needle)
    if isinstance(action, SameAs):
        with open(os.path.join(SOURCE_DIR, action.path), encoding="utf-8") as f:
            assert block == f.read(), "the documents' block differs from %s" % action.path
    elif isinstance(action, Synopsis):
        assert set(re.findall(r"--[a-z][a-z-]*", block)) == _help_options(action)
    elif isinstance(action, Sample):
        path = os.path.join(BUILD_DIR, action.command[0])
        if not os.access(path, os.X_OK):
            pytest.skip("%s is not built" % path)
        printed = subprocess.run([path] + action.command[1:], capture_output=True, text=True, check=True,
                                 timeout=600).stdout
        assert _figures_out(printed) == _figures_out(block), printed
    else:
        runners = {}
        for name in ("scripts/test", ".ci/run"):
            with open(os.path.join(SOURCE_DIR, name)) as f:
                runners[name] = [line.strip() for line in f]
        commands = [_command(line) for line in block.splitlines()]
        for command in action.suite:
            assert command in commands, "the block does not say " + command
            assert any(command in lines for lines in runners.values()), "neither scripts/test nor .ci/run runs " + command


GROUPS = sorted({action.group for _, action in BLOCKS if isinstance(action, (Run, Save))})


def test_every_document_is_tested():
    written = {"README.md"} | {os.path.relpath(path, SOURCE_DIR)
                               for path in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md"))}
    assert written == set(DOCUMENTS), "DOCUMENTS must name every document, in the order its blocks run"


def _anchors(text):
    """The anchors of a document's headings, as the documents' renderer makes them: lower case, punctuation
    dropped, blanks as hyphens, a repeated one numbered."""
    anchors, seen = set(), {}
    for heading in re.findall(r"^#{1,6} (.+)$", FENCED.sub("", text), re.MULTILINE):
        anchor = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else "%s-%d" % (anchor, count))
    return anchors


def _links(text):
    """The targets of a document's Markdown links outside its fenced blocks and code spans."""
    prose = re.sub(r"`[^`]*`", "", FENCED.sub("", text))
    return re.findall(r"\]\(([^)\s]+)\)", prose)


def test_every_link_resolves():
    broken = []
    for document in DOCUMENTS:
        for target in _links(_read(document)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # an address outside the tree
            path, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            if linked.startswith("..") or not os.path.exists(os.path.join(SOURCE_DIR, linked)):
                broken.append("%s: %s: no such file in the tree" % (document, target))
            elif anchor and (not linked.endswith(".md") or anchor not in _anchors(_read(linked))):
                broken.append("%s: %s: %s has no heading with that anchor" % (document, target, linked))
    assert not broken, "\n".join(broken)


def test_every_block_has_its_test():
    for language, text in _readme_blocks():
        assert any(needle in text for needle, _ in BLOCKS), "no test for this %s block:\n%s" % (language, text)
    for needle, _ in BLOCKS:
        _block(needle)
    # Each group runs as a test of its own (tests/e2e/CMakeLists.txt): none may be left out there.
    registered = os.environ.get("LX_README_GROUPS")
    if registered is not None:
        assert sorted(registered.split(",")) == GROUPS


def _script(block, action):
    if action.script:
        return action.script(block)
    kept = [_command(line) + " || [ $? -eq 1 ]" if _command(line) in action.benchmarks else line
            for line in block.splitlines() if _command(line) not in action.suite]
    return "\n".join(kept)


@pytest.mark.parametrize("group", GROUPS)
def test_group_runs(group):
    if os.environ.get(NESTED):
        pytest.skip("inside a scratch run of the documents")
    missing = scratch.available()
    if missing:
        pytest.skip(missing)
    order = [text for _, text in _readme_blocks()]
    steps = sorted(((needle, action) for needle, action in BLOCKS
                    if isinstance(action, (Run, Save)) and action.group == group),
                   key=lambda step: order.index(_block(step[0])))
    with scratch.Scratch(SOURCE_DIR, BUILD_DIR, {NESTED: "1"}) as system:
        for needle, action in steps:
            block = _block(needle)
            if isinstance(action, Save):
                path = shlex.quote(action.path)
                saved = system.run('mkdir -p "$(dirname %s)" && cat > %s' % (path, path), 60, input=block)
                assert saved.returncode == 0, saved.stderr
                continue
            script = _script(block, action)
            done = system.run(script, action.timeout)
            report = "%s\nended with %d\n--- standard output:\n%s\n--- standard error:\n%s" % (
                script, done.returncode, done.stdout[-6000:], done.stderr[-6000:])
            assert done.returncode == 0, report
            if action.out is not None:
                assert done.stdout == action.out, report
            for text in action.out_has:
                assert text in done.stdout, report
            if action.out_end is not None:
                assert done.stdout.endswith(action.out_end), report
            if action.lines is not None:
                assert sorted(done.stdout.splitlines()) == sorted(action.lines), report
