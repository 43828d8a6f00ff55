#!/usr/bin/env python3
"""Reads the callgrind dumps of bench/icount.cc (one per scenario) and
prints, per scenario, the instructions per call that libbootvar executes
itself: the inclusive cost of every call from outside the library into it,
less the inclusive cost of every call from the library into the benchmark
program, which holds the transport, the info library, the sink and the
callbacks. The C library and the loader stay counted, so allocation and
string functions are the library's. Transfers through the library's own PLT
stubs are counted to the library, as its code executes them. A floor
scenario has no library calls: its cost is that of the floor functions.

usage: callgrind_cost.py PROGRAM CALLS DUMP...   (prints JSON lines)
"""
import json
import re
import sys


def parse(path):
    """Returns (trigger, edges, self_cost) with edges as a list of
    (caller_ob, caller_fn, callee_ob, callee_fn, calls, inclusive)."""
    trigger = None
    ob = fn = None
    cob = cfn = None
    pending_calls = None
    edges = []
    self_cost = {}
    with open(path) as f:
        for raw in f:
            line = raw.rstrip('\n')
            if line.startswith('desc: Trigger: Client Request: '):
                trigger = line.split(': ', 3)[3].strip()
            elif line.startswith('ob='):
                ob = line[3:]
            elif line.startswith('fn='):
                fn = line[3:]
                cob = None
            elif line.startswith('cob='):
                cob = line[4:]
            elif line.startswith('cfn='):
                cfn = line[4:]
            elif line.startswith('calls='):
                pending_calls = int(line[6:].split()[0])
            elif line and (line[0].isdigit() or line[0] in '+-*'):
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_calls is not None:
                    edges.append((ob, fn, cob if cob is not None else ob, cfn, pending_calls, cost))
                    pending_calls = None
                    cob = None
                else:
                    self_cost[(ob, fn)] = self_cost.get((ob, fn), 0) + cost
    return trigger, edges, self_cost


def main():
    program, calls = sys.argv[1], int(sys.argv[2])
    is_lib = lambda ob: ob is not None and re.search(r'/libbootvar\.so', ob) is not None
    is_prog = lambda ob: ob is not None and ob.endswith('/' + program.split('/')[-1])
    for path in sys.argv[3:]:
        trigger, edges, self_cost = parse(path)
        if not trigger:
            continue
        into = sum(c for o, _, co, _, _, c in edges if not is_lib(o) and is_lib(co))
        out = sum(c for o, _, co, _, _, c in edges if is_lib(o) and is_prog(co))
        # Calls the library makes to anything outside itself, and allocations.
        calls_out = sum(n for o, _, co, _, n, _ in edges if is_lib(o) and not is_lib(co))
        allocs = sum(n for o, _, _, cf, n, _ in edges
                     if is_lib(o) and cf in ('malloc', 'calloc', 'realloc'))
        if into:
            cost = into - out
        else:
            cost = sum(c for o, f, co, cf, _, c in edges
                       if is_prog(o) and not f.startswith('floor_') and 'floor_' in (cf or ''))
        # Where the C library's share goes: the inclusive cost of each call
        # from the library (or, for a floor, from the floor's functions)
        # into an object that is neither the library nor the program.
        if into:
            caller = lambda o, f: is_lib(o)
        else:
            caller = lambda o, f: is_prog(o) and 'floor_' in f
        libc = {}
        for o, f, co, cf, _, c in edges:
            if caller(o, f) and not is_lib(co) and not is_prog(co):
                part = c_function(cf)
                libc[part] = libc.get(part, 0) + c / calls
        print(json.dumps({'scenario': trigger, 'instr': cost / calls,
                          'calls_out': calls_out / calls, 'allocs': allocs / calls,
                          'libc': libc}))


def c_function(name):
    """The C library function that `name` implements: a variant such as
    __memset_avx2_unaligned_erms counts as memset."""
    for base in ('malloc', 'free', 'memset', 'strnlen', 'memchr', 'strncpy', 'strcpy', 'toupper'):
        if base in name:
            return base
    if 'memcpy' in name or 'memmove' in name:
        return 'memcpy'
    # A C library without its local symbols (the i386 one) names its string
    # functions' variants by address only.
    return 'unnamed' if name.startswith('0x') else name


if __name__ == '__main__':
    main()
