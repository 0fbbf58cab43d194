#!/usr/bin/env python3
"""Times contenders that each put Quorvane.rar in place in the current
folder, taking turns run by run, so that whatever else the machine does
falls on all of them alike. Each timed run is a user's first run: no
earlier archive, and nothing of an earlier run left unwritten (a sync just
before it). Prints each contender's median and the ratios of the first one
to the others.

    compare.py --runs N --label TEXT NAME=COMMAND [NAME=COMMAND ...]

COMMAND is split as a shell would split it; its output is discarded.
"""
import argparse
import os
import shlex
import statistics
import time


def timed_run(argv):
    """Runs `argv` once; returns the seconds it took."""
    os.sync()
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"compare.py: {shlex.join(argv)} failed ({status})")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--label", required=True)
    parser.add_argument("contenders", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    contenders = [(name, shlex.split(command))
                  for name, command in (c.split("=", 1) for c in args.contenders)]

    times = {name: [] for name, _ in contenders}
    for run in range(args.runs + 1):
        # Every other run in the opposite order, so no contender always
        # follows the same one.
        order = contenders if run % 2 == 0 else contenders[::-1]
        for name, argv in order:
            if os.path.exists("Quorvane.rar"):
                os.remove("Quorvane.rar")
            elapsed = timed_run(argv)
            if run > 0:  # round 0 warms up: the programs' own files cached
                times[name].append(elapsed)

    first = contenders[0][0]
    medians = {name: statistics.median(values) * 1000 for name, values in times.items()}
    print(f"{args.label}: {args.runs} runs each, taking turns, medians")
    for name, _ in contenders:
        print(f"  {name + ':':24} {medians[name]:8.1f} ms")
    for name, _ in contenders[1:]:
        print(f"  {first + ' / ' + name + ':':24} {medians[first] / medians[name]:8.2f}")


if __name__ == "__main__":
    main()
