#!/usr/bin/env python3
"""Sums up the last CTest run of each build folder given, in one line: the
cases that passed, were skipped (with how many different reasons) and
failed, subtests each counted as a case, read from the counts each class
of cases ends with (see run_cases.py). Exits non-zero if anything failed,
or if a CTest test failed or timed out.

    summarize.py BUILD_FOLDER...
"""
import os
import re
import sys

COUNTS = re.compile(r"^cases: (\d+) passed, (\d+) failed, (\d+) skipped$", re.M)
# One line per skip, with its reason; also the whole class's line where the
# program cannot be started on this host.
SKIPPED = re.compile(r"^skipped: (.*)$", re.M)


def summary(folders):
    """Returns the closing line and whether everything passed."""
    passed = failed = ctest_failed = 0
    reasons = {}
    for folder in folders:
        log_path = os.path.join(folder, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(log_path):
            print(f"summarize: no test log in {folder}", file=sys.stderr)
            ctest_failed += 1
            continue
        with open(log_path, errors="replace") as log:
            text = log.read()
        for case_passed, case_failed, _ in COUNTS.findall(text):
            passed += int(case_passed)
            failed += int(case_failed)
        for reason in SKIPPED.findall(text):
            reasons[reason] = reasons.get(reason, 0) + 1
        ctest_failed += len(re.findall(r"^Test Failed\.", text, re.M))
        ctest_failed += len(re.findall(r"^Test time = .*\n.*Timeout", text, re.M))
    skipped = sum(reasons.values())
    everything_passed = failed == ctest_failed == 0
    line = (f"run-tests: {passed} cases passed, {skipped} skipped "
            f"({len(reasons)} different reasons; `grep ^skipped: "
            f"build*/Testing/Temporary/LastTest.log` lists them), "
            f"{failed} failed; {ctest_failed} CTest tests failed; "
            f"{'ALL PASSED' if everything_passed else 'FAILED'}")
    return line, everything_passed


def main():
    line, everything_passed = summary(sys.argv[1:])
    print(line)
    return 0 if everything_passed else 1


if __name__ == "__main__":
    sys.exit(main())
