#!/usr/bin/python3
"""Writes the C API's manual pages (section 3) from pages.txt and the two public headers.

The synopsis of every page is taken from the headers themselves: each prototype and each type a
prototype uses, as declared. pages.txt gives the words. The run fails when the two disagree: a
declared call without a page, a page naming a call that is not declared, or (with --libraries)
a call the built libraries export without a page.

  generate.py --pages pages.txt --header H ... --version V [--date D] [--out DIR]
              [--libraries SO ...]
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

DECLARATION = re.compile(r"\b(BRVX_API|BRVX_EVENTS_API)\s+([^;{}]*?)\b(\w+)\s*\(([^)]*)\)\s*;", re.S)
TYPEDEF = re.compile(r"typedef\s+(?:struct\s+(\w+)\s*\{[^}]*\}\s*(\w+)|[^;{}]*?\(\*\s*(\w+)\)\s*\([^)]*\)|struct\s+\w+\s+(\w+))\s*;", re.S)
COMMENT = re.compile(r"/\*.*?\*/", re.S)


def parse_header(path):
    """The calls of a header in order (name -> prototype) and its types (name -> declaration)."""
    text = Path(path).read_text()
    code = COMMENT.sub("", text)
    calls = {}
    for match in DECLARATION.finditer(code):
        result, name, params = match.group(2), match.group(3), match.group(4)
        params = " ".join(params.split())
        result = " ".join(result.split())
        joiner = "" if result.endswith("*") else " "
        calls[name] = f"{result}{joiner}{name}({params});"
    types = {}
    for match in TYPEDEF.finditer(code):
        name = match.group(2) or match.group(3) or match.group(4)
        body = match.group(0)
        lines = [line.rstrip() for line in body.splitlines()]
        types[name] = "\n".join(line for line in lines if line.strip())
    return calls, types


def parse_pages(path):
    """Pages in order: each with its names, its summary, and its sections (heading, lines)."""
    pages = []
    page = None
    for number, raw in enumerate(Path(path).read_text().splitlines(), 1):
        if raw.startswith("#"):
            continue
        if raw.startswith("== "):
            page = {"names": raw[3:].split(), "summary": "", "sections": [], "line": number}
            pages.append(page)
        elif page is None:
            if raw.strip():
                sys.exit(f"{path}:{number}: text before the first page")
        elif raw.startswith("summary: ") and not page["sections"]:
            page["summary"] = raw[len("summary: "):].strip()
        elif raw.startswith("= "):
            page["sections"].append((raw[2:].strip(), []))
        elif page["sections"]:
            page["sections"][-1][1].append(raw)
        elif raw.strip():
            sys.exit(f"{path}:{number}: text outside a section")
    return pages


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    return re.sub(r"\*([A-Za-z_][^*]*?)\*", r"\\fI\1\\fR", text)


def line_start(text):
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_body(lines):
    """Paragraphs, '- term: text' items, and indented lines kept as they are (code)."""
    out = []
    paragraph = []
    state = "start"

    def flush():
        nonlocal paragraph
        if paragraph:
            out.append(line_start(escape(" ".join(paragraph))))
            paragraph = []

    for line in lines + [""]:
        if not line.strip():
            flush()
            if state == "code":
                out.append(".EE")
                out.append(".in")
            state = "gap" if state != "start" else "start"
            continue
        if line.startswith("    "):
            if state != "code":
                flush()
                out.append(".PP")
                out.append(".in +4n")
                out.append(".EX")
                state = "code"
            out.append(line_start(line[4:].replace("\\", "\\e").replace("-", "\\-")))
            continue
        item = re.match(r"- (.+?): (.*)", line)
        if item:
            flush()
            out.append(".TP")
            out.append(line_start(escape(f"`{item.group(1)}`") if not item.group(1).startswith("`") else escape(item.group(1))))
            paragraph = [item.group(2)]
            state = "item"
            continue
        if state in ("start", "gap"):
            out.append(".PP")
            state = "text"
        paragraph.append(line.strip())
    flush()
    while out and out[-1] == ".PP":
        out.pop()
    return out


def synopsis(names, calls, types, header_of):
    headers = sorted({header_of[name] for name in names}, key=lambda h: h != "brevonix.h")
    out = [".SH SYNOPSIS", ".nf"]
    for header in headers:
        out.append(f".B #include <{header}>")
    out.append("")
    used = []
    for name in names:
        for type_name in types:
            if re.search(rf"\b{type_name}\b", calls[name]) and type_name not in used:
                used.append(type_name)
    for type_name in used:
        out.extend(line_start(line.replace("\\", "\\e").replace("-", "\\-")) for line in types[type_name].splitlines())
        out.append("")
    for name in names:
        out.append(f".BI \"{calls[name]}\"".replace("-", "\\-"))
    out.append(".fi")
    if any(header_of[n] == "brevonix.h" for n in names):
        out.append(".PP")
        out.append("Link with \\fI\\-lbrevonix \\-lbrevonix\\-platform\\fP "
                   "(\\fBpkg\\-config \\-\\-libs brevonix\\fP).")
    else:
        out.append(".PP")
        out.append("Link with \\fI\\-lbrevonix\\-platform\\fP "
                   "(\\fBpkg\\-config \\-\\-libs brevonix\\fP).")
    return out


def render(page, calls, types, header_of, version, date, overview):
    names = page["names"]
    title = names[0]
    out = [f'.\\" Generated by docs/man3/generate.py from docs/man3/pages.txt and the headers.',
           f'.TH {title} 3 "{date}" "BREVONIX {version}" "BREVONIX Programmer\'s Manual"',
           ".SH NAME", f"{', '.join(names)} \\- {escape(page['summary'])}"]
    if overview is None:
        out.extend(synopsis(names, calls, types, header_of))
    else:
        out.append(".SH SYNOPSIS")
        out.append(".nf")
        out.append(".B #include <brevonix.h>")
        out.append(".B #include <brevonix_events.h>")
        out.append(".fi")
    for heading, lines in page["sections"]:
        out.append(f".SH {heading.upper()}")
        out.extend(roff_body(lines))
    if overview is not None:
        out.append(".SH CALLS")
        for other in overview:
            out.append(".TP")
            out.append(", ".join(f"\\fB{name}\\fP(3)" for name in other["names"]))
            out.append(escape(other["summary"]))
    return "\n".join(out) + "\n"


def exported(libraries):
    names = set()
    for library in libraries:
        listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                                 capture_output=True, text=True).stdout
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtWi" and re.match(r"(Brvx|brvx_)", parts[2]):
                names.add(parts[2])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", required=True)
    parser.add_argument("--header", action="append", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", default="")
    parser.add_argument("--out")
    parser.add_argument("--libraries", nargs="*", default=[])
    args = parser.parse_args()

    calls, types, header_of = {}, {}, {}
    for header in args.header:
        header_calls, header_types = parse_header(header)
        calls.update(header_calls)
        types.update(header_types)
        header_of.update({name: Path(header).name for name in header_calls})
    pages = parse_pages(args.pages)
    overview = [p for p in pages if p["names"] == ["brevonix"]]
    calls_pages = [p for p in pages if p["names"] != ["brevonix"]]

    problems = []
    if len(overview) != 1:
        problems.append("pages.txt needs exactly one overview page, '== brevonix'")
    documented = {}
    for page in calls_pages:
        if not page["summary"]:
            problems.append(f"line {page['line']}: {page['names'][0]} has no summary")
        for name in page["names"]:
            if name not in calls:
                problems.append(f"line {page['line']}: {name} is not declared in the headers")
            if name in documented:
                problems.append(f"line {page['line']}: {name} has two pages")
            documented[name] = page
    for name in calls:
        if name not in documented:
            problems.append(f"{name} ({header_of[name]}) has no page")
    for name in sorted(exported(args.libraries)):
        if name not in documented:
            problems.append(f"{name} is exported by the libraries but has no page")
    if problems:
        sys.exit("man pages: " + "\n  ".join([""] + problems))

    if args.out:
        out = Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        for old in out.glob("*.3"):
            old.unlink()
        (out / "brevonix.3").write_text(render(overview[0], calls, types, header_of, args.version,
                                               args.date, calls_pages))
        for page in calls_pages:
            first = page["names"][0]
            (out / f"{first}.3").write_text(render(page, calls, types, header_of, args.version, args.date, None))
            for alias in page["names"][1:]:
                (out / f"{alias}.3").write_text(f".so man3/{first}.3\n")
    print(f"man pages: {len(calls)} calls on {len(calls_pages)} pages and the overview")


if __name__ == "__main__":
    main()
