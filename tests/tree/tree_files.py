"""The tree's own C and C++ sources, for the checks of the tree."""
import os

SOURCES = (".c", ".cpp", ".h")
# Not the project's own sources: what the builds and the releases write.
SKIPPED = {".git", "build", "dist"}


def sources(root):
    """The path of each source from the root, in a fixed order."""
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (top == root and d in SKIPPED))
        for file in sorted(files):
            if file.endswith(SOURCES):
                found.append(os.path.relpath(os.path.join(top, file), root))
    return found
