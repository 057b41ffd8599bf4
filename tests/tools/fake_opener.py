#!/usr/bin/python3
"""Stand-in for the desktop openers `xdg-open` (Linux) and `open` (macOS).

Both take the link or path to open as their one argument. The stand-in
appends the name it was called by and its arguments (the file name of
argv[0], then argv[1:]) as one JSON array a line to FAKE_OPENER_LOG, then:

* refuses any argument list other than exactly one argument with exit
  status 1 and a usage message on standard error, as `xdg-open` does;
* otherwise writes FAKE_OPENER_STDERR (when set) to standard error and exits
  with FAKE_OPENER_EXIT (default 0).
"""
import json
import os
import sys

log = os.environ.get("FAKE_OPENER_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\n")

if len(sys.argv) != 2:
    print(f"{os.path.basename(sys.argv[0])}: expected one argument", file=sys.stderr)
    sys.exit(1)

sys.stderr.write(os.environ.get("FAKE_OPENER_STDERR", ""))
sys.exit(int(os.environ.get("FAKE_OPENER_EXIT", "0")))
