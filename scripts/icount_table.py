#!/usr/bin/env python3
"""Prints the instruction tables of scripts/bench.sh for one architecture
from the scenario list of bootvar_icount --list and the per-scenario costs
of callgrind_cost.py: those of bootvar_icount, whose transport has the
stand-in's received-size call, and, when given, those of
bootvar_icount_no_size, whose transport lacks it as the platform's does.

usage: icount_table.py TITLE LIST COSTS [COSTS_NO_SIZE]
"""
import json
import sys


def read_costs(path):
    out = {}
    with open(path) as f:
        for line in f:
            c = json.loads(line)
            out[c['scenario']] = c
    return out


def main():
    title, list_path, costs_path = sys.argv[1:4]
    rows = {}
    order = []
    with open(list_path) as f:
        for line in f:
            name, kind, size, floor, target = line.split()
            rows[name] = dict(kind=kind, size=int(size), floor=floor, target=float(target))
            order.append(name)
    runs = [read_costs(costs_path)]
    if len(sys.argv) > 4:
        runs.append(read_costs(sys.argv[4]))
    both = len(runs) == 2

    def instr(run, name):
        return run.get(name, {}).get('instr', float('nan'))

    print(f'== {title}')
    print('Operations (instructions per call, library only, beside the floor of the same size;')
    print('"size call": the transport tells the received size, as the stand-in does;')
    print('"no size call": it does not, as the platform\'s transport)')
    head = f"{'operation':<20} {'size':>5} {'floor':>6} {'target':>7} {'size call':>10} {'ratio':>6}"
    if both:
        head += f" {'no size call':>13} {'ratio':>6}"
    print(head)
    for name in order:
        r = rows[name]
        if r['kind'] != 'operation':
            continue
        fl = instr(runs[0], r['floor'])
        line = f"{name:<20} {r['size']:>5} {fl:>6.0f} {'<= %.2f' % r['target']:>7}"
        for run in runs:
            v = instr(run, name)
            line += f" {v:>{10 if run is runs[0] else 13}.0f} {v / fl:>6.2f}"
        print(line)
    print()
    print('Where they go (the first run\'s figures): the C library\'s allocation (malloc, free),')
    print('its other functions (memset, strnlen, memchr, memcpy, strcpy, strncpy; "unnamed" where the C')
    print('library has no local symbols), and the rest: the library\'s own code, or the floor\'s.')
    print('"over": instructions above the target (floor x target), when above it')
    head = (f"{'operation':<20} {'instr':>6} {'max':>6} {'over':>5} {'alloc':>6} {'C other':>8}"
            f" {'own':>5}   {'floor':>5} {'alloc':>6} {'C other':>8} {'own':>5}   C functions")
    print(head)

    def split(c):
        libc = c.get('libc', {})
        alloc = libc.get('malloc', 0) + libc.get('free', 0)
        other = sum(v for k, v in libc.items() if k not in ('malloc', 'free'))
        return alloc, other, c.get('instr', float('nan')) - alloc - other

    for name in order:
        r = rows[name]
        if r['kind'] != 'operation':
            continue
        c = runs[0].get(name, {})
        f = runs[0].get(r['floor'], {})
        v = c.get('instr', float('nan'))
        top = f.get('instr', float('nan')) * r['target']
        over = f"{v - top:>5.0f}" if v > top else f"{'-':>5}"
        a, o, own = split(c)
        fa, fo, fown = split(f)
        detail = ' '.join(f"{k} {c['libc'][k]:.0f}" for k in sorted(c.get('libc', {})))
        print(f"{name:<20} {v:>6.0f} {top:>6.0f} {over} {a:>6.0f} {o:>8.0f} {own:>5.0f}"
              f"   {f.get('instr', float('nan')):>5.0f} {fa:>6.0f} {fo:>8.0f} {fown:>5.0f}   {detail}")
    print()
    print('Dispatch (instructions per call, callback and transport excluded)')
    head = f"{'path':<24} {'allocs':>7} {'target':>7} {'size call':>10} {'calls out':>10}"
    if both:
        head += f" {'no size call':>13} {'calls out':>10}"
    print(head)
    for name in order:
        r = rows[name]
        if r['kind'] != 'dispatch':
            continue
        target = '<= %.0f' % r['target'] if r['target'] else '-'
        line = f"{name:<24} {runs[0].get(name, {}).get('allocs', float('nan')):>7.0f} {target:>7}"
        for run in runs:
            c = run.get(name, {})
            line += (f" {c.get('instr', float('nan')):>{10 if run is runs[0] else 13}.0f}"
                     f" {c.get('calls_out', float('nan')):>10.0f}")
        print(line)
    print()
    print('Message helpers (instructions per call)')
    print(f"{'helper':<20} {'library':>8} {'floor':>7}")
    for name in order:
        r = rows[name]
        if r['kind'] != 'helper':
            continue
        fl = instr(runs[0], r['floor']) if r['floor'] != '-' else None
        print(f"{name:<20} {instr(runs[0], name):>8.1f} {('%7.0f' % fl) if fl else '      -'}")
    print()


if __name__ == '__main__':
    main()
