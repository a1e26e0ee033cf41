#!/usr/bin/env python3
"""Checks qbx3172.dll as a Windows loader sees it.

    check_exports.py --arch x86|x64 OBJDUMP DLL MODULE_DEF

From `OBJDUMP -p DLL`: a PE image of the architecture (x86: 32-bit PE32,
x64: PE32+), exactly the exports of MODULE_DEF (the DLL's definition) with
their ordinals under undecorated names, and imports from system DLLs only (so
that no MinGW runtime DLL has to be shipped with it).
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_def import exports  # noqa: E402

# Present on every Windows machine.
SYSTEM_DLLS = {"KERNEL32.DLL", "USER32.DLL", "WINMM.DLL", "MSVCRT.DLL"}
# What a Windows loader of each architecture takes: objdump's name of the
# format, and the optional header's magic.
IMAGES = {"x86": ("pei-i386", "010b", "PE32"), "x64": ("pei-x86-64", "020b", "PE32+")}


def exports_of(dump):
    """Ordinal to name, and the number of entries in the address table.
    Reads objdump 2.40's layout and 2.44's, which adds columns."""
    base = re.search(r"Export Address Table -- Ordinal Base (\d+)", dump)
    if not base:
        return {}, 0
    base = int(base.group(1))
    table = dump[dump.index("Export Address Table -- Ordinal Base"):]
    table = table.split("[Ordinal/Name Pointer] Table", 1)[0]
    addresses = re.findall(r"^\s*\[\s*\d+\] \+base\[\s*(\d+)\]", table, re.M)
    names = {}
    if "[Ordinal/Name Pointer] Table" in dump:
        section = dump.split("[Ordinal/Name Pointer] Table", 1)[1]
        for line in section.splitlines()[1:]:
            # [index] name, or [index] +base[ordinal] hint name
            m = re.match(r"^\s*\[\s*(\d+)\](?:\s+\+base\[\s*\d+\]\s+[0-9a-f]+)?\s+(\S+)\s*$",
                         line)
            if not m:
                if names or not line.strip().startswith("Ordinal"):
                    break
                continue  # 2.44's column heading
            names[int(m.group(1)) + base] = m.group(2)
    return names, len(addresses)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(IMAGES), required=True)
    parser.add_argument("objdump")
    parser.add_argument("dll")
    parser.add_argument("module_def")
    args = parser.parse_args()
    objdump, dll, module_def = args.objdump, args.dll, args.module_def
    image_format, magic, kind = IMAGES[args.arch]
    # The interface a Windows host links against.
    expected_exports = {e.ordinal: e.name for e in exports(module_def)}
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    faults = []

    if not re.search(r"file format %s$" % re.escape(image_format), dump, re.M):
        faults.append("not a %s image" % image_format)
    if not re.search(r"^Magic\s+%s\b" % magic, dump, re.M):
        faults.append("optional header is not %s (magic %s)" % (kind, magic))
    characteristics = re.search(r"^Characteristics 0x[0-9a-f]+\n((?:\t.*\n)*)", dump, re.M)
    if not characteristics or "DLL" not in characteristics.group(1):
        faults.append("image is not marked as a DLL")

    names, address_count = exports_of(dump)
    if names != expected_exports:
        faults.append("exports %s, expected %s" % (sorted(names.items()),
                                                    sorted(expected_exports.items())))
    if address_count != len(expected_exports):
        faults.append("%d entries in the export address table, expected %d"
                      % (address_count, len(expected_exports)))

    imports = {m.upper() for m in re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)}
    if not imports:
        faults.append("no import table found")
    if imports - SYSTEM_DLLS:
        faults.append("imports non-system DLLs: %s" % sorted(imports - SYSTEM_DLLS))

    found = re.search(r"file format (\S+)", dump)
    print("image: %s, expected %s (%s)" % (found.group(1) if found else "?", image_format, kind))
    print("exports: %s" % ", ".join("%d %s" % kv for kv in sorted(names.items())))
    print("imports: %s" % ", ".join(sorted(imports)))
    for fault in faults:
        print("FAIL: %s" % fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
