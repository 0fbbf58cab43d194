#!/usr/bin/env python3
"""Sums up the last CTest run of each build folder given, in one line: the
cases that passed, were skipped (with how many different reasons) and
failed, counted inside each CTest test, since a CTest test that runs a class
of cases passes when some of them skip. Exits non-zero if anything failed.

    summarize.py BUILD_FOLDER...
"""
import os
import re
import sys

CASE = re.compile(r"^(test_\w+) \(.*\) \.\.\. (ok|skipped (.*)|FAIL|ERROR|expected failure)$",
                  re.M)


def main():
    passed = failed = ctest_failed = 0
    reasons = {}
    for folder in sys.argv[1:]:
        log_path = os.path.join(folder, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(log_path):
            print(f"summarize: no test log in {folder}", file=sys.stderr)
            ctest_failed += 1
            continue
        with open(log_path, errors="replace") as log:
            text = log.read()
        for _, outcome, reason in CASE.findall(text):
            if outcome == "ok":
                passed += 1
            elif outcome.startswith("skipped"):
                reasons[reason] = reasons.get(reason, 0) + 1
            else:
                failed += 1
        # A test that skipped as a whole (the host cannot run the program).
        for reason in re.findall(r"^skipped: (.*)$", text, re.M):
            reasons[reason] = reasons.get(reason, 0) + 1
        ctest_failed += len(re.findall(r"^Test Failed\.", text, re.M))
        ctest_failed += len(re.findall(r"^Test time = .*\n.*Timeout", text, re.M))
    skipped = sum(reasons.values())
    print(f"run-tests: {passed} cases passed, {skipped} skipped "
          f"({len(reasons)} different reasons; `ctest -V` or LastTest.log has them), "
          f"{failed} failed; {ctest_failed} CTest tests failed; "
          f"{'ALL PASSED' if failed == ctest_failed == 0 else 'FAILED'}")
    return 1 if failed or ctest_failed else 0


if __name__ == "__main__":
    sys.exit(main())
