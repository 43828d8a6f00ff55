"""bootvar: libbootvar from Python, and a test kit for the developers of
services that use it.

    import bootvar
    with bootvar.Client() as c:
        uri, swid = c.get_uri("BOOT")

Client makes the library's calls on a queue of its own; Error is what a
failed call raises; Bootvard is a private bootvard for a test, and
bootvar.pytest_plugin gives one to each test as the fixture `bootvard`;
bootvar.testing.Service is a service scripted in Python in front of one
(the fixture `bootvar_service`).
The package works from the installation alone: its libraries and programs
are found where the installation put them.
"""
from ._native import VERSION as __version__
from .client import Client, PLATFORM_VARIABLES
from .errors import (BOOTVAR_ERR_BAD_RESPONSE, BOOTVAR_ERR_ERRNO_BASE, BOOTVAR_ERR_INVALID_ARG,
                     BOOTVAR_ERR_NOMEM, BOOTVAR_ERR_TOO_LONG, BOOTVAR_OK, SYMBOLS, Error,
                     describe)
from .service import Bootvard

__all__ = ["Client", "Error", "Bootvard", "PLATFORM_VARIABLES", "SYMBOLS", "describe",
           "BOOTVAR_OK", "BOOTVAR_ERR_NOMEM", "BOOTVAR_ERR_BAD_RESPONSE", "BOOTVAR_ERR_INVALID_ARG",
           "BOOTVAR_ERR_TOO_LONG", "BOOTVAR_ERR_ERRNO_BASE"]
