"""Unit.read_port against the same exported call made through bare ctypes, side by side in
alternating rounds, with the simulated driver pinned to the same core as this process (as the
single-connection rows of the C++ table are).
    python_read_port.py BIN_DIR LIB_FILE [--quick]"""
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main():
    bin_dir, library = Path(sys.argv[1]), sys.argv[2]
    quick = "--quick" in sys.argv
    rounds, calls = (5, 300) if quick else (21, 2000)
    namespace = Path(tempfile.mkdtemp(prefix="brevonix-pybench-"))
    namespace.chmod(0o700)
    os.environ.update(BREVONIX_NAMESPACE=str(namespace), BREVONIX_LIBRARY=library)
    os.sched_setaffinity(0, {0})
    driver = subprocess.Popen([bin_dir / "brevonix-unitsim", "serve", "--units", "0"],
                              stdout=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, {0}))
    try:
        while not (namespace / "brevonix-unitsim.control").exists():
            time.sleep(0.01)
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
        import brevonix
        from brevonix._library import bound

        lib = bound()
        with brevonix.open(0) as unit:
            value = ctypes.c_uint8()
            byref = ctypes.byref

            def package():
                start = time.perf_counter()
                for _ in range(calls):
                    unit.read_port(1)
                return (time.perf_counter() - start) / calls * 1e6

            def bare():
                start = time.perf_counter()
                for _ in range(calls):
                    lib.BrvxInPort(0, 1, byref(value))
                return (time.perf_counter() - start) / calls * 1e6

            ours, theirs, ratios = [], [], []
            for _ in range(rounds):
                ours.append(package())
                theirs.append(bare())
                ratios.append(ours[-1] / theirs[-1])
        ratios.sort()
        median = statistics.median(ratios)
        low, high = ratios[int(0.1 * (len(ratios) - 1) + 0.5)], ratios[int(0.9 * (len(ratios) - 1) + 0.5)]
        print(f"| Unit.read_port (Python) | the same call through bare ctypes | {median:7.2f}x | "
              f"{low:.2f}-{high:.2f} | at most 1.3x | {'met' if median <= 1.3 else 'MISS'} | "
              f"{statistics.median(ours):.1f} us vs {statistics.median(theirs):.1f} us")
    finally:
        driver.terminate()
        driver.wait()
        subprocess.run(["rm", "-rf", str(namespace)])


if __name__ == "__main__":
    main()
