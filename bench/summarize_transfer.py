#!/usr/bin/python3
"""Reads the alternating-pair results of scripts/bench's transfer section (pairs.py JSON files in
RESULTS) and prints the transfer goals as a Markdown table, with the median and the minimum of each
side and their ratios; writes RESULTS/transfer.tsv for the plot of time and peak RSS against size.

    summarize_transfer.py RESULTS
"""
import json
import os
import statistics
import sys

SIZES = (1, 16, 64, 256, 1024)


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        doc = json.load(f)
    out = {}
    for label in doc["labels"]:
        runs = doc["runs"][label]
        times = [run[0] for run in runs]
        out[label] = {"median": statistics.median(times), "min": min(times),
                      "peak": max(run[1] for run in runs) / 1024.0, "times": times,
                      "cpu": statistics.median(run[2] for run in runs) if all(len(run) > 2 for run in runs)
                      else float("nan")}
    return doc["labels"], out


def fmt(seconds):
    return "%.1f ms" % (seconds * 1e3) if seconds < 1 else "%.2f s" % seconds


def verdict(ok):
    return "yes" if ok else "**no**"


def pair_row(rows, results, name, goal, what, limit):
    labels, r = load(results, name)
    a, b = r[labels[0]], r[labels[1]]
    ratio, ratio_min = a["median"] / b["median"], a["min"] / b["min"]
    rows.append((goal, what, "%s (min %s)" % (fmt(a["median"]), fmt(a["min"])),
                 "%s: %s (min %s)" % (labels[1], fmt(b["median"]), fmt(b["min"])),
                 "%.3f (min %.3f)" % (ratio, ratio_min), "" if limit is None else "≤ %s" % limit,
                 "" if limit is None else verdict(ratio <= limit)))
    return a, b


def main(argv):
    results = argv[1]
    rows = []
    pair_row(rows, results, "xfer256", "send", "256 MiB attachment to the fast sink, no TLS", 0.5)
    pair_row(rows, results, "xfer256-tls", "send", "the same under STARTTLS (curl --ssl-reqd)", 0.45)
    pair_row(rows, results, "plain256-socat", "send", "256 MiB, no TLS, against socat -b 1048576 of the same bytes", 1.1)
    peaks = {}
    with open(os.path.join(results, "transfer.tsv"), "w") as tsv:
        tsv.write("# MiB\tqelmail_s\tcurl_s\tqelmail_peak_MiB\tcurl_peak_MiB\n")
        for mib in SIZES:
            labels, r = load(results, "xfer%d" % mib)
            q, c = r[labels[0]], r[labels[1]]
            peaks[mib] = q["peak"]
            tsv.write("%d\t%.4f\t%.4f\t%.1f\t%.1f\n" % (mib, q["median"], c["median"], q["peak"], c["peak"]))
    top = max(peaks.values())
    rows.append(("send", "peak RSS, 1 MiB to 1 GiB attachments",
                 " / ".join("%.1f" % peaks[m] for m in SIZES) + " MiB", "", "", "≤ 32 MiB", verdict(top <= 32)))
    pair_row(rows, results, "rcpt500", "recipients", "one mail to 500 recipients, 20 ms per round trip", 0.05)
    q, p = pair_row(rows, results, "many1000", "many mails", "1000 small mails, one process, STARTTLS", 0.5)
    labels, one = load(results, "one-tls")
    curl_one = one[labels[1]]["median"]
    per_mail = q["median"] / 1000
    rows.append(("many mails", "per mail, against a curl -T process for one mail", "%.3f ms" % (per_mail * 1e3),
                 "curl -T, one mail, STARTTLS: %s" % fmt(curl_one), "%.4f" % (per_mail / curl_one), "", ""))
    q, c = pair_row(rows, results, "one-system-store", "one small mail",
                    "one small mail per process, STARTTLS, the system trust store", 0.5)
    rows.append(("one small mail", "the same, CPU time (user and system, median)", fmt(q["cpu"]),
                 "curl: %s" % fmt(c["cpu"]), "%.3f" % (q["cpu"] / c["cpu"]), "≤ 1.0",
                 verdict(q["cpu"] <= c["cpu"])))
    pair_row(rows, results, "one-rtt20", "one small mail", "one small mail per process, STARTTLS, 20 ms per round trip",
             0.72)
    pair_row(rows, results, "many1000-chunking", "CHUNKING", "1000 small mails, one connection, BDAT against DATA", 0.6)
    pair_row(rows, results, "one-rtt20-chunking", "CHUNKING",
             "one small mail, STARTTLS, a CHUNKING sink answering 20 ms late", 0.65)
    pair_row(rows, results, "one-link20-chunking", "CHUNKING",
             "one small mail, STARTTLS, a CHUNKING sink over a 20 ms link (every segment delayed)", 0.65)
    pair_row(rows, results, "small", "one small mail", "one small mail per process, no TLS", 1.05)
    pair_row(rows, results, "version", "start-up", "--version per process (msmtp --version)", 1.0)
    pair_row(rows, results, "queue256", "queue", "256 MiB attachment with --queue DIR, the server up", 1.3)
    # The goal for this one is set against msmtp, which is not run here: curl -T is the anchor.
    pair_row(rows, results, "sendmail256", "sendmail mode", "256 MiB text message on standard input", None)
    pair_row(rows, results, "sendmail256-pipe", "sendmail mode", "the same through a pipe, against socat piping the same bytes", 1.5)
    pair_row(rows, results, "flush1000", "queue", "--flush-queue of 1000 small entries on a default-mounted ext4 (a fresh synced copy before each run, untimed)", 1.1)
    pair_row(rows, results, "attach1000", "dry run", "1000 attachments of 100 bytes", 0.05)
    labels, r = load(results, "dry256")
    q, b = r[labels[0]], r[labels[1]]
    worst = max(x / y for x, y in zip(q["times"], b["times"]))
    rows.append(("dry run", "--dry-run of a 256 MiB attachment, the worst pair", "%s, peak RSS %.1f MiB" % (
        fmt(q["median"]), q["peak"]), "%s: %s" % (labels[1], fmt(b["median"])), "%.3f" % worst, "≤ 0.45",
        verdict(worst <= 0.45 and q["peak"] <= 32)))
    print("Transfer goals: one run of alternating pairs (qelmail, anchor, qelmail, ...); wall time")
    print("median and minimum of each side, their ratios, and the peak RSS of the largest run.")
    print()
    print("| goal | measurement | qelmail | anchor | ratio | limit | met |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print("| attachment | qelmail send | curl -T | qelmail peak RSS | curl -T peak RSS |")
    print("|---|---|---|---|---|")
    for mib in SIZES:
        labels, r = load(results, "xfer%d" % mib)
        q, c = r[labels[0]], r[labels[1]]
        print("| %d MiB | %s | %s | %.1f MiB | %.1f MiB |" % (mib, fmt(q["median"]), fmt(c["median"]), q["peak"],
                                                             c["peak"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
