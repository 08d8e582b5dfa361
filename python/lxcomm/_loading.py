"""Creating the component: from a module file or a registered program identifier, with its type library
registered in this process when no registered one is found."""

from __future__ import annotations

import ctypes
import os
from typing import List, Optional, Tuple, Union

from . import _com, _errors, _libraries
from ._com import GUID, HRESULT
from ._errors import ComError
from ._interfaces import ComPtr, IClassFactory, IDispatch, ITypeLib, call_checked

# The component's identity, as its public header fixes it.
PROGID = "LXContainer.CommunicationManager"
CLSID_LXCommunicationManager = GUID.parse("62E407D1-8A50-49E3-B24D-6574EFB9FC8A")
LIBID_LXCommunicationManager = GUID.parse("60705FA4-34A7-4CCC-8610-EEB9B2100C13")
# The component's type library ships as this file beside the module.
TYPE_LIBRARY_FILE = "LXCommunicationManager.idl"


# What Dispatch() takes to make the component: a program identifier or the path of a module file.
Target = Union[str, "os.PathLike[str]"]


def default_target() -> str:
    """The module of this package's installation; without one, the class registered under PROGID in the
    registry store, when there is such an entry."""
    try:
        return _libraries.module_path()
    except ImportError:
        clsid = GUID()
        registered = _com.CLSIDFromProgID(_com.utf16z(PROGID), ctypes.byref(clsid)) == _errors.S_OK
        _com.SetErrorInfo(0, None)
        if registered:
            return PROGID
        raise


def create(progid_or_module: Target) -> Tuple[ComPtr, Optional[str], bool]:
    """A new component object's IDispatch (a ComPtr), the folder of its type library file, which it makes
    sure can be loaded, and whether the object is of the communication manager's class (a module file's
    always is; a program identifier's when it names that class)."""
    target = os.fspath(progid_or_module)
    out = ctypes.c_void_p()
    if os.sep in target or target.endswith(".so"):
        path = os.path.abspath(target)
        try:
            library = _libraries.load_module(path)
        except OSError as failure:
            raise ComError(_errors.E_FAIL, "Unable to load module\n %s." % failure, "lxcomm") from None
        get_class_object = getattr(library, "DllGetClassObject", None)
        if get_class_object is None:
            raise ComError(_errors.E_FAIL, "No DllGetClassObject in module\n %s." % path, "lxcomm")
        get_class_object.restype = HRESULT
        get_class_object.argtypes = (ctypes.POINTER(GUID), ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))
        factory = ctypes.c_void_p()
        call_checked("DllGetClassObject", get_class_object, ctypes.byref(CLSID_LXCommunicationManager),
                     ctypes.byref(IClassFactory.iid), ctypes.byref(factory))
        with ComPtr(IClassFactory, factory.value) as owned:
            call_checked("CreateInstance", owned.function("CreateInstance"), owned.value, None,
                         ctypes.byref(IDispatch.iid), ctypes.byref(out))
        module_file = path
        own_class = True
    else:
        clsid = GUID()
        call_checked("CLSIDFromProgID", _com.CLSIDFromProgID, _com.utf16z(target), ctypes.byref(clsid))
        call_checked("CoCreateInstance", _com.CoCreateInstance, ctypes.byref(clsid), None, _com.CLSCTX_INPROC_SERVER,
                     ctypes.byref(IDispatch.iid), ctypes.byref(out))
        module_file = None
        own_class = clsid == CLSID_LXCommunicationManager
    dispatch = ComPtr(IDispatch, out.value)
    try:
        library_folder = ensure_type_library(module_file)
    except BaseException:
        dispatch.close()
        raise
    return dispatch, library_folder, own_class


def ensure_type_library(module_file: Optional[str]) -> Optional[str]:
    """A registered type library is used as it is; otherwise the file beside the module (or beside the
    module this package came with) is registered in this process. Gives the folder of that file, where the
    parameters' declared types are read, or None when there is none."""
    candidates: List[str] = [module_file] if module_file else []
    try:
        candidates.append(_libraries.module_path())
    except ImportError:
        pass
    found = [os.path.dirname(module) for module in candidates
             if os.path.exists(os.path.join(os.path.dirname(module), TYPE_LIBRARY_FILE))]
    library = ctypes.c_void_p()
    if _com.LoadRegTypeLib(ctypes.byref(LIBID_LXCommunicationManager), 1, 0, 0, ctypes.byref(library)) == 0:
        ComPtr(ITypeLib, library.value).close()
    elif found:
        path = os.path.join(found[0], TYPE_LIBRARY_FILE)
        call_checked("Registering the type library " + path, _com.LXRegisterTypeLibFile, os.fsencode(path))
    return found[0] if found else None
