"""The failures of the library's calls, with the result code and its
symbol as bootvarctl names them."""
import errno as _errno

BOOTVAR_OK = 0x00000000
BOOTVAR_ERR_NOMEM = 0x4045000C
BOOTVAR_ERR_BAD_RESPONSE = 0x40450016
BOOTVAR_ERR_INVALID_ARG = 0x40450017
BOOTVAR_ERR_TOO_LONG = 0x40450018
BOOTVAR_ERR_ERRNO_BASE = 0x80450000
BOOTVAR_ERRNO_MASK = 0x00000FFF

# The codes that have a symbol: the library's, bootvard's (bootvard(8)) and
# the host's boot-variable info library's.
SYMBOLS = {
    BOOTVAR_OK: "BOOTVAR_OK",
    BOOTVAR_ERR_NOMEM: "BOOTVAR_ERR_NOMEM",
    BOOTVAR_ERR_BAD_RESPONSE: "BOOTVAR_ERR_BAD_RESPONSE",
    BOOTVAR_ERR_INVALID_ARG: "BOOTVAR_ERR_INVALID_ARG",
    BOOTVAR_ERR_TOO_LONG: "BOOTVAR_ERR_TOO_LONG",
    0x40460001: "BOOTVARD_BAD_REQUEST",
    0x40460002: "BOOTVARD_BAD_TEXT",
    0x40460003: "BOOTVARD_UNKNOWN_VAR",
    0x40460004: "BOOTVARD_NOT_SET",
    0x40460005: "BOOTVARD_BAD_MAGIC",
    0x40460006: "BOOTVARD_STORE_FAILED",
    0x40460007: "BOOTVARD_CLEARED_NOT_DURABLE",
    0x40470001: "BVINFO_ERR_NOT_FETCHED",
    0x40470002: "BVINFO_ERR_UNKNOWN",
    0x40470003: "BVINFO_ERR_STORE",
    0x40470004: "BVINFO_ERR_INVALID",
}


def errno_of(status):
    """The errno that an errno-derived code carries, or None for another code."""
    if status & ~BOOTVAR_ERRNO_MASK & 0xFFFFFFFF == BOOTVAR_ERR_ERRNO_BASE:
        return status & BOOTVAR_ERRNO_MASK
    return None


def describe(status):
    """A code as bootvarctl prints it: its symbol and value, the errno's name,
    or the bare value of a status that nobody names."""
    name = SYMBOLS.get(status)
    if name:
        return "%s (0x%08X)" % (name, status)
    e = errno_of(status)
    if e is not None:
        return "errno %s (%d) [0x%08X]" % (_errno.errorcode.get(e, str(e)), e, status)
    return "status 0x%08X" % status


class Error(Exception):
    """A call that did not succeed.

    status: the result code (an int); name: its symbol ("BOOTVARD_NOT_SET"),
    or None for a code that has none (an errno-derived code, an unknown
    status); errno: the errno of an errno-derived code, else None.
    """

    def __init__(self, status, call="", detail=""):
        self.status = status
        self.name = SYMBOLS.get(status)
        self.errno = errno_of(status)
        self.call = call
        said = describe(status)
        if call:
            said = call + ": " + said
        if detail:
            said += ": " + detail
        super().__init__(said)
