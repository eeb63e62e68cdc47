"""The peak resident memory of `brevonix-unitsim replay` with a trace at the size limit (64 MiB)
against one with a trace of a few lines: a row of the performance table.

    /usr/bin/python3 bench/replay_memory.py BIN_DIR [--quick]

The replay checks the whole trace before it drives anything; once it has driven PA0 (the trace's
first change), the process's peak resident set (VmHWM, the kernel's own count for the process)
is read and the replay stopped. --quick uses a 16 MiB trace.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HEADER = """$timescale 1 us $end
$scope module unit0 $end
$var wire 1 ! PA0 $end
$var wire 1 " PA1 $end
$upscope $end
$enddefinitions $end
#0
1!
"""
GOAL = 1.5  # the large trace's peak at most this many times the small one's


def write_trace(path, size):
    """PA0 set at once, then PA1 toggled every microsecond up to about size bytes, and an end a
    second after the last change."""
    with open(path, "w") as trace:
        trace.write(HEADER)
        written, start = len(HEADER), 1
        while written < size:
            lines = "".join(f"#{t}\n{t % 2}\"\n" for t in range(start, start + 10000))
            if written + len(lines) > size:  # whole changes only, up to the size
                lines = lines[:lines.rfind("#", 0, size - written)]
                size = written
            trace.write(lines)
            written, start = written + len(lines), start + 10000
        trace.write(f"#{start + 1000000}\n")


def pa0(bin_dir, env):
    shown = subprocess.run([bin_dir / "brevonix-unitsim", "show", "0"], env=env, check=True,
                           capture_output=True, text=True).stdout
    row = next(line.split() for line in shown.splitlines() if line.strip().startswith("PA "))
    return int(row[3], 16) & 1


def peak_kib(bin_dir, env, trace):
    subprocess.run([bin_dir / "brevonix-unitsim", "input", "0", "PA", "0"], env=env, check=True)
    replay = subprocess.Popen([bin_dir / "brevonix-unitsim", "replay", "0", trace, "--loop"],
                              env=env, stderr=subprocess.DEVNULL)
    try:
        while not pa0(bin_dir, env):
            if replay.poll() is not None:
                sys.exit(f"replay failed with {replay.returncode}")
            time.sleep(0.02)
        status = Path(f"/proc/{replay.pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
    finally:
        replay.send_signal(signal.SIGTERM)
        replay.wait(timeout=10)


def main():
    bin_dir = Path(sys.argv[1]).resolve()
    size_mib = 16 if "--quick" in sys.argv else 64
    with tempfile.TemporaryDirectory(prefix="brevonix-replay-bench-") as folder:
        work = Path(folder)
        namespace = work / "ns"
        namespace.mkdir(mode=0o700)
        env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace))
        small, large = work / "small.vcd", work / "large.vcd"
        write_trace(small, 0)
        write_trace(large, (size_mib << 20) - 4096)
        driver = subprocess.Popen([bin_dir / "brevonix-unitsim", "serve", "--units", "0"],
                                  env=env, stdout=subprocess.DEVNULL)
        try:
            while not (namespace / "brevonix-unitsim.control").exists():
                time.sleep(0.02)
            low, high = peak_kib(bin_dir, env, small), peak_kib(bin_dir, env, large)
        finally:
            driver.terminate()
            driver.wait(timeout=10)
    ratio = high / low
    print(f"| `brevonix-unitsim replay`, peak resident memory with a {size_mib} MiB trace, "
          f"{high / 1024:.1f} MiB | the same with a trace of a few lines, {low / 1024:.1f} MiB | "
          f"{ratio:.2f}x | | at most {GOAL}x | {'met' if ratio <= GOAL else 'missed'} |")


if __name__ == "__main__":
    main()
