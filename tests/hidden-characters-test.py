#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The characters the escaping for terminals hides are exactly the format
characters of the Unicode data (category Cf) and the line and paragraph
separators, from U+00A0 on (below it the controls have rules of their own).
The table in journal/display_text.cpp follows Unicode 15; Python's data
may be older, and what Unicode 15 added to Cf is named below.
    hidden-characters-test.py HELPER"""
import subprocess
import sys
import unicodedata

# Cf in Unicode 15.0 that Unicode 14.0 lacked: the Egyptian hieroglyph
# format controls U+13439..U+1343F.
ADDED_IN_15 = set(range(0x13439, 0x13440))

expected = {c for c in range(0xA0, 0x110000)
            if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) == 'Cf'}
expected |= {0x2028, 0x2029}
if tuple(int(p) for p in unicodedata.unidata_version.split('.')) < (15,):
    expected |= ADDED_IN_15
hidden = {int(line, 16) for line in subprocess.run([sys.argv[1]], check=True, stdout=subprocess.PIPE,
                                                     text=True).stdout.split()}
missing = sorted(expected - hidden)
extra = sorted(hidden - expected)
for c in missing:
    print('shown as it is, but Unicode %s says it is a format character: U+%04X' % (unicodedata.unidata_version, c))
for c in extra:
    print('hidden, but not a format character or separator: U+%04X' % c)
print('%d hidden characters checked against Unicode %s' % (len(hidden), unicodedata.unidata_version))
sys.exit(1 if missing or extra else 0)
