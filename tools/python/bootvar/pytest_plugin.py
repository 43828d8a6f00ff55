"""pytest plugin of the package (pytest -p bootvar.pytest_plugin): the
fixture `bootvard`, a private bootvard for each test that asks for it,
stopped after the test.

    def test_reads_boot(bootvard):
        bootvard.store_set("BOOT", 0, "flash0:/bootimg-4.2.1.bin", swid="bootimg-4.2.1")
        assert bootvard.client().get_uri("BOOT") == ("flash0:/bootimg-4.2.1.bin", "bootimg-4.2.1")
        assert [c["name"] for c in bootvard.calls(type_name="get-uri")] == ["BOOT"]

The marker bootvard(*options, store=None) gives the test's bootvard more of
its options and the store it starts with:

    @pytest.mark.bootvard("--replay", "session.pcap", store={"variables": {}})

The fixture `bootvar_service` is a bootvar.testing.Service in front of
the test's bootvard: handlers script the answers, bootvard gives the rest.

    def test_a_uri_without_its_nul(bootvar_service):
        bootvar_service.handle(get_uri=reply.no_nul())
        ...

The marker bootvar_service(handlers=None, strict=False, default=None)
gives it handlers; strict=True puts no bootvard behind it and fails the test
at any request that no handler takes.

The ini option bootvard_timeout_scale_ms sets the transport's timeout unit
of the clients (default 100 ms: a synchronous call waits 6 s at most).
"""
import pytest

from .service import Bootvard
from .testing import Service


def pytest_addoption(parser):
    parser.addini("bootvard_timeout_scale_ms",
                  "the transport's timeout unit in ms for the clients of the bootvard fixture",
                  default="100")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "bootvard(*options, store=None): more options for the test's bootvard, and "
                   "the store it starts with (a dict or a JSON text)")
    config.addinivalue_line(
        "markers", "bootvar_service(handlers=None, strict=False, default=None): the handlers of "
                   "the test's scripted service; strict: no bootvard behind it")


@pytest.fixture
def bootvard(request):
    """A bootvard of the test's own: store_set(), store_unset(), fault(),
    calls(), client(), env, log(); stopped after the test, which fails if
    bootvard did not stop cleanly."""
    marker = request.node.get_closest_marker("bootvard")
    options = [str(o) for o in marker.args] if marker else []
    store = marker.kwargs.get("store") if marker else None
    service = Bootvard(options, store=store,
                       timeout_scale_ms=int(request.config.getini("bootvard_timeout_scale_ms")))
    try:
        yield service
    finally:
        service.stop()


@pytest.fixture
def bootvar_service(request):
    """A scripted service of the test's own (bootvar.testing.Service) in
    front of the test's bootvard (the fixture `bootvard`, whose store and
    faults answer what no handler takes): handle(), store_set(), calls,
    assert_called(), client(), env; stopped after the test, which fails if a
    handler raised or a strict service met a request it had no handler for."""
    marker = request.node.get_closest_marker("bootvar_service")
    options = dict(marker.kwargs) if marker else {}
    strict = options.pop("strict", False)
    handlers = options.pop("handlers", None)
    service = Service(handlers, strict=strict,
                      backend=None if strict else request.getfixturevalue("bootvard"),
                      timeout_scale_ms=int(request.config.getini("bootvard_timeout_scale_ms")),
                      **options)
    try:
        yield service
    finally:
        service.stop()
