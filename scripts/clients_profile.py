#!/usr/bin/env python3
"""Splits `perf script -F comm,pid,ip,sym,dso` of a run of bootvar_e2e's section 5
(one server, one client count) into the time per call of the server and of
the clients, by the system call that each sample was taken in, or user space.

usage: clients_profile.py SERVER_COMM RUN_OUTPUT COUNT <perf-script-output
"""
import collections
import re
import sys

HZ = 2999.0  # the sampling rate that scripts/clients-profile.sh asks for
CALLS = ("epoll_wait", "recvfrom", "sendto")


def samples(lines):
    """(comm, frames) of each sample, leaf first."""
    head, frames = None, []
    for line in lines:
        if not line.strip():
            continue
        if not line[0].isspace():
            if head:
                yield head, frames
            head, frames = line.split()[0], []
        else:
            frames.append(line.split(None, 1)[-1])
    if head:
        yield head, frames


def bucket(frames):
    for frame in frames:
        for call in CALLS:
            if f"__x64_sys_{call}" in frame or f"__do_sys_{call}" in frame:
                return call
        if "__x64_sys_" in frame:
            return "other system calls"
    return "kernel, other" if frames and "[kernel" in frames[0] else "user space"


def calls_made(run_output, count):
    """Calls of the run: the table's rate times the seconds measured."""
    text = open(run_output).read()
    m = re.search(r"median of (\d+) alternating runs of ([\d.]+) s", text)
    rounds, seconds = int(m.group(1)), float(m.group(2))
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[0] == str(count):
            rates = [float(f) for f in fields[1:4] if f != "-"]
            return rates[0] * rounds * seconds
    raise SystemExit("no row for %s clients in %s" % (count, run_output))


def main():
    server, run_output, count = sys.argv[1], sys.argv[2], sys.argv[3]
    calls = calls_made(run_output, count)
    times = collections.Counter()
    for comm, frames in samples(sys.stdin):
        role = "server" if comm == server else "clients"
        times[(role, bucket(frames))] += 1
    print(f"{calls:.0f} calls; microseconds of CPU per call:")
    for role in ("server", "clients"):
        total = 0.0
        for (r, b), n in sorted(times.items()):
            if r != role:
                continue
            us = n / HZ / calls * 1e6
            total += us
            print(f"  {role:8} {b:20} {us:7.2f}")
        print(f"  {role:8} {'all':20} {total:7.2f}")


if __name__ == "__main__":
    main()
