#!/usr/bin/env python3
"""developer_docs_test.py ROOT

What the README tells the developer of a service holds: its build lines
export the callbacks, it names SYSMGR_SERVICE_NAME and how to turn the
library's informational lines on, its receive loop is the one of the example
that the suite runs, the transport's header and docs/transport.md give the
receive options in the same words, and its Quick start says what the suite
costs in time and disk. Its bootvar_get_uri buffers are the example's, sized
for the longest URI and identifier that the store takes; every
systemd-analyze verify line runs silent; the test scripts never build in a
tree of the README's. Every pytest command of the README, docs/ and the
examples' tests runs as written: under Debian's interpreter, with every
variable it needs on its line, naming files that are there or that the lines
before it make. Every file of the clone that a shell block names is there, and
a script that one runs can be run.
"""
import re
import shlex
import sys
from pathlib import Path

root = Path(sys.argv[1])
readme = (root / "README.md").read_text()
example = (root / "examples" / "async_client.c").read_text()
header = (root / "platform" / "include" / "mts.h").read_text()
transport = (root / "docs" / "transport.md").read_text()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def words(text):
    return " ".join(text.replace("`", "").split())


# Build lines that export the callbacks.
cc = [l for l in readme.splitlines() if l.startswith("cc my_service.c ")]
check(cc and "-rdynamic" in cc[0], "the README's cc line does not export the program's symbols (-rdynamic)")
check(any("ENABLE_EXPORTS ON" in b and "find_package(bootvar" in b for b in blocks(readme, "cmake")),
      "the README's CMake lines do not set ENABLE_EXPORTS")

# The caller's name and the informational lines.
check("SYSMGR_SERVICE_NAME=my_service" in readme, "the README does not say how to set SYSMGR_SERVICE_NAME")
turn_on = "syslog_fac_LOG_LIBBOOTVAR.level = 6;"
check(any(turn_on in b for b in blocks(readme, "c")),
      "the README shows no code that turns the library's informational lines on")
check("syslog_fac_LOG_LIBBOOTVAR.level = LOG_LEVEL_INFO;" in example and "#define LOG_LEVEL_INFO 6" in example,
      "examples/async_client.c does not turn the informational lines on with -v")

# The receive loop: every line of the README's stands in the example.
loops = [b for b in blocks(readme, "c") if "bootvar_dispatch(&msg)" in b]
check(len(loops) == 1, "the README shows %d receive loops that hand messages to bootvar_dispatch" % len(loops))
example_lines = {l.strip() for l in example.splitlines()}
for loop in loops:
    for line in loop.splitlines():
        check(not line.strip() or line.strip() in example_lines,
              "the README's receive loop has a line that examples/async_client.c has not: " + line.strip())

# The receive options, the same text in the header and the docs.
comment = re.search(r"/\* Receive options.*?\*/", header, re.S)
check(comment is not None, "mts.h has no comment on the receive options")
from_header = []
if comment:
    body = "\n".join(re.sub(r"^\s*(/\*|\*/|\*)", "", l) for l in comment.group(0).splitlines())
    body = body.replace("*/", "")
    from_header = [words(b) for b in re.split(r"\n\s*- ", body)[1:]]
listed = re.search(r"option words .*?\n\n((?:- [^\n]*\n(?:  [^\n]*\n)*)+)", transport, re.S)
check(listed is not None, "docs/transport.md has no list of the receive options")
from_docs = [words(b) for b in re.split(r"^- ", listed.group(1), flags=re.M)[1:]] if listed else []
check(len(from_header) == 4, "mts.h gives %d receive options, not 4" % len(from_header))
check(from_header == from_docs,
      "mts.h and docs/transport.md give the receive options in other words:\n  %s\n  %s"
      % ("\n  ".join(from_header), "\n  ".join(from_docs)))

# What the suite costs: its time on a stated number of cores, and its disk.
quick = readme.split("## Building", 1)[0]
cost = re.search(r"JOBS=(\d+) taskset[^`]*\./scripts/test\.sh`.*?takes (\d+) min.*?leaves\s+(?:about\s+)?([\d.]+) ([GM]B)",
                 quick, re.S)
check(cost is not None,
      "the README's Quick start does not say how long ./scripts/test.sh takes on how many cores, "
      "and how much disk it leaves")

# The URI and identifier buffers: the example's, sized for the longest texts
# that the store takes.
report = (root / "examples" / "boot_report.c").read_text()
report_lines = {l.strip() for l in report.splitlines()}
text_max = int(re.search(r"kTextMax = (\d+);", (root / "common" / "store" / "store.h").read_text()).group(1))
area = int(re.search(r"#define BOOTVAR_TEXT_AREA\s+(\d+)u", (root / "include" / "bootvar.h").read_text()).group(1))
check(area == text_max + 1, "BOOTVAR_TEXT_AREA (%d) is not the store's longest text (%d) and its NUL" % (area, text_max))
check("char uri[BOOTVAR_TEXT_AREA];" in report_lines and any(
    l.startswith("char swid[BOOTVAR_TEXT_AREA + 1];") for l in report_lines) and "sizeof swid - 1," in report,
      "examples/boot_report.c does not size its buffers for the longest URI and identifier")
shown_buffers = [l.strip() for b in blocks(readme, "c") for l in b.splitlines()
                 if re.match(r"\s*char (uri|swid)\[", l) or "bootvar_get_uri(" in l]
check(shown_buffers, "the README shows no bootvar_get_uri call with its buffers")
for line in shown_buffers:
    check(line in report_lines if line.startswith("char ") else "uri, sizeof uri, swid, sizeof swid - 1," in line,
          "the README's buffers for bootvar_get_uri are not the example's: " + line)

# The pytest commands, as a user copies them.
python_dir = re.search(r"set\(BOOTVAR_INSTALL_PYTHONDIR (\S+)",
                       (root / "tools" / "python" / "CMakeLists.txt").read_text()).group(1)
built = set(re.findall(r"add_executable\((\w+) ", (root / "examples" / "CMakeLists.txt").read_text()))
pages = [root / "README.md"] + sorted((root / "docs").rglob("*.md")) + sorted((root / "examples").glob("*.py"))
all_docs = "\n".join(p.read_text() for p in pages)
commands = []
for page in pages:
    text = page.read_text()
    # Each block with the text of its section before it.
    if page.suffix == ".py":
        code = [(text, "")]
    else:
        code = [(m.group(1), text[text.rfind("\n## ", 0, m.start()) + 1:m.start()])
                for m in re.finditer(r"^```\w*\n(.*?)^```", text, re.S | re.M)]
    for block, before in code:
        for line in block.splitlines():
            if re.match(r"^\s*(?:[A-Z_]+=\S+\s+)*(?:\S*python\S*\s+-m\s+pytest|pytest(?:-3)?)(?:\s|$)", line):
                commands.append((page, text, before, line.strip()))
check(any(page.name == "README.md" for page, _, _, _ in commands), "the README shows no pytest command")
for page, text, before, line in commands:
    where = "%s: %s" % (page.relative_to(root), line)
    words_ = shlex.split(line)
    env = {}
    while words_ and re.match(r"^[A-Z_]+=", words_[0]):
        name, value = words_.pop(0).split("=", 1)
        env[name] = value
    check(words_[:3] == ["/usr/bin/python3", "-m", "pytest"],
          "a pytest command that does not run Debian's /usr/bin/python3 -m pytest: " + where)
    plugins = [words_[i + 1] for i, w in enumerate(words_[:-1]) if w == "-p"]
    for plugin in plugins:
        check((root / "tools" / "python" / (plugin.replace(".", "/") + ".py")).is_file(),
              "a pytest command names a plugin that the package has not: " + where)
    # The package: from the installation into a prefix that the page installs
    # to, or Debian's python3-bootvar, in Debian's own folder, where the
    # section says so.
    path = env.get("PYTHONPATH", "")
    prefix = path[:-len("/" + python_dir)] if path.endswith("/" + python_dir) else None
    debian = not path and "python3-bootvar" in before
    check(debian or prefix == "PREFIX" or (prefix and ("--prefix " + prefix) in all_docs),
          "a pytest command without PYTHONPATH set to an installation's %s: %s" % (python_dir, where))
    # The tests it names, in the clone or beside the page's example; and the
    # program that they test, named on the line and made by a line before.
    for test in [w for w in words_ if w.endswith(".py")]:
        found = [f for f in (root / test, root / "examples" / test) if f.is_file()]
        check(found, "a pytest command names a test file that is not there: " + where)
        if found and '"BOOT_REPORT"' in found[0].read_text():
            program = env.get("BOOT_REPORT")
            check(program is not None, "a pytest command without the BOOT_REPORT its tests need: " + where)
            if program is None:
                continue
            tree = re.match(r"^(build/[\w-]+)/examples/(\w+)$", program)
            local = re.match(r"^\./(\w+)$", program)
            if tree:
                check(tree.group(2) in built and ("cmake --build " + tree.group(1)) in text
                      and ("-B " + tree.group(1)) in text,
                      "BOOT_REPORT names a program that the page's build does not make: " + where)
            else:
                check(local is not None and re.search(r"^cc %s\.c .* -o %s$" % (local.group(1), local.group(1)),
                                                      all_docs, re.M) is not None,
                      "BOOT_REPORT names a program that no cc line of the docs builds: " + where)

# systemd-analyze verify as it runs silent: it runs man on the unit's
# Documentation= page, which only an installed page answers.
for page in pages:
    for line in page.read_text().splitlines():
        if re.match(r"^\s*(?:[A-Z_]+=\S+\s+)*systemd-analyze verify ", line):
            check("--man=no" in line or re.match(r"^\s*MANPATH=\S*/share/man ", line),
                  "%s: systemd-analyze verify without --man=no or a MANPATH of the installed page: %s"
                  % (page.relative_to(root), line.strip()))

# The test scripts build in trees of their own, none of which is one that
# the README has the user build and install from.
scripts = root / "scripts"
base = re.search(r"^TEST_TREES=\$\{BOOTVAR_BUILD_DIR:-\$ROOT/(\S+)\}$", (scripts / "lib.sh").read_text(), re.M)
check(base is not None, "scripts/lib.sh does not name the test scripts' trees (TEST_TREES)")
users = set(re.findall(r"-B (build/[\w/-]+)", readme))
check(users, "the README names no build tree")
for script in sorted(scripts.glob("*.sh")):
    body = script.read_text()
    check("${BOOTVAR_BUILD_DIR:-$ROOT/build}" not in body or script.name in ("demo.sh", "bench.sh", "abi-baseline.sh", "package.sh"),
          "%s builds in build/ itself, not in the test scripts' trees" % script.name)
    for tree in re.findall(r"\$(?:OUT|TEST_TREES)/(\w+)", body) if base else []:
        check(base.group(1) + "/" + tree not in users,
              "%s builds in %s/%s, a tree that the README has the user build" % (script.name, base.group(1), tree))
check(re.search(r"^OUT=\$TEST_TREES$", (scripts / "test.sh").read_text(), re.M) is not None,
      "scripts/test.sh does not build in the test scripts' trees")

# Every file of the clone that a shell block of the README or docs/ names is
# there, and a script it runs can be run: a command copied as written finds
# what it names (the build's and the install's own files aside: build/,
# /opt/..., which the lines before them make).
repo_top = ("scripts/", "examples/", "tests/", "tools/", "service/", "docs/", "debian/", "cmake/",
            "common/", "platform/", "src/", "include/", "bench/")
for page in [root / "README.md"] + sorted((root / "docs").glob("*.md")):
    for block in blocks(page.read_text(), "sh"):
        for line in block.splitlines():
            if line.lstrip().startswith("#"):
                continue
            try:
                tokens = shlex.split(line, comments=True)
            except ValueError:
                continue
            for token in tokens:
                name = token.split("=", 1)[-1] if re.match(r"^-?-?[A-Za-z_]+=", token) else token
                name = name[2:] if name.startswith("./") else name
                if not name.startswith(repo_top) or "*" in name or "$" in name:
                    continue
                where = "%s: %s" % (page.name, line.strip())
                path = root / name.rstrip("/")
                check(path.exists(), "a command names %s, which the clone does not hold: %s" % (name, where))
                if tokens[0] in (token, "./" + name) and path.exists():
                    check(path.stat().st_mode & 0o111, "a command runs %s, which cannot be run: %s" % (name, where))

for f in failures:
    print("FAIL: " + f)
if not failures:
    print("the README's lines for a service's developer hold")
sys.exit(1 if failures else 0)
