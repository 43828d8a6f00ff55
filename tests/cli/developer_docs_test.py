#!/usr/bin/env python3
"""developer_docs_test.py ROOT

What the README tells the developer of a service holds: its build lines
export the callbacks, it names SYSMGR_SERVICE_NAME and how to turn the
library's informational lines on, its receive loop is the one of the example
that the suite runs, the transport's header and docs/transport.md give the
receive options in the same words, and its Quick start says what the suite
costs in time and disk.
"""
import re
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

for f in failures:
    print("FAIL: " + f)
if not failures:
    print("the README's lines for a service's developer hold")
sys.exit(1 if failures else 0)
