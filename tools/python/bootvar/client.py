"""A client of the boot-variable service: libbootvar's calls on a queue of
the client's own, synchronous or with Python callables for the replies."""
import collections
import contextlib
import ctypes
import errno
import os
import select
import socket
import threading
import time

from . import _native as n
from ._tables import (BOOTVAR_TLV_CHECK_VAR, BOOTVAR_TLV_CHK_IMG, BOOTVAR_TLV_GET_URI,
                      BOOTVAR_TLV_IS_SET)
from .errors import Error

# What the platform's libraries read from the environment during a call:
# the transport when it opens a queue (the info library opens one for each
# software-identifier lookup), the info library's store, the logging sink.
PLATFORM_VARIABLES = ("MTS_RUNTIME_DIR", "MTS_TIMEOUT_SCALE_MS", "BOOTVAR_STORE",
                      "ORLO_SYSLOG_FILE", "ORLO_SYSLOG_FORWARD")

# The TLV types whose replies come back through the callbacks.
_GET_URI, _IS_SET, _CHK_IMG, _CHECK_VAR = (BOOTVAR_TLV_GET_URI, BOOTVAR_TLV_IS_SET,
                                          BOOTVAR_TLV_CHK_IMG, BOOTVAR_TLV_CHECK_VAR)

# The library keeps one queue handle for the process, and the platform's
# libraries read their variables from the process's environment, which
# every thread shares: a call holds this lock from the moment it hands its
# queue to the library and sets its client's variables until it has
# returned, so that two clients in two threads never lend each other either.
# Reentrant: a callable that dispatch_pending() calls may call again.
_LIBRARY = threading.RLock()

# The client whose dispatch_pending() is handing replies to the library:
# the callbacks are the process's, one set for every client.
_dispatching = None
# The queue handle that the library was last initialised with (its own
# reads 0 before any initialisation, a handle like any other).
_library_queue = None
# The queues of clients collected while another thread held _LIBRARY, which
# the next holder closes.
_orphans = []


def _forwarder(kind):
    def forward(a, b, c):
        if _dispatching is not None:
            _dispatching._reply(kind, a, b, c)
        return 0
    return forward


# Kept for the life of the process: the callbacks library calls them.
_FORWARDERS = (n.GET_URI_FN(_forwarder(_GET_URI)), n.IS_SET_FN(_forwarder(_IS_SET)),
               n.CHECK_FN(_forwarder(_CHK_IMG)), n.CHECK_FN(_forwarder(_CHECK_VAR)))
n.callbacks_set(*_FORWARDERS)


def _bytes(text):
    """A text argument as the library takes it: None stays a null pointer."""
    if text is None or isinstance(text, bytes):
        return text
    return str(text).encode("utf-8", "surrogateescape")


def _text(raw):
    """A text the library hands back, or None for a null pointer."""
    if raw is None:
        return None
    return raw.decode("utf-8", "surrogateescape")


def _out(buffer):
    return _text(buffer.value)


@contextlib.contextmanager
def _environment(env):
    """The platform variables of `env` in force for the length of a call."""
    saved = {}
    for key in PLATFORM_VARIABLES:
        if env is not None and key in env and os.environ.get(key) != env[key]:
            saved[key] = os.environ.get(key)
            os.environ[key] = env[key]
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                del os.environ[key]
            else:
                os.environ[key] = value


class Client:
    """A queue of its own, handed to bootvarlib_init(), and the library's
    calls on it.

    env: the environment whose platform variables (PLATFORM_VARIABLES: the
    transport's runtime directory and timeout unit, the info library's
    store, the logging sink) are in force for this client's calls; None for
    the process's own. node: the queue's own node (its low two bits choose
    the service's node, as the library's do).

    The library keeps one queue handle for the process: each call of a
    client hands its own to the library first when another client's is
    there. Clients may be used from several threads: their calls, with the
    platform variables they set in os.environ for their length, take turns
    under one lock of the process (code outside the clients that reads
    those variables during a call sees the calling client's). One client is
    used from one thread at a time.
    """

    def __init__(self, env=None, node=0):
        self._env = dict(env) if env is not None else None
        with _LIBRARY, _environment(self._env):
            self._q = n.queue_open(node, 0)
        self._fd = n.mts_queue_fd(self._q)
        if self._fd < 0:
            e = ctypes.get_errno()
            n.mts_queue_close(self._q)
            raise OSError(e, "the queue has no descriptor to wait on: " + os.strerror(e))
        # Per type, the callables of requests sent and not yet answered, in
        # order, each with what the reply of its request names.
        self._pending = collections.defaultdict(collections.deque)
        self._delivered = 0
        self._raised = None
        with _LIBRARY:
            self._activate()

    # -- the queue ----------------------------------------------------------

    @property
    def queue(self):
        """The transport's handle of the client's queue."""
        return self._q

    def close(self):
        """Closes the queue; the client's calls fail from then on."""
        global _library_queue
        with _LIBRARY:
            if self._q >= 0:
                n.mts_queue_close(self._q)
                if _library_queue == self._q:
                    _library_queue = None  # the handle may come again, for another queue
                self._q = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # The collector runs this on whatever thread it happens to run on: a
        # thread that another thread's call waits for (a service of the
        # test's own, answering that call) must not wait for _LIBRARY here.
        try:
            if getattr(self, "_q", -1) < 0:
                return
            if _LIBRARY.acquire(blocking=False):
                try:
                    self.close()
                finally:
                    _LIBRARY.release()
            else:
                _orphans.append(self._q)
                self._q = -1
        except Exception:
            pass

    def _activate(self):
        # Under _LIBRARY: the library's queue is the process's.
        global _library_queue
        while _orphans:
            q = _orphans.pop()
            n.mts_queue_close(q)
            if _library_queue == q:
                _library_queue = None
        if self._q < 0:
            raise ValueError("the client is closed")
        if _library_queue != self._q:
            n.bootvarlib_init(self._q)
            _library_queue = self._q

    def _call(self, function, *arguments):
        with _LIBRARY:
            self._activate()
            with _environment(self._env):
                return function(*arguments)

    @staticmethod
    def _check(status, call, detail=""):
        if status != 0:
            raise Error(status, call, detail)

    # -- synchronous calls --------------------------------------------------

    def is_set(self, name, selector=0):
        """Whether the variable holds a URI for the selector."""
        value = ctypes.c_uint32(0)
        rc = self._call(n.bootvar_is_set, _bytes(name), selector, ctypes.byref(value),
                        n.BOOTVAR_MODE_SYNC)
        self._check(rc, "is_set(%r, %d)" % (name, selector))
        return value.value != 0

    def get_uri(self, name, selector=0):
        """The URI that the variable holds for the selector, and the
        variable's software identifier: (uri, swid)."""
        uri = ctypes.create_string_buffer(n.BOOTVAR_TEXT_AREA)
        swid = ctypes.create_string_buffer(n.BOOTVAR_TEXT_AREA + 1)  # a NUL behind it, always
        rc = self._call(n.bootvar_get_uri, _bytes(name), selector, uri, len(uri), swid,
                        n.BOOTVAR_TEXT_AREA, n.BOOTVAR_MODE_SYNC)
        self._check(rc, "get_uri(%r, %d)" % (name, selector))
        return _out(uri), _out(swid)

    def check_image(self, image):
        """The service's check of an image name: (name, value)."""
        name = ctypes.create_string_buffer(n.BOOTVAR_NAME_AREA)
        value = ctypes.c_uint32(0)
        rc = self._call(n.bootvar_chk_img, _bytes(image), name, len(name),
                        ctypes.byref(value), n.BOOTVAR_MODE_SYNC)
        self._check(rc, "check_image(%r)" % (image,))
        return _out(name), value.value

    def check_var(self, text, selector=0):
        """The service's check of a variable text NAME=URI: (name, value)."""
        name = ctypes.create_string_buffer(n.BOOTVAR_NAME_AREA)
        value = ctypes.c_uint32(0)
        rc = self._call(n.bootvar_check_var, _bytes(text), name, len(name),
                        ctypes.byref(value), n.BOOTVAR_MODE_SYNC, selector)
        self._check(rc, "check_var(%r, %d)" % (text, selector))
        return _out(name), value.value

    def check_image_uri(self, name, uri):
        """The service's check of an image URI for a variable: (value, text).
        A failure's Error carries the service's text in its message."""
        value = ctypes.c_uint32(0)
        text = ctypes.create_string_buffer(n.BOOTVAR_TEXT_AREA + 1)  # a NUL behind it, always
        rc = self._call(n.bootvar_check_img_uri, _bytes(name), _bytes(uri),
                        n.BOOTVAR_CHECK_IMG_URI_SELECTOR, ctypes.byref(value), text,
                        n.BOOTVAR_TEXT_AREA, n.BOOTVAR_MODE_SYNC)
        self._check(rc, "check_image_uri(%r, %r)" % (name, uri), _out(text))
        return value.value, _out(text)

    def query(self, arg1, arg2):
        """The service query: its two answers, (arg1, arg2)."""
        rec = n.QueryRec()
        n.bootvar_query_init(ctypes.byref(rec))
        rec.arg1, rec.arg2 = arg1, arg2
        rc = self._call(n.bootvar_query, ctypes.byref(rec), n.BOOTVAR_MODE_SYNC)
        self._check(rc, "query(%d, %d)" % (arg1, arg2))
        return rec.arg1, rec.arg2

    def clear_all(self):
        """Has the service clear every variable; a status other than 0 is an
        Error (BOOTVARD_CLEARED_NOT_DURABLE among them)."""
        with _LIBRARY:
            self._activate()
            with _environment(self._env):
                rc = n.bootvar_clear_all_vars(self._q)
        self._check(rc, "clear_all()")

    def autocopy(self, arg=0):
        """Whether an autocopy is in progress (a probe that fails reads as
        False, as the library answers it)."""
        return self._call(n.bootvar_is_autocopy_in_progress, arg) == 1

    # -- asynchronous calls -------------------------------------------------

    def _send(self, kind, key, callback, call, function, *arguments):
        if not callable(callback):
            raise TypeError("callback must be callable")
        rc = self._call(function, *arguments)
        self._check(rc, call)
        self._pending[kind].append((key, callback))

    def get_uri_async(self, name, selector=0, *, callback):
        """Sends the URI lookup; dispatch_pending() calls
        callback(name, selector, uri) with the reply's fields, or
        (None, 0, None) for a reply that the library finds unusable."""
        self._send(_GET_URI, (_text(_bytes(name)), selector), callback, "get_uri_async(%r, %d)" % (name, selector),
                   n.bootvar_get_uri, _bytes(name), selector, None, 0, None, 0,
                   n.BOOTVAR_MODE_ASYNC)

    def is_set_async(self, name, selector=0, *, callback):
        """Sends the presence test; dispatch_pending() calls
        callback(name, selector, is_set) (is_set an int in host order), or
        (None, 0, 0) for a reply that the library finds unusable."""
        self._send(_IS_SET, (_text(_bytes(name)), selector), callback, "is_set_async(%r, %d)" % (name, selector),
                   n.bootvar_is_set, _bytes(name), selector, None, n.BOOTVAR_MODE_ASYNC)

    def check_image_async(self, image, *, callback):
        """Sends the image check; dispatch_pending() calls
        callback(image, name, value), or (None, None, 0)."""
        self._send(_CHK_IMG, _text(_bytes(image)), callback, "check_image_async(%r)" % (image,),
                   n.bootvar_chk_img, _bytes(image), None, 0, None, n.BOOTVAR_MODE_ASYNC)

    def check_var_async(self, text, selector=0, *, callback):
        """Sends the variable check; dispatch_pending() calls
        callback(text, name, value), or (None, None, 0)."""
        self._send(_CHECK_VAR, _text(_bytes(text)), callback, "check_var_async(%r, %d)" % (text, selector),
                   n.bootvar_check_var, _bytes(text), None, 0, None, n.BOOTVAR_MODE_ASYNC,
                   selector)

    @property
    def pending(self):
        """How many asynchronous requests wait for their reply."""
        return sum(len(q) for q in self._pending.values())

    def discard_pending(self):
        """Forgets the callables of the requests still waiting, and says how
        many. A reply carries nothing that tells two requests of the same
        text apart, so the callable of one that is never answered (dropped,
        or answered with a status in its message header, which the library
        delivers to no callback) would take the reply of the next."""
        count = self.pending
        self._pending.clear()
        return count

    def dispatch_pending(self, timeout=1.0):
        """Receives what arrives on the queue and hands it to
        bootvar_dispatch(), which calls the callables of the replies, until
        no request waits for its reply or `timeout` seconds have passed;
        what is there already is taken even with a timeout of 0. Returns how
        many callables were called. A callable that raises ends the call
        with its exception, after its reply has been dealt with. Messages
        that are no boot-variable reply are dropped."""
        deadline = time.monotonic() + max(timeout, 0)
        before = self._delivered
        while True:
            self._take_arrived()
            remaining = deadline - time.monotonic()
            if not self.pending or remaining <= 0:
                break
            select.select([self._fd], [], [], remaining)
        return self._delivered - before

    def _take_arrived(self):
        global _dispatching
        while True:
            msg = n.MtsMsg()
            opts = n.MtsRecvOpts()
            opts.word[n.MTS_RECV_OPT_FLAGS] = 1
            opts.word[n.MTS_RECV_OPT_TIMEOUT] = 0  # only what is there
            opts.word[n.MTS_RECV_OPT_TOKEN] = 0    # whatever came
            if n.mts_recv(self._q, ctypes.byref(msg), ctypes.byref(opts)) < 0:
                cause = n.mts_errno_get(self._q) or ctypes.get_errno()
                if cause in (errno.EAGAIN, errno.ETIMEDOUT, errno.EINTR):
                    return
                raise OSError(cause, "receiving on the client's queue: " + os.strerror(cause))
            with _LIBRARY:
                self._activate()
                _dispatching = self
                try:
                    taken = n.bootvar_dispatch(ctypes.byref(msg)) == 0
                finally:
                    _dispatching = None
            if not taken:
                n.mts_drop(self._q, ctypes.byref(msg))
            if self._raised is not None:
                raised, self._raised = self._raised, None
                raise raised

    def _reply(self, kind, a, b, c):
        if kind in (_GET_URI, _IS_SET):
            fields = (_text(a), b, socket.ntohl(c) if kind == _IS_SET else _text(c))
            key = (fields[0], fields[1])
        else:
            fields = (_text(a), _text(b), c)
            key = fields[0]
        waiting = self._pending[kind]
        if not waiting:
            return  # a reply to no request of this client's
        # The request that the reply names, else the oldest (a reply that
        # the library found unusable names none).
        at = next((i for i, (k, _) in enumerate(waiting) if k == key), 0)
        _, callback = waiting[at]
        del waiting[at]
        self._delivered += 1
        try:
            callback(*fields)
        except BaseException as e:  # raised again from dispatch_pending()
            if self._raised is None:
                self._raised = e
