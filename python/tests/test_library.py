"""Finding and loading the shared library."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora


@pytest.fixture(scope="session")
def library_path(library: velmora.Library) -> Path:
    return Path(library.path).resolve()


def test_explicit_path_wins_over_the_environment(library_path: Path, tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VELMORA_LIBRARY", str(tmp_path / "absent.so"))
    loaded = velmora.load_library(library_path)
    assert Path(loaded.path) == library_path
    with velmora.Creator(library=loaded) as creator:
        assert creator.handle >= 0


def test_environment_names_the_library(library_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VELMORA_LIBRARY", str(library_path))
    assert Path(velmora.load_library().path) == library_path


@pytest.mark.parametrize("where", ["argument", "environment"])
def test_a_missing_library_names_the_place_tried(where: str, tmp_path: Path,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    missing = tmp_path / "libvelmora.so.0"
    if where == "argument":
        call = lambda: velmora.load_library(missing)  # noqa: E731
    else:
        monkeypatch.setenv("VELMORA_LIBRARY", str(missing))
        call = velmora.load_library
    with pytest.raises(velmora.LibraryNotFoundError, match=str(missing)):
        call()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the loader's LD_LIBRARY_PATH")
def test_system_search_finds_the_library_by_its_soname(library_path: Path) -> None:
    # In a fresh process, so that the loader reads LD_LIBRARY_PATH; the
    # library's directory holds libvelmora.so.0 in the build and when installed.
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_LIBRARY"}
    env["LD_LIBRARY_PATH"] = str(library_path.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    script = ("import velmora, os; lib = velmora.default_library(); "
              "print(lib.path); print(velmora.Creator(library=lib).handle)")
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["libvelmora.so.0", "0"]
