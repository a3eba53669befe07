#!/usr/bin/env python3
"""Test files that share one program must not define the same outside-visible inline function,
variable or class member differently: the linker keeps one of the definitions and the other file's
tests then silently run the wrong code. Checks each shared test program's own objects (not the
libraries under test, which are compiled once): a weak definition that two objects give with
different sizes is reported, with both objects.

Usage: check_shared_definitions.py <manifest>   (a line per program: its name, then its objects,
separated by tabs; written by the build as test-programs.txt)
"""
import functools
import re
import struct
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


@functools.lru_cache(maxsize=None)
def is_foreign(symbol):
    name = outermost_name(symbol)
    return name in FOREIGN or bool(re.match(r"Q[A-Zt_a-z]", name)) or name.startswith("q")


# ELF symbol bindings and the undefined section index.
STB_WEAK, STB_GNU_UNIQUE, SHN_UNDEF = 2, 10, 0
# A symbol's info byte (the binding in the upper half, the type in the lower) of a weak (2) or
# unique (10) symbol.
WEAK_OR_UNIQUE = re.compile(rb"[\x20-\x2f\xa0-\xaf]")


def elf_weak_symbols(path):
    """symbol -> size of every weak or unique definition in a 64-bit little-endian ELF object, read
    from its symbol table alone; None for any other kind of file."""
    with open(path, "rb") as f:
        header = f.read(64)
        if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            return None
        shoff, = struct.unpack_from("<Q", header, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", header, 0x3A)
        # No section count in the header: past 0xff00 sections it is kept elsewhere, and nm reads
        # such an object (none of ours comes near).
        if shentsize != 64 or shoff == 0 or shnum == 0:
            return None
        f.seek(shoff)
        sections = list(struct.iter_unpack("<IIQQQQIIQQ", f.read(shentsize * shnum)))
        found = {}
        for kind, offset, size, link in ((s[1], s[4], s[5], s[6]) for s in sections):
            if kind != 2:  # SHT_SYMTAB
                continue
            f.seek(offset)
            table = f.read(size)
            f.seek(sections[link][4])
            names = f.read(sections[link][5])
            # Each 24-byte entry's fifth byte holds the binding in its upper half: the weak and
            # unique ones are found among those bytes by a scan, and only they are unpacked.
            for match in WEAK_OR_UNIQUE.finditer(table[4::24]):
                name, _, _, shndx, _, value_size = struct.unpack_from("<IBBHQQ", table, match.start() * 24)
                if shndx == SHN_UNDEF:
                    continue
                symbol = names[name:names.index(b"\0", name)].decode("utf-8", "replace")
                if not is_foreign(symbol):
                    found[symbol] = value_size
        return found


def nm_weak_symbols(objects):
    """The same through nm, for objects the reader above does not take."""
    found = {obj: {} for obj in objects}
    # One nm for all the objects; with -A each line starts with "<object>:".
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


def weak_definitions(objects):
    """For each object, symbol -> size of every weak (inline, template, vague-linkage) definition.
    The symbol tables are read here rather than listed by nm: nm sorts and prints every symbol of
    every object (some thousands each) for the few that matter, several seconds of processor time
    a program, which a suite run in parallel on a small machine stretched to minutes."""
    found = {}
    others = []
    for obj in objects:
        symbols = elf_weak_symbols(obj)
        if symbols is None:
            others.append(obj)
        else:
            found[obj] = symbols
    if others:
        found.update(nm_weak_symbols(others))
    return found


def demangle(symbol):
    return subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip() or symbol


def differences(objects):
    """(symbol, object, size, other object, other size) for each weak definition that a later object
    gives with another size than the first object that defines it."""
    seen = {}
    found = []
    for obj, definitions in weak_definitions(objects).items():
        for symbol, size in definitions.items():
            first = seen.setdefault(symbol, (size, obj))
            if first[0] != size:
                found.append((symbol, first[1], first[0], obj, size))
    return found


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
            for symbol, first, first_size, other, size in differences(objects):
                faults += 1
                print(f"{program}: {demangle(symbol)} differs in\n  {first} ({first_size} bytes)\n"
                      f"  {other} ({size} bytes)")
    if faults:
        print(f"{faults} definitions differ between test files of one program: give them internal "
              "linkage (an unnamed namespace) or distinct names", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
