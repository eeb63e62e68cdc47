"""The package's ctypes declarations held against the C headers, so that they cannot drift."""
import ctypes
import re
from pathlib import Path

import pytest

from brevonix import _library

ROOT = Path(__file__).resolve().parents[2]
DEVICE_HEADER = ROOT / "library" / "include" / "brevonix.h"
EVENTS_HEADER = ROOT / "platform" / "include" / "brevonix_events.h"

STRUCTS = {"BrvxDevInfo": _library.BrvxDevInfo, "BrvxTrgCond": _library.BrvxTrgCond,
           "brvx_event": _library.BrvxEvent}
SCALARS = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "uint16_t": ctypes.c_uint16,
           "uint8_t": ctypes.c_uint8, "uint64_t": ctypes.c_uint64, "int64_t": ctypes.c_int64,
           "int": ctypes.c_int, "char": ctypes.c_char}
# Handles the package passes as plain addresses.
OPAQUE = {"void*", "BrvxWindowHandle", "brvx_event_queue*", "brvx_event_callback"}


def c_type(text):
    """The ctypes type a C declaration's type calls for (None for void)."""
    text = re.sub(r"\bconst\b", "", text).strip()
    text = re.sub(r"\s*\*", "*", text)
    if text == "void":
        return None
    if text in OPAQUE:
        return ctypes.c_void_p
    if text.endswith("*"):
        pointee = text[:-1].strip()
        return ctypes.POINTER(STRUCTS.get(pointee) or SCALARS[pointee])
    return SCALARS[text]


def prototypes(header, macro):
    """{name: ([argument types], result type)} of every function the header exports."""
    text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S)
    found = {}
    for result, name, arguments in re.findall(
            macro + r"\s+([\w\s\*]+?)\s*(\w+)\s*\(([^)]*)\)\s*;", text):
        types = [] if arguments.strip() in ("", "void") else [
            c_type(re.sub(r"\w+\s*$", "", argument.strip())) for argument in arguments.split(",")]
        found[name] = (types, c_type(result))
    return found


def struct_fields(header, name):
    """[(field, ctypes type)] of a typedef'd struct in the header."""
    text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S)
    body = re.search(r"typedef struct " + name + r"\s*\{(.*?)\}", text, re.S).group(1)
    fields = []
    for kind, field, count in re.findall(r"(\w+)\s+(\w+)\s*(?:\[(\d+)\])?\s*;", body):
        base = SCALARS[kind]
        fields.append((field, base * int(count) if count else base))
    return fields


def same(a, b):
    """ctypes caches its pointer and array types, so equal C types are the same object."""
    return a is b


@pytest.mark.parametrize("header, macro, table, every_export", [
    (DEVICE_HEADER, "BRVX_API", _library._DEVICE_CALLS, True),
    (EVENTS_HEADER, "BRVX_EVENTS_API", _library._EVENT_CALLS, False),
], ids=["brevonix.h", "brevonix_events.h"])
def test_every_call_is_declared_as_the_header_declares_it(header, macro, table, every_export):
    declared = prototypes(header, macro)
    assert len(declared) > 5, f"nothing parsed from {header}"
    if every_export:
        assert sorted(declared) == sorted(table), "a call bound or exported on one side only"
    for name, (arguments, result) in table.items():
        assert name in declared, f"{name} is not in {header.name}"
        c_arguments, c_result = declared[name]
        assert len(arguments) == len(c_arguments), name
        for position, (ours, theirs) in enumerate(zip(arguments, c_arguments)):
            assert same(ours, theirs), f"{name} argument {position}: {ours} but C says {theirs}"
        assert same(result, c_result), f"{name} result: {result} but C says {c_result}"


@pytest.mark.parametrize("header, name", [
    (DEVICE_HEADER, "BrvxDevInfo"), (DEVICE_HEADER, "BrvxTrgCond"),
    (EVENTS_HEADER, "brvx_event"),
])
def test_every_structure_has_the_headers_layout(header, name):
    ours = STRUCTS[name]
    theirs = struct_fields(header, name)
    assert [field for field, _ in ours._fields_] == [field for field, _ in theirs]
    for (field, our_type), (_, their_type) in zip(ours._fields_, theirs):
        assert same(our_type, their_type), f"{name}.{field}: {our_type} but C says {their_type}"


def test_the_checker_sees_a_narrowed_argument():
    """The fault this guards against: a 32-bit value declared 8-bit."""
    assert not same(ctypes.c_uint8, c_type("uint32_t"))
    assert not same(ctypes.POINTER(ctypes.c_uint8), c_type("uint32_t*"))
    assert same(ctypes.POINTER(_library.BrvxTrgCond), c_type("const BrvxTrgCond *"))
