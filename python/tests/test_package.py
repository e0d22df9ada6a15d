"""The package as pip gets it: its version, its metadata, and the licence and
README that the wheel and the sdist carry."""

from __future__ import annotations

import importlib.metadata
import re
import runpy
import tarfile
import zipfile
from email.parser import Parser
from email.message import Message
from pathlib import Path
from typing import Any, Dict

import pytest

import velmora

PYTHON_DIR = Path(__file__).resolve().parents[1]
PROJECT_DIR = PYTHON_DIR.parent


def _backend(top: Path = PYTHON_DIR) -> Dict[str, Any]:
    """The build backend of the package tree at ``top``, run from its file:
    its functions find the tree from where that file lies."""
    return runpy.run_path(str(top / "build_backend" / "velmora_build.py"))


def _metadata(text: str) -> Message:
    return Parser().parsestr(text)


def test_the_version_is_the_projects() -> None:
    cmake = (PROJECT_DIR / "CMakeLists.txt").read_text()
    found = re.search(r"project\(velmora VERSION (\S+)", cmake)
    assert found, "CMakeLists.txt gives no project version"
    assert velmora.__version__ == found.group(1)


def test_an_installed_package_has_the_version_of_its_module() -> None:
    try:
        installed = importlib.metadata.version("velmora")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("velmora is imported from the sources, not installed")
    assert installed == velmora.__version__


def _check_metadata(metadata: Message) -> None:
    assert metadata["Name"] == "velmora"
    assert metadata["Version"] == velmora.__version__
    assert metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier", [])
    assert metadata["Author"] == "Velmora maintainers"
    # The project has no web site of its own: no address is made up.
    assert metadata["Home-page"] is None and metadata["Project-URL"] is None
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (PROJECT_DIR / "README.md").read_text(encoding="utf-8")


def _wheel_contents(wheel: Path) -> dict:
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def _check_wheel(wheel: Path) -> None:
    files = _wheel_contents(wheel)
    dist_info = f"velmora-{velmora.__version__}.dist-info"
    assert files[f"{dist_info}/LICENSE"] == (PROJECT_DIR / "LICENSE").read_bytes()
    _check_metadata(_metadata(files[f"{dist_info}/METADATA"].decode("utf-8")))
    # RECORD lists every other file of the wheel.
    recorded = {line.split(",")[0] for line in files[f"{dist_info}/RECORD"].decode().splitlines()}
    assert recorded == set(files)


def test_the_wheel_holds_the_licence_and_the_readme(tmp_path: Path) -> None:
    _check_wheel(tmp_path / _backend()["build_wheel"](str(tmp_path)))


def test_the_sdist_holds_the_licence_and_the_readme_and_builds_the_same_wheel(tmp_path: Path) -> None:
    sdist = tmp_path / _backend()["build_sdist"](str(tmp_path))
    base = f"velmora-{velmora.__version__}"
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path / "unpacked")
    top = tmp_path / "unpacked" / base
    assert (top / "LICENSE").read_bytes() == (PROJECT_DIR / "LICENSE").read_bytes()
    assert (top / "README.md").read_bytes() == (PROJECT_DIR / "README.md").read_bytes()
    _check_metadata(_metadata((top / "PKG-INFO").read_text(encoding="utf-8")))

    # A wheel built from the unpacked sdist, outside the source tree, finds
    # the licence and the README in the sdist.
    (tmp_path / "wheel").mkdir()
    _check_wheel(tmp_path / "wheel" / _backend(top)["build_wheel"](str(tmp_path / "wheel")))
