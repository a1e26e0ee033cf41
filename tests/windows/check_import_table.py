#!/usr/bin/env python3
"""Checks what a host program's import table asks of qbx3172.dll.

    check_import_table.py OBJDUMP EXE MODULE_DEF

From `OBJDUMP -p EXE`: qbx3172.dll is imported, and by exactly the
undecorated names of the exports in MODULE_DEF (the DLL's definition), by
name, not by ordinal, and with no decorated name among them.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_def import exports  # noqa: E402


def imports_of(dump, dll):
    """Names imported from dll, or None when it is not imported."""
    blocks = re.split(r"^\s*DLL Name: ", dump, flags=re.M)[1:]
    for block in blocks:
        lines = block.splitlines()
        if lines[0].strip().lower() != dll.lower():
            continue
        names = []
        for line in lines[2:]:
            # objdump 2.44: vma, ordinal ("<none>" for an import by name),
            # hint in hex, name; 2.40: vma, hint, name ("<none>" by ordinal).
            m = re.match(r"^\s+[0-9a-f]+\s+(<none>|\d+)\s+[0-9a-f]{4}\s+(\S+)", line)
            if m:
                names.append(m.group(2) if m.group(1) == "<none>" else "<none>")
                continue
            m = re.match(r"^\s+[0-9a-f]+\s+(\d+)\s+(\S+)", line)
            if m:
                names.append(m.group(2))  # "<none>" for an import by ordinal
            elif not line.strip():
                break
        return names
    return None


def main():
    objdump, exe, module_def = sys.argv[1:4]
    dump = subprocess.run([objdump, "-p", exe], check=True, capture_output=True,
                          text=True).stdout
    expected = [e.name for e in exports(module_def)]
    names = imports_of(dump, "qbx3172.dll")
    if names is None:
        print("FAIL: %s does not import qbx3172.dll" % exe)
        return 1
    print("qbx3172.dll: %s" % ", ".join(names))
    if sorted(names) != sorted(expected):
        print("FAIL: imports %s, expected %s" % (sorted(names), sorted(expected)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
