"""What the peer side waits and reports by: FileWaiter waits until one file may have changed, on inotify
through ctypes where the system allows, else by polling every `poll_interval` seconds; trace() writes the
diagnostics that LX_TRACE (or --verbose) turns on. It needs nothing of the component.

The file's folder is watched (a file that is created, replaced by a rename, appended to, truncated, deleted
or has its attributes changed), and the events are filtered by the file's name. When the path goes through
a symbolic link, the folder of the file it resolves to is watched as well, under the resolved name, and the
path is resolved again at every wait. A once-a-second timer serves beside inotify where inotify cannot see
everything: behind a link that may change unseen, and on a network file system, whose remote writers it
never reports. Where inotify cannot serve (no instance left, a folder that does not exist yet, LX_NO_INOTIFY
set to anything but "" or "0") the waiter polls, and tries inotify again at each wait.
"""

import asyncio
import ctypes
import ctypes.util
import errno
import math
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

# How often the timer beside inotify makes a wait return: a link that changes in a folder nobody watches is
# noticed by resolving the path again, a remote writer's append by the look that follows.
TIMER_SECONDS = 1.0

# File systems whose other machines' writes inotify never reports (statfs f_type): NFS, SMB, CIFS, SMB2, FUSE
# (sshfs and the like), Ceph, 9P, AFS (kAFS), AFS, Coda, GFS2, OCFS2, Lustre, GPFS.
_REMOTE_FILE_SYSTEMS = frozenset((0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546, 0x00C36400, 0x01021997,
                                  0x6B414653, 0x5346414F, 0x73757245, 0x01161970, 0x7461636F, 0x0BD00BD0,
                                  0x47504653))

_libc = None


def _library():
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        libc.inotify_init1.argtypes = (ctypes.c_int,)
        libc.inotify_add_watch.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32)
        libc.statfs.argtypes = (ctypes.c_char_p, ctypes.c_void_p)
        _libc = libc
    return _libc


def _remote_folder(folder):
    """Whether the folder is on a network file system. struct statfs begins with f_type, a long."""
    try:
        status = ctypes.create_string_buffer(512)
        if _library().statfs(os.fsencode(folder), status) != 0:
            return False
    except (OSError, AttributeError):
        return False
    return ctypes.c_long.from_buffer(status).value & 0xFFFFFFFF in _REMOTE_FILE_SYSTEMS


def inotify_enabled():
    """False when LX_NO_INOTIFY switches inotify off."""
    return os.environ.get("LX_NO_INOTIFY", "") in ("", "0")


_tracing = None  # set by set_trace_enabled; None: as LX_TRACE says


def trace_enabled():
    """Whether trace() lines are wanted: LX_TRACE set to anything but "" or "0", unless set_trace_enabled said
    otherwise. Callers ask once per look at a file, never per line."""
    if _tracing is not None:
        return _tracing
    return os.environ.get("LX_TRACE", "") not in ("", "0")


def set_trace_enabled(on):
    global _tracing
    _tracing = bool(on)


def trace(text):
    """Writes "lx-trace: TEXT" and a line feed to standard error with one write, so that it never mixes with
    another line. A diagnostic that cannot be written is dropped."""
    data = ("lx-trace: %s\n" % text).encode("utf-8", "surrogateescape")
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        pass


def _poll(descriptors, timeout):
    """The descriptors of `descriptors`, (descriptor, poll events) pairs, that report something within
    `timeout` seconds (None: no limit)."""
    poller = select.poll()
    for fd, events in descriptors:
        poller.register(fd, events)
    return [fd for fd, _ in poller.poll(None if timeout is None else math.ceil(timeout * 1000))]


class FileWaiter:
    """Waits for changes to the file at `path`. fileno() is the inotify descriptor while inotify serves, else
    None. Close it when done (or use it in a with block)."""

    def __init__(self, path, poll_interval=0.1):
        self.path = os.fspath(path)
        self.folder = os.path.dirname(self.path) or "."
        self.name = os.fsencode(os.path.basename(self.path))
        self.poll_interval = poll_interval
        self._fd = None
        self._names = {}  # inotify watch -> the names in its folder that concern the file
        self._folder_wd = None  # the inotify watch of the path's own folder
        self._resolved = None  # the file the path resolved to when a link is on the way, else None
        self._timer_due = None  # when the timer beside inotify makes a wait return (time.monotonic)
        self._unseen = False  # watches were made anew: what changed before them went unreported
        self._reason = None  # why the timer serves, as last traced; None while inotify serves alone
        self._attach()
        self._unseen = False  # the first look comes after the waiter is made

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
            self._names = {}
            self._timer_due = None

    def fileno(self):
        return self._fd

    def _by_timer(self, reason):
        """Notes why the timer serves now (None: inotify alone serves); traced as the timer begins to serve."""
        if reason is not None and self._reason is None and trace_enabled():
            trace("%s: waiting by the timer: %s" % (self.path, reason))
        self._reason = reason

    def _resolve(self):
        """The file the path names when a symbolic link is on the way (the file itself or a folder above it),
        else None."""
        try:
            linked = os.path.islink(self.path) or os.path.realpath(self.folder) != os.path.abspath(self.folder)
            return os.path.realpath(self.path) if linked else None
        except OSError:
            return None

    def _attach(self):
        """Makes inotify serve where it can. Watches made anew after the first (inotify came back, or the path
        resolves to another file now) leave `_unseen` set: a change may have come before them."""
        if not inotify_enabled():
            self.close()
            self._by_timer("inotify is switched off (LX_NO_INOTIFY)")
            return
        resolved = self._resolve()
        if self._fd is not None:
            if resolved == self._resolved:
                return
            self.close()
        try:
            libc = _library()
        except (OSError, AttributeError) as error:
            self._by_timer("no inotify instance: %s" % (error.strerror if isinstance(error, OSError) else error))
            return
        fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if fd < 0:
            self._by_timer("no inotify instance: %s" % os.strerror(ctypes.get_errno()))
            return
        names = {}
        wd = libc.inotify_add_watch(fd, os.fsencode(self.folder), _FOLDER_EVENTS)
        if wd < 0:
            reason = os.strerror(ctypes.get_errno())
            os.close(fd)
            self._by_timer("the folder cannot be watched: %s" % reason)  # no such folder yet, or no watch left
            return
        names.setdefault(wd, set()).add(self.name)
        self._folder_wd = wd
        if resolved is not None:
            # Appends through the link happen in the target's folder; that folder may not exist yet, and the
            # timer serves beside inotify anyway.
            wd = libc.inotify_add_watch(fd, os.fsencode(os.path.dirname(resolved) or "/"), _FOLDER_EVENTS)
            if wd >= 0:
                names.setdefault(wd, set()).add(os.fsencode(os.path.basename(resolved)))
        self._fd = fd
        self._names = names
        self._resolved = resolved
        self._unseen = True
        if _remote_folder(self.folder):
            reason = "a network file system: remote writers are seen once a second"
        elif resolved is not None:
            reason = "a symbolic link on the way: a change behind it is seen once a second"
        else:
            reason = None
        self._timer_due = None if reason is None else time.monotonic() + TIMER_SECONDS
        self._by_timer(reason)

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
                wd, mask, _, length = _EVENT_HEAD.unpack_from(data, at)
                name = data[at + _EVENT_HEAD.size:at + _EVENT_HEAD.size + length].rstrip(b"\0")
                at += _EVENT_HEAD.size + length
                if mask & (IN_Q_OVERFLOW | _FOLDER_GONE) or name in self._names.get(wd, ()):
                    concerned = True
                if mask & _FOLDER_GONE:
                    if wd == self._folder_wd:
                        self._by_timer("the folder went away; watching it again once it is back")
                    self.close()
                    return True

    def _timer_fired(self):
        """True once a timer period has passed, which starts the next one."""
        if self._timer_due is None or time.monotonic() < self._timer_due:
            return False
        self._timer_due = time.monotonic() + TIMER_SECONDS
        return True

    def _take_unseen(self):
        unseen, self._unseen = self._unseen, False
        return unseen

    def wait(self, timeout=None, others=()):
        """Blocks until the file may have changed or `timeout` seconds (None: no limit) have passed; True in
        the first case. Polling, each poll interval counts as a possible change. `others`, (descriptor, poll
        events) pairs, end the wait as well once one of them reports something (False then): the caller asks
        them what it was."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._attach()
            if self._take_unseen():
                return True
            remaining = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if self._fd is None:
                pause = self.poll_interval if remaining is None else min(self.poll_interval, remaining)
                if not others:
                    time.sleep(pause)
                    return True
                return not _poll(others, pause)
            if self._timer_due is not None:
                left = max(self._timer_due - time.monotonic(), 0.0)
                remaining = left if remaining is None else min(remaining, left)
            ready = _poll([(self._fd, select.POLLIN)] + list(others), remaining)
            if any(fd != self._fd for fd in ready):
                return False
            if ready and self.drain():
                return True
            if self._timer_fired():
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False

    async def wait_async(self):
        """The asynchronous form of wait(): resumes when the file may have changed."""
        while True:
            self._attach()
            if self._take_unseen():
                return True
            if self._fd is None:
                await asyncio.sleep(self.poll_interval)
                return True
            loop = asyncio.get_running_loop()
            ready = loop.create_future()
            fd = self._fd

            def wake():
                if not ready.done():
                    ready.set_result(None)

            loop.add_reader(fd, wake)
            timer = None
            if self._timer_due is not None:
                timer = loop.call_later(max(self._timer_due - time.monotonic(), 0.0), wake)
            try:
                await ready
            finally:
                loop.remove_reader(fd)
                if timer is not None:
                    timer.cancel()
            if self.drain() or self._timer_fired():
                return True
