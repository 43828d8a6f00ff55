"""A private bootvard for a test: its own runtime directory, store, control
file and capture, started from the installation and stopped afterwards."""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from . import _native as n
from .client import Client, _environment

# How long bootvard may take to start and to stop; far above what it takes.
START_LIMIT = 20.0
STOP_LIMIT = 10.0
# The control file's keys, and the largest value of each number.
FAULT_KEYS = {"delay_ms": 0xFFFFFFFF, "drop": None, "hdr_status": 0xFFFFFFFF,
              "tlv_status": 0xFFFFFFFF, "opcode": 0xFFFFFFFF, "type": 0xFFFF}
# The opcode of the mark that calls() sends: one that bootvard serves not.
_MARK_OPCODE = 0


class Bootvard:
    """bootvard on a private runtime directory and store.

    options: more of bootvard's options (["--replay", "session.pcap"]).
    store: the store it starts with, a dict or a JSON text (default: no
    variables). timeout_scale_ms: the transport's timeout unit for the
    clients it gives (MTS_TIMEOUT_SCALE_MS; a synchronous call waits 60
    units, clear-all 5).
    """

    def __init__(self, options=(), store=None, timeout_scale_ms=100):
        self._dir = tempfile.mkdtemp(prefix="bvd.")
        self.runtime_dir = os.path.join(self._dir, "run")
        self.store = os.path.join(self._dir, "store.json")
        self.control = os.path.join(self._dir, "control.json")
        self.capture = os.path.join(self._dir, "capture.pcap")
        self._log = os.path.join(self._dir, "bootvard.log")
        self._stderr = os.path.join(self._dir, "bootvard.stderr")
        self._scale = str(timeout_scale_ms)
        self._clients = []
        self._process = None
        if store is None:
            store = {"variables": {}}
        with open(self.store, "w") as f:
            f.write(store if isinstance(store, str) else json.dumps(store))
        try:
            self._start(list(options))
        except BaseException:
            shutil.rmtree(self._dir, ignore_errors=True)
            raise

    # -- the process --------------------------------------------------------

    @property
    def env(self):
        """The process's environment with what a program under test needs to
        reach this bootvard: its runtime directory, the timeout unit, its
        store (which the info library reads when no service answers). A new
        dict each time, for subprocess's env=."""
        env = dict(os.environ)
        env.update(MTS_RUNTIME_DIR=self.runtime_dir, MTS_TIMEOUT_SCALE_MS=self._scale,
                   BOOTVAR_STORE=self.store)
        env.pop("XDG_RUNTIME_DIR", None)
        return env

    def _start(self, options):
        argv = [n.BOOTVARD, "--foreground", "--store", self.store, "--control", self.control,
                "--capture", self.capture]
        ready_read, ready_write = os.pipe()
        env = self.env
        env["ORLO_SYSLOG_FILE"] = self._log
        # A test run under a service manager has its NOTIFY_SOCKET: bootvard
        # would tell it that the test is ready, and then stopping.
        env.pop("NOTIFY_SOCKET", None)
        try:
            with open(self._stderr, "w") as err:
                self._process = subprocess.Popen(
                    argv + ["--ready-fd", str(ready_write)] + options, env=env,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                    pass_fds=(ready_write,))
            os.close(ready_write)
            ready_write = -1
            said = b""
            if select.select([ready_read], [], [], START_LIMIT)[0]:
                said = os.read(ready_read, 16)
        finally:
            os.close(ready_read)
            if ready_write >= 0:
                os.close(ready_write)
        if said == b"ready\n":
            return
        try:
            rc = self._process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            self._process.kill()
            rc = self._process.wait()
        self._process = None
        raise RuntimeError("bootvard did not start (exit status %s):\n%s" % (rc, self._said()))

    def _said(self):
        text = ""
        for path in (self._stderr, self._log):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    @property
    def pid(self):
        """bootvard's process id, or None once it has stopped."""
        return self._process.pid if self._process else None

    def log(self):
        """What bootvard has logged so far."""
        with open(self._log, errors="replace") as f:
            return f.read()

    def stop(self):
        """Stops bootvard and removes its folder; an exit other than 0 (a
        crash included) raises RuntimeError with its log."""
        for c in self._clients:
            c.close()
        self._clients = []
        process, self._process = self._process, None
        try:
            if process is None:
                return
            process.send_signal(signal.SIGTERM)
            try:
                rc = process.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise RuntimeError("bootvard did not stop on SIGTERM:\n" + self._said())
            if rc != 0:
                how = "was killed by signal %d" % -rc if rc < 0 else "stopped with exit status %d" % rc
                raise RuntimeError("bootvard %s:\n%s" % (how, self._said()))
        finally:
            shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def client(self, node=0):
        """A Client on this bootvard's runtime directory, closed when it stops."""
        c = Client(env=self.env, node=node)
        self._clients.append(c)
        return c

    # -- the store, through bootvarctl's store commands ---------------------

    def _store_command(self, args, operands):
        # The operands after "--": a name, URI or identifier that looks like
        # an option ("--version") is taken as what it is, never as one.
        argv = [n.BOOTVARCTL, "--json", "--store", self.store, "store"] + args + ["--"] + operands
        r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True)
        try:
            said = json.loads(r.stdout)
        except ValueError:
            said = None
        shown = " ".join(args + operands)
        if r.returncode == 0:
            # Success only when bootvarctl says it carried out this command.
            if isinstance(said, dict) and said.get("command") == "store " + args[0] \
                    and said.get("ok") is True:
                return said
            raise RuntimeError("bootvarctl store %s: no answer to the command: %s"
                               % (shown, (r.stdout + r.stderr).strip()))
        why = (said.get("error") if isinstance(said, dict) else None) or r.stdout + r.stderr
        # Exit status 2: bootvarctl refused what it was given (a name or URI
        # that bootvard would not take).
        raise (ValueError if r.returncode == 2 else RuntimeError)(
            "bootvarctl store %s: %s" % (shown, why.strip()))

    def store_set(self, name, selector, uri, swid=None):
        """The variable holds `uri` for `selector` (and has the software
        identifier `swid`, when given); bootvard answers from it at its next
        request."""
        args = ["set"] if swid is None else ["set", "--swid=" + swid]
        said = self._store_command(args, [name, str(selector), uri])
        if (said.get("name"), said.get("uri")) != (name, uri) or \
                (swid is not None and said.get("swid") != swid):
            raise RuntimeError("bootvarctl store set %s %s %s: it set %s" % (
                name, selector, uri, json.dumps(said)))

    def store_unset(self, name, selector=None):
        """The variable holds no URI for `selector`; without a selector, the
        variable goes."""
        self._store_command(["unset"], [name] + ([] if selector is None else [str(selector)]))

    # -- faults, through the control file -----------------------------------

    def fault(self, **keys):
        """The faults of the requests from now on, by the control file's keys
        (delay_ms, drop, hdr_status, tlv_status, opcode, type); no key clears
        them."""
        for key, value in keys.items():
            if key not in FAULT_KEYS:
                raise TypeError("fault() has no key %r (it knows %s)" % (key, ", ".join(FAULT_KEYS)))
            top = FAULT_KEYS[key]
            if top is None:
                if not isinstance(value, bool):
                    raise ValueError("fault %s: true or false, not %r" % (key, value))
            elif isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= top:
                raise ValueError("fault %s: a whole number from 0 to %d, not %r" % (key, top, value))
        if not keys:
            if os.path.exists(self.control):
                os.remove(self.control)
            return
        # Renamed into place, so that a request never sees half of it.
        with open(self.control + ".new", "w") as f:
            json.dump(keys, f)
        os.replace(self.control + ".new", self.control)

    # -- the requests answered, from the capture -----------------------------

    def calls(self, **match):
        """The requests that bootvard has answered so far, in the order it
        received them: the records of `bootvarctl --json decode`, each with
        its answer's record under "reply". Keys given select the records
        whose fields equal them (calls(type_name="get-uri"))."""
        records = self._records_up_to(self._mark())
        requests = {r["frame"]: r for r in records if not r.get("response")}
        answered = []
        for r in records:
            if r.get("response") and r.get("direction") == "sent" and r.get("request_frame") in requests:
                request = dict(requests[r["request_frame"]])
                request["reply"] = r
                answered.append(request)
        answered.sort(key=lambda r: r["frame"])
        return [r for r in answered if all(r.get(k) == v for k, v in match.items())]

    def _mark(self):
        # A message that bootvard does not answer, but captures as it takes
        # it: once it is in the capture, so is every answer sent before it
        # was taken.
        with _environment(self.env):
            q = n.queue_open(0, 0)
        try:
            sent = n.MtsMsg()
            if n.mts_send(q, n.MtsAddr(n.BOOTVAR_NODE_DEFAULT, n.BOOTVAR_SAP), _MARK_OPCODE, None, 0,
                          ctypes.byref(sent), 0, 0) != 0:
                e = ctypes.get_errno()
                raise OSError(e, "calls(): cannot reach bootvard: " + os.strerror(e))
            token = n.mts_rr_token_get(ctypes.byref(sent))
            n.mts_drop(q, ctypes.byref(sent))
        finally:
            n.mts_queue_close(q)
        return token

    def _capture_full(self):
        # bootvard says once, in its log, that its capture reached its limit:
        # nothing it takes from then on is in the capture.
        if not os.path.exists(self._log):
            return None
        with open(self._log, errors="replace") as f:
            for line in f:
                if "capture %s reached its limit" % self.capture in line:
                    return line.strip()
        return None

    def _records_up_to(self, token):
        deadline = time.monotonic() + START_LIMIT
        while True:
            full = self._capture_full()
            if full is not None:
                raise RuntimeError(
                    "calls(): bootvard's capture is full, and shows nothing taken since (%s); "
                    "give the fixture a larger one, @pytest.mark.bootvard(\"--capture-max-size\", "
                    "\"N\") with N in bytes" % full)
            r = subprocess.run([n.BOOTVARCTL, "--json", "decode", self.capture], env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
            # 3: the capture ends inside a record that is being written.
            if r.returncode not in (0, 3):
                raise RuntimeError("bootvarctl decode %s: %s" % (self.capture, r.stdout + r.stderr))
            records = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
            records = [x for x in records if "frame" in x]
            for at, x in enumerate(records):
                if x.get("opcode") == _MARK_OPCODE and x.get("token") == token:
                    return [y for y in records[:at] if y.get("opcode") != _MARK_OPCODE]
            if time.monotonic() > deadline:
                raise RuntimeError("calls(): bootvard's capture does not show what it took")
            time.sleep(0.005)
