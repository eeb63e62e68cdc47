"""A reader that does not read never makes watch, record or monitor deaf to the signals that end
them: each ends on SIGTERM, SIGINT or SIGHUP while its output is blocked and puts the unit back."""
import os
import signal
import subprocess

import pytest

from test_cli import BIN_DIR, EXIT_UNIT_ERROR, pa_state, wait_until_waiting


def full_pipe():
    """A pipe whose every page is full: the next byte written to it waits for its reader."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


# The command, what it writes first (to a full standard output or to a FIFO nobody opens), and
# whether it watches PA as an input of its own (watch, record) or one the test made (monitor).
CASES = {
    "watch, its banner": (["watch", 0, "PA", "--banner"], "stdout"),
    "record, its banner": (["record", 0, "PA", "--banner", "--vcd", "{folder}/pa.vcd"], "stdout"),
    "record, a FIFO nobody opens": (["record", 0, "PA", "--vcd", "{folder}/pa.fifo"], "fifo"),
    "monitor, its lines": (["monitor", 0], "stdout"),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_ends_a_command_whose_output_is_blocked(driver, tmp_path, case, ending):
    words, blocked = CASES[case]
    if words[0] == "monitor":
        assert driver.tool("dir", 0, "PA=in").returncode == 0
    before = pa_state(driver)
    os.mkfifo(tmp_path / "pa.fifo")
    read_end, write_end = full_pipe() if blocked == "stdout" else (None, subprocess.PIPE)
    process = subprocess.Popen(
        [BIN_DIR / "brevonix", *(str(w).format(folder=tmp_path) for w in words)],
        env=driver.env, stdout=write_end, stderr=subprocess.PIPE, text=True)
    if read_end is not None:
        os.close(write_end)
    try:
        wait_until_waiting(process, driver)  # set up; its first output follows and waits
        process.send_signal(ending)
        _, err = process.communicate(timeout=10)
    finally:
        process.kill()
        if read_end is not None:
            os.close(read_end)
    assert process.returncode == EXIT_UNIT_ERROR
    assert "stopped by a signal while its output waited for a reader" in err
    assert pa_state(driver) == before, "direction and trigger put back"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == [], (
        "no temporary file left")
