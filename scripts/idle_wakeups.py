#!/usr/bin/env python3
"""idle_wakeups.py SECONDS PID [PID...]: wake-ups of running processes, per thread.

Reads /proc/PID/task/*/status (voluntary_ctxt_switches: each is one wake-up
from a sleep; nonvoluntary ones are preemptions) and /proc/PID/task/*/schedstat
(CPU time) at the start and the end of a window of SECONDS, and prints JSON
lines: one per thread that woke at all, busiest first, then one per process
with its totals, wake-ups a second and CPU share of one core. A thread that
started or ended inside the window counts from its first or to its last
reading. Leave the programs alone while it runs: it measures what they do
by themselves.
"""
import json
import os
import sys
import time


def read_tasks(pid):
    out = {}
    base = f"/proc/{pid}/task"
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"{base}/{tid}/status") as f:
                status = f.read()
            with open(f"{base}/{tid}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/comm") as f:
                comm = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        out[tid] = {
            "comm": comm,
            "voluntary": int(fields.get("voluntary_ctxt_switches", "0")),
            "involuntary": int(fields.get("nonvoluntary_ctxt_switches", "0")),
            "cpu_ns": cpu_ns,
        }
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        return " ".join([os.path.basename(argv[0])] + argv[1:]) if argv else str(pid)
    except OSError:
        return str(pid)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    window = float(sys.argv[1])
    pids = sys.argv[2:]
    names = {pid: name_of(pid) for pid in pids}
    start = {pid: read_tasks(pid) for pid in pids}
    t0 = time.monotonic()
    # Threads that come and go inside the window are caught by reading
    # every second; the first reading of a thread is its start.
    last = {pid: dict(tasks) for pid, tasks in start.items()}
    while time.monotonic() - t0 < window:
        time.sleep(min(1.0, max(0.0, window - (time.monotonic() - t0))))
        for pid in pids:
            now = read_tasks(pid)
            for tid, t in now.items():
                start[pid].setdefault(tid, {**t, "voluntary": 0, "involuntary": 0, "cpu_ns": 0}
                                      if tid not in start[pid] else start[pid][tid])
                last[pid][tid] = t
    elapsed = time.monotonic() - t0
    for pid in pids:
        rows = []
        for tid, end in last[pid].items():
            begin = start[pid].get(tid, end)
            woke = end["voluntary"] - begin["voluntary"]
            rows.append({
                "pid": int(pid), "tid": int(tid), "comm": end["comm"],
                "wakeups": woke, "preempted": end["involuntary"] - begin["involuntary"],
                "per_second": round(woke / elapsed, 3),
                "cpu_ms": round((end["cpu_ns"] - begin["cpu_ns"]) / 1e6, 1),
            })
        rows.sort(key=lambda r: -r["wakeups"])
        for r in rows:
            if r["wakeups"] or r["preempted"]:
                print(json.dumps(r))
        total = sum(r["wakeups"] for r in rows)
        cpu = sum(r["cpu_ms"] for r in rows)
        print(json.dumps({
            "pid": int(pid), "process": names[pid], "window_s": round(elapsed, 1), "threads": len(rows),
            "wakeups": total, "wakeups_per_second": round(total / elapsed, 2),
            "cpu_percent": round(cpu / 10 / elapsed, 3),
        }))


if __name__ == "__main__":
    main()
