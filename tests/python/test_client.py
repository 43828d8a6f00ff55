"""bootvar.Client against a bootvard of the test's own: the answer of every
call, failures as bootvar.Error with their status and symbol, asynchronous
calls whose replies dispatch_pending() hands to Python callables, several
clients in one process."""
import errno
import json
import os
import subprocess

import pytest

import bootvar
from bootvar import _native

URI0 = "flash0:/bootimg-4.2.1.bin"
URI3 = "tftp://192.0.2.10/images/bootimg-4.2.1.bin"
LOADER = "flash1:/loader-2.4.1.img"


@pytest.fixture
def boot(bootvard):
    """The fixture's bootvard with BOOT (selectors 0 and 3) and LOADER."""
    bootvard.store_set("BOOT", 0, URI0, swid="bootimg-4.2.1")
    bootvard.store_set("BOOT", 3, URI3)
    bootvard.store_set("LOADER", 0, LOADER, swid="loader-2.4.1")
    return bootvard


def test_the_package_and_its_programs_are_the_installed_ones():
    prefix = os.environ["BOOTVAR_TEST_PREFIX"] + "/"
    for path in (bootvar.__file__, _native.LIBDIR + "/", _native.BOOTVARD, _native.BOOTVARCTL):
        assert path.startswith(prefix), path
    version = subprocess.run([_native.BOOTVARD, "--version"], capture_output=True, text=True)
    assert version.stdout == "bootvard (libbootvar) %s\n" % bootvar.__version__


def test_every_synchronous_call_answers_what_the_store_holds(boot):
    c = boot.client()
    assert c.is_set("BOOT") is True
    assert c.is_set("BOOT", 3) is True
    assert c.is_set("BOOT", 7) is False
    assert c.is_set("NOSUCH") is False
    assert c.get_uri("BOOT") == (URI0, "bootimg-4.2.1")
    assert c.get_uri("BOOT", 3) == (URI3, "bootimg-4.2.1")
    assert c.get_uri(b"LOADER") == (LOADER, "loader-2.4.1")
    assert c.check_image("bootimg-4.2.1.bin") == ("BOOT", 2)
    assert c.check_image(LOADER) == ("LOADER", 1)
    assert c.check_image("none.bin") == ("", 0)
    assert c.check_var("BOOT=" + URI0) == ("BOOT", 1)
    assert c.check_var("BOOT=" + URI0, 3) == ("BOOT", 0)
    assert c.check_var("BOOT=", 7) == ("BOOT", 1)
    assert c.check_image_uri("BOOT", URI3) == (1, URI3)
    assert c.check_image_uri("BOOT", URI0) == (0, URI3)
    assert c.check_image_uri("LOADER", URI3) == (0, "")
    assert c.query(12, 10) == (22, 6)
    assert c.query(0xFFFFFFFF, 1) == (0, 0xFFFFFFFE)
    assert c.autocopy() is False
    c.clear_all()
    assert c.is_set("BOOT") is False
    with pytest.raises(bootvar.Error) as e:
        c.get_uri("LOADER")
    assert e.value.name == "BOOTVARD_NOT_SET"


@pytest.mark.bootvard(store={"autocopy": True, "variables": {}})
def test_an_autocopy_in_progress(bootvard):
    assert bootvard.client().autocopy() is True


@pytest.mark.parametrize("call, status, name", [
    (lambda c: c.get_uri("NOSUCH"), 0x40460003, "BOOTVARD_UNKNOWN_VAR"),
    (lambda c: c.get_uri("BOOT", 7), 0x40460004, "BOOTVARD_NOT_SET"),
    (lambda c: c.is_set("bad name"), 0x40460002, "BOOTVARD_BAD_TEXT"),
    (lambda c: c.check_var("BOOT"), 0x40460002, "BOOTVARD_BAD_TEXT"),
    (lambda c: c.check_var("NOSUCH=" + URI0), 0x40460003, "BOOTVARD_UNKNOWN_VAR"),
    (lambda c: c.check_image_uri("BOOT", "no-uri"), 0x40460002, "BOOTVARD_BAD_TEXT"),
    (lambda c: c.is_set("N" * 64), bootvar.BOOTVAR_ERR_TOO_LONG, "BOOTVAR_ERR_TOO_LONG"),
    (lambda c: c.check_image("i" * 64), bootvar.BOOTVAR_ERR_TOO_LONG, "BOOTVAR_ERR_TOO_LONG"),
    (lambda c: c.check_var("V=" + "u" * 254), bootvar.BOOTVAR_ERR_TOO_LONG, "BOOTVAR_ERR_TOO_LONG"),
    (lambda c: c.get_uri(None), bootvar.BOOTVAR_ERR_INVALID_ARG, "BOOTVAR_ERR_INVALID_ARG"),
    (lambda c: c.is_set_async(None, callback=print), bootvar.BOOTVAR_ERR_INVALID_ARG,
     "BOOTVAR_ERR_INVALID_ARG"),
])
def test_a_failure_raises_an_error_with_its_status_and_symbol(boot, call, status, name):
    c = boot.client()
    with pytest.raises(bootvar.Error) as e:
        call(c)
    assert (e.value.status, e.value.name, e.value.errno) == (status, name, None)
    assert "%s (0x%08X)" % (name, status) in str(e.value)
    assert c.pending == 0  # a request refused is not waited for


def test_the_image_uri_checks_failure_says_why_in_the_services_words(boot):
    with pytest.raises(bootvar.Error, match=r"BOOTVARD_BAD_TEXT \(0x40460002\): malformed URI$"):
        boot.client().check_image_uri("BOOT", "no-uri")


def test_every_symbol_is_the_one_bootvarctl_gives(boot):
    c = boot.client()
    for status, name in bootvar.SYMBOLS.items():
        if status == bootvar.BOOTVAR_OK:
            continue
        boot.fault(tlv_status=status, type=2)
        r = subprocess.run([_native.BOOTVARCTL, "--json", "is-set", "BOOT"], env=boot.env,
                           capture_output=True, text=True)
        assert json.loads(r.stdout)["result_name"] == name
        with pytest.raises(bootvar.Error) as e:
            c.is_set("BOOT")
        assert (e.value.status, e.value.name) == (status, name)


def test_statuses_without_a_symbol(boot):
    c = boot.client()
    boot.fault(hdr_status=5)
    with pytest.raises(bootvar.Error, match=r"is_set\('BOOT', 0\): status 0x00000005$") as e:
        c.is_set("BOOT")
    assert (e.value.status, e.value.name, e.value.errno) == (5, None, None)
    # No answer: the errno-derived code of the wait that ran out.
    boot.fault(drop=True)
    hurried = dict(boot.env, MTS_TIMEOUT_SCALE_MS="5")
    with bootvar.Client(env=hurried) as quick:
        with pytest.raises(bootvar.Error, match=r"errno ETIMEDOUT \(110\) \[0x8045006E\]$") as e:
            quick.get_uri("BOOT")
    assert (e.value.status, e.value.name, e.value.errno) == (0x8045006E, None, errno.ETIMEDOUT)


def test_asynchronous_replies_reach_their_callables(boot):
    c = boot.client()
    got = []
    c.is_set_async("BOOT", 3, callback=lambda *a: got.append(("is_set",) + a))
    c.get_uri_async("BOOT", callback=lambda *a: got.append(("get_uri",) + a))
    c.check_image_async("bootimg-4.2.1.bin", callback=lambda *a: got.append(("check_image",) + a))
    c.check_var_async("BOOT=" + URI0, callback=lambda *a: got.append(("check_var",) + a))
    assert c.pending == 4
    assert c.dispatch_pending(10) == 4
    assert c.pending == 0
    assert got == [("is_set", "BOOT", 3, 1), ("get_uri", "BOOT", 0, URI0),
                   ("check_image", "bootimg-4.2.1.bin", "BOOT", 2), ("check_var", "BOOT=" + URI0, "BOOT", 1)]


def test_a_reply_the_library_finds_unusable_reaches_its_callable_with_zeros(boot):
    c = boot.client()
    got = []
    boot.fault(tlv_status=9)
    c.get_uri_async("BOOT", callback=lambda *a: got.append(a))
    c.is_set_async("BOOT", callback=lambda *a: got.append(a))
    c.check_image_async("bootimg-4.2.1.bin", callback=lambda *a: got.append(a))
    c.check_var_async("BOOT=" + URI0, callback=lambda *a: got.append(a))
    assert c.dispatch_pending(10) == 4
    assert got == [(None, 0, None), (None, 0, 0), (None, None, 0), (None, None, 0)]


def test_each_reply_goes_to_the_callable_of_the_request_it_names(boot):
    c = boot.client()
    boot_seen, loader_seen = [], []
    boot.fault(delay_ms=300, type=2)
    c.is_set_async("BOOT", callback=lambda *a: boot_seen.append(a))
    boot.fault()
    c.is_set_async("LOADER", callback=lambda *a: loader_seen.append(a))
    assert c.dispatch_pending(10) == 2
    assert (boot_seen, loader_seen) == ([("BOOT", 0, 1)], [("LOADER", 0, 1)])


def test_a_request_never_answered_waits_until_it_is_discarded(boot):
    c = boot.client()
    seen = []
    boot.fault(hdr_status=5)  # dropped by the library, with no callback
    c.is_set_async("BOOT", callback=lambda *a: seen.append(a))
    assert c.dispatch_pending(0.2) == 0
    assert c.pending == 1
    assert c.discard_pending() == 1
    boot.fault()
    c.is_set_async("BOOT", callback=lambda *a: seen.append(("again",) + a))
    assert c.dispatch_pending(10) == 1
    assert seen == [("again", "BOOT", 0, 1)]


def test_a_callable_that_raises_ends_dispatch_pending_with_its_exception(boot):
    c = boot.client()

    def wrong(name, selector, is_set):
        assert is_set == 0, "BOOT is set"

    c.is_set_async("BOOT", callback=wrong)
    with pytest.raises(AssertionError, match="BOOT is set"):
        c.dispatch_pending(10)
    assert c.pending == 0
    c.get_uri_async("BOOT", callback=lambda *a: None)
    assert c.dispatch_pending(10) == 1


def test_a_synchronous_call_leaves_earlier_replies_for_dispatch_pending(boot):
    c = boot.client()
    seen = []
    c.is_set_async("BOOT", callback=lambda *a: seen.append(a))
    assert c.get_uri("LOADER") == (LOADER, "loader-2.4.1")
    assert c.dispatch_pending(10) == 1
    assert seen == [("BOOT", 0, 1)]


def test_several_clients_in_one_process_each_on_its_own_queue(boot):
    first, second = boot.client(), boot.client()
    assert first.queue != second.queue
    seen = []
    first.is_set_async("BOOT", 3, callback=lambda *a: seen.append(a))
    assert second.get_uri("BOOT") == (URI0, "bootimg-4.2.1")
    assert first.get_uri("LOADER") == (LOADER, "loader-2.4.1")
    assert second.dispatch_pending(0) == 0  # the reply went to the first client's queue
    assert first.dispatch_pending(10) == 1
    assert seen == [("BOOT", 3, 1)]
    second.close()
    with pytest.raises(ValueError):
        second.is_set("BOOT")
    assert first.is_set("BOOT") is True


def test_a_client_without_a_runtime_directory_of_its_own_is_refused():
    with pytest.raises(OSError, match="/proc/no-runtime-dir"):
        bootvar.Client(env={"MTS_RUNTIME_DIR": "/proc/no-runtime-dir"})


def test_errors_describe_codes_as_bootvarctl_does():
    assert str(bootvar.Error(0x40460004, "get_uri('BOOT', 0)")) == \
        "get_uri('BOOT', 0): BOOTVARD_NOT_SET (0x40460004)"
    assert bootvar.describe(0x80450002) == "errno ENOENT (2) [0x80450002]"
    assert bootvar.describe(0x12345678) == "status 0x12345678"
    assert bootvar.Error(0x80450002).errno == errno.ENOENT


def test_two_clients_in_two_threads_each_get_their_own_services_answers(bootvard):
    import threading
    bootvard.store_set("BOOT", 0, URI0, swid="first")
    with bootvar.Bootvard() as other:
        other.store_set("BOOT", 0, URI3, swid="second")
        wrong = []

        def ask(service, expected):
            c = service.client()
            for _ in range(500):
                got = c.get_uri("BOOT")
                if got != expected:
                    wrong.append(got)

        threads = [threading.Thread(target=ask, args=(bootvard, (URI0, "first"))),
                   threading.Thread(target=ask, args=(other, (URI3, "second")))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []
