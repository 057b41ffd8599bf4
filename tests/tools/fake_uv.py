#!/usr/bin/python3
"""Stand-in for the `uv` script runner, for tests.

It honours the one form the operator uses, `uv run --script SCRIPT [ARGS...]`:
the script is run with Debian's /usr/bin/python3 (which has python-docx, the
dependency a real `uv` would resolve from the script's inline metadata) and
the given arguments; its output, exit status and signals are the script's own
(the stand-in replaces itself with it). Any other form prints an error and
exits 2, as `uv` does for a usage error.

When FAKE_UV_LOG names a file, the whole argument list (argv[0] included) is
appended to it as one JSON array a line before anything else happens.
"""
import json
import os
import sys

log = os.environ.get("FAKE_UV_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(sys.argv) + "\n")

args = sys.argv[1:]
if len(args) < 3 or args[0] != "run" or args[1] != "--script":
    print("error: unexpected arguments: " + " ".join(args), file=sys.stderr)
    sys.exit(2)

script = args[2]
if not os.path.isfile(script):
    print(f"error: Failed to read from file `{script}`", file=sys.stderr)
    sys.exit(2)
os.execv("/usr/bin/python3", ["/usr/bin/python3", script, *args[3:]])
