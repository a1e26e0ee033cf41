"""The house style of .clang-format, kept: no C or C++ source of the tree
that clang-format would change.

    check_format.py CLANG_FORMAT SOURCE_DIR         names each such file, and fails
    check_format.py --fix CLANG_FORMAT SOURCE_DIR   formats every source in place

The second is the tree-wide format run, e.g. from the root of the tree:
    python3 tests/tree/check_format.py --fix clang-format .
"""
import os
import subprocess
import sys

from tree_files import sources


def main():
    args = sys.argv[1:]
    fix = args[:1] == ["--fix"]
    if fix:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    clang_format, root = args[0], os.path.abspath(args[1])
    version = subprocess.run([clang_format, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    names = sources(root)
    if fix:
        subprocess.run([clang_format, "-i", "--style=file"] + names, cwd=root, check=True)
        print(f"{len(names)} sources formatted ({version})")
        return
    changed = []
    for name in names:
        with open(os.path.join(root, name), "rb") as f:
            text = f.read()
        formatted = subprocess.run([clang_format, "--style=file", "--assume-filename=" + name],
                                   input=text, capture_output=True, cwd=root, check=True).stdout
        if formatted != text:
            changed.append(name)
    for name in changed:
        print(f"{name}: clang-format would change it")
    if changed:
        sys.exit(f"{len(changed)} sources not in the house style ({version}); "
                 f"python3 tests/tree/check_format.py --fix {clang_format} . formats them")
    print(f"{len(names)} sources in the house style ({version})")


if __name__ == "__main__":
    main()
