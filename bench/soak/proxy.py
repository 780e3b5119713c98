"""A fault-injecting HTTP/1.1 proxy between one runner and its job server.

  python3 proxy.py --port P|0 --upstream-port U --seed S --duration SECONDS
                   --faults FAULTS.jsonl [--fault-rate 0.03]

Each request from the runner draws, from a generator seeded with S, whether it
meets a fault and which one. Registration passes untouched. Kinds:

  http_503, http_429  answered by the proxy, not forwarded
  reset_before        the request read, then the connection reset, nothing forwarded
  reset_during        half of the request forwarded, then both connections reset
  reset_after         forwarded and answered by the server, then the runner's
                      connection reset before any byte of the answer
  http_500_after      forwarded, the server's answer replaced by a 500
  truncated_after     forwarded, half of the server's answer sent, then closed
  garbage_after       forwarded, noise in place of the answer, then closed
  delay               held 1-10 s, then forwarded as usual

Beside them, refused periods (5-30 s every 1-2.5 min) and one outage of 2-4
minutes, drawn up front from the seed inside the run's duration: the listening
socket is closed and idle connections with it, so connections are refused.

Every fault is one JSON line in FAULTS.jsonl, with what it allows, following
the delivery rules: the runner sends again only what it knows the server cannot
have taken (no connection made, 429, 503), so those allow nothing to be lost.
Once the request went out, the runner cannot tell a reset before forwarding
from one after, so every other fault allows the post's lines to be lost (or,
for a job fetch the server answered with a job, that job), though the server
has them for the "_after" kinds. Nothing allows a line to arrive twice. A log
post whose body the proxy saw before is logged as a "repeat", saying whether
the earlier copy reached the server: that is how lines arrive twice.
"""

import argparse
import asyncio
import collections
import hashlib
import json
import random
import re
import socket
import struct
import sys
import time

KINDS = ["http_503", "http_429", "reset_before", "reset_during", "reset_after",
         "http_500_after", "truncated_after", "garbage_after", "delay"]
NOTHING = {"http_503", "http_429", "delay", "refused", "outage"}

LINE = re.compile(rb'"message":"soak ([oe]) (\d+)')
EXEC = re.compile(rb'^\{"executionID":"((?:[^"\\]|\\.)*)"')
END = b'\\u0000EOF\\u0000"'


def describe_post(body):
    """The execution, its numbered lines as runs per stream, entries, end marker."""
    m = EXEC.match(body)
    runs = {"o": [], "e": []}
    for stream, number in LINE.findall(body):
        r = runs[stream.decode()]
        n = int(number)
        if r and r[-1][1] == n - 1:
            r[-1][1] = n
        else:
            r.append([n, n])
    return {"exec": m.group(1).decode("utf-8", "replace") if m else None,
            "entries": body.count(b'"message":'), "end": END in body,
            "o": runs["o"], "e": runs["e"]}


def schedule(rng, duration):
    """Refused periods and one outage, as (start, end, kind) within the duration."""
    periods = []
    outage_len = rng.uniform(120, 240)
    outage_at = rng.uniform(0.2, 0.5) * duration
    outage_at = min(outage_at, duration - outage_len - 5)
    if outage_at >= 30:  # runs too short for it have none
        periods.append((outage_at, outage_at + outage_len, "outage"))
    t = rng.uniform(20, 60)
    while True:
        length = rng.uniform(5, 30)
        if t + length > duration - 5:
            break
        if all(t + length + 10 < s or t > e + 10 for s, e, _ in periods):
            periods.append((t, t + length, "refused"))
        t += length + rng.uniform(60, 150)
    return sorted(periods)


def reset(writer):
    """Closes with a TCP reset rather than an orderly end."""
    try:
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
    except OSError:
        pass


def answer(status, reason):
    body = b"soak proxy\n"
    return (b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
            % (status, reason, len(body), body))


class Proxy:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.periods = schedule(random.Random(args.seed + 1), args.duration)
        self.log_file = open(args.faults, "a", buffering=1)
        self.start = time.time()
        self.server = None
        self.refusing = False
        self.idle = set()
        self.conn_ids = 0
        self.seq = 0
        self.seen = collections.OrderedDict()  # body digest -> (seq, forwarded, fault, time)

    def log(self, record):
        record["t"] = round(time.time() - self.start, 3)
        self.log_file.write(json.dumps(record) + "\n")

    async def run(self):
        await self.listen()
        self.log({"kind": "schedule", "periods": [[round(s, 1), round(e, 1), k]
                                                   for s, e, k in self.periods]})
        for s, e, kind in self.periods:
            await asyncio.sleep(max(0.0, self.start + s - time.time()))
            self.refusing = True
            self.server.close()
            for w in list(self.idle):
                w.close()
            await asyncio.sleep(max(0.0, self.start + e - time.time()))
            await self.listen()
            self.refusing = False
            self.log({"kind": kind, "seconds": round(e - s, 1), "allows": "nothing"})
        await asyncio.Event().wait()

    async def listen(self):
        first = self.server is None
        self.server = await asyncio.start_server(self.client, "127.0.0.1", self.args.port,
                                                 limit=1 << 20, reuse_address=True)
        if first:
            # Later periods listen again on the port the first one was given.
            self.args.port = self.server.sockets[0].getsockname()[1]
            print("listening on http://127.0.0.1:%d" % self.args.port, flush=True)

    async def client(self, reader, writer):
        self.conn_ids += 1
        conn, nreq = self.conn_ids, 0
        try:
            while not self.refusing:
                self.idle.add(writer)
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                finally:
                    self.idle.discard(writer)
                nreq += 1
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                length = 0
                for h in lines[1:]:
                    name, _, value = h.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                body = await reader.readexactly(length) if length else b""
                if not await self.exchange(conn, nreq, head, method, target, body, writer):
                    return
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def exchange(self, conn, nreq, head, method, target, body, writer):
        """One request; False when the connection is to end."""
        self.seq += 1
        seq = self.seq
        path = target.split(b"?")[0].decode("latin-1")
        fault = None
        if not path.startswith("/runner/") and self.rng.random() < self.args.fault_rate:
            fault = self.rng.choice(KINDS)
        rec = {"seq": seq, "conn": conn, "req_on_conn": nreq, "path": path}
        if path == "/job/logs":
            digest = hashlib.sha1(body).digest()
            earlier = self.seen.get(digest)
            if earlier is not None:
                self.log(dict(rec, kind="repeat", of=earlier[0], earlier_forwarded=earlier[1],
                              earlier_fault=earlier[2],
                              seconds_later=round(time.time() - earlier[3], 3),
                              post=describe_post(body)))
            if fault is not None:
                rec["post"] = describe_post(body)
        else:
            digest = None
        rec["kind"] = fault

        forwarded = "none"
        if fault in ("http_503", "http_429"):
            self.note(digest, seq, False, fault)
            self.log(dict(rec, forwarded=forwarded, allows="nothing"))
            writer.write(answer(503, b"Service Unavailable") if fault == "http_503"
                         else answer(429, b"Too Many Requests"))
            await writer.drain()
            return True
        if fault == "reset_before":
            self.note(digest, seq, False, fault)
            self.log(dict(rec, forwarded=forwarded, allows="loss"))
            reset(writer)
            return False
        if fault == "delay":
            rec["seconds"] = round(self.rng.uniform(1, 10), 2)
            await asyncio.sleep(rec["seconds"])

        try:
            up_reader, up_writer = await asyncio.open_connection(
                "127.0.0.1", self.args.upstream_port, limit=1 << 20)
        except OSError as e:
            print("soak proxy: upstream: %s" % e, file=sys.stderr)
            reset(writer)
            return False
        try:
            request = head + body
            if fault == "reset_during":
                up_writer.write(request[:max(1, len(request) // 2)])
                await up_writer.drain()
                await asyncio.sleep(0.05)
                reset(up_writer)
                self.note(digest, seq, False, fault)
                self.log(dict(rec, forwarded="part", allows="loss"))
                reset(writer)
                return False
            up_writer.write(request)
            await up_writer.drain()
            resp_head = await up_reader.readuntil(b"\r\n\r\n")
            resp_len = 0
            for h in resp_head.split(b"\r\n")[1:]:
                name, _, value = h.partition(b":")
                if name.strip().lower() == b"content-length":
                    resp_len = int(value)
            resp_body = await up_reader.readexactly(resp_len) if resp_len else b""
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
                OSError) as e:
            print("soak proxy: upstream exchange: %s" % e, file=sys.stderr)
            self.note(digest, seq, True, "upstream_error")
            self.log(dict(rec, kind="upstream_error", forwarded="all", allows="loss"))
            reset(writer)
            return False
        finally:
            up_writer.close()
        self.note(digest, seq, True, fault)
        status = int(resp_head.split(b" ")[1])
        forwarded = "all"

        if fault is not None:
            rec.update(forwarded=forwarded, server_status=status)
            rec["allows"] = "nothing" if fault == "delay" else "loss"
            if path == "/job/fetch_job" and status == 200:
                try:
                    rec["job"] = json.loads(resp_body).get("id")
                except ValueError:
                    pass
            self.log(rec)
        if fault == "reset_after":
            reset(writer)
            return False
        if fault == "http_500_after":
            writer.write(answer(500, b"Internal Server Error"))
            await writer.drain()
            return True
        if fault == "truncated_after":
            whole = resp_head + resp_body
            writer.write(whole[:max(1, len(whole) // 2)])
            await writer.drain()
            return False
        if fault == "garbage_after":
            noise = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(16, 200)))
            writer.write(noise)
            await writer.drain()
            return False
        if b"connection: close" in resp_head.lower():
            # The server ends its side; the runner's connection stays reusable.
            resp_head = re.sub(rb"(?i)connection: close\r\n", b"", resp_head)
        writer.write(resp_head + resp_body)
        await writer.drain()
        return True

    def note(self, digest, seq, forwarded, fault):
        if digest is None:
            return
        earlier = self.seen.get(digest)
        # A copy that reached the server once stays marked so.
        self.seen[digest] = (seq, forwarded or (earlier is not None and earlier[1]), fault,
                             time.time())
        self.seen.move_to_end(digest)
        while len(self.seen) > 50000:
            self.seen.popitem(last=False)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--duration", type=float, required=True)
    p.add_argument("--faults", required=True)
    p.add_argument("--fault-rate", type=float, default=0.03)
    args = p.parse_args()
    try:
        asyncio.run(Proxy(args).run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
