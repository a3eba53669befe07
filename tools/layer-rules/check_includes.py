#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the folders' DEPS files.

A DEPS file holds one rule a line: "+prefix" lets the files below it include what lies under
that path (from the repository root), "-prefix" forbids it, "+*" lets them include anything;
"#" starts a comment. A file's rules are those of every DEPS file from the top folder down to its
own folder, and the nearest of those files lets its own folder be included (an outer one's
folder is not: app/DEPS does not let app/model include app/screens). For one include the rule with the
longest matching prefix decides; one that no rule matches is refused. A top folder holding source
files must have a DEPS file. Includes in angle brackets (system and third-party headers) and
quoted ones that name no file of the tree (generated .moc files) are not checked.

Usage: check_includes.py [ROOT]   (exit status 1 and one line per refused include)
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def skipped_folder(name):
    return name.startswith(".") or name.startswith("build")


def read_rules(path):
    """The rules of one DEPS file: (prefix, allowed) pairs."""
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line[0] not in "+-" or len(line) < 2:
                raise ValueError(f"{path}:{number}: a rule is +prefix or -prefix, not {line!r}")
            rules.append((line[1:].strip().rstrip("/"), line[0] == "+"))
    return rules


def matches(prefix, include):
    return prefix == "*" or include == prefix or include.startswith(prefix + "/")


def decide(rules, include):
    """(allowed, prefix of the deciding rule): the longest matching prefix wins, a deeper DEPS
    file's rule over an outer one's of the same length."""
    best = None
    for prefix, allowed in rules:
        if matches(prefix, include):
            length = -1 if prefix == "*" else len(prefix)
            if best is None or length >= best[0]:
                best = (length, allowed, prefix)
    if best is None:
        return False, None
    return best[1], best[2]


def check(root):
    problems = []
    # Per folder: the rules of the DEPS files down to it, and the folder of the nearest one.
    rules_of = {"": ([], None)}

    def folder_rules(folder):
        if folder not in rules_of:
            rules, nearest = folder_rules(os.path.dirname(folder))
            deps = os.path.join(root, folder, "DEPS")
            if os.path.isfile(deps):
                rules, nearest = rules + read_rules(deps), folder
            rules_of[folder] = (rules, nearest)
        return rules_of[folder]

    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if not os.path.isdir(top_path) or skipped_folder(top):
            continue
        sources = []
        for folder, folders, files in os.walk(top_path):
            folders[:] = sorted(d for d in folders if not skipped_folder(d))
            relative_folder = os.path.relpath(folder, root)
            sources += [(relative_folder, name) for name in sorted(files) if name.endswith(SOURCE_SUFFIXES)]
        if sources and not os.path.isfile(os.path.join(top_path, "DEPS")):
            problems.append(f"{top}/: no DEPS file (it holds {os.path.join(*sources[0])})")
            continue
        for relative_folder, name in sources:
            source = os.path.join(relative_folder, name)
            explicit, nearest = folder_rules(relative_folder)
            rules = explicit + [(nearest, True)]
            with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    include = match.group(1)
                    beside = os.path.normpath(os.path.join(relative_folder, include))
                    if os.path.isfile(os.path.join(root, beside)):
                        include = beside
                    elif not os.path.isfile(os.path.join(root, include)):
                        continue
                    allowed, prefix = decide(rules, include)
                    if not allowed:
                        why = f"refused by -{prefix}" if prefix else "no rule lets it"
                        problems.append(f"{source}:{number}: includes {include} ({why})")
    return problems


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layers of docs/architecture.md; see the folders' DEPS files")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
