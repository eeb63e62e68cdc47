"""How closely `brevonix-unitsim replay` keeps its trace's times, as a program with the unit open
sees them: each change's arrival (the record's timestamp_ns) after the first change, against the
trace's time after its first change divided by the speed. The tests check only that no change
comes early; how late they come is measured here.
    replay_timing.py BIN_DIR LIB_FILE [--quick]"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HEADER = """$timescale 1 us $end
$scope module unit0 $end
$var wire 1 ! PA0 $end
$upscope $end
$enddefinitions $end
#0
0!
"""
GOAL_MS = 30  # the window the tests once held every change to


def trace_times(changes, speed):
    """The times (us) of `changes` toggles of PA0, 20 to 60 ms apart when played at `speed`
    (two changes within one 10 ms poll would be one event)."""
    rng = random.Random(speed)
    times, now = [], 100_000
    for _ in range(changes):
        times.append(now)
        now += rng.randrange(20_000, 60_000) * speed
    return times


def errors_ms(bin_dir, env, unit_module, times, speed, path):
    """Each change's arrival after the first against its time after the first, in ms."""
    path.write_text(HEADER + "".join(f"#{t}\n{i % 2 ^ 1}!\n" for i, t in enumerate(times)))
    with unit_module.open(0, events=True) as unit:
        unit.directions = 0x01
        unit.set_trigger("PA", unit_module.TriggerMode.ALT)
        done = subprocess.run([bin_dir / "brevonix-unitsim", "replay", "0", str(path), "--speed",
                               str(speed)], env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        received = []
        while len(received) < len(times):
            record = next(unit.events(timeout=10), None)
            if record is None:  # changes a late poll took together: reported, not measured
                raise SystemExit(f"replay timing at speed {speed}: {len(received)} of "
                                 f"{len(times)} changes arrived as events (MISS)")
            if isinstance(record, unit_module.Event):
                received.append(record.timestamp_ns)
    return [((ns - received[0]) / 1e6) - (t - times[0]) / 1e3 / speed
            for ns, t in zip(received, times)][1:]


def main():
    bin_dir, library = Path(sys.argv[1]), sys.argv[2]
    changes = 60 if "--quick" in sys.argv else 300
    namespace = Path(tempfile.mkdtemp(prefix="brevonix-replaybench-"))
    namespace.chmod(0o700)
    env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace), BREVONIX_LIBRARY=library)
    os.environ.update(env)
    driver = subprocess.Popen([bin_dir / "brevonix-unitsim", "serve", "--units", "0"],
                              stdout=subprocess.DEVNULL)
    try:
        while not (namespace / "brevonix-unitsim.control").exists():
            time.sleep(0.01)
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
        import brevonix
        for speed in (1, 4):
            errors = errors_ms(bin_dir, env, brevonix, trace_times(changes, speed), speed,
                               namespace.parent / f"{namespace.name}.vcd")
            late = sorted(abs(e) for e in errors)
            p99 = late[min(len(late) - 1, int(0.99 * len(late)))]
            print(f"| replayed change (speed {speed}) to its trace time, after the first | "
                  f"{len(errors)} changes 20-60 ms apart as played | median {statistics.median(late):.2f} ms, "
                  f"p99 {p99:.2f} ms, worst {late[-1]:.2f} ms | early by at most "
                  f"{max(0.0, -min(errors)):.2f} ms | every change within {GOAL_MS} ms | "
                  f"{'met' if late[-1] <= GOAL_MS else 'MISS'} |")
    finally:
        driver.terminate()
        driver.wait()
        subprocess.run(["rm", "-rf", str(namespace), f"{namespace}.vcd"])


if __name__ == "__main__":
    main()
