"""The soak's jobs: scripts printing numbered lines, drawn from a seeded mix and
queued on a job server whenever fewer than BACKLOG of them wait there.

Every line a script prints is "soak o N" (standard output) or "soak e N"
(standard error), N counting from 0 in each stream, so the analysis knows from
the manifest (jobs.jsonl: id, kind, how many of each) which lines must arrive.
"""

import json
import random
import urllib.request

BACKLOG = 2

# kind: (weight for venv, weight for docker)
MIX = {
    "burst": (15, 15),    # 100k lines at once
    "small": (25, 20),    # 2,000 lines
    "stderr": (15, 15),   # 3,000 lines on standard output, then 3,000 on standard error
    "slow": (15, 10),     # a line every half second for 20 s
    "fail": (10, 10),     # 300 lines on each stream, then an exception
    "timeout": (5, 5),    # 1,000 lines, then sleeps past the job time-out
    "daemon": (15, 13),   # leaves a process behind, then 1,000 lines
    "big": (0, 6),        # 50 MB: 500k lines of 100 bytes
}


# Between the standard output and the standard error of one script. The engine
# reads each stream in chunks of its own size and sends them as they come, so a
# line of one stream can be cut in two with the other's text in between, unless
# the first has been read to its end before the second starts.
PAUSE = "time.sleep(0.5)\n"


def _lines(stream, count, width=0):
    target = "sys.stdout" if stream == "o" else "sys.stderr"
    fmt = '("soak %s %%d " %% i).ljust(%d, "x")' % (stream, width - 1) if width else (
        '"soak %s %%d" %% i' % stream)
    return ("w = %s.write\nfor i in range(%d):\n    w(%s + '\\n')\n%s.flush()\n"
            % (target, count, fmt, target))


def script(kind, handler):
    """(script text, lines on stdout, lines on stderr)."""
    head = "import os, sys, time\n"
    if kind == "burst":
        return head + _lines("o", 100000), 100000, 0
    if kind == "big":
        return head + _lines("o", 500000, 100), 500000, 0
    if kind == "small":
        return head + _lines("o", 2000), 2000, 0
    if kind == "stderr":
        return head + _lines("o", 3000) + PAUSE + _lines("e", 3000), 3000, 3000
    if kind == "slow":
        return head + ("for i in range(40):\n"
                       "    print('soak o %d' % i, flush=True)\n"
                       "    time.sleep(0.5)\n"), 40, 0
    if kind == "fail":
        return head + _lines("o", 300) + PAUSE + _lines("e", 300) + \
            "raise RuntimeError('planned failure')\n", 300, 300
    if kind == "timeout":
        return head + _lines("o", 1000) + "time.sleep(3600)\n", 1000, 0
    if kind == "daemon":
        # Venv daemons write their pid where the leftover check looks, and half
        # of them keep the job's output open; in a container the container's
        # removal is what must end them.
        body = ("pid = os.fork()\n"
                "if pid == 0:\n"
                "    os.setsid()\n"
                "    if os.fork():\n"
                "        os._exit(0)\n"
                "    d = os.environ.get('SOAK_DIR')\n"
                "    if d and os.path.isdir(d):\n"
                "        with open(os.path.join(d, os.environ['SOAK_JOB'] + '.pid'), 'w') as f:\n"
                "            f.write(str(os.getpid()))\n"
                "    if os.environ.get('SOAK_HOLD') != '1':\n"
                "        null = os.open(os.devnull, os.O_RDWR)\n"
                "        for fd in (0, 1, 2):\n"
                "            os.dup2(null, fd)\n"
                "    time.sleep(3600)\n"
                "    os._exit(0)\n"
                "os.waitpid(pid, 0)\n")
        return head + body + _lines("o", 1000), 1000, 0
    raise ValueError(kind)


class Feeder:
    """Queues jobs for one handler on its job server, keeping BACKLOG waiting."""

    def __init__(self, handler, server_url, token, work, seed, run_id, image):
        self.handler = handler
        self.server_url = server_url
        self.token = token
        self.rng = random.Random(seed)
        self.run_id = run_id
        self.image = image
        self.daemon_dir = work + "/daemons"
        self.manifest = open(work + "/" + handler + "/jobs.jsonl", "a", buffering=1)
        self.server_out = open(work + "/" + handler + "/server.out", "rb")
        self.tail = b""
        self.queued = 0
        self.handed_out = 0
        col = 0 if handler == "venv" else 1
        self.kinds = [k for k in MIX if MIX[k][col]]
        self.weights = [MIX[k][col] for k in self.kinds]

    def _count_handed_out(self):
        data = self.tail + self.server_out.read()
        cut = data.rfind(b"\n") + 1
        self.handed_out += data.count(b"\njob handed out: ", 0, cut) + \
            (1 if data.startswith(b"job handed out: ") else 0)
        self.tail = data[cut:]

    def step(self, now):
        self._count_handed_out()
        while self.queued - self.handed_out < BACKLOG:
            self.queue_one(now)

    def queue_one(self, now):
        self.queued += 1
        kind = self.rng.choices(self.kinds, self.weights)[0]
        job_id = "%s-%05d-%s" % (self.handler, self.queued, kind)
        text, out, err = script(kind, self.handler)
        env = {"SOAK_RUN": self.run_id, "SOAK_JOB": job_id}
        if self.handler == "venv":
            env["SOAK_DIR"] = self.daemon_dir
            if kind == "daemon" and self.rng.random() < 0.5:
                env["SOAK_HOLD"] = "1"
        job = {"id": job_id, "script": text, "dependency": [], "env_vars": env}
        if self.handler == "docker":
            job["image"] = self.image
        req = urllib.request.Request(self.server_url + "/jobs", data=json.dumps(job).encode(),
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()
        self.manifest.write(json.dumps({"id": job_id, "kind": kind, "o": out, "e": err,
                                        "hold": env.get("SOAK_HOLD") == "1",
                                        "queued_at": round(now, 3)}) + "\n")
