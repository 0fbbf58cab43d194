#!/usr/bin/env python3
"""Runs the black-box cases of quorvane-join (the cases_*.py files beside
this one) against a built program.

    run_cases.py --program PATH [--launcher CMD] [--windows] [--holder PATH]
                 [--chunks DIR] [--scratch DIR] [--time-limit SECONDS]
                 [CLASS[.test_name] ...]

--launcher runs the program through another command (for example wine);
--windows expects CR LF line ends and skips what only Linux can stage;
--holder names the Windows build's hold_file.exe, which holds a file open;
--chunks names a folder of sample chunks made by make_chunks.py (made
anew when missing); --time-limit ends the run as failed after that long,
having unmounted what its cases mounted (set below CTest's own timeout,
which would kill it with no chance to). With no CLASS, every case runs.
"""
import argparse
import collections
import glob
import importlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import make_chunks
from support import CHUNK_NAMES, settings

HERE = os.path.dirname(os.path.abspath(__file__))


def case_modules():
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "cases_*.py")))
    return [importlib.import_module(name) for name in names]


def is_pe32(program):
    """Whether the Windows program is built for 32-bit x86: its PE header's
    machine field."""
    with open(program, "rb") as exe:
        header = exe.read(4096)
    pe = int.from_bytes(header[0x3C:0x40], "little")
    return header[pe:pe + 4] == b"PE\0\0" and header[pe + 4:pe + 6] == b"\x4c\x01"


def configure(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--holder")
    parser.add_argument("--chunks")
    parser.add_argument("--scratch")
    parser.add_argument("--time-limit", type=int, default=0)
    args, rest = parser.parse_known_args(argv)
    settings.time_limit = args.time_limit
    launcher = shlex.split(args.launcher)
    # A launcher given as a path is taken as the program is: the cases run
    # in folders of their own.
    if launcher and os.path.exists(launcher[0]):
        launcher[0] = os.path.abspath(launcher[0])
    settings.program = launcher + [os.path.abspath(args.program)]
    settings.windows = args.windows
    settings.pe32 = args.windows and is_pe32(args.program)
    if args.holder:
        settings.holder = launcher + [os.path.abspath(args.holder)]
    settings.scratch = tempfile.mkdtemp(prefix="join-test-", dir=args.scratch)
    settings.long_chunk_dir = args.chunks or os.path.join(settings.scratch, "chunks")
    if all(os.path.isfile(os.path.join(settings.long_chunk_dir, n)) for n in CHUNK_NAMES):
        settings.long_chunks = make_chunks.read_chunks(settings.long_chunk_dir)
    else:
        settings.long_chunks = make_chunks.write_chunks(settings.long_chunk_dir)
    return rest


class CountingResult(unittest.TextTestResult):
    """Counts every outcome, a subtest's as one of its own: a case with
    subtests counts by them, and as a whole only where it fails or skips
    outside them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.counts = collections.Counter()
        self.skip_reasons = []
        self.with_subtests = set()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.with_subtests.add(test.id())
        self.counts["passed" if err is None else "failed"] += 1

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.with_subtests:
            self.counts["passed"] += 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.counts["failed"] += 1

    def addError(self, test, err):
        super().addError(test, err)
        self.counts["failed"] += 1

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.counts["failed"] += 1

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.counts["passed"] += 1

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.counts["skipped"] += 1
        self.skip_reasons.append(reason)


def run_suite(suite, failfast=False, stream=sys.stderr):
    """Runs the suite; ends with a line of counts and one line for each
    skip with its reason, which tests/summarize.py adds up. Returns
    whether every case passed."""
    result = unittest.TextTestRunner(stream=stream, verbosity=2, failfast=failfast,
                                     resultclass=CountingResult).run(suite)
    # On standard output, which nothing else of the cases writes to, so that
    # these lines stand whole.
    counts = result.counts
    for reason in result.skip_reasons:
        print("skipped: " + " ".join(reason.split()))
    print(f"cases: {counts['passed']} passed, {counts['failed']} failed, "
          f"{counts['skipped']} skipped")
    if counts["skipped"] and not counts["passed"] and not counts["failed"]:
        # Read by CTest (SKIP_REGULAR_EXPRESSION): the class is reported
        # as skipped, not as passed.
        print("all cases skipped")
    sys.stdout.flush()
    return result.wasSuccessful()


class OutOfTime(BaseException):
    """Raised by the time limit's alarm; not an Exception, so that no case
    takes it for its own failure and goes on."""


def out_of_time(signal_number, frame):
    raise OutOfTime()


def unmount_everything_under(folder):
    """Unmounts (lazily, the deepest first) whatever is still mounted below
    `folder`: a case that ran out of time had no chance to."""
    prefix = os.path.realpath(folder) + "/"
    with open("/proc/self/mountinfo") as mounts:
        points = [line.split()[4] for line in mounts]
    for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point])


def main():
    names = configure(sys.argv[1:])
    loader = unittest.TestLoader()
    modules = case_modules()
    suite = unittest.TestSuite()
    if names:
        classes = {name: module for module in modules for name in dir(module)}
        for name in names:
            class_name = name.split(".")[0]
            if class_name not in classes:
                sys.exit(f"run_cases.py: no case class {class_name}")
            suite.addTests(loader.loadTestsFromName(name, classes[class_name]))
    else:
        for module in modules:
            suite.addTests(loader.loadTestsFromModule(module))
    try:
        # QUORVANE_CASES_FAILFAST=1 stops at the first failure: enough for
        # a build broken on purpose (tests/mutations/run).
        failfast = os.environ.get("QUORVANE_CASES_FAILFAST") == "1"
        if settings.time_limit:
            signal.signal(signal.SIGALRM, out_of_time)
            signal.alarm(settings.time_limit)
        passed = run_suite(suite, failfast)
    except OutOfTime:
        print(f"run_cases: out of time after {settings.time_limit} s; the cases that "
              "had not finished failed", file=sys.stderr)
        passed = False
    finally:
        unmount_everything_under(settings.scratch)
        shutil.rmtree(settings.scratch, ignore_errors=True)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
