"""The exports that module/qbx3172.def lists, for the checks of the DLL."""
import re
from collections import namedtuple

# name: what GetProcAddress finds; decorated: what a host compiled with
# qbx3172.h references (__stdcall: "@" and the bytes of the arguments).
Export = namedtuple("Export", "name decorated ordinal argument_bytes")

EXPORT_LINE = re.compile(r"^[ \t]+([A-Za-z0-9_]+)[ \t]*=[ \t]*(([A-Za-z0-9_]+)@([0-9]+))"
                         r"[ \t]+@([0-9]+)[ \t]*$")


def exports(module_def):
    """The exports in the file's order; SystemExit on a line it cannot read."""
    found = []
    with open(module_def) as lines:
        for line in lines:
            line = line.rstrip("\n")
            m = EXPORT_LINE.match(line)
            if m:
                name, decorated, base, argument_bytes, ordinal = m.groups()
                if base != name:
                    raise SystemExit("FAIL: %s: %s is exported from %s" % (module_def, name, decorated))
                found.append(Export(name, decorated, int(ordinal), int(argument_bytes)))
            elif re.match(r"^[ \t]+[^ \t;]", line):
                raise SystemExit("FAIL: %s: cannot read the export line %r" % (module_def, line))
    if not found:
        raise SystemExit("FAIL: %s lists no exports" % module_def)
    return found
