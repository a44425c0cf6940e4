#!/usr/bin/env python3
"""Memory soak of the agent: the sample road with several cameras reading a
live RTSP stream of its own on 127.0.0.1, the stream stopped and started
again at a fixed interval (every camera reconnects), then event-stream
clients connecting and leaving. Samples the agent's resident memory,
address space, threads and open descriptors from /proc and prints them with
the slope of resident memory over the last minutes.

Needs a build of lantrix and of the sample detector model (the bench or run
preset: sanitizer builds distort memory), GStreamer's RTSP server for
/usr/bin/python3 and ffmpeg's libraries. Everything listens on 127.0.0.1.

  scripts/memory_soak.py --build build/bench [--minutes 10] [--cameras 4]
      [--reconnect 45] [--size 1920x1080] [--sse-clients 50] [--sse-seconds 60]
      [--csv samples.csv]

MALLOC_CONF in the environment reaches the agent (options to compare with
the ones compiled in).
"""
import argparse
import copy
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, "scripts", "sample_workspace")
RTSP_SERVER = os.path.join(REPO, "agent", "testing", "rtsp_test_server.py")
SHARED_NODES = {"PresetActivationHandler"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.2)
    return False


def road(cameras, url):
    """The sample's pipeline with one chain per camera, all reading `url`."""
    with open(os.path.join(SAMPLE, "config", "zazad_system.json")) as f:
        system = json.load(f)
    chain = [n for n in system["pipelines"] if n["internal_name"] not in SHARED_NODES]
    gates = {g["id"] for n in chain for g in n.get("gates", [])}
    pipelines = [n for n in system["pipelines"] if n["internal_name"] in SHARED_NODES]
    relations = {}
    for k in range(1, cameras + 1):

        def name(text, k=k):
            return text if k == 1 else "%s_%d" % (text, k)

        for node in chain:
            node = copy.deepcopy(node)
            node["id"] = name(node["id"])
            for gate in node.get("gates", []):
                gate["id"] = name(gate["id"])
            if node["internal_name"] == "CameraHandler":
                camera = node["color_camera"]
                camera.update({"stream": url, "stream_backend": "ffmpeg", "id": node["id"],
                               "title": node["id"]})
            pipelines.append(node)
        for target, sources in system["relations"].items():
            if target in gates:
                relations[name(target)] = [name(s) for s in sources]
            else:  # a gate outside the pipeline (the preview) takes every camera
                relations.setdefault(target, []).extend(name(s) for s in sources)
    system["pipelines"] = pipelines
    system["relations"] = relations
    return system


class Rtsp:
    def __init__(self, size):
        self.port = free_port()
        self.size = size
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", RTSP_SERVER, str(self.port), self.size, "ball"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, 20):
            sys.exit("the RTSP server did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


def proc_sample(pid):
    row = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmSize", "VmHWM"):
                row[key] = int(value.split()[0]) / 1024.0  # MiB
            elif key == "Threads":
                row[key] = int(value)
    row["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return row


def slope_per_hour(points):
    """Least-squares slope of (seconds, MiB) points, in MiB per hour."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx * 3600.0 if sxx else float("nan")


class Sampler(threading.Thread):
    def __init__(self, pid, period):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.rows = []
        self.stopped = threading.Event()
        self.t0 = time.time()

    def run(self):
        while not self.stopped.is_set():
            row = proc_sample(self.pid)
            row["t"] = time.time() - self.t0
            self.rows.append(row)
            self.stopped.wait(self.period)


def sse_client(port, path, until, stats):
    """Opens event streams one after another until `until`, each read for a
    short while and then dropped."""
    while time.time() < until:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"
                       % path).encode())
            end = time.time() + random.uniform(0.5, 3.0)
            got = b""
            first = None
            start = time.time()
            s.settimeout(0.5)
            while time.time() < end:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                got += chunk
                if first is None and b"\r\n\r\n" in got and got.split(b"\r\n\r\n", 1)[1]:
                    first = time.time() - start
            s.close()
            stats.append(first)
        except OSError:
            stats.append(None)
            time.sleep(0.2)


def table(rows, marks):
    print("%8s %10s %12s %8s %6s" % ("minute", "RSS MiB", "VmSize MiB", "threads", "fds"))
    for m in marks:
        row = min(rows, key=lambda r: abs(r["t"] - m * 60))
        print("%8.1f %10.1f %12.1f %8d %6d" % (row["t"] / 60, row["VmRSS"], row["VmSize"],
                                               row["Threads"], row["fds"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--cameras", type=int, default=4)
    ap.add_argument("--reconnect", type=float, default=45, help="seconds between outages")
    ap.add_argument("--outage", type=float, default=3, help="seconds the stream stays away")
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--warmup", type=float, default=3, help="minutes left out of the slope")
    ap.add_argument("--sse-clients", type=int, default=50)
    ap.add_argument("--sse-seconds", type=float, default=60)
    ap.add_argument("--period", type=float, default=5, help="seconds between samples")
    ap.add_argument("--csv")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    lantrix = os.path.join(build, "agent", "src", "shell", "lantrix")
    inference = os.path.join(build, "processing", "testing", "inference")
    model = os.path.join(inference, "models", "det_bright6.accmodel")
    links = os.path.join(inference, "onnxruntime-links")
    for need in (lantrix, model, links):
        if not os.path.exists(need):
            sys.exit("missing %s: build lantrix and sample_detector_model" % need)

    rtsp = Rtsp(args.size)
    rtsp.start()
    run_dir = tempfile.mkdtemp(prefix="memory-soak-")
    agent = None
    try:
        ws = os.path.join(run_dir, "workspace")
        for part in ("config", "config.default", "modules_settings"):
            shutil.copytree(os.path.join(SAMPLE, part), os.path.join(ws, part))
        system = road(args.cameras, "rtsp://127.0.0.1:%d/test" % rtsp.port)
        for folder in ("config", "config.default"):
            with open(os.path.join(ws, folder, "zazad_system.json"), "w") as f:
                json.dump(system, f, indent=1)
        http_port = free_port()
        static = os.path.join(ws, "config", "static_configuration.json")
        with open(static) as f:
            frontend = json.load(f)
        frontend["frontend"]["http_server_port"] = http_port
        with open(static, "w") as f:
            json.dump(frontend, f, indent=1)
        os.makedirs(os.path.join(run_dir, "models"))
        os.makedirs(os.path.join(run_dir, "html_requests"))
        shutil.copy(model, os.path.join(run_dir, "models", "sample_bright_boxes.accmodel"))
        env = dict(os.environ, VUD_ACCEL_ONNXRUNTIME_DIR=links, VUD_ONNXRUNTIME_DIRS=links)
        log = open(os.path.join(run_dir, "agent.log"), "w")
        agent = subprocess.Popen([lantrix, "-working_dir=" + ws, "-is_service=yes"], cwd=run_dir,
                                 env=env, stdout=log, stderr=subprocess.STDOUT)
        if not wait_port(http_port, 120):
            sys.exit("the agent did not open its port; log in " + run_dir)

        sampler = Sampler(agent.pid, args.period)
        sampler.start()
        end = time.time() + args.minutes * 60
        outages = 0
        next_outage = time.time() + args.reconnect
        while time.time() < end:
            time.sleep(max(0.0, min(next_outage, end) - time.time()))
            if time.time() >= end:
                break
            rtsp.stop()
            time.sleep(args.outage)
            rtsp.start()
            outages += 1
            next_outage += args.reconnect
        soak_rows = list(sampler.rows)
        soak_end = soak_rows[-1]["t"]

        before = proc_sample(agent.pid)
        stats = []
        if args.sse_clients > 0:
            until = time.time() + args.sse_seconds
            paths = ["/time_tracking/sse", "/status/sse"]
            clients = [threading.Thread(target=sse_client,
                                        args=(http_port, paths[i % 2], until, stats))
                       for i in range(args.sse_clients)]
            for c in clients:
                c.start()
            during = proc_sample(agent.pid)
            time.sleep(args.sse_seconds / 2)
            during = max(during, proc_sample(agent.pid), key=lambda r: r["Threads"])
            for c in clients:
                c.join()
            time.sleep(15)  # streams notice their gone clients
        after = proc_sample(agent.pid)
        sampler.stopped.set()
        sampler.join()
        alive = agent.poll() is None
    finally:
        if agent and agent.poll() is None:
            agent.send_signal(signal.SIGINT)
            try:
                agent.wait(30)
            except subprocess.TimeoutExpired:
                agent.kill()
        rtsp.stop()

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("t,rss_mib,vmsize_mib,threads,fds\n")
            for r in sampler.rows:
                f.write("%.1f,%.1f,%.1f,%d,%d\n" % (r["t"], r["VmRSS"], r["VmSize"],
                                                   r["Threads"], r["fds"]))
    print("MALLOC_CONF=%s cameras=%d size=%s reconnect every %gs (%d outages of %gs)"
          % (os.environ.get("MALLOC_CONF", ""), args.cameras, args.size, args.reconnect,
             outages, args.outage))
    marks = [m for m in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 45, 60)
             if m * 60 <= soak_end + args.period]
    table(soak_rows, marks)
    for start in (args.warmup, soak_end / 60 / 2):
        points = [(r["t"], r["VmRSS"]) for r in soak_rows if r["t"] >= start * 60]
        print("RSS slope over minutes %.1f-%.1f: %+.1f MiB/h" % (start, soak_end / 60,
                                                              slope_per_hour(points)))
    tail = [r for r in soak_rows if r["t"] >= args.warmup * 60]
    for key, unit in (("VmSize", "MiB"), ("Threads", ""), ("fds", "")):
        print("%s after warm-up: %.0f-%.0f %s" % (key, min(r[key] for r in tail),
                                                  max(r[key] for r in tail), unit))
    if args.sse_clients > 0:
        opened = len(stats)
        failed = sum(1 for s in stats if s is None)
        slow = sum(1 for s in stats if s is not None and s > 2)
        print("event streams: %d clients for %gs, %d streams opened, %d without an event, "
              "%d first event after 2 s" % (args.sse_clients, args.sse_seconds, opened, failed,
                                            slow))
        print("%8s %10s %12s %8s %6s" % ("", "RSS MiB", "VmSize MiB", "threads", "fds"))
        for label, r in (("before", before), ("during", during), ("after", after)):
            print("%8s %10.1f %12.1f %8d %6d" % (label, r["VmRSS"], r["VmSize"], r["Threads"],
                                                 r["fds"]))
    print("agent %s; its log in %s" % ("ran to the end" if alive else "DIED", run_dir))
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
