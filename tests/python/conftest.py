import pytest

import dravik


@pytest.fixture(autouse=True)
def _restore_workers():
    # Tests that change the worker setting leave automatic sizing behind them.
    yield
    dravik.set_workers(0)


# ---- the plan optimizer on and off ----
#
# Query tests run twice, with the optimizer on and off (a test switch in the
# private `_testing` module, not a user setting), so every rewrite is checked
# against the plan as built. `--optimizer=on` or `--optimizer=off` runs one way.
# A module joins by name here or a test by asking for the `optimizer` fixture.

QUERY_MODULES = {"test_csv", "test_frame", "test_groupby", "test_lazy", "test_sort"}


def pytest_addoption(parser):
    parser.addoption("--optimizer", choices=("both", "on", "off"), default="both",
                     help="run the query tests with the plan optimizer on, off or both ways")


def pytest_generate_tests(metafunc):
    module = metafunc.module.__name__.rpartition(".")[2]
    if "optimizer" in metafunc.fixturenames or module in QUERY_MODULES:
        if "optimizer" not in metafunc.fixturenames:
            metafunc.fixturenames.append("optimizer")
        mode = metafunc.config.getoption("optimizer")
        metafunc.parametrize("optimizer", ["on", "off"] if mode == "both" else [mode], indirect=True)


@pytest.fixture
def optimizer(request):
    """The optimizer setting of this test run: True when on."""
    on = getattr(request, "param", "on") == "on"
    was = dravik._dravik._testing.set_optimizer(on)
    yield on
    dravik._dravik._testing.set_optimizer(was)
