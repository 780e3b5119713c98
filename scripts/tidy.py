#!/usr/bin/env python3
"""Runs clang-tidy (.clang-tidy at the root) over the program's own sources.

    python3 scripts/tidy.py [BUILD_DIR]      (default: build; needs its compile_commands.json)

clang-tidy takes seconds per file, so a file found clean is remembered by a hash
of what decides the result: clang-tidy's version, .clang-tidy, the file's compile
flags and its preprocessed text (every header it includes). Only files whose hash
is new are checked again. The hashes live outside the clone (BRINDLE_TIDY_CACHE,
default /var/cache/brindle/clang-tidy), with the clone's path taken out, so a
fresh clone in another folder reuses them. Exits 1 when any file has a finding.
"""

import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKED_DIRS = ("src", "tools")


def compile_args(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            out.append(arg)
    return out


def tidy_key(entry, stamp):
    """A hash of everything that decides clang-tidy's result for this file."""
    args = compile_args(entry)
    pre = subprocess.run(args + ["-E"], cwd=entry["directory"], capture_output=True)
    if pre.returncode != 0:
        return None  # let clang-tidy report why the file does not compile
    h = hashlib.sha256(stamp)
    # The clone's own path appears in flags and line markers; the build folder's too.
    for text in (" ".join(args).encode(), pre.stdout):
        text = text.replace(ROOT.encode(), b"<root>")
        text = text.replace(os.path.abspath(entry["directory"]).encode(), b"<build>")
        h.update(len(text).to_bytes(8, "little"))
        h.update(text)
    return h.hexdigest()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    tidy = os.environ.get("CLANG_TIDY", "clang-tidy-14")
    cache = os.environ.get("BRINDLE_TIDY_CACHE", "/var/cache/brindle/clang-tidy")
    jobs = int(os.environ.get("BRINDLE_JOBS", "2"))
    os.makedirs(cache, exist_ok=True)

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [
            e for e in json.load(f)
            if os.path.relpath(e["file"], ROOT).split(os.sep)[0] in CHECKED_DIRS
        ]
    with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
        config = f.read()
    version = subprocess.run([tidy, "--version"], capture_output=True, check=True).stdout
    stamp = version + b"\0" + config + b"\0"

    def check(entry):
        key = tidy_key(entry, stamp)
        if key and os.path.exists(os.path.join(cache, key)):
            return entry["file"], True, "", True
        run = subprocess.run([tidy, "--quiet", "-p", build, entry["file"]],
                             capture_output=True, text=True)
        findings = [l for l in run.stdout.splitlines() if ": warning: " in l or ": error: " in l]
        clean = run.returncode == 0 and not findings
        if clean and key:
            open(os.path.join(cache, key), "w").close()
        return entry["file"], clean, run.stdout + run.stderr, False

    failed, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, clean, output, hit in pool.map(check, entries):
            cached += hit
            if not clean:
                failed.append(os.path.relpath(path, ROOT))
                sys.stdout.write(output)
    print(f"tidy: {len(entries)} files, {cached} unchanged since a clean check, "
          f"{len(entries) - cached - len(failed)} checked clean, {len(failed)} with findings")
    if failed:
        print("tidy: findings in " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
