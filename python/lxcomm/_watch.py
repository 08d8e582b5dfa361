"""FileWaiter: waits until one file may have changed, on inotify through ctypes where the system allows, else by
polling every `poll_interval` seconds. The peer side uses it; it needs nothing of the component.

The folder is watched (a file that is created, replaced by a rename, appended to, truncated, deleted or has
its attributes changed), and the events are filtered by the file's name. Where inotify cannot serve (no
instance left, a folder that does not exist yet, LX_NO_INOTIFY set to anything but "" or "0") the waiter polls,
and tries inotify again at each wait.
"""

import asyncio
import ctypes
import ctypes.util
import errno
import os
import select
import struct
import time

IN_MODIFY = 0x00000002
IN_ATTRIB = 0x00000004
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_DELETE = 0x00000200
IN_DELETE_SELF = 0x00000400
IN_MOVE_SELF = 0x00000800
IN_Q_OVERFLOW = 0x00004000
IN_IGNORED = 0x00008000
IN_ONLYDIR = 0x01000000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC

_FOLDER_EVENTS = (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
                  | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
_FOLDER_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED
_EVENT_HEAD = struct.Struct("iIII")  # wd, mask, cookie, len; then len bytes of zero-padded name

_libc = None


def _library():
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        libc.inotify_init1.argtypes = (ctypes.c_int,)
        libc.inotify_add_watch.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32)
        _libc = libc
    return _libc


def inotify_enabled():
    """False when LX_NO_INOTIFY switches inotify off."""
    return os.environ.get("LX_NO_INOTIFY", "") in ("", "0")


class FileWaiter:
    """Waits for changes to the file at `path`. fileno() is the inotify descriptor while inotify serves, else
    None. Close it when done (or use it in a with block)."""

    def __init__(self, path, poll_interval=0.1):
        path = os.fspath(path)
        self.folder = os.path.dirname(path) or "."
        self.name = os.fsencode(os.path.basename(path))
        self.poll_interval = poll_interval
        self._fd = None
        self._attach()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def fileno(self):
        return self._fd

    def _attach(self):
        if self._fd is not None or not inotify_enabled():
            return
        try:
            libc = _library()
        except (OSError, AttributeError):
            return
        fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if fd < 0:
            return  # no instance left: polling serves
        if libc.inotify_add_watch(fd, os.fsencode(self.folder), _FOLDER_EVENTS) < 0:
            os.close(fd)
            return  # no such folder yet
        self._fd = fd

    def events(self):
        """Whether inotify serves now (trying again to make it serve when it does not)."""
        self._attach()
        return self._fd is not None

    def drain(self):
        """Reads what inotify has without blocking; True when an event may concern the file. A folder that
        went away turns the waiter back to polling."""
        if self._fd is None:
            return False
        concerned = False
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return concerned
            except OSError as error:
                if error.errno == errno.EINTR:
                    continue
                raise
            at = 0
            while at + _EVENT_HEAD.size <= len(data):
                _, mask, _, length = _EVENT_HEAD.unpack_from(data, at)
                name = data[at + _EVENT_HEAD.size:at + _EVENT_HEAD.size + length].rstrip(b"\0")
                at += _EVENT_HEAD.size + length
                if mask & (IN_Q_OVERFLOW | _FOLDER_GONE) or name == self.name:
                    concerned = True
                if mask & _FOLDER_GONE:
                    self.close()
                    return True

    def wait(self, timeout=None):
        """Blocks until the file may have changed or `timeout` seconds (None: no limit) have passed; True in
        the first case. Polling, each poll interval counts as a possible change."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._attach()
            remaining = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if self._fd is None:
                time.sleep(self.poll_interval if remaining is None else min(self.poll_interval, remaining))
                return True
            ready, _, _ = select.select([self._fd], [], [], remaining)
            if ready and self.drain():
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False

    async def wait_async(self):
        """The asynchronous form of wait(): resumes when the file may have changed."""
        while True:
            self._attach()
            if self._fd is None:
                await asyncio.sleep(self.poll_interval)
                return True
            loop = asyncio.get_running_loop()
            ready = loop.create_future()
            fd = self._fd
            loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
            try:
                await ready
            finally:
                loop.remove_reader(fd)
            if self.drain():
                return True
