#!/usr/bin/env python3
"""Checks the Linux executable as a file: position-independent (it loads at
a random address), full RELRO (its relocated data read-only once loaded),
and a stack that is not executable.

    elf_hardening_test.py --exe PATH --readelf PATH [unittest arguments]
"""
import argparse
import re
import subprocess
import sys
import unittest

ARGS = None


def readelf(*options):
    return subprocess.run([ARGS.readelf, "-W", *options, ARGS.exe], check=True,
                          capture_output=True, text=True).stdout


class Hardening(unittest.TestCase):

    def test_position_independent(self):
        self.assertRegex(readelf("-h"), r"Type:\s+DYN ",
                         "not position-independent: it always loads at one address")

    def test_full_relro(self):
        self.assertIn("GNU_RELRO", readelf("-l"), "no RELRO segment")
        dynamic = readelf("-d")
        self.assertTrue(re.search(r"\(FLAGS\)\s+.*BIND_NOW", dynamic) or
                        re.search(r"\(FLAGS_1\)\s+.*\bNOW\b", dynamic),
                        "RELRO only partial: relocations are not all made at load time")

    def test_stack_not_executable(self):
        stack = re.search(r"GNU_STACK\s+.*\s(RWE?)\s", readelf("-l"))
        self.assertIsNotNone(stack, "no GNU_STACK segment")
        self.assertEqual(stack.group(1), "RW")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--readelf", required=True)
    ARGS, rest = parser.parse_known_args(sys.argv[1:])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
