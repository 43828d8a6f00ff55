#!/usr/bin/env python3
"""Prints the instruction tables of scripts/bench.sh from the scenario list
of bootvar_icount --list and the per-scenario costs of callgrind_cost.py.

usage: icount_table.py LIST COSTS
"""
import json
import sys


def main():
    rows = {}
    order = []
    with open(sys.argv[1]) as f:
        for line in f:
            name, kind, size, floor, target = line.split()
            rows[name] = dict(kind=kind, size=int(size), floor=floor, target=float(target))
            order.append(name)
    with open(sys.argv[2]) as f:
        for line in f:
            c = json.loads(line)
            rows[c['scenario']].update(c)

    print('Operations (instructions per call, library only, beside the floor of the same size)')
    print(f"{'operation':<20} {'size':>5} {'library':>8} {'floor':>7} {'ratio':>6} {'target':>7}")
    for name in order:
        r = rows[name]
        if r['kind'] != 'operation' or 'instr' not in r:
            continue
        fl = rows[r['floor']].get('instr', float('nan'))
        print(f"{name:<20} {r['size']:>5} {r['instr']:>8.0f} {fl:>7.0f} "
              f"{r['instr'] / fl:>6.2f} {'<= %.1f' % r['target']:>7}")
    print()
    print('Dispatch (instructions per call, callback and transport excluded)')
    print(f"{'path':<24} {'library':>8} {'allocs':>7} {'calls out':>10} {'target':>7}")
    for name in order:
        r = rows[name]
        if r['kind'] != 'dispatch' or 'instr' not in r:
            continue
        target = '<= %.0f' % r['target'] if r['target'] else '-'
        print(f"{name:<24} {r['instr']:>8.0f} {r['allocs']:>7.0f} {r['calls_out']:>10.0f} "
              f"{target:>7}")
    print()
    print('Message helpers (instructions per call)')
    print(f"{'helper':<20} {'library':>8} {'floor':>7}")
    for name in order:
        r = rows[name]
        if r['kind'] != 'helper' or 'instr' not in r:
            continue
        fl = rows[r['floor']]['instr'] if r['floor'] != '-' else None
        print(f"{name:<20} {r['instr']:>8.1f} {('%7.0f' % fl) if fl else '      -'}")


if __name__ == '__main__':
    main()
