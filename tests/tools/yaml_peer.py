#!/usr/bin/python3
"""Reference reader and writer for the YAML differential tests.

Reads one JSON request on standard input:
    {"load": [yaml text, ...], "dump": [tagged value, ...]}
and writes one JSON answer on standard output:
    {"load": [tagged value or {"error": text}, ...], "dump": [yaml text, ...]}

Loading is yaml.safe_load; dumping is yaml.safe_dump(value, sort_keys=False,
allow_unicode=True, default_flow_style=False). Values travel as tagged JSON so
that types JSON lacks survive the trip:
    ["null"]  ["bool", b]  ["int", "decimal text"]  ["float", "repr text"]
    ["str", s]  ["date", "YYYY-MM-DD"]
    ["datetime", [y, mo, d, h, mi, s, us, offset minutes or null]]
    ["list", [v, ...]]  ["dict", [[k, v], ...]]
Exits non-zero when the yaml module cannot be imported.
"""
import datetime
import json
import sys

import yaml


def tag(v):
    if v is None:
        return ["null"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, str):
        return ["str", v]
    if isinstance(v, datetime.datetime):
        off = v.utcoffset()
        minutes = None if off is None else int(off.total_seconds()) // 60
        return ["datetime", [v.year, v.month, v.day, v.hour, v.minute, v.second,
                             v.microsecond, minutes]]
    if isinstance(v, datetime.date):
        return ["date", v.isoformat()]
    if isinstance(v, list):
        return ["list", [tag(x) for x in v]]
    if isinstance(v, dict):
        return ["dict", [[tag(k), tag(x)] for k, x in v.items()]]
    return ["other", repr(v)]


def untag(t):
    kind = t[0]
    if kind == "null":
        return None
    if kind == "bool":
        return bool(t[1])
    if kind == "int":
        return int(t[1])
    if kind == "float":
        return float(t[1])
    if kind == "str":
        return t[1]
    if kind == "date":
        return datetime.date.fromisoformat(t[1])
    if kind == "datetime":
        y, mo, d, h, mi, s, us, off = t[1]
        tz = None if off is None else datetime.timezone(datetime.timedelta(minutes=off))
        return datetime.datetime(y, mo, d, h, mi, s, us, tzinfo=tz)
    if kind == "list":
        return [untag(x) for x in t[1]]
    if kind == "dict":
        return {untag(k): untag(v) for k, v in t[1]}
    raise ValueError("unknown tag %r" % (kind,))


def main():
    request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    loaded = []
    for text in request.get("load", []):
        try:
            loaded.append(tag(yaml.safe_load(text)))
        except Exception as e:  # the kind of failure is what is compared
            loaded.append({"error": "%s: %s" % (type(e).__name__, e)})
    dumped = [yaml.safe_dump(untag(t), sort_keys=False, allow_unicode=True,
                             default_flow_style=False)
              for t in request.get("dump", [])]
    sys.stdout.write(json.dumps({"load": loaded, "dump": dumped}))


if __name__ == "__main__":
    main()
