"""Build-Depends is complete: every find_package, pkg_check_modules and pkg_get_variable of the
package build is traced to the file it found and, with dpkg -S, to the Debian package that holds
that file, which debian/control must name in Build-Depends. A lookup added without its
Build-Depends line fails here, on the developer's machine where the package is installed, rather
than on a clean builder.
    build_depends_test.py SOURCE_DIR BUILD_DIR"""
import glob
import os
import re
import subprocess
import sys

# Left out of the package build (debian/rules turns tests and benchmarks off, fuzzing is off by
# default) or built on their own against the installed packages (examples/).
NOT_IN_THE_PACKAGE_BUILD = ("tests", "bench", "fuzz", "examples", "build", "debian", "python")
# find_package modules that leave no <Name>_DIR: the cache entry naming what they found, or None
# for what build-essential brings (the C library's threads).
MODULE_RESULTS = {"Threads": None, "PkgConfig": "PKG_CONFIG_EXECUTABLE",
                  "Curses": "CURSES_NCURSES_LIBRARY"}


def cmake_files(source):
    for folder, subfolders, files in os.walk(source):
        relative = os.path.relpath(folder, source)
        if relative.split(os.sep)[0] in NOT_IN_THE_PACKAGE_BUILD:
            subfolders.clear()
            continue
        subfolders[:] = [s for s in subfolders if not s.startswith((".", "build"))]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield os.path.join(folder, name)


def lookups(source):
    """(where, kind, name, components) of every lookup, from the build's CMake files."""
    call = re.compile(r"^\s*(find_package|pkg_check_modules|pkg_get_variable)\s*\(([^)]*)\)",
                      re.MULTILINE)
    keywords = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "CONFIG", "NO_MODULE"}
    for path in sorted(cmake_files(source)):
        text = open(path, encoding="utf-8").read()
        for match in call.finditer(text):
            where = f"{os.path.relpath(path, source)}: {match.group(1)}({match.group(2).strip()})"
            words = match.group(2).split()
            if match.group(1) == "find_package":
                parts = words[1:]
                components = parts[parts.index("COMPONENTS") + 1:] if "COMPONENTS" in parts else []
                yield where, "package", words[0], components
            elif match.group(1) == "pkg_get_variable":
                yield where, "module", words[1], []
            else:
                for module in words[1:]:
                    if module not in keywords:
                        yield where, "module", module, []


def cache(build):
    entries = {}
    for line in open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8"):
        match = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def found_files(kind, name, components, entries):
    """The files a lookup found (empty when build-essential holds them)."""
    if kind == "module":
        result = subprocess.run(["pkg-config", "--path", name], capture_output=True, text=True)
        if result.returncode != 0:
            raise LookupError(f"pkg-config finds no module {name}")
        return [result.stdout.strip()]
    if name in MODULE_RESULTS:
        entry = MODULE_RESULTS[name]
        return [entries[entry]] if entry else []
    files = []
    for package in [name] + [name + component for component in components]:
        folder = entries.get(package + "_DIR", "")
        configs = glob.glob(os.path.join(folder, "*onfig.cmake")) if folder else []
        if not configs:
            raise LookupError(f"the build's cache names no {package}_DIR with a config file; "
                              f"if {name} is a find module, name its result in MODULE_RESULTS")
        files.append(configs[0])
    return files


def owner(path):
    real = os.path.realpath(path)
    for candidate in (path, real):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return {p.strip().split(":")[0] for p in result.stdout.split(": ")[0].split(",")}
    raise LookupError(f"no installed package holds {path}")


def build_depends(source):
    control = open(os.path.join(source, "debian", "control"), encoding="utf-8").read()
    field = re.search(r"^Build-Depends:(.*?)(?=^\S)", control, re.MULTILINE | re.DOTALL).group(1)
    return {re.split(r"[\s(:\[<]", alternative.strip())[0]
            for entry in field.split(",") for alternative in entry.split("|") if alternative.strip()}


def main():
    source, build = sys.argv[1], sys.argv[2]
    declared = build_depends(source)
    entries = cache(build)
    faults, seen = [], 0
    for where, kind, name, components in lookups(source):
        seen += 1
        try:
            for path in found_files(kind, name, components, entries):
                packages = owner(path)
                if not packages & declared:
                    faults.append(f"{where}: found {path} of {', '.join(sorted(packages))}, "
                                  "which Build-Depends in debian/control does not name")
        except LookupError as error:
            faults.append(f"{where}: {error}")
    if seen == 0:
        faults.append("no find_package or pkg_check_modules found: is SOURCE_DIR right?")
    print("\n".join(faults) or f"Build-Depends names the package of each of {seen} lookups")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
