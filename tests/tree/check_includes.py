"""The layering of docs/layout.md, kept: every quoted #include of the tree's C
and C++ sources is allowed by the table "Who includes whom" there, and is
spelt from the root of the tree; every header is guarded by the name its
path gives (tools/ctl/play.h: QBX3172_TOOLS_CTL_PLAY_H), but the public
header, whose QBX3172_H installed hosts may test.

    check_includes.py SOURCE_DIR

Prints one line for each include that runs against the table, and fails.
"""
import os
import re
import sys

from tree_files import sources

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
CODE = re.compile(r"`([^`]+)`")


def read_table(layout):
    """{folder: [allowed prefixes or files]} from the table's rows; a folder
    "tests/*/" stands for each folder directly below tests/."""
    with open(layout, encoding="utf-8") as f:
        text = f.read()
    section = text.split("### Who includes whom", 1)
    if len(section) != 2:
        sys.exit(f"{layout}: no section 'Who includes whom'")
    rules = {}
    for line in section[1].splitlines()[1:]:
        if line.startswith("#"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        allowed = [c for c in CODE.findall(cells[1]) if "/" in c]
        for folder in CODE.findall(cells[0]):
            rules[folder] = allowed
    if not rules:
        sys.exit(f"{layout}: the table 'Who includes whom' has no rows")
    return rules


def rule_for(rules, folder):
    """The row of the folder (a file's directory, "a/b/"): its own, else
    that of the nearest folder above it that has one."""
    while folder:
        if folder in rules:
            return rules[folder]
        parts = folder.rstrip("/").split("/")
        if len(parts) == 2 and f"{parts[0]}/*/" in rules:
            return rules[f"{parts[0]}/*/"]
        folder = "/".join(parts[:-1]) + "/" if len(parts) > 1 else ""
    return None


def allowed_by(entry, path):
    return path.startswith(entry) if entry.endswith("/") else path == entry


PUBLIC_HEADER = ("interface/qbx3172.h", "QBX3172_H")
GUARD_OPEN = re.compile(r"^#ifndef (\S+)\n#define \1\n", re.M)
GUARD_CLOSE = re.compile(r"\n#endif (?://|/\*) (\S+)(?: \*/)?\n*$")


def guard_faults(root, name):
    """The header's guard: opened before anything but comments, closed at its end."""
    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
        text = f.read()
    wanted = PUBLIC_HEADER[1] if name == PUBLIC_HEADER[0] else \
        "QBX3172_" + re.sub(r"[^A-Za-z0-9]", "_", name).upper()
    opened = GUARD_OPEN.search(text)
    closed = GUARD_CLOSE.search(text)
    before = text[:opened.start()] if opened else ""
    if (not opened or opened.group(1) != wanted or not closed or closed.group(1) != wanted
            or any(line and not line.startswith(("//", "/*", " *")) for line in before.splitlines())):
        return [f"{name}: not guarded as #ifndef {wanted} ... #endif // {wanted}"]
    return []


def faults_of(root, rules, name):
    folder = os.path.dirname(name) + "/"
    allowed = rule_for(rules, folder)
    if allowed is None:
        return [f"{name}: docs/layout.md has no row for {folder}"]
    faults = []
    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            where = f"{name}:{number}"
            angled = ANGLED.match(line)
            if angled and os.path.isfile(os.path.join(root, angled.group(1))):
                faults.append(f"{where}: the project's header {angled.group(1)} in angle brackets; "
                              "quote it")
            quoted = QUOTED.match(line)
            if not quoted:
                continue
            path = quoted.group(1)
            if not os.path.isfile(os.path.join(root, path)):
                faults.append(f'{where}: "{path}" is not spelt from the root of the tree')
            elif os.path.dirname(path) + "/" != folder and not any(
                    allowed_by(entry, path) for entry in allowed):
                faults.append(f'{where}: {folder} may not include "{path}" '
                              "(docs/layout.md, Who includes whom)")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_includes.py SOURCE_DIR")
    root = os.path.abspath(sys.argv[1])
    rules = read_table(os.path.join(root, "docs", "layout.md"))
    faults = []
    names = sources(root)
    for name in names:
        faults += faults_of(root, rules, name)
        if name.endswith(".h"):
            faults += guard_faults(root, name)
    checked = len(names)
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f"{len(faults)} includes or guards run against the layering")
    print(f"{checked} sources: every include as docs/layout.md allows, every header guarded")


if __name__ == "__main__":
    main()
