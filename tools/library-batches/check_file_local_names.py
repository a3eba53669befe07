#!/usr/bin/env python3
"""A library's sources are compiled in batches of several files (TESSARINE_LIBRARY_BATCHES): the
files of a batch share one unnamed namespace and see each other's macros. Two files of a library
that define the same file-local name (in an unnamed namespace, static, or a macro) either fail to
compile when they meet in a batch or, worse, overload each other and a call silently takes the
other file's function. As the batches change whenever a file is added, no two files of one library
may define the same file-local name. This check lists every such name, with both files.

Usage: check_file_local_names.py <manifest>   (a line per library: its name, its source folder,
then its sources, separated by tabs; written by the build as library-sources.txt)
       check_file_local_names.py --files <name> <source>...   (one library given by hand)
"""
import collections
import json
import os
import subprocess
import sys

KINDS = {"function", "variable", "class", "struct", "union", "enum", "typedef", "alias", "macro"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")


def file_local_names(files):
    """For each file, the file-local names it defines: "#NAME" for a macro, the enclosing named
    namespaces and "{anon}" for the rest."""
    found = collections.defaultdict(set)
    if not files:
        return found
    out = subprocess.run(["ctags", "--output-format=json", "--fields=+KZsf", "--sort=no", "-f", "-", *files],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag["kind"] not in KINDS:
            continue
        scope = tag.get("scope", "")
        if tag["kind"] == "macro":
            key = "#" + tag["name"]
        elif scope:
            if tag.get("scopeKind") != "namespace":
                continue  # a member, a local: not visible to the other files
            parts = scope.split("::")
            in_unnamed = any(p.startswith("__anon") for p in parts)
            if not in_unnamed and not (tag.get("file") and tag["kind"] in ("function", "variable")):
                continue
            key = "::".join("{anon}" if p.startswith("__anon") else p for p in parts) + "::" + tag["name"]
        elif tag.get("file") and tag["kind"] in ("function", "variable"):
            key = tag["name"]  # static at the global scope
        else:
            continue
        found[os.path.realpath(tag["path"])].add(key)
    return found


def clashes(files):
    names = file_local_names(files)
    owners = collections.defaultdict(list)
    for path in sorted(names):
        for key in names[path]:
            owners[key].append(path)
    return {key: paths for key, paths in owners.items() if len(paths) > 1}


def check(libraries, root):
    faults = 0
    for name, files in libraries:
        for key, paths in sorted(clashes(files).items()):
            faults += 1
            shown = ", ".join(os.path.relpath(p, root) for p in paths)
            print(f"{name}: {key} is defined by {shown}")
    if faults:
        print(f"{faults} file-local names are defined by two files of one library: give each file "
              "a name of its own, or share one definition in a header", file=sys.stderr)
    return 1 if faults else 0


def read_manifest(path):
    libraries = []
    with open(path) as manifest:
        for line in manifest:
            fields = [f for f in line.rstrip("\n").split("\t") if f]
            if len(fields) < 3:
                continue
            name, folder, sources = fields[0], fields[1], fields[2:]
            files = sorted({os.path.realpath(os.path.join(folder, s)) for s in sources if s.endswith(SOURCE_SUFFIXES)})
            libraries.append((name, files))
    return libraries


def main(argv):
    if len(argv) >= 3 and argv[1] == "--files":
        return check([(argv[2], [os.path.realpath(f) for f in argv[3:]])], os.getcwd())
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    return check(read_manifest(argv[1]), root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
