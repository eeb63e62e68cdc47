"""What the package mirrors from C held against the C side, so that it cannot drift: its ctypes
declarations and constants against the headers, its code texts and classes against the library's
own, as a small program built with the library prints them."""
import ctypes
import os
import re
import subprocess
from pathlib import Path

import pytest

from brevonix import _header, errors

ROOT = Path(__file__).resolve().parents[2]
DEVICE_HEADER = ROOT / "library" / "include" / "brevonix.h"
FACTS_HEADER = ROOT / "facts" / "include" / "brevonix_facts.h"
EVENTS_HEADER = ROOT / "platform" / "include" / "brevonix_events.h"

STRUCTS = {"BrvxDevInfo": _header.BrvxDevInfo, "BrvxTrgCond": _header.BrvxTrgCond,
           "brvx_event": _header.BrvxEvent}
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
    (DEVICE_HEADER, "BRVX_API", _header.DEVICE_CALLS, True),
    (EVENTS_HEADER, "BRVX_EVENTS_API", _header.EVENT_CALLS, False),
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
    assert same(ctypes.POINTER(_header.BrvxTrgCond), c_type("const BrvxTrgCond *"))


# The export macros: the only #defines of the headers that are no constant to mirror.
EXPORT_MACROS = {"BRVX_API", "BRVX_EVENTS_API"}
# The macros with arguments, and the package's functions that mirror them.
FUNCTION_MACROS = {"BRVX_VERSION_PACK": _header.version_pack,
                   "BRVX_VERSION_MAJOR": _header.version_major,
                   "BRVX_VERSION_MINOR": _header.version_minor}


def header_constants(header):
    """{name without BRVX_: value} of every #define BRVX_ in the header. A define whose value is
    not a plain number fails here, so that no new kind of constant is passed over unseen; a macro
    with arguments must be one of FUNCTION_MACROS."""
    found = {}
    for name, value in re.findall(r"^\s*#\s*define\s+(BRVX_\w+)(.*)$", header.read_text(), re.M):
        if name in EXPORT_MACROS:
            continue
        if value.startswith("("):
            assert name in FUNCTION_MACROS, f"{name} takes arguments: mirror it in FUNCTION_MACROS"
            continue
        value = re.sub(r"/\*.*?\*/", "", value).strip()
        number = re.fullmatch(r"(0[xX][0-9A-Fa-f]+|[1-9][0-9]*|0)[uU]?", value)
        assert number, f"{name} is {value!r}: not a plain number this check can read"
        found[name[len("BRVX_"):]] = int(number.group(1), 0)
    return found


def test_every_constant_is_mirrored_with_the_headers_value():
    theirs = {**header_constants(FACTS_HEADER), **header_constants(DEVICE_HEADER),
              **header_constants(EVENTS_HEADER)}
    ours = {name: value for name, value in vars(_header).items()
            if name.isupper() and type(value) is int}
    assert "MAX_DEVICES" in theirs and "EVENT_DEVICE_CHANGE" in theirs, "nothing parsed"
    assert ours == theirs


def test_the_constant_reader_refuses_what_it_cannot_read(tmp_path):
    header = tmp_path / "h.h"
    header.write_text("#define BRVX_A 0x10u /* sixteen */\n#define BRVX_B (1 << 2)\n")
    with pytest.raises(AssertionError, match="BRVX_B"):
        header_constants(header)
    header.write_text("#define BRVX_A 0x10u /* sixteen */\n#define BRVX_API\n")
    assert header_constants(header) == {"A": 16}
    header.write_text("#define BRVX_TWICE(x) ((x) * 2)\n")
    with pytest.raises(AssertionError, match="BRVX_TWICE"):
        header_constants(header)


def test_version_packing_is_the_headers():
    """The package's packing against the header's macros, as a C program built on them prints
    them for a few versions and packed values (with the digits that overflow a byte)."""
    program = os.environ.get("BREVONIX_VERSION_PACKING")
    assert program, "set BREVONIX_VERSION_PACKING to the built brevonix-version-packing"
    text = "".join(header.read_text() for header in (FACTS_HEADER, DEVICE_HEADER, EVENTS_HEADER))
    assert set(re.findall(r"#\s*define\s+(BRVX_\w+)\(", text)) == set(FUNCTION_MACROS)
    lines = subprocess.run([program], capture_output=True, text=True, check=True,
                           timeout=30).stdout.splitlines()
    kinds = [line.split()[0] for line in lines]
    assert kinds.count("pack") >= 5 and kinds.count("unpack") >= 5, lines
    for line in lines:
        kind, *numbers = line.split()
        first, second, third = map(int, numbers)
        if kind == "pack":
            assert _header.version_pack(first, second) == third, line
        else:
            assert (_header.version_major(first), _header.version_minor(first)) == (second, third)
    assert _header.version_pack(10, 20) == 0x01000200  # "10.20": 1, 0, 2, 0
    assert (_header.version_major(0x01000200), _header.version_minor(0x01000200)) == (10, 20)


KIND_EXCEPTIONS = {
    errors.CodeClass.UNIT_GONE: errors.UnitGone, errors.CodeClass.BUSY: errors.UnitBusy,
    errors.CodeClass.BAD_ARGUMENT: errors.BadArgument, errors.CodeClass.UNIT_ERROR: errors.UnitError,
}


def test_code_texts_and_classes_are_the_librarys():
    program = os.environ.get("BREVONIX_CODE_TABLE")
    assert program, "set BREVONIX_CODE_TABLE to the built brevonix-code-table (ctest sets it)"
    lines = subprocess.run([program], capture_output=True, text=True, check=True,
                           timeout=30).stdout.splitlines()
    assert len(lines) == 302  # codes -1 to 300
    sources = (errors.CodeSource.OPENING, errors.CodeSource.UNIT_CALL)
    for line in lines:
        number, *kinds, text = line.split("\t")
        code = int(number)
        assert errors.code_text(code) == text, line
        for source, kind in zip(sources, kinds, strict=True):
            assert errors.classify(code, source).value == kind, (source, line)
            error = errors.error_for(code, None, "BrvxInPort", source)
            assert error.code_class is errors.classify(code, source) and error.text == text, line
            if code == _header.SUCCEEDED:
                assert type(error) is errors.BrevonixError
            else:
                assert isinstance(error, KIND_EXCEPTIONS[error.code_class]), (source, line)
