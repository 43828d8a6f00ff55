"""The scripted service (bootvar.testing) against real clients of the
library: each answer and breakage reaches libbootvar through bootvar.Client
and through the C example boot_report, with the result the library's
interface gives for it; the calls and the capture hold what was sent."""
import errno
import json
import os
import shutil
import struct
import subprocess
import time

import pytest

import bootvar
from bootvar import _native as n
from bootvar import testing, wire
from bootvar.testing import Service, reply

BOOT_REPORT = os.environ["BOOT_REPORT"]
URI = "flash0:/bootimg-4.2.1.bin"
BAD = bootvar.BOOTVAR_ERR_BAD_RESPONSE
TIMED_OUT = bootvar.BOOTVAR_ERR_ERRNO_BASE | errno.ETIMEDOUT
# A unit that makes a synchronous wait (60 units) short, 0.06 s, for the
# clients whose requests go unanswered on purpose; and one for the example,
# whose is-set must still be answered in time: 0.18 s.
SHORT = 1
EXAMPLE_SHORT = 3


@pytest.fixture
def service():
    s = Service(store={"variables": {"BOOT": {"swid": "bootimg-4.2.1", "uris": {"0": URI}}}})
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def strict():
    """A service without a store: BOOT is set, and the test scripts the rest."""
    s = Service({"is_set": reply.ok(is_set=1)}, strict=True)
    try:
        yield s
    finally:
        s.stop()


def boot_report(env, *args, scale=None):
    if scale is not None:
        env = dict(env, MTS_TIMEOUT_SCALE_MS=str(scale))
    return subprocess.run([BOOT_REPORT, *args], env=env, capture_output=True, text=True, timeout=60)


def status_of(call):
    with pytest.raises(bootvar.Error) as e:
        call()
    return e.value.status


# What each answer of a get-uri request gives the library: through the
# Python client and through the C example, which prints the status.
GET_URI_ANSWERS = [
    ("text without a NUL", reply.no_nul(), BAD),
    ("TLV of another type", reply.wrong_type(), BAD),
    ("TLV of another type with a status", reply.wrong_type(tlv_status=0x40460004), BAD),
    ("message cut short", reply.short(), BAD),
    ("message of its header alone", reply.short(16), BAD),
    ("TLV announcing one byte less", reply.wrong_length(), BAD),
    ("TLV too short with a status", reply.wrong_length(tlv_len=8, tlv_status=0x40460004), 0x40460004),
    ("no bytes at all", reply.raw(b""), BAD),
    ("header status above a valid TLV", reply.status(0x40460003, uri=URI), 0x40460003),
    ("TLV status", reply.tlv_status(0x40460004), 0x40460004),
    ("no answer", reply.drop(), TIMED_OUT),
    ("the service goes away", reply.vanish(), TIMED_OUT),
]


@pytest.mark.parametrize("answer, status", [c[1:] for c in GET_URI_ANSWERS],
                         ids=[c[0] for c in GET_URI_ANSWERS])
def test_each_answer_reaches_the_python_client_with_the_librarys_result(strict, answer, status):
    service = strict
    service.handle(get_uri=answer)
    c = service.client(timeout_scale_ms=SHORT if status == TIMED_OUT else None)
    assert status_of(lambda: c.get_uri("BOOT")) == status
    call = service.assert_called_once("get_uri", name="BOOT", selector=0)
    if isinstance(answer, reply.Answer):
        assert call.raw_reply == answer.build(call.request)
        assert call.outcome == "answered"
    else:
        assert (call.replies, call.outcome) == ([], "not answered")


@pytest.mark.parametrize("answer, status", [c[1:] for c in GET_URI_ANSWERS],
                         ids=[c[0] for c in GET_URI_ANSWERS])
def test_each_answer_reaches_the_c_example_with_the_librarys_result(strict, answer, status):
    service = strict
    service.handle(get_uri=answer)
    r = boot_report(service.env, scale=EXAMPLE_SHORT)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.endswith("boot_report: get-uri BOOT: status 0x%08X\n" % status)
    assert [c.op for c in service.calls] == ["is_set", "get_uri"]


def test_a_text_that_fills_its_area_travels_without_a_nul(service):
    service.handle(get_uri=reply.no_nul(uri="flash0:/"))
    c = service.client()
    assert status_of(lambda: c.get_uri("BOOT")) == BAD
    raw = service.calls[0].raw_reply
    uri_area = raw[24 + 64:24 + 64 + 256]
    assert uri_area == (b"flash0:/" + b"x" * 256)[:256] and b"\0" not in uri_area


def test_the_answers_of_success_of_every_operation(service):
    service.handle(
        get_uri=reply.ok(uri="tftp://192.0.2.10/scripted.bin"),
        software_identifier=reply.ok(swid="scripted-1"),
        is_set=reply.ok(is_set=1),
        check_image=reply.ok(name="BOOT_IMAGE", value=7),
        check_var=reply.ok(name="LOADER", value=2),
        check_image_uri=reply.ok(value=1, text="looks right"),
        query=reply.ok(arg1=11, arg2=12),
        clear_all=reply.ok(),
        autocopy=reply.ok(value=1))
    c = service.client()
    assert c.get_uri("NOT_IN_THE_STORE") == ("tftp://192.0.2.10/scripted.bin", "scripted-1")
    assert c.is_set("NOT_IN_THE_STORE") is True
    assert c.check_image("image.bin") == ("BOOT_IMAGE", 7)
    assert c.check_var("LOADER=flash0:/x", 3) == ("LOADER", 2)
    assert c.check_image_uri("BOOT", "flash0:/x") == (1, "looks right")
    assert c.query(1, 2) == (11, 12)
    assert c.clear_all() is None
    assert c.autocopy() is True
    assert [x.op for x in service.calls] == [
        "get_uri", "software_identifier", "is_set", "check_image", "check_var", "check_image_uri",
        "query", "clear_all", "autocopy"]
    # The request's fields, as the decoder names them.
    got = {x.op: x.request.fields for x in service.calls}
    assert got["get_uri"] == {"name": "NOT_IN_THE_STORE", "selector": 0}
    assert got["software_identifier"] == {"name": "NOT_IN_THE_STORE"}
    assert got["check_image"] == {"subject": "image.bin"}
    assert got["check_var"] == {"subject": "LOADER=flash0:/x", "selector": 3}
    assert got["check_image_uri"] == {"name": "BOOT", "uri": "flash0:/x", "selector": 3}
    assert got["query"] == {"magic": 0xAD778178, "arg1": 1, "arg2": 2}
    assert got["clear_all"] == got["autocopy"] == {}
    # The store saw none of them: every one was scripted.
    assert service.backend.calls() == []


# The statuses of the other operations: a word of the answer, or the
# header's status above a valid TLV.
OTHER_STATUSES = [
    ("clear_all", reply.status(0x00000102), lambda c: c.clear_all(), 0x102),
    ("clear_all", reply.status(0xFFFFFFFF), lambda c: c.clear_all(), 0xFFFFFFFF),
    ("software_identifier", reply.status(0x40470002), lambda c: c.get_uri("BOOT"), 0x40470002),
    ("is_set", reply.status(0x40460001), lambda c: c.is_set("BOOT"), 0x40460001),
    ("check_image", reply.tlv_status(0x40460002), lambda c: c.check_image("a.bin"), 0x40460002),
    ("check_var", reply.wrong_type(), lambda c: c.check_var("BOOT=flash0:/a"), BAD),
    ("check_image_uri", reply.no_nul("name"), lambda c: c.check_image_uri("BOOT", "flash0:/a"), None),
    ("query", reply.short(), lambda c: c.query(1, 2), BAD),
]


@pytest.mark.parametrize("op, answer, call, status", OTHER_STATUSES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(OTHER_STATUSES)])
def test_the_answers_of_the_other_operations_reach_the_library(service, op, answer, call, status):
    service.handle(**{op: answer})
    c = service.client()
    if status is None:
        call(c)  # a reply's name that the image URI check does not read
    else:
        assert status_of(lambda: call(c)) == status
    service.assert_called_once(op)


def test_the_autocopy_probe_reads_its_word_in_the_hosts_order(service):
    c = service.client()
    service.handle(autocopy=reply.status(2))
    assert c.autocopy() is False
    service.handle(autocopy=reply.raw(struct.pack("=I", 1)))
    assert c.autocopy() is True
    service.handle(autocopy=reply.raw(struct.pack(">I", 1)))  # 0x01000000 here
    assert c.autocopy() is False
    assert [x.reply for x in service.calls] == [{"value": 2}, {"value": 1}, {"value": 0x01000000}]


def test_an_answer_after_the_callers_timeout_is_not_taken(service):
    service.handle(get_uri=reply.drop(), software_identifier=reply.ok(swid="s"))
    c = service.client(timeout_scale_ms=EXAMPLE_SHORT)
    assert status_of(lambda: c.get_uri("BOOT")) == TIMED_OUT
    late = service.calls[0]
    service.answer(late, reply.ok(uri="flash0:/late.bin"))
    assert late.reply["uri"] == "flash0:/late.bin"
    # The client's next request gets its own answer, not the late one.
    service.handle(get_uri=reply.ok(uri="flash0:/own.bin"))
    assert c.get_uri("BOOT") == ("flash0:/own.bin", "s")
    # The late one reached the client's queue, where it waits unclaimed.
    stats = n.MtsQueueStats()
    assert n.mts_queue_stats_get(c.queue, stats) == 0 and stats.kept == 1


def test_a_delayed_answer_comes_later(service):
    service.handle(is_set=reply.after(0.05, reply.ok(is_set=1)))
    c = service.client()
    seen = []
    c.is_set_async("BOOT", callback=lambda *a: seen.append(a))
    assert c.dispatch_pending(30) == 1
    assert seen == [("BOOT", 0, 1)]
    call = service.calls[0]
    assert call.replies[0].time - call.request.time >= 0.05


def test_others_are_served_while_an_answer_waits(service):
    service.handle(is_set=reply.after(60, reply.ok(is_set=1)))
    c = service.client()
    c.is_set_async("BOOT", callback=lambda *a: None)
    assert c.get_uri("BOOT") == (URI, "bootimg-4.2.1")
    is_set = service.calls_of("is_set")[0]
    assert (is_set.outcome, is_set.replies) == ("pending", [])
    c.discard_pending()


def test_an_answer_sent_twice_is_taken_once(service):
    service.handle(get_uri=reply.sequence(reply.twice(reply.ok(uri="flash0:/first.bin")),
                                          reply.ok(uri="flash0:/second.bin")),
                   software_identifier=reply.ok(swid="s"))
    c = service.client()
    assert c.get_uri("BOOT") == ("flash0:/first.bin", "s")
    # The second copy is no answer of the next request.
    assert c.get_uri("BOOT") == ("flash0:/second.bin", "s")
    first, second = service.calls_of("get_uri")
    assert [s.fields["uri"] for s in first.replies] == ["flash0:/first.bin"] * 2
    assert [s.fields["uri"] for s in second.replies] == ["flash0:/second.bin"]


def test_an_answer_to_another_token_is_not_taken(service):
    assert service.client().is_set("BOOT") is True
    c = service.client(timeout_scale_ms=SHORT)
    first = service.calls[0]
    service.handle(get_uri=reply.to(first, reply.ok(uri="flash0:/crossed.bin")))
    assert status_of(lambda: c.get_uri("BOOT")) == TIMED_OUT
    crossed = service.calls_of("get_uri")[0]
    assert (crossed.replies, crossed.outcome) == ([], "not answered")
    assert [s.fields.get("uri") for s in first.replies] == [None, "flash0:/crossed.bin"]


def test_an_answer_that_depends_on_what_was_asked_before(service):
    # Not set at the first question, set from the second on.
    service.handle(is_set=lambda request: reply.ok(is_set=int(service.call_count("is_set") > 1)))
    first, second = boot_report(service.env), boot_report(service.env)
    assert (first.returncode, first.stdout) == (1, "BOOT: not set\n")
    assert (second.returncode, second.stdout) == (0, "BOOT: %s (bootimg-4.2.1)\n" % URI)
    assert [x.reply["is_set"] for x in service.calls_of("is_set")] == [0, 1]


def test_a_service_that_vanishes_mid_exchange(service):
    service.handle(get_uri=reply.vanish())
    r = boot_report(service.env, scale=EXAMPLE_SHORT)
    assert r.stderr.endswith("boot_report: get-uri BOOT: status 0x%08X\n" % TIMED_OUT)
    assert service.calls_of("is_set")[0].reply["is_set"] == 1  # answered before it went
    assert not service.running
    # Its queues are gone: a program started now finds nobody.
    assert not {"fe000000.80", "fe000001.80"} & set(os.listdir(service.runtime_dir))
    r = boot_report(service.env)
    assert r.stderr.endswith("boot_report: is-set BOOT: status 0x%08X\n"
                             % (bootvar.BOOTVAR_ERR_ERRNO_BASE | errno.ENOENT))


def test_a_clear_all_that_answers_a_chosen_word(service):
    service.handle(clear_all=reply.raw(b"\x00\x00\x01\x02"))
    c = service.client()
    assert status_of(c.clear_all) == 258
    assert service.calls[0].reply == {"status": 258}
    assert c.is_set("BOOT") is True  # the store was not cleared


def test_the_rest_goes_to_the_store_with_bootvards_rules(service):
    c = service.client()
    service.handle(is_set=reply.ok(is_set=0))
    assert c.is_set("BOOT") is False
    assert c.get_uri("BOOT") == (URI, "bootimg-4.2.1")
    assert status_of(lambda: c.get_uri("BOOT", 5)) == 0x40460004  # BOOTVARD_NOT_SET
    assert status_of(lambda: c.check_image_uri("BOOT", "no uri")) == 0x40460002
    assert [(x.op, x.replies[0].by) for x in service.calls] == [
        ("is_set", "script"), ("get_uri", "store"), ("software_identifier", "store"),
        ("get_uri", "store"), ("check_image_uri", "store")]
    # bootvard answered them as it answers its own clients.
    assert [x.get("type_name") for x in service.backend.calls()] == [
        "get-uri", None, "get-uri", "check-image-uri"]


def test_a_strict_service_fails_at_a_request_it_has_no_handler_for():
    s = Service({"is_set": reply.ok(is_set=1)}, strict=True)
    try:
        assert s.client().is_set("BOOT") is True
        c = s.client(timeout_scale_ms=SHORT)
        assert status_of(lambda: c.get_uri("BOOT")) == TIMED_OUT
        assert s.calls[1].outcome == "unhandled"
        assert s.backend is None
    finally:
        with pytest.raises(AssertionError, match=r"unhandled request: get_uri\(name='BOOT', selector=0\)"):
            s.stop()


def test_a_handler_that_raises_fails_the_test():
    s = Service({"query": lambda request: 1 / 0})
    c = s.client(timeout_scale_ms=SHORT)
    assert status_of(lambda: c.query(1, 2)) == TIMED_OUT
    assert s.calls[0].outcome == "failed"
    with pytest.raises(AssertionError, match="ZeroDivisionError"):
        s.stop()


def test_an_action_that_raises_on_the_services_thread_fails_the_test():
    s = Service(strict=True, handlers={"query": reply.ok(arg1=1, arg2=2)})
    s.at(0, lambda: 1 / 0)
    s.sync()
    assert s.running and s.client().query(0, 0) == (1, 2)  # it serves on
    with pytest.raises(AssertionError, match="ZeroDivisionError"):
        s.stop()


def test_handlers_and_answers_that_are_refused_at_once(service):
    with pytest.raises(TypeError, match="no operation 'get_url'"):
        service.handle(get_url=reply.ok())
    with pytest.raises(TypeError, match="no operation"):
        Service({"set": reply.ok()}, strict=True)
    with pytest.raises(ValueError, match="do not fit"):
        reply.ok(uri="x" * 256).build(testing.Request(
            n.MTS_OPC_BOOTVAR, 1, (0, 32768), (n.BOOTVAR_NODE_DEFAULT, n.BOOTVAR_SAP),
            wire.message(1, wire.record(1, {"name": "BOOT"}))))


def test_the_assertion_helpers(service):
    c = service.client()
    c.is_set("BOOT")
    c.is_set("LOADER", 3)
    c.is_set("BOOT")
    assert service.call_count("is_set") == 3 and service.call_count("is_set", name="BOOT") == 2
    assert service.assert_called("is_set", name="LOADER", selector=3).request.selector == 3
    service.assert_not_called("get_uri")
    with pytest.raises(AssertionError, match="no get_uri request"):
        service.assert_called("get_uri")
    with pytest.raises(AssertionError, match="2 is_set requests with name='BOOT', not 1"):
        service.assert_called_once("is_set", name="BOOT")
    with pytest.raises(AssertionError, match="is_set requested with name='LOADER'"):
        service.assert_not_called("is_set", name="LOADER")
    assert service.assert_called_once("is_set", selector=3).request.name == "LOADER"


def decode(path):
    r = subprocess.run([n.BOOTVARCTL, "--json", "decode", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def test_the_capture_holds_the_calls_as_the_decoder_reads_them(service):
    service.handle(check_var=reply.ok(name="BOOT", value=9), query=reply.status(0x40460005))
    c = service.client()
    c.get_uri("BOOT", 0)
    c.check_var("BOOT=flash0:/x", 2)
    status_of(lambda: c.query(4, 5))
    service.sync()
    records = decode(service.capture)
    requests = [r for r in records if not r["response"]]
    answers = {r["request_frame"]: r for r in records if r["response"]}
    calls = service.calls
    assert len(requests) == len(calls) == 4 and len(answers) == 4
    for record, call in zip(requests, calls):
        assert (record["opcode"], record["token"], record["direction"]) == \
            (call.request.opcode, call.request.token, "received")
        assert (record["src_node"], record["src_sap"], record["dst_node"], record["dst_sap"]) == \
            (call.request.src_node, call.request.src_sap, call.request.dst_node, call.request.dst_sap)
        assert {k: record[k] for k in call.request.fields} == call.request.fields
        answer = answers[record["frame"]]
        assert answer["size"] == len(call.raw_reply)
        assert {k: answer[k] for k in call.reply if k != "tlv_len"} == \
            {k: v for k, v in call.reply.items() if k != "tlv_len"}
    assert answers[requests[3]["frame"]]["status_name"] == "BOOTVARD_BAD_MAGIC"


DISSECTOR = os.path.join(os.environ.get("BOOTVAR_TEST_PREFIX", ""), "share", "bootvar", "wireshark",
                         "bootvar.lua")


@pytest.mark.skipif(not shutil.which("tshark"), reason="the dissector's check needs tshark")
def test_the_dissector_reads_the_capture(service, tmp_path):
    service.handle(get_uri=reply.ok(uri="flash0:/seen.bin"), software_identifier=reply.ok(swid="seen"))
    service.client().get_uri("BOOT", 3)
    service.sync()
    r = subprocess.run(["tshark", "-X", "lua_script:" + DISSECTOR, "-r", service.capture, "-T", "fields",
                        "-e", "bootvar.opcode", "-e", "bootvar.response", "-e", "bootvar.token",
                        "-e", "bootvar.name", "-e", "bootvar.uri", "-e", "bootvar.swid",
                        "-e", "bootvar.request.name"],
                       env=dict(os.environ, HOME=str(tmp_path)), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # Each field holds one value: a reply's own, and its request's name
    # under a name of its own.
    rows = [line.split("\t") for line in r.stdout.splitlines()]
    get_uri, swid = service.calls
    assert [(int(x[0]), x[1] in ("1", "True"), int(x[2], 16), x[3], x[4], x[5], x[6]) for x in rows] == [
        (2777, False, get_uri.request.token, "BOOT", "", "", ""),
        (2777, True, get_uri.request.token, "BOOT", "flash0:/seen.bin", "", "BOOT"),
        (2791, False, swid.request.token, "BOOT", "", "", ""),
        (2791, True, swid.request.token, "", "", "seen", "BOOT")]  # the name of its request


def test_bootvard_replays_a_scripted_session(service, tmp_path):
    service.handle(get_uri=reply.ok(uri="flash0:/scripted.bin"),
                   software_identifier=reply.ok(swid="scripted-2"),
                   check_image=reply.tlv_status(0x40460002))
    c = service.client()
    recorded = (c.is_set("BOOT"), c.get_uri("BOOT"), status_of(lambda: c.check_image("a.bin")))
    assert recorded == (True, ("flash0:/scripted.bin", "scripted-2"), 0x40460002)
    service.sync()
    session = str(tmp_path / "session.pcap")
    shutil.copy(service.capture, session)
    with bootvar.Bootvard(["--replay", session, "--replay-strict"]) as replay:
        r = replay.client()
        assert (r.is_set("BOOT"), r.get_uri("BOOT"), status_of(lambda: r.check_image("a.bin"))) == recorded
        assert "replay: " not in replay.log()


def test_the_sample_store_as_a_ready_service():
    with testing.sample_store() as s:
        c = s.client()
        assert c.get_uri("LOADER") == ("flash0:/loader-2.4.1.img", "loader-2.4.1")
        assert c.is_set("BOOT", 3) is True and c.is_set("RECOVERY") is False


def test_variables_that_change_as_requests_come():
    steps = [(0, {"BOOT": {0: URI, "swid": "bootimg-4.2.1"}}), (3, {"BOOT": {0: None}})]
    with testing.changing(steps, handlers={"query": reply.ok(arg1=1, arg2=1)}) as s:
        c = s.client()
        assert c.get_uri("BOOT") == (URI, "bootimg-4.2.1")  # requests 1 and 2 (its identifier)
        assert c.query(0, 0) == (1, 1)  # 3: a handler's request counts
        assert c.is_set("BOOT") is False


def test_variables_that_change_in_time():
    with testing.changing([(0.05, {"LOADER": {1: "flash0:/loader.img"}})], by="seconds") as s:
        c = s.client()
        first = c.is_set("LOADER", 1)
        deadline = time.monotonic() + 10
        while not c.is_set("LOADER", 1) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert (first, c.is_set("LOADER", 1)) in ((False, True), (True, True))
        assert s.calls_of("is_set")[-1].reply["is_set"] == 1


def test_a_flaky_service_fails_the_share_of_requests_it_was_given():
    import random
    rng = random.Random(7)
    expected = [0x40460006 if rng.random() < 0.5 else 0 for _ in range(20)]
    with testing.flaky(0.5, status=0x40460006, seed=7, ops={"query"}) as s:
        c = s.client()
        got = []
        for i in range(20):
            try:
                c.query(i, 0)
                got.append(0)
            except bootvar.Error as e:
                got.append(e.status)
        assert got == expected and 0 < got.count(0) < 20
        assert c.is_set("BOOT") is False  # not among its operations: the store answers


def test_a_flaky_service_that_does_not_answer():
    with testing.flaky(1, ops={"is_set"}) as s:
        c = s.client(timeout_scale_ms=SHORT)
        assert status_of(lambda: c.is_set("BOOT")) == TIMED_OUT
        assert s.calls[0].outcome == "not answered"


def test_nothing_of_a_stopped_service_is_left():
    s = Service()
    folder = os.path.dirname(s.runtime_dir)
    store_folder = os.path.dirname(s.backend.store)
    assert {"fe000000.80", "fe000001.80"} <= set(os.listdir(s.runtime_dir))
    s.stop()
    assert not os.path.exists(folder) and not os.path.exists(store_folder)
    assert not s.running
    s.stop()  # a second time does nothing


def test_a_forked_child_leaves_its_parents_service_alone(service):
    folder = os.path.dirname(service.runtime_dir)
    pid = os.fork()
    if pid == 0:
        service.stop(check=False)  # what a child's clean-up would do: nothing
        os._exit(0 if os.path.isdir(folder) else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert service.running and service.client().is_set("BOOT") is True


def test_a_client_collected_on_the_services_thread_does_not_hold_it_up(service):
    client = service.client()
    other = [bootvar.Client(env=service.env)]
    queue = other[0]._q

    def get_uri(request):
        other.clear()  # its last reference: collected here, while the test's call waits
        return reply.ok(uri="flash0:/answered.bin")
    service.handle(get_uri=get_uri, software_identifier=reply.ok(swid="a"))
    assert client.get_uri("BOOT") == ("flash0:/answered.bin", "a")
    assert n.mts_queue_fd(queue) >= 0  # left open for the next call
    assert client.is_set("BOOT") is True
    assert n.mts_queue_fd(queue) < 0  # which closed it


def test_services_side_by_side_each_get_their_own_requests():
    with Service({"get_uri": reply.ok(uri="flash0:/one")}, strict=True) as one, \
            Service({"get_uri": reply.ok(uri="flash0:/two")}, strict=True) as two:
        one.handle(software_identifier=reply.ok(swid="1"))
        two.handle(software_identifier=reply.ok(swid="2"))
        a, b = one.client(), two.client()
        assert (a.get_uri("X"), b.get_uri("Y"), a.get_uri("Z")) == \
            (("flash0:/one", "1"), ("flash0:/two", "2"), ("flash0:/one", "1"))
        assert [x.request.name for x in one.calls_of("get_uri")] == ["X", "Z"]
        assert [x.request.name for x in two.calls_of("get_uri")] == ["Y"]


def test_the_second_node_is_served_too(service):
    with bootvar.Client(env=service.env, node=2) as c:
        assert c.is_set("BOOT") is True
    assert service.calls[0].request.dst_node == n.BOOTVAR_NODE_ALT


def test_the_fixture_stands_in_front_of_the_bootvard_fixture(bootvar_service, bootvard):
    bootvard.store_set("BOOT", 0, URI)
    bootvar_service.handle(is_set=reply.ok(is_set=0))
    r = boot_report(bootvar_service.env)
    assert (r.returncode, r.stdout) == (1, "BOOT: not set\n")
    bootvar_service.handle(is_set=None)
    assert boot_report(bootvar_service.env).returncode == 0
    assert [c["type_name"] for c in bootvard.calls(opcode_name="boot-variable")] == ["is-set", "get-uri"]


@pytest.mark.bootvar_service(strict=True, handlers={"is_set": reply.ok(is_set=0)})
def test_the_fixtures_marker(bootvar_service):
    assert bootvar_service.backend is None
    assert boot_report(bootvar_service.env).stdout == "BOOT: not set\n"
