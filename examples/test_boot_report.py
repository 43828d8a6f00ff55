"""The tests of boot_report (boot_report.c) through the fixture `bootvard`
of the package bootvar: each test gets a bootvard of its own, sets its store
and faults, runs the service against it and looks at what it asked.

    BOOT_REPORT=./boot_report PYTHONPATH=PREFIX/lib/python3/dist-packages /usr/bin/python3 -m pytest -p bootvar.pytest_plugin test_boot_report.py

BOOT_REPORT names the program; by default it is boot_report beside this file.
"""
import os
import subprocess

PROGRAM = os.environ.get("BOOT_REPORT",
                         os.path.join(os.path.dirname(os.path.abspath(__file__)), "boot_report"))


def run(env, *args):
    """boot_report run with `env`, as a service manager would start it."""
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, text=True, timeout=60)


def test_reports_the_uri_and_the_software_identifier(bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin", swid="bootimg-4.2.1")
    r = run(bootvard.env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "BOOT: flash0:/bootimg-4.2.1.bin (bootimg-4.2.1)\n", "")
    # It asked whether BOOT is set, then for its URI; the info library
    # asked for the identifier.
    asked = [(c["opcode_name"], c.get("type_name"), c["name"]) for c in bootvard.calls()]
    assert asked == [("boot-variable", "is-set", "BOOT"), ("boot-variable", "get-uri", "BOOT"),
                     ("software-identifier", None, "BOOT")]


def test_the_variable_and_selector_it_is_given(bootvard):
    bootvard.store_set("LOADER", 3, "tftp://192.0.2.10/images/loader-2.4.1.img", swid="loader-2.4.1")
    r = run(bootvard.env, "LOADER", "3")
    assert r.stdout == "LOADER: tftp://192.0.2.10/images/loader-2.4.1.img (loader-2.4.1)\n"
    assert [c["selector"] for c in bootvard.calls(type_name="get-uri")] == [3]


def test_a_variable_that_is_not_set(bootvard):
    bootvard.store_set("BOOT", 3, "flash0:/bootimg-4.2.1.bin")
    r = run(bootvard.env)
    assert (r.returncode, r.stdout) == (1, "BOOT: not set\n")
    # Not set: it does not ask for the URI.
    assert bootvard.calls(type_name="get-uri") == []


def test_a_variable_unset_since(bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    assert run(bootvard.env).returncode == 0
    bootvard.store_unset("BOOT", 0)
    assert run(bootvard.env).stdout == "BOOT: not set\n"


def test_a_failure_status_of_the_service(bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    bootvard.fault(tlv_status=0x40460004, type=1)  # the URI lookup only
    r = run(bootvard.env)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "boot_report: get-uri BOOT: status 0x40460004\n"


def test_a_service_that_does_not_answer(bootvard):
    bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin")
    bootvard.fault(drop=True)
    env = dict(bootvard.env, MTS_TIMEOUT_SCALE_MS="5")  # gives up after 60 units: 0.3 s
    r = run(env)
    assert r.returncode == 2
    # The library's own line says the receive failed; then the service's.
    assert r.stderr.endswith("boot_report: is-set BOOT: status 0x8045006E\n")  # errno ETIMEDOUT
    assert bootvard.calls() == []  # asked, but never answered
