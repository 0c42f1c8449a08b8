#!/usr/bin/python3
"""Reads what scripts/bench left in RESULTS (Google Benchmark and hyperfine JSON, peak.tsv, the
composed message sizes) and prints the summary table as Markdown; writes RESULTS/throughput.tsv for
the plot.

    summarize.py RESULTS NPROC
"""
import datetime
import json
import os
import subprocess
import sys

MiB = 1 << 20


def load(results, name):
    with open(os.path.join(results, name)) as f:
        return json.load(f)


def gbench_medians(doc):
    """run name -> (real time in seconds, bytes per second) of the median aggregate, or of the
    single run when there were no repetitions."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    out = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/min_time")[0]
        out[name] = (b["real_time"] * scale[b["time_unit"]], b.get("bytes_per_second"))
    return out


def hyperfine(results, name):
    """label -> median wall seconds, user + system seconds (means)."""
    doc = load(results, name + ".json")
    return {r["command"]: (r["median"], r["user"] + r["system"]) for r in doc["results"]}


def peaks(results):
    out = {}
    with open(os.path.join(results, "peak.tsv")) as f:
        for line in f:
            name, kib = line.split()
            out[name] = int(kib) / 1024.0
    return out


def size_of(results, name):
    with open(os.path.join(results, name)) as f:
        return int(f.read())


def fmt_time(seconds):
    if seconds < 1e-3:
        return "%.1f µs" % (seconds * 1e6)
    if seconds < 1:
        return "%.1f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def verdict(ok):
    return "yes" if ok else "**no**"


def main(argv):
    results, nproc = argv[1], argv[2]
    b64 = gbench_medians(load(results, "bench_base64.json"))
    comp = gbench_medians(load(results, "bench_compose.json"))
    peak = peaks(results)
    msg100 = size_of(results, "msg-100.size") / MiB
    msg25 = size_of(results, "msg-25.size") / MiB
    dry = hyperfine(results, "dry100")
    dry.update(hyperfine(results, "dry100-python"))
    send = hyperfine(results, "send25")
    send.update(hyperfine(results, "send25-curl-f"))

    try:
        commit = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    print("Machine: nproc = %s (%s); %s UTC; commit %s." % (
        nproc, model, datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), commit))
    print("In-process figures are Google Benchmark medians; whole-process times are hyperfine")
    print("medians (wall clock); peak RSS is GNU time's %M of one run. 1 GB = 10^9 bytes.")
    print()

    rows = []

    def row(goal, what, qel, anchor, ratio, limit, ok):
        rows.append((goal, what, qel, anchor, ratio, limit, verdict(ok) if ok is not None else ""))

    enc_t, enc_bps = b64["Encode/64MiB"]
    row("encoder", "base64_encode of 64 MiB, in process", "%.2f GB/s (%s)" % (enc_bps / 1e9, fmt_time(enc_t)),
        "", "", "≥ 1.5 GB/s", enc_bps >= 1.5e9)
    for size in ("1MiB", "64MiB"):
        lines_t = b64["EncodeLines/" + size][0]
        one_t = b64["EncodeTo/" + size][0]
        row("encoder", "base64_encode_lines vs one buffer, %s" % size.replace("MiB", " MiB"),
            "%s (%.2f GB/s)" % (fmt_time(lines_t), b64["EncodeLines/" + size][1] / 1e9),
            "one buffer: %s (%.2f GB/s)" % (fmt_time(one_t), b64["EncodeTo/" + size][1] / 1e9),
            "%.2f" % (lines_t / one_t), "≤ 1.3", lines_t / one_t <= 1.3)

    q, b, p = dry["qelmail --dry-run"][0], dry["base64 -w 72"][0], dry["python3 email"][0]
    row("dry run", "--dry-run, 100 MiB attachment, to /dev/null", fmt_time(q), "base64 -w 72: %s" % fmt_time(b),
        "%.2f" % (q / b), "≤ 1.0", q / b <= 1.0)
    row("dry run", "(anchor) same mail, Python email", fmt_time(q), "python3 email: %s" % fmt_time(p),
        "%.3f" % (q / p), "", None)
    limit = 1.1 * msg100 + 16
    row("dry run", "peak RSS (message %.1f MiB)" % msg100, "%.1f MiB" % peak["dry100.qelmail"],
        "base64 %.1f MiB, python %.1f MiB" % (peak["dry100.base64"], peak["dry100.python"]),
        "%.2f × message" % (peak["dry100.qelmail"] / msg100), "≤ %.1f MiB" % limit,
        peak["dry100.qelmail"] <= limit)

    qs, ct, cf = send["qelmail send"][0], send["curl -T message"][0], send["curl -F compose+send"][0]
    row("send", "compose and send 25 MiB to smtp-sink", fmt_time(qs), "curl -T message: %s" % fmt_time(ct),
        "%.2f" % (qs / ct), "≤ 1.2", qs / ct <= 1.2)
    row("send", "", fmt_time(qs), "curl -F compose+send: %s" % fmt_time(cf), "%.2f" % (qs / cf), "≤ 0.25",
        qs / cf <= 0.25)
    limit = 1.15 * msg25 + 16
    row("send", "peak RSS (message %.1f MiB)" % msg25, "%.1f MiB" % peak["send25.qelmail"],
        "curl -T %.1f MiB, curl -F %.1f MiB" % (peak["send25.curl_t"], peak["send25.curl_f"]),
        "%.2f × message" % (peak["send25.qelmail"] / msg25), "≤ %.1f MiB" % limit,
        peak["send25.qelmail"] <= limit)

    if "spool1g.queue" in peak:
        worst = max(peak["spool1g.retry"], peak["spool1g.queue"])
        row("spool", "peak RSS, 1 GiB attachment, --retry 1 / --retry 1 --queue",
            "%.1f MiB / %.1f MiB" % (peak["spool1g.retry"], peak["spool1g.queue"]),
            "lone send %.1f MiB" % peak["spool1g.plain"], "", "≤ 32 MiB", worst <= 32)
    if "flush256" in peak:
        row("spool", "peak RSS, --flush-queue of one entry with a 256 MiB attachment",
            "%.1f MiB" % peak["flush256"], "", "", "≤ 32 MiB", peak["flush256"] <= 32)
    if "sendmail256" in peak:
        row("spool", "peak RSS, sendmail mode, 256 MiB message on standard input",
            "%.1f MiB" % peak["sendmail256"], "", "", "≤ 32 MiB", peak["sendmail256"] <= 32)
    if "sendmail256-pipe" in peak:
        row("spool", "peak RSS, sendmail mode, the same message through a pipe",
            "%.1f MiB" % peak["sendmail256-pipe"], "", "", "≤ 32 MiB", peak["sendmail256-pipe"] <= 32)

    per_mib = {}
    for mib in (1, 16, 256):
        per_mib[mib] = comp["CreatMessage/%dMiB" % mib][0] / mib
    spread = max(per_mib.values()) / min(per_mib.values())
    row("scaling", "CreatMessage per MiB at 1 / 16 / 256 MiB, in process",
        " / ".join("%.3f ms" % (per_mib[m] * 1e3) for m in (1, 16, 256)), "", "%.2f (max / min)" % spread,
        "≤ 1.5", spread <= 1.5)

    print("| goal | measurement | qelmail | anchor | ratio | limit | met |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()

    # Whole-process composition against size, and the plot's data.
    start = hyperfine(results, "size0")["qelmail --dry-run"][0]
    print("Whole-process composition (dry run to /dev/null; Python writes its bytes to /dev/null).")
    print("Per MiB for qelmail leaves out its start-up, the run with an empty attachment (%s)." %
          fmt_time(start))
    print()
    print("| attachment | qelmail --dry-run | qelmail ms/MiB past start-up | base64 -w 72 | python3 email |")
    print("|---|---|---|---|---|")
    with open(os.path.join(results, "throughput.tsv"), "w") as tsv:
        tsv.write("# MiB\tqelmail_MiB/s\tbase64_MiB/s\tpython_MiB/s\n")
        for mib in (1, 4, 16, 64, 256):
            h = hyperfine(results, "size%d" % mib)
            h.update(hyperfine(results, "size%d-python" % mib))
            q, b, p = h["qelmail --dry-run"][0], h["base64 -w 72"][0], h["python3 email"][0]
            tsv.write("%d\t%.1f\t%.1f\t%.2f\n" % (mib, mib / q, mib / b, mib / p))
            print("| %d MiB | %s (%.0f MiB/s) | %.3f | %s (%.0f MiB/s) | %s (%.1f MiB/s) |" % (
                mib, fmt_time(q), mib / q, (q - start) * 1e3 / mib, fmt_time(b), mib / b, fmt_time(p), mib / p))
    print()
    print("In-process benchmarks (medians):")
    print()
    print("| benchmark | time | throughput |")
    print("|---|---|---|")
    for name, (t, bps) in list(b64.items()) + list(comp.items()):
        print("| %s | %s | %s |" % (name, fmt_time(t), "%.2f GB/s" % (bps / 1e9) if bps else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
