"""The soak's analysis: what each job's log lost, whether the fault log allows
it, what arrived twice, and the run's summary.

    python3 bench/soak/analyze.py RUN-FOLDER

Reads, per handler, the manifest (jobs.jsonl), the job server's output
(server.out: "[exec-id] message" per received entry, "[exec-id] done" after an
end-marked one), the proxy's fault log (faults.jsonl) and the runner's console
(runner.log); and monitor.jsonl and run.json. Writes jobs.tsv (one row per job)
and summary.txt into the folder and prints the summary; returns False (exit
status 1) when a check fails.

A lost line is allowed when a fault that allows loss struck a post carrying it
(or, for a job never run, its fetch), or when its docker job ran while the
engine was killed and away. Lines the runner dropped on its own are not: the
soak's refused periods and outage stay under the 5 minutes for which
undelivered lines are kept, and a backlog at its size cap is to wait, not to
drop. A job the runner could not start (its log closed with the reason, no line
arrived) loses no lines. Nothing allows a line or an end marker twice.
"""

import collections
import json
import os
import re
import sys
import time

STREAMS = ("o", "e")
# How the runner's end-marked entry begins once a job's script has run.
SCRIPT_RAN = ("Script execution", "Script Execution", "Execution cancelled")
NUMBERED = re.compile(rb"soak ([oe]) (\d+)")
STARTED = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) INFO Executing job: JobId=(\S+)")
DROPPED = re.compile(r"Log lines dropped undelivered.*?executionID=\"?([^\s\"]+)\"?.*?count=(\d+)")


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def excused_jobs(faults_path):
    """Jobs whose log may end without its end marker, or never start."""
    out = set()
    for r in read_jsonl(faults_path):
        if r.get("allows") != "loss":
            continue
        if r.get("job"):
            out.add(r["job"])
        post = r.get("post")
        if post and post.get("end"):
            out.add(post["exec"])
    return out


class Received:
    """One pass over a job server's output: per job, how often each numbered line
    arrived, end markers, the last end-marked message, other entries, hand-outs."""

    def __init__(self, path, expected):
        self.counts = {j: {s: bytearray(n) for s, n in e.items()} for j, e in expected.items()}
        self.extra = collections.Counter()  # numbered lines beyond the expected ones
        self.joined = collections.Counter()  # entries holding a numbered line and more
        self.ends = collections.Counter()
        self.end_message = {}
        self.other = collections.Counter()
        self.handed_out = collections.Counter()
        last_other = {}
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(b"["):
                    i = line.find(b"] ")
                    if i < 0:
                        continue
                    job = line[1:i].decode(errors="replace")
                    msg = line[i + 2:].rstrip(b"\n")
                    if b"soak " in msg:
                        # Two streams merged can join lines ("soak o 5soak e 4"
                        # when a write of one falls between the pieces of a line
                        # of the other): count every numbered line in the entry.
                        if msg.startswith(b"soak ") and msg.count(b"soak ") == 1:
                            found = [msg[5:].split(b" ", 2)[:2]]
                        else:
                            found = NUMBERED.findall(msg)
                            self.joined[job] += 1
                        for item in found:
                            if len(item) != 2:
                                self.extra[job] += 1
                                continue
                            arr = self.counts.get(job, {}).get(item[0].decode())
                            n = int(item[1]) if item[1].isdigit() else -1
                            if arr is None or not 0 <= n < len(arr):
                                self.extra[job] += 1
                            elif arr[n] < 255:
                                arr[n] += 1
                    elif msg == b"done":
                        self.ends[job] += 1
                        self.end_message[job] = last_other.get(job, "")
                    else:
                        self.other[job] += 1
                        last_other[job] = msg.decode(errors="replace")
                elif line.startswith(b"job handed out: "):
                    self.handed_out[line[16:].strip().decode(errors="replace")] += 1


class Allowed:
    """The lines of one job that the fault log allows to be lost, and by which
    fault kind."""

    def __init__(self):
        self.runs = {s: [] for s in STREAMS}  # [first, last, kind]
        self.end = False
        self.job = None  # the kind of a fault that lost the job's fetch

    def add(self, post, kind):
        for s in STREAMS:
            self.runs[s].extend([a, b, kind] for a, b in post.get(s, []))
        self.end = self.end or post.get("end", False)

    def cover(self, stream, n):
        """The kind of a fault that allows line n to be lost, or None."""
        if self.job:
            return self.job
        for a, b, kind in self.runs[stream]:
            if a <= n <= b:
                return kind
        return None


def fault_summary(faults):
    kinds = collections.Counter()
    seconds = collections.Counter()
    reused = collections.Counter()
    for r in faults:
        k = r.get("kind")
        if k in (None, "schedule", "repeat"):
            continue
        kinds[k] += 1
        if "seconds" in r:
            seconds[k] += r["seconds"]
        if r.get("req_on_conn", 1) > 1:
            reused[k] += 1
    return kinds, seconds, reused


def analyze_handler(folder, handler, meta, out_rows):
    d = os.path.join(folder, handler)
    jobs = read_jsonl(os.path.join(d, "jobs.jsonl"))
    expected = {j["id"]: {"o": j["o"], "e": j["e"]} for j in jobs}
    got = Received(os.path.join(d, "server.out"), expected)
    faults = read_jsonl(os.path.join(d, "faults.jsonl"))

    allowed = collections.defaultdict(Allowed)
    repeated_lines = collections.Counter()  # lines in posts resent after reaching the server
    repeats_forwarded = []
    by_seq = {r["seq"]: r for r in faults if "seq" in r and r.get("kind") != "repeat"}
    for r in faults:
        if r.get("kind") == "repeat":
            if r.get("earlier_forwarded"):
                r["earlier_reused"] = by_seq.get(r["of"], {}).get("req_on_conn", 1) > 1
                repeats_forwarded.append(r)
                p = r["post"]
                repeated_lines[p["exec"]] += sum(b - a + 1 for s in STREAMS for a, b in p[s])
            continue
        if r.get("allows") != "loss":
            continue
        if r.get("job"):
            allowed[r["job"]].job = r["kind"]
        if r.get("post"):
            allowed[r["post"]["exec"]].add(r["post"], r["kind"])

    dropped = collections.Counter()
    warnings = 0
    started = {}
    with open(os.path.join(d, "runner.log"), errors="replace") as f:
        for line in f:
            m = DROPPED.search(line)
            if m:
                warnings += 1
                dropped[m.group(1)] += int(m.group(2))
            m = STARTED.match(line)
            if m:
                started[m.group(2)] = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
    ended = {}
    if os.path.exists(os.path.join(d, "done.txt")):
        for line in open(os.path.join(d, "done.txt")):
            parts = line.split()
            if len(parts) == 3:
                ended[parts[0]] = float(parts[1])
    # Jobs running while the engine was away lose what it had not handed over.
    t0 = meta.get("t0_epoch", 0)
    kill = [t0 + e["t"] for e in meta.get("events", []) if e["what"] == "engine killed"]
    back = [t0 + e["t"] for e in meta.get("events", []) if e["what"] == "engine back"] or [1e12]

    def engine_hit(jid):
        return handler == "docker" and any(
            started.get(jid, 1e12) <= b and ended.get(jid, 1e12) >= k for k, b in zip(kill, back))

    t = collections.Counter()
    lost_by = collections.Counter()  # allowed losses by fault kind
    not_run_by = collections.Counter()  # jobs that did not run, by end message
    outcomes = collections.defaultdict(collections.Counter)
    bad = []
    for j in jobs:
        jid, kind = j["id"], j["kind"]
        al = allowed.get(jid, Allowed())
        want = sum(expected[jid].values())
        lost_ok = lost_bad = twice = 0
        first_bad = None
        ends = got.ends[jid]
        end_message = got.end_message.get(jid, "-")
        # A job the runner could not start (the engine gone, say) closes its log
        # with the reason and has no line to lose.
        not_run = (ends > 0 and not end_message.startswith(SCRIPT_RAN)
                   and not any(got.counts[jid][s].count(0) < len(got.counts[jid][s])
                               for s in STREAMS))
        hit = engine_hit(jid)
        t["engine_hit"] += hit
        for s in STREAMS if not not_run else ():
            for n, c in enumerate(got.counts[jid][s]):
                if c == 0:
                    why = al.cover(s, n) or (hit and "engine_restart")
                    if why:
                        lost_ok += 1
                        lost_by[why] += 1
                    else:
                        lost_bad += 1
                        if first_bad is None:
                            first_bad = "%s %d" % (s, n)
                elif c > 1:
                    twice += c - 1
        handed = got.handed_out[jid]
        end_ok = ends == 1 or (ends == 0 and (al.end or bool(al.job) or hit))
        t["jobs"] += 1
        t["handed_out"] += handed > 0
        t["closed"] += ends > 0
        t["lost_in_fetch"] += bool(al.job) and ends == 0
        t["never_handed_out"] += handed == 0
        t["not_run"] += not_run
        if not_run:
            not_run_by[re.sub(r"\d+", "N", end_message)[:100]] += 1
            want = 0
        t["lines_expected"] += want
        t["lines_arrived"] += want - lost_ok - lost_bad
        t["lost_allowed"] += lost_ok
        t["lost_not_allowed"] += lost_bad
        t["twice"] += twice
        t["extra"] += got.extra[jid]
        t["joined"] += got.joined[jid]
        t["ends_twice"] += max(0, ends - 1)
        t["ends_missing_not_allowed"] += not end_ok and ends == 0
        t["dropped_by_runner"] += dropped[jid]
        msg = re.sub(r"\d+", "N", got.end_message.get(jid, "-" if ends == 0 else ""))[:60]
        outcomes[kind][msg] += 1
        verdict = "ok"
        if lost_bad or twice or got.extra[jid] or not end_ok or ends > 1:
            verdict = "FAULT"
            bad.append(j)
        elif not_run:
            verdict = "did not run"
        elif lost_ok or ends == 0:
            verdict = "allowed loss"
        row = [handler, jid, kind, want, want - lost_ok - lost_bad, lost_ok, lost_bad,
               first_bad or "-", twice, repeated_lines[jid], ends, handed, dropped[jid],
               end_message, verdict]
        out_rows.append(row)
        j["row"] = row
    kinds, seconds, reused = fault_summary(faults)
    return {"totals": t, "lost_by": lost_by, "kinds": kinds, "seconds": seconds, "reused": reused,
            "warnings": warnings, "bad": bad, "outcomes": outcomes, "not_run_by": not_run_by,
            "repeats_forwarded": repeats_forwarded}


def mib(kib):
    return "-" if kib is None else "%.1f" % (kib / 1024)


def memory(folder, handler, meta):
    samples = [s for s in read_jsonl(os.path.join(folder, "monitor.jsonl"))
               if s["handler"] == handler]
    if not samples:
        return {}
    t_stop = meta.get("t_stop", samples[-1]["t"])
    before_stop = [s for s in samples if s["t"] <= t_stop] or samples
    t_feed = next((e["t"] for e in meta.get("events", []) if e["what"] == "feeding started"), 0)
    idle = [s for s in samples if s["t"] <= t_feed]
    at5 = next((s for s in samples if s["t"] >= t_feed + 300), None)
    last_job = next((e["t"] for e in meta.get("events", [])
                     if e["what"] in ("last job ended", "gave up waiting for the last jobs")), None)
    end_feed = next((e["t"] for e in meta.get("events", []) if e["what"] == "feeding stopped"),
                    None)
    at_feed_end = [s for s in samples if end_feed is not None and s["t"] <= end_feed]
    return {
        "first": (idle or samples)[-1], "last": before_stop[-1], "at5": at5,
        "at_feed_end": at_feed_end[-1] if at_feed_end else None,
        "peak_kib": max(s["hwm_kib"] or 0 for s in samples),
        "last_job_t": last_job,
        "max_children": max(s["children"] for s in samples),
        "max_containers": max((s.get("containers") or 0) for s in samples),
        "max_fds": max(s["fds"] for s in samples), "max_threads": max(s["threads"] for s in samples),
    }


def main(folder):
    folder = os.path.abspath(folder)
    meta = json.load(open(os.path.join(folder, "run.json")))
    rows = []
    lines = ["soak %s: %s minutes, seed %s, fault rate %s, %s"
             % (meta["run_id"], meta["minutes"], meta["seed"], meta["fault_rate"],
                meta["brindle"])]
    for e in meta.get("events", []):
        lines.append("  at %6.1f s: %s%s" % (e["t"], e["what"], "".join(
            ", %s %s" % (k, v) for k, v in e.items() if k not in ("t", "what"))))
    checks = []
    for handler in meta["handlers"]:
        r = analyze_handler(folder, handler, meta, rows)
        t = r["totals"]
        m = memory(folder, handler, meta)
        stop = meta.get(handler, {}).get("stop", {})
        lines.append("")
        lines.append("== %s" % handler)
        lines.append("jobs: %d queued, %d handed out, %d closed their log; %d lost in a fetch "
                     "fault (allowed), %d never handed out"
                     % (t["jobs"], t["handed_out"], t["closed"], t["lost_in_fetch"],
                        t["never_handed_out"]))
        lines.append("lines: %d expected, %d arrived; lost %d (allowed %d, not allowed %d); "
                     "twice %d; unexpected %d; entries joining a line with more %d; end markers twice %d, "
                     "missing and not allowed %d"
                     % (t["lines_expected"], t["lines_arrived"],
                        t["lost_allowed"] + t["lost_not_allowed"], t["lost_allowed"],
                        t["lost_not_allowed"], t["twice"], t["extra"], t["joined"], t["ends_twice"],
                        t["ends_missing_not_allowed"]))
        if r["not_run_by"]:
            lines.append("jobs that did not run their script (their lines not counted): %d: %s"
                         % (t["not_run"], "; ".join("%d x %s" % (n, m)
                                                    for m, n in r["not_run_by"].most_common())))
        if t["engine_hit"]:
            lines.append("jobs running while the engine was killed and away: %d (their losses "
                         "allowed as engine_restart)" % t["engine_hit"])
        if r["lost_by"]:
            lines.append("allowed losses by fault: " + ", ".join(
                "%s %d" % kv for kv in r["lost_by"].most_common()))
        lines.append("runner's drop warnings: %d, %d lines" % (r["warnings"],
                                                                t["dropped_by_runner"]))
        lines.append("faults: " + ", ".join(
            "%s %d%s%s" % (k, n, " (%d on reused connections)" % r["reused"][k]
                           if r["reused"][k] else "",
                           " (%.0f s)" % r["seconds"][k] if r["seconds"][k] else "")
            for k, n in sorted(r["kinds"].items())))
        rf = r["repeats_forwarded"]
        if rf:
            after = collections.Counter(
                "%s%s" % (x.get("earlier_fault"),
                          " on a reused connection" if x.get("earlier_reused") else "")
                for x in rf)
            lines.append("posts sent again after the server had them: %d (%d lines), at most "
                         "%.3f s later; after %s"
                         % (len(rf), sum(sum(b - a + 1 for s in STREAMS for a, b in x["post"][s])
                                         for x in rf),
                            max(x["seconds_later"] for x in rf),
                            ", ".join("%s: %d" % kv for kv in after.most_common())))
        if m:
            at5 = m["at5"]
            lines.append("memory: RSS %s MiB at start, %s at 5 minutes, %s when feeding stopped, "
                         "%s at the end (%.0f s after the last job), peak %s"
                         % (mib(m["first"]["rss_kib"]), mib(at5["rss_kib"]) if at5 else "-",
                            mib(m["at_feed_end"]["rss_kib"]) if m["at_feed_end"] else "-",
                            mib(m["last"]["rss_kib"]),
                            m["last"]["t"] - (m["last_job_t"] or m["last"]["t"]),
                            mib(m["peak_kib"])))
            lines.append("fds %d at start, %d at the end (max %d); threads %d at start, %d at the "
                         "end (max %d); at most %d processes below the runner%s"
                         % (m["first"]["fds"], m["last"]["fds"], m["max_fds"],
                            m["first"]["threads"], m["last"]["threads"], m["max_threads"],
                            m["max_children"],
                            ", %d containers" % m["max_containers"] if handler == "docker" else ""))
        lines.append("stop on SIGTERM: %s s, exit status %s" % (stop.get("seconds", "-"),
                                                                stop.get("exit", "-")))
        lines.append("end messages by kind:")
        for kind, c in sorted(r["outcomes"].items()):
            lines.append("  %-8s %s" % (kind, "; ".join("%d x %s" % (n, msg)
                                                        for msg, n in c.most_common())))
        if r["bad"]:
            lines.append("jobs with faults (first 20 of %d):" % len(r["bad"]))
            for j in r["bad"][:20]:
                row = j["row"]
                lines.append("  %s: expected %d, arrived %d, lost %d allowed / %d not (first %s), "
                             "twice %d, end markers %d, dropped by the runner %d"
                             % (row[1], row[3], row[4], row[5], row[6], row[7], row[8], row[10],
                                row[12]))
        checks += [
            ("%s: lines lost that no fault allows" % handler, t["lost_not_allowed"], 0),
            ("%s: lines twice" % handler, t["twice"], 0),
            ("%s: end markers twice or missing unexcused" % handler,
             t["ends_twice"] + t["ends_missing_not_allowed"], 0),
        ]
        if m and m["at5"]:
            growth = (m["last"]["rss_kib"] - m["at5"]["rss_kib"]) / 1024
            checks.append(("%s: RSS growth since 5 minutes (MiB)" % handler, round(growth, 1), 64))
        if m:
            checks.append(("%s: RSS a minute after the last job (MiB)" % handler,
                           round(m["last"]["rss_kib"] / 1024, 1), 64))
            checks.append(("%s: fd growth" % handler, m["last"]["fds"] - m["first"]["fds"], 0))
        if stop:
            checks.append(("%s: exit status on SIGTERM" % handler, stop.get("exit"), 0))
    left = meta.get("leftovers", {})
    lines.append("")
    lines.append("leftovers: " + ("none" if not any(left.values()) else ""))
    for k, v in left.items():
        if v:
            lines.append("  %s (%d): %s" % (k, len(v), "; ".join(v[:10])))
    checks.append(("leftovers", sum(len(v) for v in left.values()), 0))

    lines.append("")
    ok = True
    for name, value, limit in checks:
        good = value == 0 if limit == 0 else (isinstance(value, (int, float)) and value <= limit)
        ok = ok and good
        lines.append("%-6s %s: %s (%s %s)" % ("ok" if good else "FAULT", name, value,
                                             "must be" if limit == 0 else "at most", limit))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(folder, "summary.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "jobs.tsv"), "w") as f:
        f.write("\t".join(["handler", "job", "kind", "expected", "arrived", "lost_allowed",
                           "lost_not_allowed", "first_not_allowed", "twice",
                           "resent_after_server_had_them", "end_markers", "handed_out",
                           "dropped_by_runner", "end_message", "verdict"]) + "\n")
        for row in rows:
            f.write("\t".join(str(x).replace("\t", " ") for x in row) + "\n")
    sys.stdout.write(text)
    return ok


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: analyze.py RUN-FOLDER")
    sys.exit(0 if main(sys.argv[1]) else 1)
