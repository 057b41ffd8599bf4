#!/usr/bin/python3
"""Passes an MCP conversation over standard input and output through to a
server, logging every line in both directions. For tests.

    mcp_tap.py <log file> <server program> [<arguments>...]

Each log line is a JSON object {"dir": "to_server" | "from_server", "line": ...}.
The tap ends when its input ends and the server has exited, with the
server's exit status.
"""
import json
import subprocess
import sys
import threading

log_path, command = sys.argv[1], sys.argv[2:]
lock = threading.Lock()


def log(direction, raw):
    entry = {"dir": direction, "line": raw.decode("utf-8", "replace").rstrip("\n")}
    with lock, open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def from_server():
    for raw in server.stdout:
        log("from_server", raw)
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()


reader = threading.Thread(target=from_server, daemon=True)
reader.start()
for raw in sys.stdin.buffer:
    log("to_server", raw)
    server.stdin.write(raw)
    server.stdin.flush()
server.stdin.close()
reader.join()
sys.exit(server.wait())
