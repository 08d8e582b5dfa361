"""What the peer side waits and reports by: FileWaiter waits until one file may have changed, on inotify
through ctypes where the system allows, else by polling every `poll_interval` seconds; trace() writes the
diagnostics that LX_TRACE (or --verbose) turns on. It needs nothing of the component.

The file's folder is watched (a file that is created, replaced by a rename, appended to, truncated, deleted
or has its attributes changed), and the events are filtered by the file's name. When the path goes through
a symbolic link, the folder of the file it resolves to is watched as well, under the resolved name, and the
path is resolved again at every wait. A timer serves beside inotify where inotify cannot see everything:
once a second behind a link that may change unseen and after the folder's file system was unmounted (a mount
over it again is looked for), every REMOTE_TIMER_SECONDS on a network file system, whose remote writers it
never reports. Where inotify cannot serve (no instance left, a folder that does not exist yet, LX_NO_INOTIFY
set to anything but "" or "0") the waiter polls, and tries inotify again at each wait.
"""

from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import errno
import math
import os
import select
import struct
import time
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

# What a caller waits on beside the file: (descriptor, poll events) pairs.
PollSet = Iterable[Tuple[int, int]]

IN_MODIFY = 0x00000002
IN_ATTRIB = 0x00000004
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_DELETE = 0x00000200
IN_DELETE_SELF = 0x00000400
IN_MOVE_SELF = 0x00000800
IN_UNMOUNT = 0x00002000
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
# noticed by resolving the path again, a mount over an unmounted folder by its identity.
TIMER_SECONDS = 1.0
# The same on a network file system: a remote writer's append is found by the look that follows, which is
# cheap while nothing changed (one status, no read).
REMOTE_TIMER_SECONDS = 0.1

# File systems whose other machines' writes inotify never reports (statfs f_type): NFS, SMB, CIFS, SMB2, FUSE
# (sshfs and the like), Ceph, 9P, AFS (kAFS), AFS, Coda, GFS2, OCFS2, Lustre, GPFS.
_REMOTE_FILE_SYSTEMS = frozenset((0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546, 0x00C36400, 0x01021997,
                                  0x6B414653, 0x5346414F, 0x73757245, 0x01161970, 0x7461636F, 0x0BD00BD0,
                                  0x47504653))
# File systems whose inode numbers name no file for long (FUSE: sshfs and the like, where a path keeps its node
# number when another machine renames the file, and a remount changes the device): a reader tells the file
# it read by its bytes there.
FUSE_SUPER_MAGIC = 0x65735546
FINGERPRINT_FILE_SYSTEMS = frozenset((FUSE_SUPER_MAGIC,))

AT_EMPTY_PATH = 0x1000
AT_STATX_FORCE_SYNC = 0x2000
STATX_BASIC_STATS = 0x07FF
_STATX_BYTES = 256

_libc: Optional[ctypes.CDLL] = None


def _library() -> ctypes.CDLL:
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        libc.inotify_init1.argtypes = (ctypes.c_int,)
        libc.inotify_add_watch.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32)
        libc.statfs.argtypes = (ctypes.c_char_p, ctypes.c_void_p)
        libc.fstatfs.argtypes = (ctypes.c_int, ctypes.c_void_p)
        if hasattr(libc, "statx"):
            libc.statx.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p)
        _libc = libc
    return _libc


def file_system_type(where: Union[int, str, bytes, "os.PathLike[str]"]) -> Optional[int]:
    """The statfs f_type of the file system that holds `where`, a path or an open descriptor; None when it
    cannot be told. struct statfs begins with f_type, a long."""
    try:
        status = ctypes.create_string_buffer(512)
        if isinstance(where, int):
            failed = _library().fstatfs(where, status) != 0
        else:
            failed = _library().statfs(os.fsencode(where), status) != 0
    except (OSError, AttributeError):
        return None
    return None if failed else ctypes.c_long.from_buffer(status).value & 0xFFFFFFFF


def _remote_folder(folder: str) -> bool:
    """Whether the folder is on a network file system."""
    return file_system_type(folder) in _REMOTE_FILE_SYSTEMS


class Status:
    """What forced_status gives: the fields of os.stat_result that readers of the message files use."""

    __slots__ = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_size", "st_mtime_ns", "st_ctime_ns")

    st_mode: int
    st_ino: int
    st_dev: int
    st_nlink: int
    st_size: int
    st_mtime_ns: int
    st_ctime_ns: int

    def __init__(self, **fields: int) -> None:
        for name in self.__slots__:
            setattr(self, name, fields[name])


# struct statx: stx_nlink u32 at 16, stx_mode u16 at 28, stx_ino and stx_size u64 at 32 and 40, the timestamps
# (s64 seconds, u32 nanoseconds, 16 bytes each) stx_ctime at 96 and stx_mtime at 112, stx_dev_major and
# stx_dev_minor u32 at 136 and 140.
_STATX_FIELDS = struct.Struct("=16xI8xH2xQQ48xqI4xqI4x8xII")
_statx_missing = False  # the C library or the kernel has no statx: fstat serves


def forced_status(fd: int) -> Union[Status, os.stat_result]:
    """The status of the open file `fd` as its file system has it now: statx with AT_STATX_FORCE_SYNC, so that
    a network file system asks its server rather than answer from an attribute cache that may be seconds old
    (another machine's append would be seen only then). fstat where statx is missing. OSError as fstat
    raises it."""
    global _statx_missing
    if not _statx_missing:
        try:
            libc = _library()
            call = libc.statx
        except (OSError, AttributeError):
            _statx_missing = True
        else:
            buffer = ctypes.create_string_buffer(_STATX_BYTES)
            if call(fd, b"", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, buffer) == 0:
                (nlink, mode, ino, size, ctime, ctime_ns, mtime, mtime_ns,
                 major, minor) = _STATX_FIELDS.unpack_from(buffer)
                return Status(st_mode=mode, st_ino=ino, st_dev=os.makedev(major, minor), st_nlink=nlink,
                              st_size=size, st_mtime_ns=mtime * 10**9 + mtime_ns,
                              st_ctime_ns=ctime * 10**9 + ctime_ns)
            number = ctypes.get_errno()
            if number in (errno.ENOSYS, errno.EINVAL):
                _statx_missing = True
            else:
                raise OSError(number, os.strerror(number))
    return os.fstat(fd)


def inotify_enabled() -> bool:
    """False when LX_NO_INOTIFY switches inotify off."""
    return os.environ.get("LX_NO_INOTIFY", "") in ("", "0")


_tracing: Optional[bool] = None  # set by set_trace_enabled; None: as LX_TRACE says


def trace_enabled() -> bool:
    """Whether trace() lines are wanted: LX_TRACE set to anything but "" or "0", unless set_trace_enabled said
    otherwise. Callers ask once per look at a file, never per line."""
    if _tracing is not None:
        return _tracing
    return os.environ.get("LX_TRACE", "") not in ("", "0")


def set_trace_enabled(on: object) -> None:
    global _tracing
    _tracing = bool(on)


def trace(text: str) -> None:
    """Writes "lx-trace: TEXT" and a line feed to standard error with one write, so that it never mixes with
    another line. A diagnostic that cannot be written is dropped."""
    data = ("lx-trace: %s\n" % text).encode("utf-8", "surrogateescape")
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        pass


def _poll(descriptors: PollSet, timeout: Optional[float]) -> List[int]:
    """The descriptors of `descriptors`, (descriptor, poll events) pairs, that report something within
    `timeout` seconds (None: no limit)."""
    poller = select.poll()
    for fd, events in descriptors:
        poller.register(fd, events)
    return [fd for fd, _ in poller.poll(None if timeout is None else math.ceil(timeout * 1000))]


class FileWaiter:
    """Waits for changes to the file at `path`. fileno() is the inotify descriptor while inotify serves, else
    None. Close it when done (or use it in a with block)."""

    def __init__(self, path: Union[str, "os.PathLike[str]"], poll_interval: float = 0.1) -> None:
        self.path: str = os.fspath(path)
        self.folder = os.path.dirname(self.path) or "."
        self.name = os.fsencode(os.path.basename(self.path))
        self.poll_interval = poll_interval
        self._fd: Optional[int] = None
        self._names: Dict[int, Set[bytes]] = {}  # inotify watch -> the names in its folder that concern the file
        self._folder_wd: Optional[int] = None  # the inotify watch of the path's own folder
        # The file the path resolved to when a link is on the way, else None.
        self._resolved: Optional[str] = None
        # When the timer beside inotify makes a wait return (time.monotonic).
        self._timer_due: Optional[float] = None
        self._timer_seconds = TIMER_SECONDS  # its period
        # (device, inode) of the folder watched, to tell a mount over it.
        self._watched_folder: Optional[Tuple[int, int]] = None
        self._unmounted = False  # the watched folder's file system was unmounted once: mounts are looked for
        self._unseen = False  # watches were made anew: what changed before them went unreported
        self._reason: Optional[str] = None  # why the timer serves, as last traced; None while inotify serves alone
        self._attach()
        self._unseen = False  # the first look comes after the waiter is made

    def __enter__(self) -> FileWaiter:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
            self._names = {}
            self._timer_due = None

    def fileno(self) -> Optional[int]:
        return self._fd

    def _by_timer(self, reason: Optional[str]) -> None:
        """Notes why the timer serves now (None: inotify alone serves); traced as the timer begins to serve."""
        if reason is not None and self._reason is None and trace_enabled():
            trace("%s: waiting by the timer: %s" % (self.path, reason))
        self._reason = reason

    def _resolve(self) -> Optional[str]:
        """The file the path names when a symbolic link is on the way (the file itself or a folder above it),
        else None."""
        try:
            linked = os.path.islink(self.path) or os.path.realpath(self.folder) != os.path.abspath(self.folder)
            return os.path.realpath(self.path) if linked else None
        except OSError:
            return None

    def _attach(self) -> None:
        """Makes inotify serve where it can. Watches made anew after the first (inotify came back, or the path
        resolves to another file now) leave `_unseen` set: a change may have come before them."""
        if not inotify_enabled():
            self.close()
            self._by_timer("inotify is switched off (LX_NO_INOTIFY)")
            return
        resolved = self._resolve()
        if self._fd is not None:
            remounted = self._unmounted and self._folder_identity() != self._watched_folder
            if resolved == self._resolved and not remounted:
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
        reason: Optional[str]  # why the timer serves, if it does
        names: Dict[int, Set[bytes]] = {}
        wd: int = libc.inotify_add_watch(fd, os.fsencode(self.folder), _FOLDER_EVENTS)
        if wd < 0:
            reason = os.strerror(ctypes.get_errno())
            os.close(fd)
            self._by_timer("the folder cannot be watched: %s" % reason)  # no such folder yet, or no watch left
            return
        names.setdefault(wd, set()).add(self.name)
        self._folder_wd = wd
        self._watched_folder = self._folder_identity()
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
        remote = _remote_folder(self.folder)
        self._timer_seconds = REMOTE_TIMER_SECONDS if remote else TIMER_SECONDS
        if self._unmounted:
            reason = "the folder's file system was unmounted: a mount over it again is looked for at each tick"
        elif remote:
            reason = "a network file system: remote writers are looked for every 100 ms"
        elif resolved is not None:
            reason = "a symbolic link on the way: a change behind it is seen once a second"
        else:
            reason = None
        self._timer_due = None if reason is None else time.monotonic() + self._timer_seconds
        self._by_timer(reason)

    def _folder_identity(self) -> Optional[Tuple[int, int]]:
        """(device, inode) of the folder the path names now, or None."""
        try:
            status = os.stat(self.folder)
        except OSError:
            return None
        return status.st_dev, status.st_ino

    def events(self) -> bool:
        """Whether inotify serves now (trying again to make it serve when it does not)."""
        self._attach()
        return self._fd is not None

    def drain(self) -> bool:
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
            concerned = self._take_events(data) or concerned
            if self._fd is None:
                return True

    def _take_events(self, data: bytes) -> bool:
        """Takes the inotify events in `data`; True when one may concern the file. A watch that ended closes
        the instance (the next wait watches anew). A folder whose file system was unmounted may see another
        mounted over it, which its watch, kept by the covered folder, would never report: from then on the
        timer serves, and each wait looks whether the path names another folder."""
        concerned = False
        at = 0
        while at + _EVENT_HEAD.size <= len(data):
            wd, mask, _, length = _EVENT_HEAD.unpack_from(data, at)
            name = data[at + _EVENT_HEAD.size:at + _EVENT_HEAD.size + length].rstrip(b"\0")
            at += _EVENT_HEAD.size + length
            if mask & (IN_Q_OVERFLOW | _FOLDER_GONE | IN_UNMOUNT) or name in self._names.get(wd, ()):
                concerned = True
            if mask & IN_UNMOUNT:
                self._unmounted = True
            if mask & _FOLDER_GONE:
                if wd == self._folder_wd and not self._unmounted:
                    self._by_timer("the folder went away; watching it again once it is back")
                self.close()
                return True
        return concerned

    def _timer_fired(self) -> bool:
        """True once a timer period has passed, which starts the next one."""
        if self._timer_due is None or time.monotonic() < self._timer_due:
            return False
        self._timer_due = time.monotonic() + self._timer_seconds
        return True

    def _take_unseen(self) -> bool:
        unseen, self._unseen = self._unseen, False
        return unseen

    def wait(self, timeout: Optional[float] = None, others: Sequence[Tuple[int, int]] = ()) -> bool:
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

    async def wait_async(self) -> bool:
        """The asynchronous form of wait(): resumes when the file may have changed."""
        while True:
            self._attach()
            if self._take_unseen():
                return True
            if self._fd is None:
                await asyncio.sleep(self.poll_interval)
                return True
            loop = asyncio.get_running_loop()
            ready: asyncio.Future[None] = loop.create_future()
            fd = self._fd

            def wake() -> None:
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
