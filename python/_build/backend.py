"""The package's build backend, on Python's standard library alone: the package is pure Python,
so its wheel is the folder brevonix/ zipped with its metadata. Installing needs nothing else
(no setuptools, no wheel package, no index), in any venv or with --no-build-isolation, and
building leaves the source tree as it was. Metadata comes from pyproject.toml's [project] table,
the version from brevonix/_version.py (the project's, held to it by the one-version test)."""
import base64
import hashlib
import io
import os
import re
import tarfile
import tomllib
import zipfile
from typing import Any, Dict, List, Optional, Tuple

_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "brevonix"
_TAG = "py3-none-any"


def _project() -> Dict[str, Any]:
    with open(os.path.join(_SOURCE, "pyproject.toml"), "rb") as file:
        project: Dict[str, Any] = tomllib.load(file)["project"]
    with open(os.path.join(_SOURCE, _PACKAGE, "_version.py"), encoding="utf-8") as file:
        found = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if not found:
        raise RuntimeError(f"{_PACKAGE}/_version.py sets no __version__")
    project["version"] = found.group(1)
    return project


def _metadata(project: Dict[str, Any]) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}",
             f"License: {project['license']['text']}"]
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(_SOURCE, project["readme"]), encoding="utf-8") as file:
        return "\n".join(lines) + "\n\n" + file.read()


def _package_files() -> List[str]:
    """The package's files, relative to the source folder: its modules and py.typed."""
    found = []
    for folder, subfolders, files in os.walk(os.path.join(_SOURCE, _PACKAGE)):
        subfolders[:] = sorted(s for s in subfolders if s != "__pycache__")
        found += [os.path.relpath(os.path.join(folder, name), _SOURCE) for name in sorted(files)
                  if name.endswith(".py") or name == "py.typed"]
    return found


def _dist_info(project: Dict[str, Any]) -> Tuple[str, Dict[str, str]]:
    name = f"{project['name']}-{project['version']}.dist-info"
    wheel = f"Wheel-Version: 1.0\nGenerator: brevonix-backend\nRoot-Is-Purelib: true\nTag: {_TAG}\n"
    return name, {"METADATA": _metadata(project), "WHEEL": wheel}


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    name, files = _dist_info(_project())
    os.makedirs(os.path.join(metadata_directory, name), exist_ok=True)
    for file_name, text in files.items():
        with open(os.path.join(metadata_directory, name, file_name), "w", encoding="utf-8") as out:
            out.write(text)
    return name


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    project = _project()
    dist_info, metadata = _dist_info(project)
    contents = {path: open(os.path.join(_SOURCE, path), "rb").read() for path in _package_files()}
    contents.update({f"{dist_info}/{name}": text.encode() for name, text in metadata.items()})
    record = []
    for path, data in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel_name = f"{project['name']}-{project['version']}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents.items():
            wheel.writestr(zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0)), data)
    return wheel_name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    project = _project()
    base = f"{project['name']}-{project['version']}"
    paths = ["pyproject.toml", project["readme"], "_build/backend.py"] + _package_files()
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz") as sdist:
        for path in paths:
            sdist.add(os.path.join(_SOURCE, path), arcname=f"{base}/{path}")
        info = _metadata(project).encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(info)
        sdist.addfile(entry, io.BytesIO(info))
    return base + ".tar.gz"
