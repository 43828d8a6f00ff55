"""The tests of boot_report (boot_report.c) against a service that
misbehaves as each test scripts it, through the fixture `bootvar_service`
of the package bootvar: handlers answer the requests they are given, the
test's bootvard answers the rest from its store.

    BOOT_REPORT=./boot_report PYTHONPATH=PREFIX/lib/python3/dist-packages /usr/bin/python3 -m pytest -p bootvar.pytest_plugin test_boot_report_scripted.py

BOOT_REPORT names the program; by default it is boot_report beside this file.
"""
import os
import subprocess

from bootvar.testing import reply

PROGRAM = os.environ.get("BOOT_REPORT",
                         os.path.join(os.path.dirname(os.path.abspath(__file__)), "boot_report"))


def run(env):
    """boot_report run with `env`, as a service manager would start it."""
    return subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)


def test_a_uri_that_fills_its_area_without_a_nul(bootvar_service, bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    bootvar_service.handle(get_uri=reply.no_nul("uri"))
    r = run(bootvar_service.env)
    # The library refuses the reply; nothing of it is printed.
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "boot_report: get-uri BOOT: status 0x40450016\n"  # BOOTVAR_ERR_BAD_RESPONSE
    assert bootvar_service.calls[-1].raw_reply[24 + 64:24 + 320] == b"x" * 256


def test_an_identifier_that_the_service_does_not_know(bootvar_service, bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    bootvar_service.handle(software_identifier=reply.status(0x40470002))  # BVINFO_ERR_UNKNOWN
    r = run(bootvar_service.env)
    assert (r.returncode, r.stderr) == (2, "boot_report: get-uri BOOT: status 0x40470002\n")
    bootvar_service.assert_called_once("software_identifier", name="BOOT")


def test_a_service_that_goes_away_after_the_first_answer(bootvar_service, bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    bootvar_service.handle(get_uri=reply.vanish())
    env = dict(bootvar_service.env, MTS_TIMEOUT_SCALE_MS="5")  # gives up after 60 units: 0.3 s
    r = run(env)
    assert r.stderr.endswith("boot_report: get-uri BOOT: status 0x8045006E\n")  # errno ETIMEDOUT
    # It was told the variable is set, by the store, before the service went.
    is_set, get_uri = bootvar_service.calls
    assert (is_set.reply["is_set"], is_set.replies[0].by) == (1, "store")
    assert (get_uri.outcome, bootvar_service.running) == ("not answered", False)
