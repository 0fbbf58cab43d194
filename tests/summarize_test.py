#!/usr/bin/env python3
"""The closing line of a test run counts what the cases did: a class of
cases with a failing and a skipped subtest, run as run_cases.py runs one,
and its log summed up as scripts/run-tests sums it up, must come out as
one failure and two skips, never as "0 failed"."""
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_cases  # noqa: E402
import summarize  # noqa: E402


class Sample(unittest.TestCase):
    def test_rows(self):
        for row in range(4):
            with self.subTest(row=row):
                if row == 1:
                    self.skipTest("row 1 needs a tool")
                self.assertNotEqual(row, 2)

    def test_plain(self):
        pass

    def test_skipped_whole(self):
        self.skipTest("the whole case needs a tool")


class ClosingLine(unittest.TestCase):
    def test_subtests_counted(self):
        output = io.StringIO()
        real_stdout = sys.stdout
        sys.stdout = output
        try:
            passed = run_cases.run_suite(unittest.defaultTestLoader.loadTestsFromTestCase(Sample),
                                         stream=output)
        finally:
            sys.stdout = real_stdout
        self.assertFalse(passed)
        with tempfile.TemporaryDirectory() as build:
            folder = os.path.join(build, "Testing", "Temporary")
            os.makedirs(folder)
            with open(os.path.join(folder, "LastTest.log"), "w") as log:
                log.write(output.getvalue())
            line, everything_passed = summarize.summary([build])
        self.assertFalse(everything_passed)
        # Rows 0 and 3 and the plain case passed; row 2 failed; row 1 and
        # the whole case skipped, for two reasons.
        self.assertIn("3 cases passed, 2 skipped (2 different reasons", line)
        self.assertIn("1 failed;", line)
        self.assertTrue(line.endswith("FAILED"), line)


if __name__ == "__main__":
    unittest.main(defaultTest="ClosingLine", verbosity=2)
