#!/usr/bin/python3
"""Checks the deployment examples in packaging/examples offline.

Kubernetes manifests go through the Kubernetes Python client's models (Debian's
python3-kubernetes): each object is read into its model and written back, so a
misspelt or misplaced field (dropped by the model), a missing required one or a
value of the wrong type fails. The Nomad job is read with pyhcl (python3-pyhcl;
Debian has no Nomad, so its schema cannot be checked: only the syntax and the
values below). For both, what the runner relies on: the orchestrator's grace
before the kill above SHUTDOWN_TIMEOUT, the health check on /healthz at the
METRICS_LISTEN port, the image's user, and one job per runner where promised.

    /usr/bin/python3 scripts/check-examples.py
"""
import pathlib
import re
import sys

import hcl
import yaml
from kubernetes.client import ApiClient

root = pathlib.Path(__file__).resolve().parent.parent
examples = root / "packaging" / "examples"
failures = []


def check(ok, where, what):
    if not ok:
        failures.append(f"{where}: {what}")


def image_user():
    text = (root / "packaging" / "container" / "Containerfile").read_text()
    user, group = re.search(r"^USER (\d+):(\d+)$", text, re.M).groups()
    return int(user), int(group)


def metrics_port(env):
    return int(env["METRICS_LISTEN"].rsplit(":", 1)[1])


def difference(written, read, path=""):
    """The first path where the two documents differ, or None."""
    if isinstance(written, dict) and isinstance(read, dict):
        for key in sorted(set(written) | set(read)):
            found = difference(written.get(key), read.get(key), f"{path}.{key}")
            if found:
                return found
        return None
    if isinstance(written, list) and isinstance(read, list) and len(written) == len(read):
        for i, (w, r) in enumerate(zip(written, read)):
            found = difference(w, r, f"{path}[{i}]")
            if found:
                return found
        return None
    return None if written == read else f"{path or '.'}: written {written!r}, read {read!r}"


def check_pod(where, pod, secrets, one_job):
    check(pod.get("automountServiceAccountToken") is False, where, "the pod gets an API token")
    context = pod.get("securityContext", {})
    check((context.get("runAsUser"), context.get("runAsGroup")) == image_user(), where,
          "runAsUser/runAsGroup are not the image's user")
    (container,) = pod["containers"]
    env = {e["name"]: e["value"] for e in container.get("env", [])}
    check(pod["terminationGracePeriodSeconds"] > int(env["SHUTDOWN_TIMEOUT"]), where,
          "terminationGracePeriodSeconds is not above SHUTDOWN_TIMEOUT")
    probe = container["livenessProbe"]["httpGet"]
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    check(probe["path"] == "/healthz", where, "the liveness probe does not ask /healthz")
    check(ports.get(probe["port"]) == metrics_port(env), where,
          "the liveness probe's port is not METRICS_LISTEN's")
    for source in container["envFrom"]:
        keys = secrets.get(source["secretRef"]["name"], set())
        check({"BRINDLE_SERVER_URL", "BRINDLE_REGISTRATION_TOKEN"} <= keys, where,
              f"secret {source['secretRef']['name']} lacks the registration")
    if one_job:
        check(env.get("MAX_JOBS") == "1", where, "a one-job runner without MAX_JOBS=1")
        check(pod["restartPolicy"] == "Never", where, "a one-job runner is started again")


def check_kubernetes():
    client = ApiClient()
    docs = []
    for path in sorted(examples.glob("kubernetes-*.yaml")):
        docs += [(path.name, d) for d in yaml.safe_load_all(path.read_text()) if d]
    secrets, valid = {}, []
    for name, doc in docs:
        where = f"{name}: {doc['kind']} {doc['metadata']['name']}"
        try:
            model = client._ApiClient__deserialize(doc, f"V1{doc['kind']}")
            back = client.sanitize_for_serialization(model)
        except (ValueError, TypeError, AttributeError) as e:
            check(False, where, f"not a valid {doc['kind']}: {e}")
            continue
        diff = difference(doc, back)
        check(not diff, where, f"the {doc['kind']} model does not know or reads otherwise {diff}")
        if not diff:
            valid.append((name, doc))
        if doc["kind"] == "Secret":
            secrets[doc["metadata"]["name"]] = set(doc.get("stringData", {}))
    for name, doc in valid:
        if doc["kind"] in ("Deployment", "Job"):
            check_pod(f"{name}: {doc['kind']}", doc["spec"]["template"]["spec"], secrets,
                      one_job=doc["kind"] == "Job")
    return len(docs)


def seconds(duration):
    units = {"s": 1, "m": 60, "h": 3600}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+)([smh])", duration))


def check_nomad():
    paths = sorted(examples.glob("*.nomad.hcl"))
    for path in paths:
        try:
            nomad = hcl.loads(path.read_text())
        except ValueError as e:
            check(False, path.name, f"not HCL: {e}")
            continue
        for job in nomad["job"].values():
            for group in job["group"].values():
                for name, task in group["task"].items():
                    where = f"{path.name}: task {name}"
                    env = task["env"]
                    check(task["kill_signal"] == "SIGTERM", where, "the kill signal is not SIGTERM")
                    check(seconds(task["kill_timeout"]) > int(env["SHUTDOWN_TIMEOUT"]), where,
                          "kill_timeout is not above SHUTDOWN_TIMEOUT")
                    service = task["service"]
                    port = group["network"]["port"][service["port"]]
                    check(service["check"]["path"] == "/healthz", where,
                          "the check does not ask /healthz")
                    check(port["to"] == metrics_port(env), where,
                          "the checked port is not METRICS_LISTEN's")
    return len(paths)


objects, nomad_jobs = check_kubernetes(), check_nomad()
for failure in failures:
    print(f"check-examples: {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print(f"check-examples: {objects} Kubernetes objects and {nomad_jobs} Nomad job checked")
