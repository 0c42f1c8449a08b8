#!/usr/bin/python3
"""Runs commands as alternating pairs (A B A B ...), so that a change in the machine's load falls on
both, and records the wall time, the peak RSS and the CPU time of every run. Each command runs under
GNU time (`/usr/bin/time -f %M`), which reports the peak RSS of the command itself (a child forked
from this Python process would count this process's pages too); the wall time and the CPU time,
taken here, include the few hundred microseconds of GNU time's own start, the same for both sides.
Every command gets no standard input and its output is thrown away; a run that fails or takes
longer than the limit stops the benchmark.

    pairs.py [--before SHELL-COMMAND] OUT.json RUNS WARMUP LABEL COMMAND [LABEL COMMAND]

With --before, the shell command runs before every run of either side, untimed (a fresh copy of a
queue, say, and a sync, so that no run pays for the last one's writes).

COMMAND is split as a shell would split it. OUT.json gets
{"labels": [...], "runs": {label: [[seconds, peak KiB, CPU seconds], ...]}}; the medians, minima and
the ratios of the first command to the second are printed (wall time, and the median CPU time).
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LIMIT_SECONDS = 600


def run_once(argv):
    """(wall seconds, peak RSS KiB, CPU seconds) of one run of argv.

    The wait blocks until the child ends (a timer kills a child over the limit): Popen.wait with a
    timeout polls with sleeps of up to 50 ms, which would round every time up to its next poll."""
    with tempfile.NamedTemporaryFile("r", prefix="pairs-peak-") as peak:
        command = ["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv
        killed = []
        start = time.perf_counter()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        timer = threading.Timer(LIMIT_SECONDS, lambda: (killed.append(True), proc.kill()))
        timer.start()
        # wait4's usage counts the child and the descendants it waited for: the command, in
        # microseconds (GNU time prints only hundredths).
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        timer.cancel()
        if killed:
            raise SystemExit("pairs.py: %s took more than %d s" % (argv[0], LIMIT_SECONDS))
        if proc.returncode != 0:
            raise SystemExit("pairs.py: %s ended with status %d" % (argv[0], proc.returncode))
        return elapsed, int(peak.read().split()[-1]), usage.ru_utime + usage.ru_stime


def main(argv):
    before = None
    if len(argv) > 2 and argv[1] == "--before":
        before, argv = argv[2], argv[:1] + argv[3:]
    out, runs, warmup = argv[1], int(argv[2]), int(argv[3])
    labels, commands = argv[4::2], [shlex.split(c) for c in argv[5::2]]
    if not labels or len(labels) != len(commands):
        raise SystemExit(__doc__)
    def prepare():
        if before is not None:
            subprocess.run(["/bin/sh", "-c", before], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           check=True, timeout=LIMIT_SECONDS)

    for _ in range(warmup):
        for command in commands:
            prepare()
            run_once(command)
    results = {label: [] for label in labels}
    for _ in range(runs):
        for label, command in zip(labels, commands):
            prepare()
            results[label].append(run_once(command))
    with open(out, "w") as f:
        json.dump({"labels": labels, "runs": results}, f, indent=1)
    medians, cpus = [], []
    for label in labels:
        times = [run[0] for run in results[label]]
        peak = max(run[1] for run in results[label]) / 1024
        medians.append((statistics.median(times), min(times)))
        cpus.append(statistics.median(run[2] for run in results[label]))
        print("  %-28s median %8.3f s  min %8.3f s  peak RSS %7.1f MiB  CPU %8.3f s" % (
            label, medians[-1][0], medians[-1][1], peak, cpus[-1]))
    if len(medians) == 2:
        print("  ratio: median %.3f, min %.3f; CPU %.3f" % (medians[0][0] / medians[1][0],
                                                          medians[0][1] / medians[1][1],
                                                          cpus[0] / cpus[1] if cpus[1] else float("nan")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
