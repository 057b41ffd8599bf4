#!/usr/bin/python3
"""The change feed's cost and speed, measured from outside on a running service.

  live_bench.py PORT PID VAULT [--burst 1000] [--idle 20]

1. RSS of the service before any client asked for /api/changes (no watches).
2. Opens GET /api/changes (the service scans the vault and adds its watches),
   waits for the hello and a few seconds, reads RSS again and counts the
   inotify watches of the process (/proc/PID/fdinfo).
3. Idle: the service's CPU ticks (utime + stime) over --idle seconds with the
   stream open and nothing changing.
4. Burst: rewrites comments.md of --burst projects, one after the other, as a
   second program would (a temporary file renamed over each), and reads the
   stream until an event has named every one of them: the time from the
   first write to the first event, the time from the last write to the last
   event, and how many events came (coalesced per item).
Prints one JSON object.
"""
import http.client
import json
import os
import select
import sys
import threading
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def watches(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                n += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return n


class Stream:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.conn.request("GET", "/api/changes")
        self.res = self.conn.getresponse()
        assert self.res.status == 200, self.res.status

    def next_event(self):
        while True:
            line = self.res.fp.readline()
            if not line:
                return None
            if line.startswith(b"data: "):
                return time.monotonic(), json.loads(line[6:])


def main():
    port, pid, vault = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    burst = int(sys.argv[sys.argv.index("--burst") + 1]) if "--burst" in sys.argv else 1000
    idle = float(sys.argv[sys.argv.index("--idle") + 1]) if "--idle" in sys.argv else 20
    out = {"rss_before_kb": rss_kb(pid), "watches_before": watches(pid)}

    t0 = time.monotonic()
    stream = Stream(port)
    _, hello = stream.next_event()
    out["hello_ms"] = round((time.monotonic() - t0) * 1000, 1)
    out["hello"] = hello
    time.sleep(3)
    out["rss_watching_kb"] = rss_kb(pid)
    out["watches"] = watches(pid)
    out["rss_growth_kb"] = out["rss_watching_kb"] - out["rss_before_kb"]

    c0 = cpu_ticks(pid)
    time.sleep(idle)
    out["idle_seconds"] = idle
    out["idle_cpu_ticks"] = cpu_ticks(pid) - c0
    out["clock_ticks_per_s"] = os.sysconf("SC_CLK_TCK")

    projects = sorted(p for p in os.listdir(os.path.join(vault, "projects")) if not p.startswith("."))[:burst]
    # The stream is read on a thread of its own, each event stamped as it
    # arrives, while this thread writes.
    arrivals = {}
    counts = {"events": 0, "resyncs": 0}
    done = threading.Event()

    def read():
        while len(arrivals) < len(projects):
            got = stream.next_event()
            if got is None:
                break
            at, e = got
            counts["events"] += 1
            if e.get("type") == "resync":
                counts["resyncs"] += 1
            if e.get("scope") == "project" and e.get("part") == "comments":
                arrivals.setdefault(e.get("id"), at)
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    if projects:
        reader.start()
    written = {}
    first_write = time.monotonic()
    for slug in projects:
        path = os.path.join(vault, "projects", slug, "comments.md")
        text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        tmp = os.path.join(vault, "projects", slug, ".bench-comments.md")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        os.replace(tmp, path)
        written[slug] = time.monotonic()
    last_write = time.monotonic()
    if projects:
        done.wait(30)
    latencies = sorted((arrivals[s] - written[s]) * 1000 for s in projects if s in arrivals)
    pending = [s for s in projects if s not in arrivals]
    events = counts["events"]
    resyncs = counts["resyncs"]
    last_event = max(arrivals.values()) if arrivals else None
    if latencies:
        out["burst_latency_ms_p50"] = round(latencies[len(latencies) // 2], 1)
        out["burst_latency_ms_p99"] = round(latencies[int(len(latencies) * 0.99) - 1], 1)
        out["burst_latency_ms_max"] = round(latencies[-1], 1)
    first_event = min(arrivals.values()) if arrivals else None
    out["burst_files"] = len(projects)
    out["burst_write_ms"] = round((last_write - first_write) * 1000, 1)
    out["burst_first_event_after_first_write_ms"] = round((first_event - first_write) * 1000, 1) if first_event else None
    out["burst_last_event_after_last_write_ms"] = round((last_event - last_write) * 1000, 1) if last_event else None
    out["burst_events"] = events
    out["burst_resyncs"] = resyncs
    out["burst_items_missing"] = len(pending)
    time.sleep(2)
    out["rss_after_burst_kb"] = rss_kb(pid)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
