"""Build backend of the velmora package (PEP 517 and PEP 660).

The package is pure Python, so the backend needs nothing beyond the standard
library: ``pip install ./python`` then works without an index to fetch a
build tool from. It packs velmora/ with the metadata of pyproject.toml, the
version that velmora/__init__.py gives as ``__version__``, and the project's
LICENSE and README.md: the wheel holds the licence in its .dist-info and the
README as the package's description; the sdist holds both at its top, where
a wheel built from it finds them again.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import zipfile
from typing import Any, Dict, List, Optional, Tuple

if sys.version_info >= (3, 11):
    import tomllib
else:  # Python before 3.11
    import tomli as tomllib

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "velmora"
_TAG = "py3-none-any"
# The project's own files that the package carries besides its code.
_LICENSE = "LICENSE"
_README = "README.md"


def _version() -> str:
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as file:
        found = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError(f"{_PACKAGE}/__init__.py gives no __version__")
    return found.group(1)


def _project() -> Dict[str, Any]:
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as file:
        project: Dict[str, Any] = tomllib.load(file)["project"]
    project["version"] = _version()
    return project


def _shared_file(name: str) -> str:
    """The path of one of the project's own files: at the top of an unpacked
    sdist, else in the source tree, one folder above python/."""
    for folder in (_ROOT, os.path.dirname(_ROOT)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(f"{name} is neither in {_ROOT} nor in the folder above it")


def _read_shared(name: str) -> bytes:
    with open(_shared_file(name), "rb") as file:
        return file.read()


def _metadata(project: Dict[str, Any]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    for author in project.get("authors", []):
        if "name" in author:
            lines.append(f"Author: {author['name']}")
        if "email" in author:
            lines.append(f"Author-email: {author.get('name', '')} <{author['email']}>".lstrip())
    license_text = project.get("license", {}).get("text")
    if license_text:
        lines.append(f"License: {license_text}")
    lines.append(f"License-File: {_LICENSE}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    lines.append("Description-Content-Type: text/markdown")
    # The README is the body of the metadata, after one blank line.
    return "\n".join(lines) + "\n\n" + _read_shared(_README).decode("utf-8")


def _dist_info(project: Dict[str, Any]) -> str:
    return f"{project['name'].replace('-', '_')}-{project['version']}.dist-info"


def _package_files() -> List[Tuple[str, str]]:
    """(path in the archive, path on disk) of every file of the package."""
    files: List[Tuple[str, str]] = []
    top = os.path.join(_ROOT, _PACKAGE)
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            disk = os.path.join(folder, name)
            files.append((os.path.relpath(disk, _ROOT).replace(os.sep, "/"), disk))
    return files


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, contents: List[Tuple[str, bytes]]) -> str:
    project = _project()
    dist_info = _dist_info(project)
    contents = contents + [
        (f"{dist_info}/METADATA", _metadata(project).encode()),
        (f"{dist_info}/{_LICENSE}", _read_shared(_LICENSE)),
        (
            f"{dist_info}/WHEEL",
            f"Wheel-Version: 1.0\nGenerator: velmora_build\nRoot-Is-Purelib: true\nTag: {_TAG}\n".encode(),
        ),
    ]
    record = [_record_line(name, data) for name, data in contents]
    record.append(f"{dist_info}/RECORD,,")
    contents.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

    wheel_name = f"{project['name'].replace('-', '_')}-{project['version']}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in contents:
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    contents: List[Tuple[str, bytes]] = []
    for name, disk in _package_files():
        with open(disk, "rb") as file:
            contents.append((name, file.read()))
    return _write_wheel(wheel_directory, contents)


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    # A .pth file puts this folder on sys.path: the sources are imported in place.
    return _write_wheel(wheel_directory, [(f"{_PACKAGE}_editable.pth", (_ROOT + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    project = _project()
    base = f"{project['name']}-{project['version']}"
    files = [(name, os.path.join(_ROOT, name)) for name in ("pyproject.toml", "build_backend/velmora_build.py")]
    files += _package_files()
    files += [(name, _shared_file(name)) for name in (_LICENSE, _README)]
    sdist_name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name, disk in files:
            sdist.add(disk, arcname=f"{base}/{name}", recursive=False)
        info = _metadata(project).encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(info)
        sdist.addfile(entry, io.BytesIO(info))
    return sdist_name
