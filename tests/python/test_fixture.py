"""The fixture `bootvard` of bootvar.pytest_plugin: a private bootvard that
serves the store a test edits, answers with the faults it sets, lists the
requests it answered, reaches programs under test through its environment,
takes the marker's options, replays what another recorded, and fails a test
whose bootvard did not stop cleanly."""
import json
import os
import shutil
import signal
import subprocess

import pytest

import bootvar
from bootvar import _native

URI0 = "flash0:/bootimg-4.2.1.bin"
URI3 = "tftp://192.0.2.10/images/bootimg-4.2.1.bin"


def bootvarctl(env, *args):
    r = subprocess.run([_native.BOOTVARCTL, "--json", *args], env=env, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, json.loads(r.stdout)


def test_a_private_bootvard_on_a_private_runtime_directory_and_store(bootvard):
    env = bootvard.env
    assert env["MTS_RUNTIME_DIR"] == bootvard.runtime_dir
    assert env["BOOTVAR_STORE"] == bootvard.store
    assert os.path.commonpath([bootvard.runtime_dir, bootvard.store]) != "/"
    assert json.load(open(bootvard.store)) == {"variables": {}}
    assert bootvard.client().is_set("BOOT") is False


def test_the_store_it_serves_is_edited_through_bootvarctl(bootvard):
    c = bootvard.client()
    bootvard.store_set("BOOT", 0, URI0, swid="bootimg-4.2.1")
    bootvard.store_set("BOOT", 3, URI3)
    assert c.get_uri("BOOT") == (URI0, "bootimg-4.2.1")
    assert c.get_uri("BOOT", 3) == (URI3, "bootimg-4.2.1")
    bootvard.store_unset("BOOT", 0)
    assert (c.is_set("BOOT", 0), c.is_set("BOOT", 3)) == (False, True)
    bootvard.store_unset("BOOT")
    with pytest.raises(bootvar.Error) as e:
        c.get_uri("BOOT", 3)
    assert e.value.name == "BOOTVARD_UNKNOWN_VAR"
    assert json.load(open(bootvard.store))["variables"] == {}


def test_what_bootvard_would_refuse_never_reaches_its_store(bootvard):
    with pytest.raises(ValueError, match="store set bad name 0 flash0:/x"):
        bootvard.store_set("bad name", 0, "flash0:/x")
    with pytest.raises(ValueError):
        bootvard.store_set("BOOT", 0, "no uri")
    assert json.load(open(bootvard.store)) == {"variables": {}}


def test_texts_that_look_like_options_are_taken_as_they_are(bootvard):
    # A URI without a scheme is refused, not read as bootvarctl's --version.
    with pytest.raises(ValueError, match="store set BOOT 0 --version"):
        bootvard.store_set("BOOT", 0, "--version")
    bootvard.store_set("--version", 0, "x:--help", swid="--help")
    assert bootvard.client().get_uri("--version") == ("x:--help", "--help")
    bootvard.store_unset("--version")
    assert json.load(open(bootvard.store))["variables"] == {}


def test_faults_by_the_control_files_keys_and_none_once_cleared(bootvard):
    bootvard.store_set("BOOT", 0, URI0)
    c = bootvard.client()
    bootvard.fault(hdr_status=0x40460001)
    with pytest.raises(bootvar.Error) as e:
        c.is_set("BOOT")
    assert e.value.name == "BOOTVARD_BAD_REQUEST"
    # Only the requests of one type, or of one opcode.
    bootvard.fault(tlv_status=0x40460004, type=1)
    assert c.is_set("BOOT") is True
    with pytest.raises(bootvar.Error) as e:
        c.get_uri("BOOT")
    assert e.value.name == "BOOTVARD_NOT_SET"
    bootvard.fault(opcode=2779, hdr_status=0x40460006)
    with pytest.raises(bootvar.Error) as e:
        c.clear_all()
    assert e.value.name == "BOOTVARD_STORE_FAILED"
    assert c.is_set("BOOT") is True  # the store as it was
    bootvard.fault()
    assert not os.path.exists(bootvard.control)
    assert c.get_uri("BOOT") == (URI0, "")
    c.clear_all()
    assert c.is_set("BOOT") is False


def test_a_dropped_request_is_not_answered_nor_listed(bootvard):
    c = bootvard.client()
    bootvard.fault(drop=True)
    c.is_set_async("BOOT", callback=lambda *a: None)
    assert c.dispatch_pending(0.2) == 0
    assert bootvard.calls() == []
    assert "fault: not answering a request of opcode 2777, type 2" in bootvard.log()


def test_a_delayed_answer_comes_after_those_asked_later(bootvard):
    bootvard.store_set("BOOT", 0, URI0)
    c = bootvard.client()
    seen = []
    bootvard.fault(delay_ms=1500, type=2)
    c.is_set_async("BOOT", callback=lambda *a: seen.append(a))
    # Served meanwhile, and answered first.
    assert c.get_uri("BOOT") == (URI0, "")
    assert c.dispatch_pending(0) == 0
    assert c.dispatch_pending(30) == 1
    assert seen == [("BOOT", 0, 1)]
    # Listed in the order received; the answers in the order sent.
    is_set, get_uri = bootvard.calls(opcode_name="boot-variable")
    assert (is_set["type_name"], get_uri["type_name"]) == ("is-set", "get-uri")
    assert is_set["reply"]["frame"] > get_uri["reply"]["frame"]


@pytest.mark.parametrize("keys, error", [
    ({"delay": 5}, TypeError),
    ({"drop": 1}, ValueError),
    ({"type": 65536}, ValueError),
    ({"hdr_status": -1}, ValueError),
    ({"tlv_status": True}, ValueError),
    ({"opcode": "2777"}, ValueError),
])
def test_a_fault_bootvard_would_not_take_is_refused_at_once(bootvard, keys, error):
    with pytest.raises(error):
        bootvard.fault(**keys)
    assert not os.path.exists(bootvard.control)


def test_calls_are_the_decoders_records_of_the_requests_answered_with_their_replies(bootvard):
    assert bootvard.calls() == []
    bootvard.store_set("BOOT", 3, URI3, swid="bootimg-4.2.1")
    c = bootvard.client()
    assert c.is_set("BOOT", 3) is True
    assert c.get_uri("BOOT", 3) == (URI3, "bootimg-4.2.1")
    assert c.query(1, 2) == (3, 3)
    calls = bootvard.calls()
    assert [(x["opcode_name"], x.get("type_name")) for x in calls] == [
        ("boot-variable", "is-set"), ("boot-variable", "get-uri"), ("software-identifier", None),
        ("boot-variable", "query")]
    is_set = calls[0]
    assert (is_set["direction"], is_set["response"], is_set["name"], is_set["selector"]) == \
        ("received", False, "BOOT", 3)
    assert (is_set["dst_node"], is_set["dst_sap"]) == (0xFE000000, 80)
    reply = is_set["reply"]
    assert (reply["direction"], reply["response"], reply["request_frame"]) == ("sent", True, is_set["frame"])
    assert (reply["name"], reply["selector"], reply["is_set"], reply["status"]) == ("BOOT", 3, 1, 0)
    assert calls[2]["reply"]["swid"] == "bootimg-4.2.1"
    assert (calls[3]["arg1"], calls[3]["reply"]["arg1"], calls[3]["reply"]["arg2"]) == (1, 3, 3)
    # Selected by their fields.
    assert bootvard.calls(type_name="get-uri") == [calls[1]]
    assert bootvard.calls(name="BOOT", opcode=2777) == calls[:2]
    assert bootvard.calls(name="LOADER") == []


def test_calls_list_every_answer_sent_before_they_are_asked_for(bootvard):
    c = bootvard.client()
    for i in range(20):
        c.query(i, 1)
    assert [x["arg1"] for x in bootvard.calls(type_name="query")] == list(range(20))


def test_a_program_under_test_reaches_it_through_its_environment(bootvard):
    bootvard.store_set("BOOT", 0, URI0, swid="bootimg-4.2.1")
    rc, said = bootvarctl(bootvard.env, "get-uri", "BOOT")
    assert (rc, said["uri"], said["swid"]) == (0, URI0, "bootimg-4.2.1")
    assert [x["type_name"] for x in bootvard.calls(opcode_name="boot-variable")] == ["get-uri"]
    # The test process's own environment is not changed.
    assert os.environ.get("MTS_RUNTIME_DIR") != bootvard.runtime_dir


@pytest.mark.bootvard("--alt-node", store={"variables": {"BOOT": {"uris": {"0": URI0}}}})
def test_the_markers_options_and_store(bootvard):
    # Node 2 asks the second node, which --alt-node serves.
    with bootvar.Client(env=bootvard.env, node=2) as c:
        assert c.get_uri("BOOT") == (URI0, "")
    assert bootvard.calls(type_name="get-uri")[0]["dst_node"] == 0xFE000001


def test_a_session_recorded_by_one_bootvard_is_replayed_by_another(bootvard, tmp_path):
    bootvard.store_set("BOOT", 0, URI0, swid="bootimg-4.2.1")
    c = bootvard.client()
    recorded = (c.is_set("BOOT"), c.get_uri("BOOT"), c.check_image("bootimg-4.2.1.bin"))
    c.clear_all()
    bootvard.calls()  # every answer is in the capture
    session = str(tmp_path / "session.pcap")
    shutil.copy(bootvard.capture, session)
    with bootvar.Bootvard(["--replay", session, "--replay-strict"]) as replay:
        r = replay.client()
        assert (r.is_set("BOOT"), r.get_uri("BOOT"), r.check_image("bootimg-4.2.1.bin")) == recorded
        r.clear_all()
        assert json.load(open(replay.store)) == {"variables": {}}
        assert "replay: " not in replay.log()


def test_a_bootvard_that_does_not_stop_cleanly_fails_its_test():
    b = bootvar.Bootvard()
    folder = os.path.dirname(b.store)
    os.kill(b.pid, signal.SIGKILL)
    with pytest.raises(RuntimeError, match="bootvard was killed by signal 9"):
        b.stop()
    assert not os.path.exists(folder)


def test_the_test_runs_service_manager_is_never_told_of_bootvard(tmp_path, monkeypatch):
    import socket
    path = str(tmp_path / "notify")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    manager.setblocking(False)
    monkeypatch.setenv("NOTIFY_SOCKET", path)
    b = bootvar.Bootvard()
    assert b.client().is_set("BOOT") is False
    b.stop()
    with pytest.raises(BlockingIOError):
        manager.recv(4096)
    manager.close()


def test_a_bootvard_that_cannot_start_says_why():
    with pytest.raises(RuntimeError, match="unknown option --no-such-option"):
        bootvar.Bootvard(["--no-such-option"])


@pytest.mark.bootvard("--capture-max-size", "4096")
def test_calls_say_at_once_that_the_capture_is_full(bootvard):
    c = bootvard.client()
    for _ in range(40):  # 40 requests and answers of 96 bytes and more: past 4096 bytes
        c.is_set("BOOT")
    with pytest.raises(RuntimeError, match=r"capture is full.*--capture-max-size"):
        bootvard.calls()
