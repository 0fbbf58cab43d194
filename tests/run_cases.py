#!/usr/bin/env python3
"""Runs the black-box cases of quorvane-join (the cases_*.py files beside
this one) against a built program.

    run_cases.py --program PATH [--launcher CMD] [--windows] [--holder PATH]
                 [--chunks DIR] [--scratch DIR] [CLASS[.test_name] ...]

--launcher runs the program through another command (for example wine);
--windows expects CR LF line ends and skips what only Linux can stage;
--holder names the Windows build's hold_file.exe, which holds a file open;
--chunks names a folder of sample chunks made by make_chunks.py (made
anew when missing). With no CLASS, every case runs.
"""
import argparse
import glob
import importlib
import os
import shlex
import shutil
import sys
import tempfile
import unittest

import make_chunks
from support import CHUNK_NAMES, settings

HERE = os.path.dirname(os.path.abspath(__file__))


def case_modules():
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "cases_*.py")))
    return [importlib.import_module(name) for name in names]


def configure(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--holder")
    parser.add_argument("--chunks")
    parser.add_argument("--scratch")
    args, rest = parser.parse_known_args(argv)
    launcher = shlex.split(args.launcher)
    # A launcher given as a path is taken as the program is: the cases run
    # in folders of their own.
    if launcher and os.path.exists(launcher[0]):
        launcher[0] = os.path.abspath(launcher[0])
    settings.program = launcher + [os.path.abspath(args.program)]
    settings.windows = args.windows
    if args.holder:
        settings.holder = launcher + [os.path.abspath(args.holder)]
    settings.scratch = tempfile.mkdtemp(prefix="join-test-", dir=args.scratch)
    settings.long_chunk_dir = args.chunks or os.path.join(settings.scratch, "chunks")
    if all(os.path.isfile(os.path.join(settings.long_chunk_dir, n)) for n in CHUNK_NAMES):
        settings.long_chunks = make_chunks.read_chunks(settings.long_chunk_dir)
    else:
        settings.long_chunks = make_chunks.write_chunks(settings.long_chunk_dir)
    return rest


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
        result = unittest.TextTestRunner(verbosity=2, failfast=failfast).run(suite)
    finally:
        shutil.rmtree(settings.scratch, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
