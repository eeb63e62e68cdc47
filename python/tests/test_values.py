"""Ports, trigger modes and number texts in the command-line tools' grammar: names in any case,
numbers in decimal or 0x hexadecimal, never octal, never signed, no other digits or spaces."""
import pytest

from brevonix import TriggerMode
from brevonix.values import number_text, port_number, trigger_mode

ARABIC_INDIC_THREE = "\u0663"  # a digit to int(), not to the grammar
FULLWIDTH_PA = "\uff30\uff21"


@pytest.mark.parametrize("port, number", [
    ("PA", 0), ("pa", 0), ("pC", 2), ("PF", 5), ("0", 0), ("5", 5), (0, 0), (5, 5),
    (6, 6), (2**32 - 1, 2**32 - 1),  # ints that fit pass on, for the library to refuse
])
def test_ports_taken(port, number):
    assert port_number(port) == number


@pytest.mark.parametrize("port, error", [
    ("PG", ValueError), ("6", ValueError), ("05", ValueError), ("0x1", ValueError),
    ("-1", ValueError), ("+1", ValueError), (" PA", ValueError), ("PA ", ValueError),
    ("", ValueError), (FULLWIDTH_PA, ValueError), (ARABIC_INDIC_THREE, ValueError),
    (-1, ValueError), (2**32, ValueError),
    (True, TypeError), (1.0, TypeError), (None, TypeError), (b"PA", TypeError),
])
def test_ports_refused(port, error):
    with pytest.raises(error):
        port_number(port)


@pytest.mark.parametrize("mode, number", [
    ("NON", 0), ("alt", 1), ("And", 2), ("or", 3), ("0", 0), ("3", 3), ("03", 3),
    ("0x3", 3), ("0X03", 3), (TriggerMode.OR, 3), (2, 2),
    (4, 4), (255, 255),  # ints that fit the byte pass on, for the unit to judge
])
def test_trigger_modes_taken(mode, number):
    assert trigger_mode(mode) == number


@pytest.mark.parametrize("mode, error", [
    ("XOR", ValueError), ("4", ValueError), ("0x4", ValueError), ("-1", ValueError),
    ("+1", ValueError), (" 1", ValueError), ("1 ", ValueError), ("0x", ValueError),
    ("", ValueError), ("0o3", ValueError), ("0b1", ValueError), (ARABIC_INDIC_THREE, ValueError),
    (256, ValueError), (-1, ValueError), (True, TypeError), (1.0, TypeError), (None, TypeError),
])
def test_trigger_modes_refused(mode, error):
    with pytest.raises(error):
        trigger_mode(mode)


@pytest.mark.parametrize("text, limit, number", [
    ("010", 255, 10), ("09", 255, 9), ("0", 255, 0), ("0x1F", 255, 31), ("0XfF", 255, 255),
    ("256", 255, None), ("0x100", 255, None), ("0xg", 255, None), ("1e3", 9999, None),
    ("1_0", 255, None), ("9" * 5000, 2**64, None),  # refused by value, not by int()'s limit
])
def test_number_texts(text, limit, number):
    assert number_text(text, limit) == number
