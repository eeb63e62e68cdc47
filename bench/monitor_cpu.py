"""The CPU share of `brevonix monitor` on sixteen simulated units whose inputs keep changing.

    /usr/bin/python3 bench/monitor_cpu.py BIN_DIR [--quick]

The monitor runs full-screen in a tmux pane (120x50) and, in a second run, with its lines going
to /dev/null. Each unit's PA is an input driven through the driver's control channel at RATE_HZ;
the monitor's process time (user + system, from /proc) over the run is the figure, split into
its main thread (the view, the keys, the ports read every 0.5 s) and the library's threads.
"""
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

UNITS = 16
RATE_HZ = 20  # changes per second on each unit
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    fields = Path(stat_path).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def process_cpu(pid):
    main = cpu_seconds(f"/proc/{pid}/task/{pid}/stat")
    return cpu_seconds(f"/proc/{pid}/stat"), main


def drive(namespace, seconds):
    """Toggles PA of every unit at RATE_HZ for the given time; returns the changes made."""
    control = str(namespace / "brevonix-unitsim.control")
    changes, start, step = 0, time.monotonic(), 1.0 / RATE_HZ
    while time.monotonic() - start < seconds:
        for unit in range(UNITS):
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
                client.connect(control)
                client.send(f"input {unit} 0 {(changes // UNITS) % 256}".encode())
                assert client.recv(512).startswith(b"ok")
            changes += 1
        time.sleep(max(0.0, start + (changes // UNITS) * step - time.monotonic()))
    return changes


def measure(bin_dir, namespace, work, seconds, full_screen):
    env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace), TERM="xterm")
    monitor = [str(bin_dir / "brevonix"), "monitor", *map(str, range(UNITS))]
    tmux = ["tmux", "-S", str(work / "tmux.sock")]
    pid_file = work / "monitor.pid"
    pid_file.unlink(missing_ok=True)
    if full_screen:
        script = f"sh -c 'echo $$ > {pid_file}; exec {shlex.join(monitor)}'"
        subprocess.run([*tmux, "new-session", "-d", "-x", "120", "-y", "50", "-e",
                        f"BREVONIX_NAMESPACE={namespace}", script], check=True, env=env)
        while not pid_file.exists() or not pid_file.read_text().strip():
            time.sleep(0.05)
        pid = int(pid_file.read_text())
    else:
        process = subprocess.Popen(monitor, env=env, stdout=subprocess.DEVNULL)
        pid = process.pid
    time.sleep(1.5)  # the units opened and set up
    before, wall = process_cpu(pid), time.monotonic()
    changes = drive(namespace, seconds)
    after, elapsed = process_cpu(pid), time.monotonic() - wall
    if full_screen:
        subprocess.run([*tmux, "send-keys", "q"], check=True)
        time.sleep(0.5)
        subprocess.run([*tmux, "kill-server"], capture_output=True)
    else:
        process.terminate()
        process.wait(timeout=10)
    total, main = ((a - b) / elapsed * 100 for a, b in zip(after, before))
    print(f"| monitor ({'full-screen, tmux 120x50' if full_screen else 'lines to /dev/null'}), "
          f"{UNITS} units, {changes / elapsed:.0f} changes/s | - | {total:.1f}% of a core: "
          f"main thread {main:.1f}%, the library's threads {total - main:.1f}% | | (reported) |")


def main():
    bin_dir = Path(sys.argv[1]).resolve()
    seconds = 3 if "--quick" in sys.argv else 10
    with tempfile.TemporaryDirectory(prefix="brevonix-monitor-bench-") as folder:
        work = Path(folder)
        namespace = work / "ns"
        namespace.mkdir(mode=0o700)
        env = dict(os.environ, BREVONIX_NAMESPACE=str(namespace))
        units = ",".join(map(str, range(UNITS)))
        driver = subprocess.Popen([bin_dir / "brevonix-unitsim", "serve", "--units", units],
                                  env=env, stdout=subprocess.DEVNULL)
        try:
            while not (namespace / "brevonix-unitsim.control").exists():
                time.sleep(0.02)
            for unit in range(UNITS):
                subprocess.run([bin_dir / "brevonix", "dir", str(unit), "PA=in"], env=env,
                               check=True, capture_output=True)
            for full_screen in (True, False):
                measure(bin_dir, namespace, work, seconds, full_screen)
        finally:
            driver.terminate()
            driver.wait(timeout=10)


if __name__ == "__main__":
    main()
