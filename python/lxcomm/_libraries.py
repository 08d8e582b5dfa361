"""Finding and loading the native libraries: the platform library (liblxplatform.so.1), the component module
of this package's installation, and module files named by path. Nothing is loaded on import: the peer side
never loads any of them."""

from __future__ import annotations

import ctypes
import functools
import importlib
import os
import sys
import sysconfig
from typing import Dict, List, Optional

# The platform library by its SONAME, and the component module under the library folder of an installation.
PLATFORM_SONAME = "liblxplatform.so.1"
MODULE_IN_LIBDIR = os.path.join("CommunicationManager", "CommunicationManager.so")
_HOW_TO_FIX = ("install the library package (lxcommunicationmanager), or set LX_PREFIX to the prefix it was "
               "installed under (cmake --install build --prefix PREFIX)")


def _recorded(name: str) -> Optional[str]:
    """The path that _location.py records for `name`, made absolute; None for a copy without one (installed
    by pip), which looks for a system installation instead."""
    try:
        # Written by the build, so not in the source folder: imported by name.
        location = importlib.import_module("._location", __package__)
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    recorded: str = getattr(location, name)
    return os.path.normpath(os.path.join(here, recorded))


def prefix_library_folders() -> List[str]:
    """The library folders under LX_PREFIX, where an installation puts liblxplatform.so.1: lib/<multiarch
    triplet> (GNUInstallDirs under /usr, a Debian layout) first, then lib."""
    prefix = os.environ.get("LX_PREFIX")
    if not prefix:
        return []
    triplet: Optional[str] = sysconfig.get_config_var("MULTIARCH") or getattr(sys.implementation, "_multiarch", None)
    folders = [os.path.join(prefix, "lib", triplet)] if triplet else []
    return folders + [os.path.join(prefix, "lib")]


@functools.lru_cache(maxsize=None)
def platform_library() -> ctypes.CDLL:
    """The platform library, loaded on first use: the one _location.py records (the build tree's, or that of
    the installation the package came with); else the one under LX_PREFIX; else the system's, found by its
    SONAME through the dynamic loader. ImportError, naming every place looked at, when none is there.

    A module loaded later names the same file among its needs, and the loader gives it this very instance."""
    looked_at = []
    candidates: List[Optional[str]] = [_recorded("PLATFORM_LIBRARY")]
    candidates += [os.path.join(folder, PLATFORM_SONAME) for folder in prefix_library_folders()]
    for path in filter(None, candidates):
        if os.path.exists(path):
            return ctypes.CDLL(path)
        looked_at.append(path)
    try:
        return ctypes.CDLL(PLATFORM_SONAME)
    except OSError as failure:
        looked_at.append("the dynamic loader's search (%s)" % failure)
    raise ImportError("lxcomm cannot find its platform library %s; looked at: %s. To fix it, %s."
                      % (PLATFORM_SONAME, "; ".join(looked_at), _HOW_TO_FIX))


class _DlInfo(ctypes.Structure):
    dli_fname: Optional[bytes]

    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p), ("dli_sname", ctypes.c_char_p),
                ("dli_saddr", ctypes.c_void_p)]


def platform_library_path() -> str:
    """The file the platform library was loaded from (the loader may have found it by its SONAME)."""
    platform = platform_library()
    info = _DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(_DlInfo))
    if not dladdr(ctypes.cast(platform.SysFreeString, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return os.path.abspath(platform._name)
    return os.path.realpath(os.fsdecode(info.dli_fname))


def module_path() -> str:
    """The component module of this package's installation: the one _location.py records, else the one in
    the folder the platform library was loaded from (<libdir>/CommunicationManager/CommunicationManager.so).
    ImportError, naming the places looked at, when neither is there."""
    recorded = _recorded("COMPONENT_MODULE")
    beside = os.path.join(os.path.dirname(platform_library_path()), MODULE_IN_LIBDIR)
    for path in (recorded, beside):
        if path and os.path.exists(path):
            return path
    looked_at = "; ".join(filter(None, (recorded, beside)))
    raise ImportError("lxcomm cannot find the component module; looked at: %s. To fix it, %s, or name a "
                      "module or a registered program identifier in Dispatch()." % (looked_at, _HOW_TO_FIX))


# Module files loaded by path; they stay loaded, since objects may still run their code.
_modules: Dict[str, ctypes.CDLL] = {}


def load_module(path: str) -> ctypes.CDLL:
    """The module file at `path` (an absolute path), loaded once; OSError when the loader cannot load it."""
    library = _modules.get(path)
    if library is None:
        library = _modules[path] = ctypes.CDLL(path)
    return library
