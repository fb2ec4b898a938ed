import pytest

import dravik


@pytest.fixture(autouse=True)
def _restore_workers():
    # Tests that change the worker setting leave automatic sizing behind them.
    yield
    dravik.set_workers(0)
