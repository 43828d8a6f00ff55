"""The answers that a handler of bootvar.testing.Service returns, made
from the request they answer (imported there as `reply`):

    reply.ok(uri="flash0:/a.bin")          the record, the request's fields echoed
    reply.status(0x40460003)               a status in the message header, a valid TLV beneath
    reply.tlv_status(0x40460004)           a status in the TLV
    reply.raw(b"...")                      the bytes as given
    reply.no_nul("uri")                    a text that fills its area without a NUL
    reply.short()                          the message cut short of what its headers announce
    reply.wrong_type()                     a TLV of another type
    reply.wrong_length(tlv_len=100)        headers that announce another length
    (status=, tlv_status= given to any of these set the headers' statuses)
    reply.after(0.5, r)                    r, half a second later
    [r1, r2]  or  reply.twice(r)           two answers to one request
    reply.to(other_request, r)             r carrying another request's token
    reply.drop()                           no answer
    reply.vanish()                         the service goes away, answering nothing more
    reply.store()                          the store's answer (the bootvard behind the service)

reply.sequence(r1, r2, ...) is a handler that answers the n-th request
with the n-th answer (the last one from then on).
"""
import struct

from . import wire

# The text that the library reads from the reply of each type: the one
# that no_nul() fills by default.
_READ_TEXT = {1: "uri", 2: "name", 3: "name", 4: "name", 5: "text"}


class Reply:
    """What a handler answers; the service acts on it."""


class Answer(Reply):
    """Bytes sent as the answer, built from the request."""

    def __init__(self, kind, fields=None, **how):
        self.kind, self.fields, self.how = kind, dict(fields or {}), how
        # A boot-variable answer's two statuses may be given to any kind
        # (a TLV of another type that carries a status).
        for key in ("status", "tlv_status"):
            if key in self.fields:
                self.how[key] = self.fields.pop(key)

    def __repr__(self):
        args = ["%s=%r" % kv for kv in list(self.how.items()) + list(self.fields.items())]
        return "reply.%s(%s)" % (self.kind, ", ".join(args))

    def build(self, request):
        if self.kind == "raw":
            return bytes(self.how["data"])
        if request.type is None:
            data = _plain(self.kind, request, dict(self.fields), self.how)
        else:
            data = _boot_variable(self.kind, request, self.fields, self.how)
        size = self.how.get("size")
        if self.kind == "short":
            data = data[:len(data) - 1 if size is None else size]
        return data


def _plain(kind, request, fields, how):
    op = request.op
    code = how.get("code", 0)
    if kind not in ("ok", "status", "short"):
        raise TypeError("reply.%s() answers boot-variable requests only, not %s" % (kind, op))
    if op == "software_identifier":
        swid = fields.pop("swid", "")
        _no_more(fields, op)
        return struct.pack(">I", code) + (wire.text_bytes(swid) if kind != "status" else b"")
    if op == "autocopy":
        value = fields.pop("value", code)
        _no_more(fields, op)
        return struct.pack("=I", value & 0xFFFFFFFF)  # read in the host's order
    _no_more(fields, op)
    return struct.pack(">I", code & 0xFFFFFFFF)  # clear-all and any other opcode: one word


def _no_more(fields, op):
    if fields:
        raise TypeError("the answer of %s has no field %s" % (op, ", ".join(fields)))


def _boot_variable(kind, request, fields, how):
    type_ = request.type
    if type_ not in wire.RECORDS:
        raise TypeError("reply.%s(): a request of TLV type %d has no record; use reply.raw()"
                        % (kind, type_))
    values = {k: v for k, v in request.fields.items() if k in wire.RECORDS[type_][1]}
    values.update(fields)
    no_nul = ()
    if kind == "no_nul":
        no_nul = (how.get("field") or _READ_TEXT.get(type_),)
    payload = wire.record(type_, values, no_nul)
    tlv_type = type_
    if kind == "wrong_type":
        tlv_type = how.get("type") or type_ % max(wire.RECORDS) + 1
    tlv_len = how.get("tlv_len")
    if kind == "wrong_length" and tlv_len is None and how.get("payload_len") is None:
        tlv_len = len(payload) - 1
    return wire.message(tlv_type, payload,
                        status=how.get("status", how.get("code", 0) if kind == "status" else 0),
                        tlv_status=how.get("tlv_status",
                                           how.get("code", 0) if kind == "tlv_status" else 0),
                        tlv_len=tlv_len, payload_len=how.get("payload_len"))


class After(Reply):
    def __init__(self, seconds, inner):
        self.seconds, self.inner = seconds, inner

    def __repr__(self):
        return "reply.after(%r, %r)" % (self.seconds, self.inner)


class To(Reply):
    def __init__(self, request, inner):
        self.request, self.inner = request, inner

    def __repr__(self):
        return "reply.to(token 0x%08X, %r)" % (self.request.token, self.inner)


class _Named(Reply):
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "reply.%s()" % self.name


DROP, VANISH, STORE = _Named("drop"), _Named("vanish"), _Named("store")


def ok(**fields):
    """The answer of success: a boot-variable record whose fields are the
    request's, replaced by those given (uri=, swid= of a software-
    identifier lookup, value= of the autocopy probe); clear-all's 0."""
    return Answer("ok", fields)


def status(code, **fields):
    """A status: in the message header of a boot-variable answer, above a
    valid TLV of the request's type (whose fields are given); clear-all's
    and the software-identifier lookup's answer word; the autocopy probe's
    status word."""
    return Answer("status", fields, code=code)


def tlv_status(code, **fields):
    """A boot-variable answer whose TLV carries the status `code`."""
    return Answer("tlv_status", fields, code=code)


def raw(data):
    """The bytes as given, whatever the request."""
    return Answer("raw", data=bytes(data))


def no_nul(field=None, **fields):
    """A boot-variable answer whose text `field` (by default the one that
    the library reads: uri, name, or text) fills its whole area without a
    NUL."""
    return Answer("no_nul", fields, field=field)


def short(size=None, **fields):
    """The answer cut to `size` bytes (by default one byte less than it
    is), its headers announcing it whole."""
    return Answer("short", fields, size=size)


def wrong_type(type=None, **fields):
    """A boot-variable answer whose TLV has another type (by default the
    next one)."""
    return Answer("wrong_type", fields, type=type)


def wrong_length(tlv_len=None, payload_len=None, **fields):
    """A boot-variable answer whose TLV header announces tlv_len payload
    bytes (by default one less than the record) or whose message header
    announces payload_len, above the whole record."""
    return Answer("wrong_length", fields, tlv_len=tlv_len, payload_len=payload_len)


def after(seconds, answer=STORE):
    """`answer` (by default the store's), `seconds` later; the service
    serves others meanwhile."""
    return After(seconds, answer)


def twice(answer):
    """The same answer two times."""
    return [answer, answer]


def to(request, answer):
    """`answer`, sent as the answer of `request` (an earlier one, as the
    service's calls hold it): it carries that request's token."""
    return To(getattr(request, "request", request), answer)


def drop():
    """No answer."""
    return DROP


def vanish():
    """The service closes its queues at once, answering neither this
    request nor any other."""
    return VANISH


def store():
    """The answer of the store behind the service."""
    return STORE


def sequence(*answers):
    """A handler that answers its first request with the first answer, its
    second with the second, and every later one with the last."""
    if not answers:
        raise TypeError("sequence() needs at least one answer")
    taken = []

    def handler(request):
        answer = answers[min(len(taken), len(answers) - 1)]
        taken.append(request)
        return answer
    return handler
