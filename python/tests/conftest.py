"""The library under test is the one load_library() finds: VELMORA_LIBRARY
names the build's or an installed copy."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import velmora

SAMPLE = Path(__file__).resolve().parents[2] / "samples" / "sample.kvf"


@pytest.fixture(scope="session")
def library() -> velmora.Library:
    return velmora.default_library()


@pytest.fixture(scope="session")
def sample() -> Path:
    if not SAMPLE.is_file():
        pytest.fail(f"the sample recording is missing: {SAMPLE}")
    return SAMPLE


def _next_handle(library: velmora.Library) -> int:
    with velmora.Creator(library=library) as creator:
        return creator.handle


@pytest.fixture(autouse=True)
def no_creator_left(library: velmora.Library):
    """Every test gives back the creators it made: the next creator after it
    gets the same slot as the one before it."""
    before = _next_handle(library)
    yield
    assert _next_handle(library) == before, "a creator was left behind"


def pytest_report_header(config: pytest.Config) -> str:
    return f"libvelmora: {os.environ.get(velmora.LIBRARY_VARIABLE) or 'system search'}"
