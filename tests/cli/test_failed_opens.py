"""A unit that refuses its opening command: the tool says the unit's own code, for that unit
only, and the unit opens once it no longer refuses."""
OP_OPEN = 0x80
EXIT_UNIT_ERROR = 1
REFUSED = "unit 0: BrvxCreate: error 66 (Unknown error)"


def test_a_unit_refusing_its_opening_fails_with_its_own_code(driver):
    driver.control("fault", 0, "status", OP_OPEN, 0x42)
    done = driver.tool("get", 0, "PA")
    assert (done.returncode, done.stdout) == (EXIT_UNIT_ERROR, "")
    assert REFUSED in done.stderr
    # Opened one after the other in one process: only unit 0 failed, unit 1 is listed.
    listed = driver.tool("list")
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert lines[0] == f"unit 0: cannot be opened: {REFUSED}", listed.stdout
    assert lines[1].startswith("unit 1: BREVONIX SIM-DIO6X8"), listed.stdout

    driver.control("fault", 0, "clear")
    assert driver.tool("get", 0, "PA").returncode == 0
