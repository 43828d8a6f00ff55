"""A boot-variable service scripted in Python, for the tests of a program
that uses libbootvar: handlers per operation decide the answers, a real
bootvard behind it answers the rest, and every call is recorded.

    from bootvar.testing import Service, reply

    with Service({"get_uri": reply.no_nul()}) as s:
        s.store_set("BOOT", 0, "flash0:/a.bin")
        subprocess.run([program], env=s.env)
        s.assert_called("get_uri", name="BOOT")

The service serves its own runtime directory at the boot-variable
service's addresses (node 0xFE000000 and 0xFE000001, SAP 80) on a thread of
the test's process; a program under test reaches it with `env`. A handler
takes the request (a Request: op, opcode, type, token, and the fields named
as `bootvarctl decode --json` names them: name, selector, uri, subject,
magic, arg1, arg2) and returns an answer of bootvar.replies (imported here
as `reply`). A handler may also be an answer itself, given for every
request of its operation.
"""
import atexit
import collections
import ctypes
import errno
import heapq
import json
import os
import select
import shutil
import struct
import tempfile
import threading
import time
import traceback

from . import _native as n
from . import replies as reply
from . import wire
from .client import _LIBRARY, Client, _environment
from .service import Bootvard

__all__ = ["Service", "Request", "Call", "Sent", "reply", "sample_store", "changing", "flaky"]

# The handlers' names, in the order of the library's interface.
OPERATIONS = tuple(wire.OPERATIONS.values())
# How long stop() waits for the service's thread; far above what it takes.
STOP_LIMIT = 10.0
# The largest payload of one message (MTS_MAX_PAYLOAD), and so a record's.
MAX_PAYLOAD = 65536
_ADDRESSES = ((n.BOOTVAR_NODE_DEFAULT, n.BOOTVAR_SAP), (n.BOOTVAR_NODE_ALT, n.BOOTVAR_SAP))

# The services that run, stopped when the interpreter exits (a test that
# never stopped its own leaves nothing behind).
_running = set()
_running_lock = threading.Lock()


@atexit.register
def _stop_all():
    with _running_lock:
        left = list(_running)
    for s in left:
        try:
            s.stop(check=False)
        except Exception:
            pass


class Request:
    """A request as the service received it: op (the handler's name, or
    None for an opcode or type that has none), opcode, opcode_name, type,
    type_name, token, src_node, src_sap, dst_node, dst_sap, data (its bytes),
    time (time.monotonic() when it came) and its fields (name, selector,
    ...), also as attributes."""

    def __init__(self, opcode, token, src, dst, data):
        self.opcode, self.token, self.data = opcode, token, data
        self.time = time.monotonic()
        self.src_node, self.src_sap = src
        self.dst_node, self.dst_sap = dst
        self.opcode_name = wire.OPCODE_NAMES.get(opcode)
        self.fields = wire.decode(opcode, data, response=False)
        self.type = self.fields.pop("type", None) if opcode == n.MTS_OPC_BOOTVAR else None
        self.type_name = self.fields.pop("type_name", None)
        for k in ("status", "tlv_status", "tlv_len"):
            self.fields.pop(k, None)
        self.op = wire.OPERATIONS.get((opcode, self.type))

    def __getattr__(self, key):
        fields = self.__dict__.get("fields", {})
        if key in fields:
            return fields[key]
        raise AttributeError("a %s request has no field %r" % (self.op or self.opcode, key))

    def matches(self, op=None, **fields):
        def value(k):
            return self.fields[k] if k in self.fields else self.__dict__.get(k)
        return (op is None or self.op == op) and all(value(k) == v for k, v in fields.items())

    def __repr__(self):
        what = self.op or "opcode %d%s" % (self.opcode, "" if self.type is None else
                                           " type %d" % self.type)
        return "%s(%s)" % (what, ", ".join("%s=%r" % kv for kv in self.fields.items()))


class Sent:
    """An answer that the service sent: data (its bytes), fields (decoded:
    status, tlv_status, type and the record's fields, named as `bootvarctl
    decode --json` names them), by ("script" or "store"), error (the errno
    of a send that failed, else 0), time (time.monotonic())."""

    def __init__(self, request, data, by):
        self.data, self.by, self.error, self.time = data, by, 0, time.monotonic()
        self.fields = wire.decode(request.opcode, data, response=True)

    def __repr__(self):
        return "Sent(%s, %r)" % (self.by, self.fields)


class Call:
    """A request and what came of it: request, replies (the answers sent
    carrying its token, in order), reply and raw_reply (the first one's
    fields and bytes, or None), outcome ("answered", "not answered",
    "pending": an answer is still to come, "unhandled": refused in strict
    mode, "failed": its handler raised)."""

    def __init__(self, request):
        self.request = request
        self.replies = []
        self.outcome = "pending"

    @property
    def op(self):
        return self.request.op

    @property
    def reply(self):
        return self.replies[0].fields if self.replies else None

    @property
    def raw_reply(self):
        return self.replies[0].data if self.replies else None

    def __repr__(self):
        return "Call(%r -> %s %r)" % (self.request, self.outcome, self.replies)


class _Capture:
    """The session's capture: a pcap file in the records of mts_capture.h,
    that bootvarctl decode, the dissector and bootvard --replay read."""

    def __init__(self, path):
        # New and the test's own: never through a link, never another's file.
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_APPEND,
                           0o600)
        os.write(self._fd, struct.pack("=IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 32 + MAX_PAYLOAD, 147))

    def record(self, sent, src, dst, opcode, token, data, error=0):
        now = time.time()
        header = struct.pack(">BBHIIIIIIHH", 1, 1 if sent else 0, 32, src[0], src[1], dst[0], dst[1],
                             opcode, token, 1 if sent else 0, error & 0xFFFF)
        os.write(self._fd, struct.pack("=IIII", int(now), int(now % 1 * 1e6), 32 + len(data),
                                       32 + len(data)) + header + data)

    def close(self):
        os.close(self._fd)


class Service:
    """A scripted boot-variable service on a private runtime directory.

    handlers: {op: handler} for the operations of OPERATIONS (get_uri,
    is_set, check_image, check_var, check_image_uri, query, clear_all,
    software_identifier, autocopy); a handler is a callable that takes the
    Request and returns an answer of `reply` (a list for several), or an
    answer itself. default: the handler of every other request.
    strict: a request that no handler takes fails the test (stop() raises
    AssertionError naming it) and gets no answer; otherwise it goes to the
    store: `backend`, a running bootvar.Bootvard, or one of the service's
    own, started with `store` (a dict or JSON text) and `options`.
    timeout_scale_ms: the transport's unit in `env` and for client().
    """

    def __init__(self, handlers=None, *, default=None, strict=False, store=None, options=(),
                 backend=None, timeout_scale_ms=100):
        self.handlers = dict(handlers or {})
        for op in self.handlers:
            if op not in OPERATIONS:
                raise TypeError("no operation %r (handlers are for %s)" % (op, ", ".join(OPERATIONS)))
        self.default = default
        self.strict = strict
        self.errors = []
        self._scale = str(timeout_scale_ms)
        self._pid = os.getpid()
        self._lock = threading.Lock()  # guards _calls and errors
        self._calls = []
        self._clients = []
        self._queues = []
        self._fwd = -1
        self._held = []       # every request's message, answered by its token until the end
        self._forwarded = {}  # the store's token -> the call it answers
        self._timers = []     # (when, sequence, action)
        self._sequence = 0
        self._inbox = collections.deque()  # actions from other threads
        self._stopping = False
        self._vanished = False
        self._thread = None
        self._backend = backend
        self._own_backend = False
        self._dir = tempfile.mkdtemp(prefix="bvs.")
        self.runtime_dir = os.path.join(self._dir, "run")
        self.capture = os.path.join(self._dir, "capture.pcap")
        self._wake_r, self._wake_w = os.pipe()
        try:
            self._start(strict, store, options)
        except BaseException:
            self._release()
            raise
        with _running_lock:
            _running.add(self)

    def _start(self, strict, store, options):
        if self._backend is None and not strict:
            self._backend = Bootvard(options, store=store, timeout_scale_ms=int(self._scale))
            self._own_backend = True
        if self._backend is None:
            # The info library reads a store when no service answers: an empty one of ours.
            self._empty_store = os.path.join(self._dir, "store.json")
            with open(self._empty_store, "w") as f:
                json.dump({"variables": {}}, f)
        self._capture = _Capture(self.capture)
        # The variables are the process's while the queues open: under the
        # lock of the clients' calls, which set them too. The service's
        # thread never takes it: a client's call holds it while it waits for
        # the service's answer.
        with _LIBRARY, _environment({"MTS_RUNTIME_DIR": self.runtime_dir,
                                     "MTS_TIMEOUT_SCALE_MS": self._scale}):
            for node, sap in _ADDRESSES:
                self._queues.append((n.queue_open(node, sap), (node, sap)))
        if self._backend is not None:
            with _LIBRARY, _environment(self._backend.env):
                self._fwd = n.queue_open(0, 0)
        self._fds = ([n.mts_queue_fd(q) for q, _ in self._queues],
                     n.mts_queue_fd(self._fwd) if self._fwd >= 0 else -1)
        if min(self._fds[0]) < 0 or (self._fwd >= 0 and self._fds[1] < 0):
            e = ctypes.get_errno()
            raise OSError(e, "a queue of the service has no descriptor to wait on: " + os.strerror(e))
        self._thread = threading.Thread(target=self._run, name="bootvar.testing.Service", daemon=True)
        self._thread.start()

    # -- what a test uses -----------------------------------------------------

    @property
    def env(self):
        """The process's environment with what a program under test needs to
        reach this service: MTS_RUNTIME_DIR, MTS_TIMEOUT_SCALE_MS and
        BOOTVAR_STORE (the store behind it). A new dict each time."""
        env = dict(os.environ)
        env.update(MTS_RUNTIME_DIR=self.runtime_dir, MTS_TIMEOUT_SCALE_MS=self._scale,
                   BOOTVAR_STORE=self._backend.store if self._backend else self._empty_store)
        env.pop("XDG_RUNTIME_DIR", None)
        return env

    @property
    def backend(self):
        """The bootvard that answers what no handler takes (None when strict)."""
        return self._backend

    def store_set(self, name, selector, uri, swid=None):
        """Bootvard.store_set() of the store behind the service."""
        self._need_backend().store_set(name, selector, uri, swid=swid)

    def store_unset(self, name, selector=None):
        """Bootvard.store_unset() of the store behind the service."""
        self._need_backend().store_unset(name, selector)

    def _need_backend(self):
        if self._backend is None:
            raise RuntimeError("a strict service has no store behind it")
        return self._backend

    def handle(self, **handlers):
        """Sets the handlers of the operations named (None removes one); the
        next request of each is theirs."""
        for op in handlers:
            if op not in OPERATIONS:
                raise TypeError("no operation %r (handlers are for %s)" % (op, ", ".join(OPERATIONS)))
        for op, h in handlers.items():
            if h is None:
                self.handlers.pop(op, None)
            else:
                self.handlers[op] = h

    def client(self, node=0, timeout_scale_ms=None):
        """A bootvar.Client of this service, closed when it stops;
        timeout_scale_ms: a unit of its own (a synchronous call waits 60)."""
        env = self.env
        if timeout_scale_ms is not None:
            env["MTS_TIMEOUT_SCALE_MS"] = str(timeout_scale_ms)
        c = Client(env=env, node=node)
        self._clients.append(c)
        return c

    def at(self, seconds, action):
        """Calls action() on the service's thread `seconds` from now."""
        self._post(lambda: self._later(seconds, action))

    def answer(self, call, answer):
        """Answers a call now, from the test: `answer` as a handler would
        give it, carrying the call's token (a request that its handler left
        unanswered, to answer it after its caller gave up). Returns once it
        has been sent."""
        self._post(lambda: self._act(call, answer, call))
        self.sync()

    def sync(self):
        """Returns once the service has dealt with everything received
        before: the calls, the capture and the store are up to date."""
        if not self.running:
            return
        done = threading.Event()
        self._post(done.set)
        if not done.wait(STOP_LIMIT) and self.running:
            raise RuntimeError("the service's thread does not answer")

    # -- the calls ------------------------------------------------------------

    @property
    def calls(self):
        """Every request received so far, as a Call, in the order received.
        An answer is listed before it is sent, so a program that holds one
        finds it here."""
        with self._lock:
            return list(self._calls)

    def calls_of(self, op=None, **fields):
        """The calls of `op` whose request has the fields given."""
        return [c for c in self.calls if c.request.matches(op, **fields)]

    def call_count(self, op=None, **fields):
        return len(self.calls_of(op, **fields))

    def assert_called(self, op, **fields):
        """At least one request of op with these fields; returns the last."""
        found = self.calls_of(op, **fields)
        if not found:
            raise AssertionError("no %s request%s among %r" % (op, _with(fields), self.calls))
        return found[-1]

    def assert_called_once(self, op, **fields):
        found = self.calls_of(op, **fields)
        if len(found) != 1:
            raise AssertionError("%d %s requests%s, not 1: %r" % (len(found), op, _with(fields), found))
        return found[0]

    def assert_not_called(self, op, **fields):
        found = self.calls_of(op, **fields)
        if found:
            raise AssertionError("%s requested%s: %r" % (op, _with(fields), found))

    # -- stopping -------------------------------------------------------------

    @property
    def running(self):
        """Whether the service still serves (not stopped, not vanished)."""
        return self._thread is not None and self._thread.is_alive()

    def stop(self, check=True):
        """Stops the service's thread, closes its queues and clients, stops
        the bootvard it started, and removes its folder, capture included.
        check: a handler that raised, or a request that a strict service did
        not take, raises AssertionError here."""
        if os.getpid() != self._pid:
            return  # a forked child: the queues and the folder are its parent's
        with _running_lock:
            _running.discard(self)
        for c in self._clients:
            c.close()
        self._clients = []
        if self._thread is not None:
            self._stopping = True
            self._wake()
            self._thread.join(STOP_LIMIT)
            if self._thread.is_alive():
                raise RuntimeError("the service's thread did not stop")
            self._thread = None
        self._release()
        if check and self.errors:
            raise AssertionError("the scripted service:\n" + "\n".join(self.errors))

    def _release(self):
        # What the thread leaves when it ends early (or never started).
        self._close_queues()
        for fd in (self._wake_r, self._wake_w):
            if fd >= 0:
                os.close(fd)
        self._wake_r = self._wake_w = -1
        if getattr(self, "_capture", None) is not None:
            self._capture.close()
            self._capture = None
        try:
            if self._own_backend and self._backend is not None:
                self._backend.stop()
        finally:
            self._own_backend = False
            shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop(check=exc[0] is None)

    # -- the thread -------------------------------------------------------------

    def _post(self, action):
        self._inbox.append(action)
        self._wake()

    def _wake(self):
        try:
            os.write(self._wake_w, b"x")
        except (OSError, ValueError):
            pass

    def _later(self, seconds, action):
        self._sequence += 1
        heapq.heappush(self._timers, (time.monotonic() + max(seconds, 0), self._sequence, action))

    def _run(self):
        try:
            while not self._stopping and not self._vanished:
                self._turn()
        except BaseException:
            self._error("the service's thread failed:\n" + traceback.format_exc())
        finally:
            # What was asked of it from elsewhere is done, so that sync() returns.
            while self._inbox:
                try:
                    self._inbox.popleft()()
                except Exception:
                    pass
            self._close_queues()

    def _turn(self):
        timeout = None
        if self._timers:
            timeout = max(self._timers[0][0] - time.monotonic(), 0)
        fds, fwd_fd = self._fds
        watched = fds + ([fwd_fd] if fwd_fd >= 0 else []) + [self._wake_r]
        ready = select.select(watched, [], [], timeout)[0]
        if self._wake_r in ready:
            os.read(self._wake_r, 4096)
        while self._inbox:
            self._guarded(self._inbox.popleft())
        for (q, address), fd in zip(list(self._queues), fds):
            if fd in ready:
                self._take_requests(q, address)
                if self._vanished:
                    return
        if fwd_fd in ready:
            self._take_store_answers()
        now = time.monotonic()
        while self._timers and self._timers[0][0] <= now and not self._vanished:
            self._guarded(heapq.heappop(self._timers)[2])

    def _guarded(self, action):
        # A test's action, or an answer's later part: what it raises fails
        # the test at its end, and the service serves on.
        try:
            action()
        except Exception:
            self._error("an action on the service's thread raised:\n" + traceback.format_exc())

    def _receive(self, q):
        msg = n.MtsMsg()
        opts = n.MtsRecvOpts()
        opts.word[n.MTS_RECV_OPT_FLAGS] = 1
        opts.word[n.MTS_RECV_OPT_TIMEOUT] = 0  # only what is there
        if n.mts_recv(q, ctypes.byref(msg), ctypes.byref(opts)) < 0:
            cause = n.mts_errno_get(q) or ctypes.get_errno()
            if cause in (errno.EAGAIN, errno.ETIMEDOUT, errno.EINTR):
                return None, b""
            raise OSError(cause, "receiving on the service's queue: " + os.strerror(cause))
        at = n.mts_payload_get(ctypes.byref(msg))
        size = n.mts_payload_size_get(ctypes.byref(msg))
        return msg, ctypes.string_at(at, size) if at and size else b""

    def _take_requests(self, q, address):
        while not self._vanished:
            msg, data = self._receive(q)
            if msg is None:
                return
            if n.mts_is_response(ctypes.byref(msg)):
                n.mts_drop(q, ctypes.byref(msg))
                continue
            src = n.MtsAddr()
            n.mts_src_get(ctypes.byref(msg), ctypes.byref(src))
            request = Request(n.mts_opc_get(ctypes.byref(msg)), n.mts_rr_token_get(ctypes.byref(msg)),
                              (src.node, src.sap), address, data)
            self._capture.record(False, request_src(request), address, request.opcode,
                                 request.token, data)
            call = Call(request)
            # Held until the service stops: a later answer may still carry its token.
            self._held.append((q, msg))
            call._msg = (q, msg)
            with self._lock:
                self._calls.append(call)
            self._serve(call)

    def _serve(self, call):
        handler = self.handlers.get(call.op, self.default)
        if handler is None:
            if self.strict:
                call.outcome = "unhandled"
                self._error("unhandled request: %r" % (call.request,))
                return
            self._act(call, reply.STORE, call)
            return
        try:
            answer = _answer_of(handler, call.request)
            if answer is None:
                raise TypeError("the handler returned None (reply.drop() sends no answer, "
                                "reply.store() the store's)")
            self._act(call, answer, call)
        except Exception:
            call.outcome = "failed"
            self._error("the handler of %r raised:\n%s" % (call.request, traceback.format_exc()))

    def _act(self, call, answer, target):
        """Does what `answer` says: `call` is the request it was made for,
        `target` the one whose token it carries."""
        if isinstance(answer, (list, tuple)):
            for a in answer:
                self._act(call, a, target)
        elif isinstance(answer, reply.Answer):
            self._send(target, answer.build(call.request), "script")
        elif isinstance(answer, reply.After):
            if target.outcome != "answered":
                target.outcome = "pending"
            self._later(answer.seconds, lambda: self._act(call, answer.inner, target))
        elif isinstance(answer, reply.To):
            other = next((c for c in self.calls if c.request is answer.request), None)
            if other is None:
                raise ValueError("reply.to(): %r is no request of this service" % (answer.request,))
            if call.outcome == "pending" and not call.replies:
                call.outcome = "not answered"
            self._act(call, answer.inner, other)
        elif answer is reply.DROP:
            if not target.replies:
                target.outcome = "not answered"
        elif answer is reply.VANISH:
            if not target.replies:
                target.outcome = "not answered"
            self._vanished = True
            self._close_queues()
        elif answer is reply.STORE:
            self._forward(call, target)
        else:
            raise TypeError("not an answer: %r" % (answer,))

    def _send(self, call, data, by):
        if self._vanished:
            return
        sent = Sent(call.request, data, by)
        q, msg = call._msg
        with self._lock:
            call.replies.append(sent)
            call.outcome = "answered"
        src = call.request.dst_node, call.request.dst_sap
        self._capture.record(True, src, request_src(call.request), call.request.opcode,
                             call.request.token, data)
        if n.mts_reply(q, ctypes.byref(msg), data, len(data)) != 0:
            sent.error = ctypes.get_errno()

    def _forward(self, call, target):
        if self._fwd < 0:
            self._error("no store to answer %r" % (call.request,))
            return
        sent = n.MtsMsg()
        data = call.request.data
        if n.mts_send(self._fwd, n.MtsAddr(n.BOOTVAR_NODE_DEFAULT, n.BOOTVAR_SAP), call.request.opcode,
                      data or None, len(data), ctypes.byref(sent), 0, 0) != 0:
            e = ctypes.get_errno()
            self._error("the store did not take %r: %s" % (call.request, os.strerror(e)))
            return
        self._forwarded[n.mts_rr_token_get(ctypes.byref(sent))] = target
        n.mts_drop(self._fwd, ctypes.byref(sent))

    def _take_store_answers(self):
        while True:
            msg, data = self._receive(self._fwd)
            if msg is None:
                return
            target = self._forwarded.pop(n.mts_rr_token_get(ctypes.byref(msg)), None)
            n.mts_drop(self._fwd, ctypes.byref(msg))
            if target is not None:
                self._send(target, data, "store")

    def _close_queues(self):
        for q, msg in self._held:
            n.mts_drop(q, ctypes.byref(msg))
        self._held = []
        for q, _ in self._queues:
            n.mts_queue_close(q)
        self._queues = []
        if self._fwd >= 0:
            n.mts_queue_close(self._fwd)
            self._fwd = -1

    def _error(self, text):
        with self._lock:
            self.errors.append(text)


def _answer_of(handler, request):
    # A handler is a callable, or the answer of every request it takes.
    if isinstance(handler, (reply.Reply, list, tuple)):
        return handler
    return handler(request)


def request_src(request):
    return request.src_node, request.src_sap


def _with(fields):
    return " with " + ", ".join("%s=%r" % kv for kv in fields.items()) if fields else ""


# -- templates ------------------------------------------------------------------


def sample_store(handlers=None, **options):
    """A service whose store is bootvard's sample store (BOOT, BOOT_IMAGE,
    LOADER, SYSCONF, RECOVERY), with the handlers given."""
    with open(n.SAMPLE_STORE) as f:
        return Service(handlers, store=f.read(), **options)


def changing(steps, *, by="requests", handlers=None, **options):
    """A service whose variables change as it goes. steps: [(when,
    changes)]; when counts the requests received (by="requests": the
    changes come before the when-th request is answered, 0 at once) or the
    seconds since the start (by="seconds"); changes: {name: {selector: uri,
    or None to unset}}, and "swid" beside the selectors sets a variable's
    identifier."""
    if by not in ("requests", "seconds"):
        raise ValueError('by: "requests" or "seconds", not %r' % (by,))
    service = Service(handlers, **options)

    def apply(changes):
        for name, uris in changes.items():
            swid = uris.get("swid")
            for selector, uri in uris.items():
                if selector == "swid":
                    continue
                if uri is None:
                    service.store_unset(name, selector)
                else:
                    service.store_set(name, selector, uri, swid=swid)

    try:
        if by == "seconds":
            for when, changes in steps:
                service.at(when, lambda c=changes: apply(c))
            return service
        pending = sorted(steps, key=lambda s: s[0])
        while pending and pending[0][0] <= 0:
            apply(pending.pop(0)[1])
        seen = []
        before = service.default

        def tick(request):
            seen.append(request)
            while pending and pending[0][0] <= len(seen):
                apply(pending.pop(0)[1])

        def counting(request):
            tick(request)
            return before(request) if before else reply.store()
        service.default = counting
        # The handlers given count too, and answer after the changes.
        for op, h in list(service.handlers.items()):
            def wrapped(request, h=h):
                tick(request)
                return _answer_of(h, request)
            service.handlers[op] = wrapped
        return service
    except BaseException:
        service.stop(check=False)
        raise


def flaky(share, *, status=None, seed=0, ops=None, handlers=None, **options):
    """A service that gives `share` (0 to 1) of the requests of `ops` (all
    by default) the header status `status`, or no answer when it is None,
    and the rest the store's answers; chosen by a random generator seeded
    with `seed`, so a session goes the same way each time."""
    import random
    if not 0 <= share <= 1:
        raise ValueError("share: from 0 to 1, not %r" % (share,))
    rng = random.Random(seed)

    def fail_some(request):
        if (ops is None or request.op in ops) and rng.random() < share:
            return reply.drop() if status is None else reply.status(status)
        return reply.store()
    return Service(handlers, default=fail_some, **options)
