#!/usr/bin/python3
"""A soak of `brindle start-runner` under faults, run by hand (not by CI).

    source scripts/docker-test-env.sh        # for the docker runner
    /usr/bin/python3 bench/soak/soak.py --minutes 60

Runs a python_venv runner (max_concurrent_jobs 6, job_timeout 60,
shutdown_timeout 20, venv_template on) and a docker runner (4 at a time, the
same time-outs) side by side, each behind its own fault-injecting proxy
(proxy.py) in front of its own build/brindle_job_server, and feeds both with
jobs printing numbered lines (feeder.py) for the given time. Then it waits for
the last jobs (at most 8 minutes), one more minute for the memory to settle,
stops both runners with SIGTERM, looks for what they left behind, and prints
the analysis (analyze.py): per job what was lost, whether the fault log allows
it, what arrived twice, and the summary. The exit status is 1 when a check
fails.

Options:
  --minutes N        how long jobs are fed (default 60)
  --seed S           seeds the faults and the job mix (default: from the clock, printed)
  --handlers LIST    venv,docker (default), or one of them
  --fault-rate P     the share of requests that meet a fault (default 0.03)
  --engine-restart   kill -9 the Docker engine once, mid-run while jobs run, and start
                     it again as scripts/docker-test-env.sh does (only an engine
                     started that way); off by default, as the engine is shared
  --build DIR        where brindle and brindle_job_server are (default
                     $BRINDLE_BUILD_DIR or build)
  --work DIR         the run's folder (default DIR/soak-<time> under the build)
  --keep             keep the job servers' full output and the venv template (by
                     default deleted after the analysis; the rest of the run's
                     folder is kept)

The run's folder keeps summary.txt, jobs.tsv (a row per job), monitor.jsonl
(RSS, fds, threads, processes and containers every 5 s) and per handler the
manifest (jobs.jsonl), the proxy's fault log (faults.jsonl) and the runner's
console (runner.log); `python3 bench/soak/analyze.py DIR` analyses it again
(with --keep: the full output is needed).
Needs root for the engine restart only; the venv jobs run /usr/bin/python3.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import analyze  # noqa: E402
import feeder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ENGINE_SOCKET = "/var/run/docker.sock"
DOCKERD_PID_FILE = "/var/run/docker.pid"
CONTAINERD_PID_FILE = "/var/run/docker/containerd/containerd.pid"
DOCKERD_ARGS = ["dockerd", "--iptables=false", "--ip6tables=false", "--bridge=none"]
SETTINGS = {
    "venv": {"MAX_CONCURRENT_JOBS": "6", "JOB_TIMEOUT": "60", "SHUTDOWN_TIMEOUT": "20",
             "VENV_TEMPLATE": "true"},
    "docker": {"MAX_CONCURRENT_JOBS": "4", "JOB_TIMEOUT": "60", "SHUTDOWN_TIMEOUT": "20"},
}
HANDLER = {"venv": "python_venv", "docker": "docker"}
SAMPLE_SECONDS = 5
DRAIN_SECONDS = 480
SETTLE_SECONDS = 60
WARM_UP_SECONDS = 12


def say(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def wait_for(what, seconds, check, step=0.1):
    end = time.time() + seconds
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise SystemExit("soak: %s did not happen within %d s" % (what, seconds))


def listening_url(path):
    try:
        for line in open(path):
            if line.startswith("listening on "):
                return line.split()[-1]
    except OSError:
        pass
    return None


# The engine over its socket, HTTP/1.0 so the answer ends with the connection.
def engine_get(path, timeout=10):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        s.connect(ENGINE_SOCKET)
        s.sendall(b"GET %s HTTP/1.0\r\nHost: docker\r\n\r\n" % path.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.") or head.split()[1] != b"200":
            return None
        return body
    except OSError:
        return None


def soak_containers(tmp_dir, api):
    """{short ID: state} of the containers whose script file was under the
    runner's temp folder, or None when the engine does not answer."""
    body = engine_get("/v%s/containers/json?all=1" % api)
    if body is None:
        return None
    return {c["Id"][:12]: c.get("State", "") for c in json.loads(body)
            if any(m.get("Source", "").startswith(tmp_dir + "/") for m in c.get("Mounts") or [])}


def read_pid(path):
    """The pid a pid file names, or 0."""
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def proc_table():
    """pid -> ppid for every process."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    table[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    return table


def descendants(pid, table):
    children = {}
    for p, pp in table.items():
        children.setdefault(pp, []).append(p)
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                fields[key] = int(value.split()[0])
    return fields


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.brindle = os.path.join(self.build, "brindle")
        self.server_bin = os.path.join(self.build, "brindle_job_server")
        self.work = os.path.abspath(args.work or os.path.join(
            self.build, "soak-" + time.strftime("%Y%m%d-%H%M%S")))
        self.run_id = os.path.basename(self.work)
        self.handlers = args.handlers.split(",")
        self.image = os.environ.get("BRINDLE_TEST_IMAGE", "brindle-test-python:latest")
        self.api = os.environ.get("DOCKER_API_VERSION", "")
        self.children = []  # servers and proxies, stopped at the end
        self.runners = {}
        self.feeders = {}
        self.stop_sampling = threading.Event()
        self.events = []
        self.meta = {"run_id": self.run_id, "seed": args.seed, "minutes": args.minutes,
                     "fault_rate": args.fault_rate, "handlers": self.handlers,
                     "brindle": self.brindle, "events": self.events}

    def dir(self, handler, *names):
        return os.path.join(self.work, handler, *names)

    def event(self, what, **fields):
        fields.update(t=round(time.time() - self.t0, 1), what=what)
        self.events.append(fields)
        say(what + (" " + json.dumps({k: v for k, v in fields.items() if k not in ("t", "what")})
                    if len(fields) > 2 else ""))

    def check_prerequisites(self):
        for f in (self.brindle, self.server_bin):
            if not os.access(f, os.X_OK):
                raise SystemExit("soak: missing %s: build it first" % f)
        if "docker" in self.handlers:
            if engine_get("/_ping") is None:
                raise SystemExit("soak: no engine answers on %s: source scripts/docker-test-env.sh"
                                 % ENGINE_SOCKET)
            if not self.api:
                version = json.loads(engine_get("/version"))
                self.api = version["ApiVersion"]
            if engine_get("/v%s/images/%s/json" % (self.api, self.image)) is None:
                raise SystemExit("soak: image %s missing: source scripts/docker-test-env.sh"
                                 % self.image)
        if self.args.engine_restart and "docker" not in self.handlers:
            raise SystemExit("soak: --engine-restart needs the docker handler")

    def start_side(self, handler, seed):
        d = self.dir(handler)
        for sub in ("home", "run", "tmp"):
            os.makedirs(os.path.join(d, sub))
        token = "%032x" % random.getrandbits(128)
        server = subprocess.Popen(
            [self.server_bin, "--port", "0", "--token", token, "--done-file", d + "/done.txt"],
            stdout=open(d + "/server.out", "wb"), stderr=open(d + "/server.err", "wb"))
        self.children.append(server)
        server_url = wait_for("the %s job server's start" % handler, 10,
                              lambda: listening_url(d + "/server.out"))
        proxy = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "proxy.py"), "--port", "0",
             "--upstream-port", server_url.rsplit(":", 1)[1], "--seed", str(seed),
             "--duration", str(self.args.minutes * 60), "--faults", d + "/faults.jsonl",
             "--fault-rate", str(self.args.fault_rate)],
            stdout=open(d + "/proxy.out", "w"), stderr=open(d + "/proxy.err", "w"))
        self.children.append(proxy)
        proxy_url = wait_for("the %s proxy's start" % handler, 10,
                             lambda: listening_url(d + "/proxy.out"))

        env = dict(os.environ, HOME=d + "/home", TMPDIR=d + "/tmp",
                   PATH=self.work + "/bin:" + os.environ["PATH"])
        for key in list(env):
            # The runner's settings come from here alone.
            if key in ("SERVER-URL", "TOKEN", "JOBHANDLER", "FETCH_FREQUENCY", "METRICS_LISTEN"):
                del env[key]
        if handler == "docker":
            env["DOCKER_API_VERSION"] = self.api
        log = open(d + "/runner.log", "ab")
        for cmd in (["register", "--server-url", proxy_url, "--token", token],
                    ["set-jobhandler", HANDLER[handler]], ["set-fetch-frequency", "1"]):
            subprocess.run([self.brindle] + cmd, env=env, cwd=d + "/run", stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=True)
        env.update(SETTINGS[handler])
        runner = subprocess.Popen([self.brindle, "start-runner"], env=env, cwd=d + "/run",
                                  stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  start_new_session=True)
        self.runners[handler] = runner
        self.meta[handler] = {"runner_pid": runner.pid, "server": server_url, "proxy": proxy_url}
        self.feeders[handler] = feeder.Feeder(handler, server_url, token, self.work, seed + 7,
                                              self.run_id, self.image)

    def sample(self):
        table = proc_table()
        out = []
        for handler, runner in self.runners.items():
            if runner.poll() is not None:
                continue
            try:
                s = status_fields(runner.pid)
                fds = len(os.listdir("/proc/%d/fd" % runner.pid))
            except OSError:
                continue
            rec = {"t": round(time.time() - self.t0, 1), "handler": handler,
                   "rss_kib": s.get("VmRSS"), "hwm_kib": s.get("VmHWM"),
                   "threads": s.get("Threads"), "fds": fds,
                   "children": len(descendants(runner.pid, table))}
            if handler == "docker":
                found = soak_containers(self.dir("docker", "tmp"), self.api)
                if found is not None:
                    rec["containers"] = len(found)
                    rec["running"] = sum(state == "running" for state in found.values())
            out.append(rec)
        return out

    def sampler(self):
        with open(self.work + "/monitor.jsonl", "a", buffering=1) as f:
            while not self.stop_sampling.is_set():
                for rec in self.sample():
                    self.last_sample[rec["handler"]] = rec
                    f.write(json.dumps(rec) + "\n")
                self.stop_sampling.wait(SAMPLE_SECONDS)

    def restart_engine(self, at):
        """kill -9 of dockerd at `at` seconds, then the engine started again."""
        time.sleep(max(0.0, self.t0 + at - time.time()))
        # The kill is meant to find jobs running: wait (a while) for containers.
        end = time.time() + 300
        while time.time() < end and not (self.last_sample.get("docker") or {}).get("running"):
            time.sleep(1)
        pids = [p for p in proc_table() if self.comm(p) == "dockerd"]
        if len(pids) != 1:
            return self.event("engine restart skipped", reason="%d dockerd processes" % len(pids))
        pid = pids[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = [a.decode() for a in f.read().split(b"\0") if a]
        if [os.path.basename(cmdline[0])] + cmdline[1:] != DOCKERD_ARGS:
            # Only an engine started as scripts/docker-test-env.sh does is ours to restore.
            return self.event("engine restart skipped", reason="dockerd runs as " + " ".join(cmdline))
        log = os.path.realpath("/proc/%d/fd/1" % pid)
        if not log.startswith("/") or not os.path.isfile(log):
            log = "/tmp/brindle-soak-dockerd.log"
        cwd = os.readlink("/proc/%d/cwd" % pid)
        env = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
        env = dict(e.decode().split("=", 1) for e in env if b"=" in e)
        os.kill(pid, signal.SIGKILL)
        killed = time.time()
        self.event("engine killed", pid=pid)
        gone = lambda p: self.state(p) in ("", "Z")  # or a zombie nobody reaped yet
        try:
            wait_for("dockerd's exit", 30, lambda: gone(pid))
            for attempt in range(3):
                # The engine's containerd goes down after it; a new engine would
                # take one still named in the pid file for live, and refuses to
                # start while its own pid file names a process.
                end = time.time() + 15
                while time.time() < end and not gone(read_pid(CONTAINERD_PID_FILE)):
                    time.sleep(0.2)
                for path in (DOCKERD_PID_FILE, CONTAINERD_PID_FILE):
                    if read_pid(path) and gone(read_pid(path)):
                        os.remove(path)
                engine = subprocess.Popen(cmdline, stdout=open(log, "ab"),
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          env=env, cwd=cwd, start_new_session=True)
                wait_for("the engine's return", 120,
                         lambda: engine.poll() is not None or engine_get("/_ping") is not None,
                         0.5)
                if engine.poll() is None:
                    return self.event("engine back", seconds=round(time.time() - killed, 1),
                                      attempts=attempt + 1)
            raise OSError("dockerd exited with status %s three times" % engine.returncode)
        except (SystemExit, OSError) as e:
            self.event("ENGINE NOT RESTORED: start it again (%s; log %s)" % (e, log))

    @staticmethod
    def state(pid):
        if pid <= 0:
            return ""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return ""

    @staticmethod
    def comm(pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return ""

    def accounted(self):
        """True when every queued job has closed its log or a fault explains why not."""
        for handler in self.runners:
            d = self.dir(handler)
            done = set()
            if os.path.exists(d + "/done.txt"):
                done = {line.split()[0] for line in open(d + "/done.txt") if line.strip()}
            excused = analyze.excused_jobs(d + "/faults.jsonl")
            queued = [json.loads(line)["id"] for line in open(d + "/jobs.jsonl")]
            if any(j not in done and j not in excused for j in queued):
                return False
            last = self.last_sample.get(handler, {})
            # Containers left behind stopped are a finding, not a job still running.
            if last.get("children") or last.get("running"):
                return False
        return True

    def leftovers(self):
        found = {"processes": [], "daemons": [], "project_dirs": [], "temp_files": [],
                 "containers": []}
        marker = ("SOAK_RUN=" + self.run_id).encode()
        for pid in proc_table():
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    if marker not in f.read().split(b"\0"):
                        continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                found["processes"].append("%d %s" % (pid, cmd))
            except OSError:
                pass
        daemons = self.work + "/daemons"
        for name in sorted(os.listdir(daemons)):
            pid = int(open(os.path.join(daemons, name)).read() or 0)
            if any(p.startswith("%d " % pid) for p in found["processes"]):
                found["daemons"].append(name[:-4])
        for handler in self.runners:
            run = self.dir(handler, "run")
            found["project_dirs"] += [handler + "/run/" + n for n in sorted(os.listdir(run))
                                      if n != ".brindle-venv-templates"]
            found["temp_files"] += [handler + "/tmp/" + n
                                    for n in sorted(os.listdir(self.dir(handler, "tmp")))]
        if "docker" in self.runners:
            containers = soak_containers(self.dir("docker", "tmp"), self.api)
            found["containers"] = (["unknown: the engine does not answer"] if containers is None
                                   else ["%s %s" % kv for kv in sorted(containers.items())])
        return found

    def stop_runner(self, handler):
        runner = self.runners[handler]
        t = time.time()
        runner.send_signal(signal.SIGTERM)
        try:
            code = runner.wait(60)
        except subprocess.TimeoutExpired:
            runner.kill()
            code = "killed after 60 s"
        return {"seconds": round(time.time() - t, 1), "exit": code}

    def main(self):
        self.check_prerequisites()
        os.makedirs(self.work + "/daemons")
        os.makedirs(self.work + "/bin")
        # The venv jobs find Debian's interpreter first, as users have it.
        for name in ("python", "python3"):
            os.symlink("/usr/bin/python3", os.path.join(self.work, "bin", name))
        say("soak %s: %d minutes, seed %d, handlers %s, fault rate %g; folder %s"
            % (self.run_id, self.args.minutes, self.args.seed, ",".join(self.handlers),
               self.args.fault_rate, self.work))
        self.t0 = time.time()
        self.meta["t0_epoch"] = self.t0
        self.last_sample = {}
        for i, handler in enumerate(self.handlers):
            self.start_side(handler, self.args.seed * 10 + i)
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        # The figures "at start" are the idle runners', polling and finding nothing.
        time.sleep(WARM_UP_SECONDS)
        self.event("feeding started")
        t_feed = time.time()
        duration = self.args.minutes * 60
        restart = None
        if self.args.engine_restart:
            at = random.Random(self.args.seed).uniform(0.3, 0.6) * duration
            restart = threading.Thread(target=self.restart_engine, args=(at,), daemon=True)
            restart.start()

        next_report = time.time() + 60
        while time.time() < t_feed + duration:
            for handler, f in self.feeders.items():
                if self.runners[handler].poll() is not None:
                    raise SystemExit("soak: the %s runner exited (%s); see %s"
                                     % (handler, self.runners[handler].returncode,
                                        self.dir(handler, "runner.log")))
                f.step(time.time() - t_feed)
            if time.time() >= next_report:
                next_report += 60
                say("; ".join("%s: %d queued, %d handed out, RSS %s MiB"
                              % (h, f.queued, f.handed_out,
                                 (self.last_sample.get(h, {}).get("rss_kib") or 0) // 1024)
                              for h, f in self.feeders.items()))
            time.sleep(0.3)

        self.event("feeding stopped")
        if restart is not None:
            restart.join()  # the engine is back (or said not to be) before the end
        end = time.time() + DRAIN_SECONDS
        while time.time() < end and not self.accounted():
            time.sleep(2)
        self.event("last job ended" if self.accounted() else "gave up waiting for the last jobs")
        time.sleep(SETTLE_SECONDS)
        self.event("runners stopping")
        self.meta["t_stop"] = round(time.time() - self.t0, 1)
        for handler in self.runners:
            self.meta[handler]["stop"] = self.stop_runner(handler)
        self.stop_sampling.set()
        sampler.join()
        time.sleep(3)
        self.meta["leftovers"] = self.leftovers()
        self.stop_children()
        with open(self.work + "/run.json", "w") as f:
            json.dump(self.meta, f, indent=1)
        ok = analyze.main(self.work)
        if not self.args.keep:
            for handler in self.runners:
                os.remove(self.dir(handler, "server.out"))
                shutil.rmtree(self.dir(handler, "run", ".brindle-venv-templates"),
                              ignore_errors=True)
        return ok

    def stop_children(self):
        for p in self.children:
            if p.poll() is None:
                p.terminate()
        for p in self.children:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    def abandon(self):
        """On an early end: nothing of the run keeps running."""
        for runner in self.runners.values():
            if runner.poll() is None:
                runner.send_signal(signal.SIGTERM)
        for runner in self.runners.values():
            try:
                runner.wait(30)
            except subprocess.TimeoutExpired:
                runner.kill()
        self.stop_children()


def main():
    p = argparse.ArgumentParser(usage="%(prog)s [options]  (see the top of this file)")
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--handlers", default="venv,docker")
    p.add_argument("--fault-rate", type=float, default=0.03)
    p.add_argument("--engine-restart", action="store_true")
    p.add_argument("--build", default=os.environ.get("BRINDLE_BUILD_DIR",
                                                      os.path.join(ROOT, "build")))
    p.add_argument("--work")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    if set(args.handlers.split(",")) - {"venv", "docker"}:
        p.error("--handlers takes venv, docker or both")
    random.seed(args.seed)
    run = Run(args)
    try:
        ok = run.main()
    except BaseException:
        run.abandon()
        print("soak: stopped early; the run's folder is %s" % run.work, file=sys.stderr)
        raise
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
