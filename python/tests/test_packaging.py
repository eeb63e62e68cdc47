"""The package as a Python user meets it: its version, its types, its install, its test plugin."""
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import brevonix

PACKAGE = Path(brevonix.__file__).resolve().parent
ROOT = PACKAGE.parents[1]


def test_the_version_is_the_projects():
    project = re.search(r"project\(\w+ VERSION (\d+)\.(\d+)\.(\d+)",
                        (ROOT / "CMakeLists.txt").read_text())
    assert brevonix.__version__ == ".".join(project.groups())


def test_mypy_strict_finds_nothing(tmp_path):
    # The package, the examples a user starts from, and the tests that docs/python.md shows.
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "docs" / "python.md").read_text(), re.S)
    shown = [block for block in blocks if "def test_" in block]
    assert shown, "docs/python.md shows no test"
    (tmp_path / "test_from_the_docs.py").write_text("\n\n".join(shown))
    examples = sorted((ROOT / "examples" / "python").glob("*.py"))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, str(PACKAGE), *map(str, examples),
                           str(tmp_path / "test_from_the_docs.py")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_missing_library_names_the_variable(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", "import brevonix; brevonix.version()"], capture_output=True,
        text=True, timeout=60,
        env=dict(os.environ, BREVONIX_LIBRARY=str(tmp_path / "libbrevonix.so.1")))
    assert done.returncode != 0
    assert "set BREVONIX_LIBRARY to the path of libbrevonix.so.1" in done.stderr


def run_inner_suite(tmp_path, tests, *options, env=None):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["brevonix.testing"]\n')
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(tests))
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-rs", *options, str(tmp_path)], env=env or dict(os.environ),
                          capture_output=True, text=True, timeout=120)


INNER_TESTS = '''
    import os, brevonix
    def test_ports(simulated_units):
        with brevonix.open(0) as unit:
            unit.directions = 0
            unit.write_port("PB", 0x5A)
            assert unit.read_port("PB") == 0x5A
    def test_inputs(simulated_units):
        simulated_units.drive_input(0, "PA", 0x0F)
        with brevonix.open(0) as unit:
            unit.directions = 1
            assert unit.read_port("PA") in (0, 0x0F)
'''


def test_one_suite_runs_on_simulated_and_on_real_units(simulated_units, tmp_path):
    simulated = run_inner_suite(tmp_path, INNER_TESTS)
    assert simulated.returncode == 0 and "2 passed" in simulated.stdout, simulated.stdout
    # Real units: here the outer test's driver, in the namespace the inner run is pointed at.
    env = dict(os.environ, BREVONIX_NAMESPACE=os.environ["BREVONIX_NAMESPACE"])
    real = run_inner_suite(tmp_path, INNER_TESTS, "--brevonix-real-units", env=env)
    assert real.returncode == 0, real.stdout + real.stderr
    assert "1 passed, 1 skipped" in real.stdout
    assert "needs simulated units (brevonix-unitsim input 0 0 15)" in real.stdout


def test_the_session_fixture_serves_every_test_from_one_driver(tmp_path):
    done = run_inner_suite(tmp_path, '''
        import brevonix
        pids = []
        def test_first(simulated_units_session):
            pids.append(simulated_units_session._process.pid)
            with brevonix.open(2) as unit:
                unit.write_port("PB", 1)
        def test_second(simulated_units_session):
            pids.append(simulated_units_session._process.pid)
            with brevonix.open(0) as unit:
                assert unit.read_port("PB") == 0
            assert len(set(pids)) == 1
    ''', "--brevonix-session-units", "0,2")
    assert done.returncode == 0 and "2 passed" in done.stdout, done.stdout + done.stderr


def test_pip_installs_it_into_a_fresh_venv_and_leaves_the_source_tree_clean(tmp_path):
    # As docs/python.md says: a venv that sees Debian's packages, pip with its build isolation,
    # no index; the package's own backend needs nothing but Python's standard library.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE.parent, source, ignore=shutil.ignore_patterns("__pycache__", ".mypy_cache"))
    before = sorted(str(p.relative_to(source)) for p in source.rglob("*"))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    venv = tmp_path / "venv"
    for command in (["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                    [str(venv / "bin" / "python"), "-m", "pip", "install", str(source)]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=240, env=env,
                              cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
    after = sorted(str(p.relative_to(source)) for p in source.rglob("*"))
    assert after == before
    shown = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import brevonix, importlib.metadata as m, pathlib; print(brevonix.__file__); "
         "print(m.version('brevonix')); print((pathlib.Path(brevonix.__file__).parent / 'py.typed').exists())"],
        capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    where, version, typed = shown.stdout.split()
    assert where.startswith(str(venv)) and version == brevonix.__version__ and typed == "True", shown
