#!/usr/bin/env python3
"""Where the library's own instructions of one scenario of bench/icount.cc
go: runs the driver under callgrind with one count per instruction, and
prints libbootvar's disassembly (objdump) with the times each instruction
ran per call, only the instructions that ran, function by function. The
C library's share and the benchmark program's are not in it: they are the
calls that the listing shows.

usage: icount_profile.py BUILD PROGRAM SCENARIO [CALLS]
  BUILD     a build tree of scripts/bench.sh (build/bench, build/bench-i386)
  PROGRAM   bootvar_icount or bootvar_icount_no_size
  e.g.      scripts/icount_profile.py build/bench bootvar_icount_no_size is_set_sync
"""
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile


def run(build, program, scenario, calls, out):
    env = dict(os.environ)
    if program.endswith('_no_size'):
        env['LD_LIBRARY_PATH'] = os.path.join(build, 'bench', 'interface-stubs')
    subprocess.run(['valgrind', '--tool=callgrind', '--dump-instr=yes', '--compress-strings=no',
                    '--compress-pos=no', '--callgrind-out-file=' + out,
                    os.path.join(build, 'bench', program), str(calls), scenario],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def costs(path):
    """The library's file and its self cost per instruction address (the
    addresses are those of the file: callgrind gives them so for a shared
    library)."""
    lib = None
    ob = None
    cost = collections.Counter()
    after_calls = False
    with open(path) as f:
        for raw in f:
            line = raw.rstrip('\n')
            if line.startswith('ob='):
                ob = line[3:]
                if re.search(r'/libbootvar\.so', ob):
                    lib = ob
            elif line.startswith('calls='):
                after_calls = True  # the next line is the call's inclusive cost
            elif line.startswith('0x'):
                if after_calls:
                    after_calls = False
                    continue
                parts = line.split()  # address, line, Ir
                if ob == lib and lib is not None and len(parts) >= 3:
                    cost[int(parts[0], 16)] += int(parts[2])
    return lib, cost


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a listing cut short by a pager or head
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    build, program, scenario = sys.argv[1:4]
    calls = int(sys.argv[4]) if len(sys.argv) == 5 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'cg.out')
        run(build, program, scenario, calls, out)
        # The driver dumps the scenario's counts under its name: the first dump.
        dumps = sorted(p for p in os.listdir(tmp) if p.startswith('cg.out.'))
        if not dumps:
            sys.exit('no dump of ' + scenario)
        lib, cost = costs(os.path.join(tmp, dumps[0]))
    if lib is None:
        sys.exit('the scenario ran no library code')
    dis = subprocess.run(['objdump', '-d', '--no-show-raw-insn', '-C', lib],
                         capture_output=True, text=True, check=True).stdout
    print(f'{scenario} ({program}): {sum(cost.values()) / calls:.1f} instructions of '
          f'{os.path.basename(lib)} per call')
    fn = None
    shown = None
    for line in dis.splitlines():
        m = re.match(r'[0-9a-f]+ <(.*)>:$', line)
        if m:
            fn = m.group(1)
            continue
        m = re.match(r'\s+([0-9a-f]+):\s+(.*)', line)
        if not m:
            continue
        n = cost.get(int(m.group(1), 16), 0) / calls
        if n == 0:
            continue
        if shown != fn:
            print(f'--- {fn}')
            shown = fn
        print(f'{n:6.2f}  {m.group(1)}  {m.group(2)}')


if __name__ == '__main__':
    main()
