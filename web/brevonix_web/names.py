"""Names an operator gives units and ports, read from a file (`--names FILE`):

    # the press line
    unit 0 = Press A
    unit 0 PB = valves
    unit 1 = Press B

One entry a line, `unit NUMBER = NAME` or `unit NUMBER PORT = NAME` (PORT PA to PF); lines that
start with `#` and empty lines are skipped. A name is 1 to 40 printable characters. Every error
names the file and the line; a bad file stops the server at start, and on SIGHUP the file read
again replaces the names only when it is good."""
from __future__ import annotations

import os
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple

import brevonix
from brevonix.values import PORT_NAMES, number_text

NAME_LENGTH = 40
ENTRY = re.compile(r"unit\s+(?P<unit>\S+?)(?:\s+(?P<port>\S+))?\s*=\s*(?P<name>.*)")


class NamesFileError(Exception):
    """A names file that cannot be read or has a bad line; the text names the file and line."""


@dataclass
class Names:
    units: Dict[int, str] = field(default_factory=dict)
    ports: Dict[Tuple[int, int], str] = field(default_factory=dict)

    def unit(self, number: int) -> Optional[str]:
        return self.units.get(number)

    def port(self, number: int, port: int) -> Optional[str]:
        return self.ports.get((number, port))


def _name(text: str, where: str) -> str:
    name = text.strip()
    if not name:
        raise NamesFileError(f"{where}: the name is empty")
    if len(name) > NAME_LENGTH:
        raise NamesFileError(f"{where}: the name is longer than {NAME_LENGTH} characters")
    if not name.isprintable():
        raise NamesFileError(f"{where}: the name has a character that is not printable")
    return name


def parse(text: str, path: str) -> Names:
    names = Names()
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        match = ENTRY.fullmatch(entry)
        if match is None:
            raise NamesFileError(f"{where}: not 'unit NUMBER = NAME' or 'unit NUMBER PORT = NAME'")
        unit = number_text(match["unit"], brevonix.MAX_DEVICES - 1)
        if unit is None:
            raise NamesFileError(f"{where}: '{match['unit']}' is not a unit number "
                                 f"0-{brevonix.MAX_DEVICES - 1}")
        name = _name(match["name"], where)
        if match["port"] is None:
            if unit in names.units:
                raise NamesFileError(f"{where}: unit {unit} is named already")
            names.units[unit] = name
            continue
        port_name = match["port"].upper()
        if port_name not in PORT_NAMES:
            raise NamesFileError(f"{where}: '{match['port']}' is not a port (PA to PF)")
        key = (unit, PORT_NAMES.index(port_name))
        if key in names.ports:
            raise NamesFileError(f"{where}: unit {unit} {port_name} is named already")
        names.ports[key] = name
    return names


def load(path: str) -> Names:
    try:
        # Opened without waiting (a FIFO would hang the start, or a reload in the event loop),
        # then judged by what was opened.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
        with open(descriptor, "rb") as stream:
            if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
                raise NamesFileError(f"{path}: not a regular file")
            raw = stream.read(1024 * 1024 + 1)
    except OSError as error:
        raise NamesFileError(f"{path}: {error.strerror}") from None
    if len(raw) > 1024 * 1024:
        raise NamesFileError(f"{path}: larger than 1 MiB")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        line = raw[:error.start].count(b"\n") + 1
        raise NamesFileError(f"{path}:{line}: not UTF-8") from None
    return parse(text, path)
