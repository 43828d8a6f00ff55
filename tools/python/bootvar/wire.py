"""The boot-variable service's messages as bytes: the records of the six
TLV types, the message and TLV headers, and the answers of clear-all, the
autocopy probe and the software-identifier lookup. Fields are named as
`bootvarctl decode --json` names them."""
import struct

from . import _native as n
from ._tables import RECORD_FIELDS, TLV_LENGTHS, TLV_NAMES

MSG_MAGIC = 0x0A1B2C3D
MSG_VERSION = 1
MSG_HDR_LEN = 16
TLV_HDR_LEN = 8
PAYLOAD_AT = MSG_HDR_LEN + TLV_HDR_LEN
QUERY_MAGIC = 0xAD778178

# The handlers' names of the operations, by opcode and TLV type.
OPERATIONS = {
    (n.MTS_OPC_BOOTVAR, 1): "get_uri",
    (n.MTS_OPC_BOOTVAR, 2): "is_set",
    (n.MTS_OPC_BOOTVAR, 3): "check_image",
    (n.MTS_OPC_BOOTVAR, 4): "check_var",
    (n.MTS_OPC_BOOTVAR, 5): "check_image_uri",
    (n.MTS_OPC_BOOTVAR, 6): "query",
    (n.MTS_OPC_BOOTVAR_CLEAR_ALL, None): "clear_all",
    (n.BVINFO_OPC_SWID, None): "software_identifier",
    (n.MTS_OPC_AUTOCOPY_STATUS, None): "autocopy",
}
OPCODE_NAMES = {n.MTS_OPC_BOOTVAR: "boot-variable", n.MTS_OPC_BOOTVAR_CLEAR_ALL: "clear-all",
                n.MTS_OPC_AUTOCOPY_STATUS: "autocopy-status", n.BVINFO_OPC_SWID: "software-identifier"}
TYPE_NAMES = dict(TLV_NAMES)
TYPES = {op: key[1] for key, op in OPERATIONS.items() if key[1] is not None}

# Per TLV type: its record's length L and its fields (offset, size, kind),
# both the tables'; kind "text" is a NUL-terminated text in an area, "be32"
# a number in network order, "host32" one in the host's order.
_T, _B, _H = "text", "be32", "host32"
_FIELDS = {}
# The fields that a request fills, by type (the others travel as zeros).
REQUEST_FIELDS = {}
for _type, _key, _at, _size, _kind, _filled in RECORD_FIELDS:
    _FIELDS.setdefault(_type, {})[_key] = (_at, _size, _kind)
    REQUEST_FIELDS.setdefault(_type, ())
    if _filled == "request":
        REQUEST_FIELDS[_type] += (_key,)
del _type, _key, _at, _size, _kind, _filled
RECORDS = {type_: (TLV_LENGTHS[type_], fields) for type_, fields in _FIELDS.items()}


def text_bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")


def _text(raw):
    return raw.decode("utf-8", "surrogateescape")


def record(type_, fields, fill_no_nul=()):
    """The payload of a record of `type_` with `fields` (the others zero);
    the text fields named in fill_no_nul fill their whole area, without a
    NUL (padded with "x")."""
    length, layout = RECORDS[type_]
    out = bytearray(length)
    for key, value in fields.items():
        if key not in layout:
            raise TypeError("a %s record has no field %r (it has %s)"
                            % (TYPE_NAMES[type_], key, ", ".join(layout)))
        at, size, kind = layout[key]
        if kind == _T:
            b = text_bytes(value)
            if key in fill_no_nul:
                b = (b + b"x" * size)[:size]
            elif len(b) >= size:
                raise ValueError("%s: %d bytes do not fit the %d-byte area with a NUL "
                                 "(reply.no_nul() makes a text without one)" % (key, len(b), size))
            out[at:at + len(b)] = b
        else:
            struct.pack_into(">I" if kind == _B else "=I", out, at, int(value) & 0xFFFFFFFF)
    for key in fill_no_nul:
        if key not in fields:
            at, size, kind = layout[key]
            if kind != _T:
                raise TypeError("%s is no text field" % key)
            out[at:at + size] = b"x" * size
    return bytes(out)


def message(type_, payload, status=0, tlv_status=0, tlv_len=None, payload_len=None):
    """A whole boot-variable message: the two headers (lengths as given, or
    those of the payload) and the payload."""
    tlv_len = len(payload) if tlv_len is None else tlv_len
    payload_len = TLV_HDR_LEN + len(payload) if payload_len is None else payload_len
    return (struct.pack(">IHHII", MSG_MAGIC, MSG_VERSION, MSG_HDR_LEN, payload_len, status)
            + struct.pack(">HHI", type_, tlv_len, tlv_status) + payload)


def decode_record(type_, payload, names=None):
    """The fields of a record as far as the payload holds them; a text
    without a NUL in its area is taken whole."""
    _, layout = RECORDS[type_]
    out = {}
    for key, (at, size, kind) in layout.items():
        if names is not None and key not in names:
            continue
        if kind == _T:
            if at >= len(payload):
                continue
            area = payload[at:at + size]
            out[key] = _text(area.split(b"\0", 1)[0])
        elif at + 4 <= len(payload):
            out[key] = struct.unpack_from(">I" if kind == _B else "=I", payload, at)[0]
    return out


def decode(opcode, data, response):
    """The fields of a message of `opcode`, as far as its bytes hold them:
    type, type_name, status, tlv_status and the record's fields for a
    boot-variable message; name (a request) or status and swid (an
    answer) for the software-identifier lookup; status for clear-all's
    answer, value for the autocopy probe's."""
    out = {}
    if opcode == n.MTS_OPC_BOOTVAR:
        if len(data) >= MSG_HDR_LEN:
            out["status"] = struct.unpack_from(">I", data, 12)[0]
        if len(data) >= PAYLOAD_AT:
            type_, tlv_len, tlv_status = struct.unpack_from(">HHI", data, MSG_HDR_LEN)
            out.update(type=type_, tlv_len=tlv_len, tlv_status=tlv_status)
            if type_ in TYPE_NAMES:
                out["type_name"] = TYPE_NAMES[type_]
                names = None if response else REQUEST_FIELDS[type_]
                out.update(decode_record(type_, data[PAYLOAD_AT:PAYLOAD_AT + tlv_len], names))
    elif opcode == n.BVINFO_OPC_SWID:
        if not response:
            out["name"] = _text(data)
        elif len(data) >= 4:
            out["status"] = struct.unpack_from(">I", data, 0)[0]
            if len(data) > 4:
                out["swid"] = _text(data[4:])
    elif opcode == n.MTS_OPC_BOOTVAR_CLEAR_ALL and response and len(data) >= 4:
        out["status"] = struct.unpack_from(">I", data, 0)[0]
    elif opcode == n.MTS_OPC_AUTOCOPY_STATUS and response and len(data) >= 4:
        out["value"] = struct.unpack_from("=I", data, 0)[0]
    return out
