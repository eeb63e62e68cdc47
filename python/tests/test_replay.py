"""A recorded trace replayed into a simulated unit through the test fixture."""
import time

import pytest

import brevonix
from brevonix import TriggerMode

# As `brevonix record 0 PA` writes it: PA0..PA7 only, the start at #0, then two changes.
TRACE = """$date 2026-01-01 00:00:00 $end
$version brevonix record 1.0 $end
$timescale 1 us $end
$scope module unit0 $end
$var wire 1 ! PA0 $end
$var wire 1 " PA1 $end
$var wire 1 # PA2 $end
$upscope $end
$enddefinitions $end
#0
$dumpvars
0!
0"
0#
$end
#100000
1!
1#
#250000
0!
1"
#260000
"""


def test_a_trace_replays_into_a_unit_with_its_values_and_times(simulated_units, tmp_path):
    trace = tmp_path / "bench.vcd"
    trace.write_text(TRACE)
    with brevonix.open(0, events=True) as unit:
        unit.directions = 0x01
        unit.set_trigger("PA", TriggerMode.ALT)
        started_ns = time.monotonic_ns()
        simulated_units.replay(0, trace)
        received = [next(unit.events(timeout=30)) for _ in range(2)]
        assert list(unit.events(timeout=0.2)) == []
    assert [(e.port, e.data) for e in received] == [(0, 0x05), (0, 0x06)]
    # Each change comes at its time or later (a busy machine only delays it); how closely the
    # times are kept is measured by scripts/bench.
    after_ms = [(e.timestamp_ns - started_ns) / 1e6 for e in received]
    assert after_ms[0] >= 100 and after_ms[1] >= 250, after_ms


def test_a_refused_trace_raises_with_the_line(simulated_units, tmp_path):
    trace = tmp_path / "wide.vcd"
    trace.write_text(TRACE.replace("$var wire 1 ! PA0", "$var wire 8 ! PA0"))
    with pytest.raises(RuntimeError, match=r"wide\.vcd:5: .*8 bits wide"):
        simulated_units.replay(0, trace)
