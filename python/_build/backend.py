"""The package's build backend: setuptools', run on a copy of the source, so that building or
installing (`pip install ./python`) leaves the source tree as it was: no build/ or egg-info."""
import os
import shutil
import tempfile
from typing import Any, Callable, Dict, List, Optional

from setuptools import build_meta as _setuptools

_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", ".mypy_cache")


def _in_a_copy(hook: Callable[..., Any], *arguments: Any) -> Any:
    source = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="brevonix-build-") as work:
        copy = os.path.join(work, "source")
        shutil.copytree(source, copy, ignore=_LEFT_OUT)
        os.chdir(copy)
        try:
            return hook(*arguments)
        finally:
            os.chdir(source)


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return list(_in_a_copy(_setuptools.get_requires_for_build_wheel, config_settings))


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return list(_in_a_copy(_setuptools.get_requires_for_build_sdist, config_settings))


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    return str(_in_a_copy(_setuptools.prepare_metadata_for_build_wheel,
                          os.path.abspath(metadata_directory), config_settings))


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return str(_in_a_copy(_setuptools.build_wheel, os.path.abspath(wheel_directory),
                          config_settings,
                          metadata_directory and os.path.abspath(metadata_directory)))


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    return str(_in_a_copy(_setuptools.build_sdist, os.path.abspath(sdist_directory),
                          config_settings))
