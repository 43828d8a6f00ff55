"""The installed libraries, loaded through ctypes, with the prototypes of
what the package calls: libbootvar, the host transport libmts, and the
library of callbacks that exports the four bootvarcb_* names for a program
that cannot define them itself.
"""
import ctypes
import os

try:
    from . import _paths
except ImportError:  # the source tree: _paths.py is written by the installation
    raise ImportError(
        "bootvar: this copy of the package is not installed; install the project "
        "(cmake --install BUILD --prefix PREFIX) and put PREFIX's Python folder on PYTHONPATH"
    ) from None

_HERE = os.path.dirname(os.path.abspath(__file__))


def _installed(folder, name):
    return os.path.normpath(os.path.join(_HERE, folder, name))


VERSION = _paths.VERSION
LIBDIR = os.path.normpath(os.path.join(_HERE, _paths.LIBDIR))
STANDINSDIR = os.path.normpath(os.path.join(_HERE, _paths.STANDINSDIR))
BOOTVARD = _installed(_paths.SBINDIR, "bootvard")
BOOTVARCTL = _installed(_paths.BINDIR, "bootvarctl")
SAMPLE_STORE = _installed(_paths.DATADIR, os.path.join("bootvard", "sample-store.json"))

# Wire constants of bootvar.h and mts.h.
MTS_OPC_BOOTVAR = 2777
MTS_OPC_BOOTVAR_CLEAR_ALL = 2779
MTS_OPC_AUTOCOPY_STATUS = 2754
BVINFO_OPC_SWID = 2791
BOOTVAR_NODE_ALT = 0xFE000001
BOOTVAR_SAP = 80
BOOTVAR_NODE_DEFAULT = 0xFE000000
BOOTVAR_MODE_SYNC = 0
BOOTVAR_MODE_ASYNC = 1
BOOTVAR_NAME_AREA = 64
BOOTVAR_TEXT_AREA = 256
BOOTVAR_CHECK_IMG_URI_SELECTOR = 3
MTS_RECV_OPT_FLAGS = 0
MTS_RECV_OPT_TIMEOUT = 2
MTS_RECV_OPT_TOKEN = 3


class MtsMsg(ctypes.Structure):
    """The transport's message descriptor: storage that it fills."""
    _fields_ = [("opaque", ctypes.c_uint64 * 8)]


class MtsAddr(ctypes.Structure):
    _fields_ = [("node", ctypes.c_uint32), ("sap", ctypes.c_uint32)]


class MtsRecvOpts(ctypes.Structure):
    _fields_ = [("word", ctypes.c_uint32 * 10)]


class MtsQueueStats(ctypes.Structure):
    _fields_ = [(f, ctypes.c_uint64) for f in ("kept", "kept_bytes", "max_messages", "max_bytes",
                                                "dropped", "dropped_bytes", "unsolicited", "steps")]


class QueryRec(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32), ("arg1", ctypes.c_uint32), ("arg2", ctypes.c_uint32)]


GET_URI_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p)
IS_SET_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32)
CHECK_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32)


def _prototype(library, name, result, *arguments):
    f = getattr(library, name)
    f.restype = result
    f.argtypes = list(arguments)
    return f


# The callbacks first, with global visibility: bootvarlib_init() looks the
# four names up in the process's global scope.
callbacks = ctypes.CDLL(os.path.join(LIBDIR, "bootvar", "libbootvar-callbacks.so"),
                        mode=os.RTLD_NOW | os.RTLD_GLOBAL)
lib = ctypes.CDLL(os.path.join(LIBDIR, "libbootvar.so.1"), use_errno=True)
mts = ctypes.CDLL(os.path.join(STANDINSDIR, "libmts.so.1"), use_errno=True)

_u32, _i32, _int, _text = ctypes.c_uint32, ctypes.c_int32, ctypes.c_int, ctypes.c_char_p
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_msg = ctypes.POINTER(MtsMsg)

callbacks_set = _prototype(callbacks, "bootvar_callbacks_set", None, GET_URI_FN, IS_SET_FN,
                           CHECK_FN, CHECK_FN)

bootvarlib_init = _prototype(lib, "bootvarlib_init", _int, _int)
bootvar_get_uri = _prototype(lib, "bootvar_get_uri", _u32, _text, _u32, ctypes.c_void_p, _u32,
                             ctypes.c_void_p, _u32, _u32)
bootvar_is_set = _prototype(lib, "bootvar_is_set", _u32, _text, _u32, _p_u32, _u32)
bootvar_chk_img = _prototype(lib, "bootvar_chk_img", _u32, _text, ctypes.c_void_p, _u32, _p_u32,
                             _u32)
bootvar_check_var = _prototype(lib, "bootvar_check_var", _u32, _text, ctypes.c_void_p, _u32,
                               _p_u32, _u32, _u32)
bootvar_check_img_uri = _prototype(lib, "bootvar_check_img_uri", _u32, _text, _text, _u32,
                                   _p_u32, ctypes.c_void_p, _u32, _u32)
bootvar_query_init = _prototype(lib, "bootvar_query_init", _u32, ctypes.POINTER(QueryRec))
bootvar_query = _prototype(lib, "bootvar_query", _u32, ctypes.POINTER(QueryRec), _u32)
bootvar_dispatch = _prototype(lib, "bootvar_dispatch", _i32, _p_msg)
bootvar_clear_all_vars = _prototype(lib, "bootvar_clear_all_vars", _u32, _int)
bootvar_is_autocopy_in_progress = _prototype(lib, "bootvar_is_autocopy_in_progress", _u32, _u32)

mts_queue_open = _prototype(mts, "mts_queue_open", _int, _u32, _u32)
mts_queue_close = _prototype(mts, "mts_queue_close", _int, _int)
mts_queue_fd = _prototype(mts, "mts_queue_fd", _int, _int)
mts_error_text = _prototype(mts, "mts_error_text", _text)
mts_send = _prototype(mts, "mts_send", _int, _int, MtsAddr, _u32, ctypes.c_void_p, _u32, _p_msg,
                      _u32, _u32)
mts_rr_token_get = _prototype(mts, "mts_rr_token_get", _u32, _p_msg)
mts_recv = _prototype(mts, "mts_recv", _int, _int, _p_msg, ctypes.POINTER(MtsRecvOpts))
mts_errno_get = _prototype(mts, "mts_errno_get", _int, _int)
mts_drop = _prototype(mts, "mts_drop", None, _int, _p_msg)
mts_reply = _prototype(mts, "mts_reply", _int, _int, _p_msg, ctypes.c_void_p, _u32)
mts_payload_get = _prototype(mts, "mts_payload_get", ctypes.c_void_p, _p_msg)
mts_payload_size_get = _prototype(mts, "mts_payload_size_get", _u32, _p_msg)
mts_opc_get = _prototype(mts, "mts_opc_get", _u32, _p_msg)
mts_is_response = _prototype(mts, "mts_is_response", _int, _p_msg)
mts_src_get = _prototype(mts, "mts_src_get", _int, _p_msg, ctypes.POINTER(MtsAddr))
mts_queue_stats_get = _prototype(mts, "mts_queue_stats_get", _int, _int, ctypes.POINTER(MtsQueueStats))


def queue_open(node=0, sap=0):
    """A queue of the caller's own at (node, sap); sap 0 picks a free one."""
    q = mts_queue_open(node, sap)
    if q < 0:
        e = ctypes.get_errno()
        said = mts_error_text()
        raise OSError(e, (said.decode(errors="replace") if said else "") or os.strerror(e))
    return q
