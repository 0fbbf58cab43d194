# The few safety sentences that the manual page and the Windows read-me give
# their readers come from doc/safety-summary.txt, which README also holds
# and scripts/check-safety-summary compares with SAFETY.md: one text, so
# that no reader is told a promise SAFETY.md does not make.
# QUORVANE_SAFETY_SUMMARY is the text as it stands; QUORVANE_SAFETY_SUMMARY_ROFF
# the same for the manual page (paragraphs, minus signs, no line that roff
# would take for a request).
file(READ "${PROJECT_SOURCE_DIR}/doc/safety-summary.txt" QUORVANE_SAFETY_SUMMARY)
string(STRIP "${QUORVANE_SAFETY_SUMMARY}" QUORVANE_SAFETY_SUMMARY)
set(roff "${QUORVANE_SAFETY_SUMMARY}")
string(REPLACE "\\" "\\e" roff "${roff}")
string(REPLACE " -" " \\-" roff "${roff}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" roff "${roff}")
string(REPLACE "\n\n" "\n.PP\n" roff "${roff}")
set(QUORVANE_SAFETY_SUMMARY_ROFF "${roff}")
