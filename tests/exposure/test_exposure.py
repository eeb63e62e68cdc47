"""Which program exposes which call of brevonix.h: for every export, where the command-line tool,
the Python package, the Modbus gateway, the MQTT bridge and the console use it, or why they
deliberately do not. A new export fails here until it has a row, and every row is checked against
the programs' sources both ways: a use that is claimed must be there, a deliberate gap must have
no use."""
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "library" / "include" / "brevonix.h"

# Each program's own sources (the Python package's declarations module declares every call, so it
# says nothing about use).
PROGRAMS = {
    "tool": ["cli"],
    "python": ["python/brevonix"],
    "gateway": ["gateway"],
    "bridge": ["mqtt"],
    "console": ["console/src"],
}
# Shared code that calls exports on the programs' behalf: its name, and where it is written.
HELPERS = {"OpenUnit": "library/texts/open_outcome.cpp"}
SKIPPED_FILES = {"_header.py"}


@dataclass(frozen=True)
class Uses:
    through: str = ""  # a helper of HELPERS that makes the call, when the program does not


@dataclass(frozen=True)
class Not:
    why: str


USES = Uses()
NO_PROBES = Not("a gone unit shows in each call's code (ClassifyCode): no service threads")
NO_RAW = Not("registers and raw transfers are for applications that know a unit's memory map")
LIVE_INPUTS = Not("inputs are read live; only the console asks for filtered data")
NO_VERSION_PLACE = Not("no register or topic carries versions; --version prints the program's own")
ROW_OPEN = Uses(through="OpenUnit")

EXPOSURE = {
    "brvx_init": dict(tool=NO_PROBES, python=NO_PROBES, gateway=NO_PROBES, bridge=NO_PROBES,
                      console=USES),
    "brvx_done": dict(tool=NO_PROBES, python=NO_PROBES, gateway=NO_PROBES, bridge=NO_PROBES,
                      console=USES),
    "BrvxGetVersion": dict(tool=USES, python=USES, gateway=NO_VERSION_PLACE,
                           bridge=NO_VERSION_PLACE, console=USES),
    "BrvxGetLastError": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxCreate": dict(tool=USES, python=USES, gateway=ROW_OPEN, bridge=ROW_OPEN, console=USES),
    "BrvxClose": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxGetDevInfo": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxGetUnitType": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxGetSwitchValue": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxGetDirections": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxSetDirections": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxInPort": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxOutPort": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "brvx_peekb": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW, console=NO_RAW),
    "brvx_pokeb": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW, console=NO_RAW),
    "brvx_read_buff": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW,
                           console=NO_RAW),
    "brvx_write_buff": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW,
                            console=NO_RAW),
    "brvx_read_echo": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW,
                           console=NO_RAW),
    "brvx_write_echo": dict(tool=NO_RAW, python=USES, gateway=NO_RAW, bridge=NO_RAW,
                            console=NO_RAW),
    "BrvxSetWdt": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxResetWdt": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxSetDefaultOutput": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxGetWdtStatus": dict(tool=USES, python=USES, gateway=USES,
                             bridge=Not("the bridge publishes ports, presence and hits: the "
                                        "watchdog is set by command, its status read elsewhere"),
                             console=USES),
    "BrvxSetTrgCond": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxSetFilter": dict(tool=USES, python=USES, gateway=USES, bridge=USES, console=USES),
    "BrvxReadFilterData": dict(tool=LIVE_INPUTS, python=USES, gateway=LIVE_INPUTS,
                               bridge=LIVE_INPUTS, console=USES),
}


def exports(header=HEADER):
    text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S)
    return re.findall(r"^BRVX_API\s+\w+\s+(\w+)\s*\(", text, re.M)


def sources(folders):
    text = []
    for folder in folders:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".h", ".py") and path.name not in SKIPPED_FILES:
                text.append(path.read_text())
    return "\n".join(text)


def mentions(text, name):
    return re.search(r"\b" + re.escape(name) + r"\b", text) is not None


def problems(table, declared, program_sources):
    """What is wrong with the table: exports without a row, rows without an export, programs
    missing from a row, and claims the sources contradict."""
    found = [f"{name}: exported but has no row" for name in declared if name not in table]
    found += [f"{name}: a row but no such export" for name in table if name not in declared]
    for name, row in table.items():
        if sorted(row) != sorted(program_sources):
            found.append(f"{name}: a row must name {sorted(program_sources)}, not {sorted(row)}")
            continue
        for program, claim in row.items():
            text = program_sources[program]
            if isinstance(claim, Not) and mentions(text, name):
                found.append(f"{name}: the {program} uses it, but its row says not ({claim.why})")
            elif isinstance(claim, Uses) and not claim.through and not mentions(text, name):
                found.append(f"{name}: its row says the {program} uses it, but no source does")
            elif isinstance(claim, Uses) and claim.through:
                helper = (ROOT / HELPERS[claim.through]).read_text()
                if not mentions(text, claim.through) or not mentions(helper, name):
                    found.append(f"{name}: the {program} does not reach it through "
                                 f"{claim.through}")
    return found


@pytest.fixture(scope="module")
def program_sources():
    return {program: sources(folders) for program, folders in PROGRAMS.items()}


def test_every_export_has_a_row_that_the_sources_bear_out(program_sources):
    declared = exports()
    assert len(declared) >= 20, f"nothing parsed from {HEADER}"
    assert problems(EXPOSURE, declared, program_sources) == []


def test_the_check_finds_a_missing_row_and_a_wrong_claim(program_sources):
    declared = exports()
    without = {name: row for name, row in EXPOSURE.items() if name != "BrvxSetFilter"}
    assert problems(without, declared, program_sources) == [
        "BrvxSetFilter: exported but has no row"]
    wrong = dict(EXPOSURE, brvx_peekb=dict(EXPOSURE["brvx_peekb"], python=NO_RAW,
                                           tool=USES))
    assert sorted(problems(wrong, declared, program_sources)) == [
        "brvx_peekb: its row says the tool uses it, but no source does",
        "brvx_peekb: the python uses it, but its row says not (" + NO_RAW.why + ")"]
    short = dict(EXPOSURE, BrvxClose={"tool": USES})
    assert len(problems(short, declared, program_sources)) == 1


def test_a_new_export_needs_a_row(tmp_path, program_sources):
    header = tmp_path / "brevonix.h"
    header.write_text(HEADER.read_text().replace(
        "#ifdef __cplusplus\n}", "BRVX_API int32_t BrvxNewCall(uint32_t device);\n\n#ifdef __cplusplus\n}"))
    assert "BrvxNewCall" in exports(header)
    assert problems(EXPOSURE, exports(header), program_sources) == [
        "BrvxNewCall: exported but has no row"]
