#!/usr/bin/env python3
"""Test files that share one program must not define the same outside-visible inline function,
variable or class member differently: the linker keeps one of the definitions and the other file's
tests then silently run the wrong code. Checks each shared test program's own objects (not the
libraries under test, which are compiled once): a weak definition that two objects give with
different sizes is reported, with both objects.

Usage: check_shared_definitions.py <manifest>   (a line per program: its name, then its objects,
separated by tabs; written by the build as test-programs.txt)
"""
import re
import subprocess
import sys


# Definitions from the standard library, GoogleTest, fmt and Qt come from their headers only; the
# same instantiation may be given different code by the files' different contexts.
FOREIGN = ("__gnu_cxx", "__cxxabiv1", "testing", "fmt", "std")


def outermost_name(symbol):
    """The first name of a mangled symbol's scope ("std" for St/Sa/Ss...), or "" when unknown."""
    rest = symbol[2:] if symbol.startswith("_Z") else ""
    rest = re.sub(r"^(T[VIS]|GV|TH|TW)", "", rest)  # vtable, typeinfo, guard variable, TLS
    rest = re.sub(r"^N?[rVK]*", "", rest)
    if re.match(r"S[tabsiod]", rest):
        return "std"
    match = re.match(r"(\d+)", rest)
    if not match:
        return ""
    length = int(match.group(1))
    return rest[len(match.group(1)):len(match.group(1)) + length]


def is_foreign(symbol):
    name = outermost_name(symbol)
    return name in FOREIGN or bool(re.match(r"Q[A-Zt_a-z]", name)) or name.startswith("q")


def weak_definitions(objects):
    """For each object, symbol -> size of every weak (inline, template, vague-linkage) definition."""
    found = {obj: {} for obj in objects}
    # One nm for all of a program's objects; with -A each line starts with "<object>:".
    out = subprocess.run(["nm", "-A", "-S", "--defined-only", *objects], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        place, _, rest = line.rpartition(".o:")
        fields = rest.split()
        # With a size: address size type name.
        if not place or len(fields) != 4 or fields[2] not in ("W", "V", "u") or is_foreign(fields[3]):
            continue
        found.setdefault(place + ".o", {})[fields[3]] = int(fields[1], 16)
    return found


def demangle(symbol):
    return subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip() or symbol


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = 0
    with open(sys.argv[1]) as manifest:
        for line in manifest:
            fields = [f for f in line.rstrip("\n").split("\t") if f]
            if len(fields) < 3:
                continue
            program, objects = fields[0], fields[1:]
            seen = {}
            for obj, definitions in weak_definitions(objects).items():
                for symbol, size in definitions.items():
                    first = seen.setdefault(symbol, (size, obj))
                    if first[0] != size:
                        faults += 1
                        print(f"{program}: {demangle(symbol)} differs in\n  {first[1]} ({first[0]} bytes)\n"
                              f"  {obj} ({size} bytes)")
    if faults:
        print(f"{faults} definitions differ between test files of one program: give them internal "
              "linkage (an unnamed namespace) or distinct names", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
