#!/usr/bin/python3
"""The test programs of a configured build tree that hold the tests a ctest
regex matches, one target name a line (scripts/test.sh <regex> builds them):
the fuzz harnesses by their ctest name fuzz.<name>, the GoogleTest programs
by the Suite.Case names their sources define (TEST, TEST_F, TEST_P,
TYPED_TEST), the sources taken from the program's link line in build.ninja.

    test-programs.py <build dir> <ctest regex>

The names of every test the sources define, without a build tree (a fresh
clone too): Suite.Case (an instantiated TEST_P as <Prefix>/Suite.Case/0),
fuzz.<name> and the other tests the CMakeLists.txt files add by name:

    test-programs.py --list              every name, one a line
    test-programs.py --check <regex> [<build dir>]
        nothing when the regex names a test (of the sources, or listed by the
        configured build dir's ctest); else one line saying how to find
        names, and exit 1
"""
import os
import re
import subprocess
import sys

TEST = re.compile(r"^\s*(?:TYPED_)?TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)", re.M)
TEST_P = re.compile(r"^\s*TEST_P\(\s*(\w+)\s*,\s*(\w+)", re.M)
INSTANTIATE = re.compile(r"^\s*INSTANTIATE_TEST_SUITE_P\(\s*(\w+)\s*,\s*(\w+)", re.M)
FUZZ = re.compile(r"^\s*station_fuzz\(\s*(\w+)", re.M)
ADD_TEST = re.compile(r"^\s*add_test\(\s*NAME\s+([\w.-]+)", re.M)
LINK = re.compile(r"^build ([^:]+): CXX_EXECUTABLE_LINKER__\S+ ([^|\n]*)", re.M)
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Folders of the top that hold no source of a test.
NOT_SOURCES = {".git", "node_modules", "run"}


def compile_regex(pattern):
    try:
        return re.compile(pattern)
    except re.error as e:
        sys.exit("test-programs.py: not a regex: %s (%s)" % (pattern, e))


def source_files():
    """The C++ sources and CMakeLists.txt files of the tree, without the build trees."""
    for entry in sorted(os.scandir(TOP), key=lambda e: e.name):
        if entry.name in NOT_SOURCES or entry.name.startswith("build"):
            continue
        if entry.is_file():
            if entry.name == "CMakeLists.txt":
                yield entry.path
            continue
        if not entry.is_dir():
            continue
        for folder, dirs, files in os.walk(entry.path):
            dirs[:] = [d for d in dirs if d not in NOT_SOURCES and not d.startswith("build")]
            for name in files:
                if name.endswith(".cpp") or name == "CMakeLists.txt":
                    yield os.path.join(folder, name)


def test_names(text):
    """The GoogleTest names a source defines (an instantiated TEST_P as
    <Prefix>/Suite.Case/0)."""
    names = ["%s.%s" % m for m in TEST.findall(text)]
    for prefix, suite in INSTANTIATE.findall(text):
        names += ["%s/%s.%s/0" % (prefix, s, case) for s, case in TEST_P.findall(text) if s == suite]
    return names


def defined_names():
    """Every test name the sources define."""
    names = []
    for path in source_files():
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".cpp"):
            names += test_names(text)
        else:
            names += ["fuzz." + n for n in FUZZ.findall(text)]
            names += ADD_TEST.findall(text)
    return sorted(set(names))


def check(pattern, build):
    wanted = compile_regex(pattern)
    if any(wanted.search(n) for n in defined_names()):
        return
    # A configured tree also knows the names its built programs give their
    # instantiated TEST_Ps (…/Suite.Case/<param name>).
    if build and os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
        listed = subprocess.run(["ctest", "-N", "-R", pattern], cwd=build, capture_output=True, text=True).stdout
        if any(not n.endswith("_NOT_BUILT") for n in re.findall(r"^\s*Test\s+#\d+: (\S+)", listed, re.M)):
            return
    print("test.sh: no test is named by '%s': tests are named Suite.Case and fuzz.<name>; "
          "scripts/test-programs.py --list lists every name (grep it for a word)" % pattern, file=sys.stderr)
    sys.exit(1)


def programs(build, pattern):
    wanted = compile_regex(pattern)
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
            source = os.path.join(TOP, folder, obj[len(prefix):-2].replace("__", ".."))
            try:
                with open(source, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if any(wanted.search(n) for n in test_names(text)):
                names.append(name)
                break
    print("\n".join(names))


def main():
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(defined_names()))
    elif len(args) in (2, 3) and args[0] == "--check":
        check(args[1], args[2] if len(args) == 3 else None)
    elif len(args) == 2 and not args[0].startswith("-"):
        programs(*args)
    else:
        sys.exit(__doc__.strip())


if __name__ == "__main__":
    main()
