"""The failures of the library's calls, with the result code and its
symbol as bootvarctl names them."""
import errno as _errno

# The codes and their symbols come from the one table of them, which the
# build writes into _tables.py.
from ._tables import (BOOTVAR_ERR_BAD_RESPONSE, BOOTVAR_ERR_ERRNO_BASE,  # noqa: F401
                      BOOTVAR_ERR_INVALID_ARG, BOOTVAR_ERR_NOMEM, BOOTVAR_ERR_TOO_LONG,
                      BOOTVAR_ERRNO_MASK, BOOTVAR_OK, SYMBOLS)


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
