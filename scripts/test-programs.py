#!/usr/bin/python3
"""The test programs of a configured build tree that hold the tests a ctest
regex matches, one target name a line (scripts/test.sh <regex> builds them):
the fuzz harnesses by their ctest name fuzz.<name>, the GoogleTest programs
by the Suite.Case names their sources define (TEST, TEST_F, TEST_P,
TYPED_TEST), the sources taken from the program's link line in build.ninja.

    test-programs.py <build dir> <ctest regex>
"""
import os
import re
import subprocess
import sys

TEST = re.compile(r"^\s*(?:TYPED_)?TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)", re.M)
LINK = re.compile(r"^build ([^:]+): CXX_EXECUTABLE_LINKER__\S+ ([^|\n]*)", re.M)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: test-programs.py <build dir> <ctest regex>")
    build, pattern = sys.argv[1:]
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        wanted = re.compile(pattern)
    except re.error as e:
        sys.exit("test-programs.py: not a regex: %s (%s)" % (pattern, e))
    # Fuzz harnesses are registered with ctest whether they are built or not.
    listed = subprocess.run(["ctest", "-N", "-R", pattern], cwd=build, capture_output=True, text=True).stdout
    names = re.findall(r"^\s*Test\s+#\d+: fuzz\.(\S+)$", listed, re.M)
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    for out, objects in LINK.findall(ninja):
        folder, name = os.path.split(out)
        # Only the programs registered as GoogleTest programs.
        if not os.path.exists(os.path.join(build, folder, name + "[1]_include.cmake")):
            continue
        prefix = os.path.join(folder, "CMakeFiles", name + ".dir") + "/"
        for obj in objects.split():
            if not obj.startswith(prefix) or not obj.endswith(".o"):
                continue
            source = os.path.join(top, folder, obj[len(prefix):-2].replace("__", ".."))
            try:
                with open(source, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if any(wanted.search("%s.%s" % m) for m in TEST.findall(text)):
                names.append(name)
                break
    print("\n".join(names))


if __name__ == "__main__":
    main()
