#!/usr/bin/env python3
"""Memory soak of the agent: the sample's two roads side by side. The
detection road with several cameras reading a live RTSP stream of its own on
127.0.0.1, the stream stopped and started again at a fixed interval (every
camera reconnects); the face road with several copies of the sample's face
camera, each looping the sample's face clip through the face worker,
recogniser and matcher against the sample's two enrolled persons. Then
bursts of clients on the local HTTP API, if asked for, and event-stream
clients connecting and leaving. Samples the agent's resident
memory, address space, threads and open descriptors from /proc and prints
them with the slope of resident memory after the warm-up and its standard
error, and how often each person was identified.

Needs a build of lantrix and of the sample detector model (the bench or run
preset: sanitizer builds distort memory), GStreamer's RTSP server for
/usr/bin/python3 and ffmpeg's libraries; for the face road also
lantrix_enrol and sample_face_engine, whose workspace scripts/sample_layout.sh
lays out in the build folder (the script runs it). Everything listens on
127.0.0.1.

  scripts/memory_soak.py --build build/run [--minutes 10] [--cameras 4]
      [--face-cameras 2] [--reconnect 45] [--size 1920x1080]
      [--sse-clients 50] [--sse-seconds 60] [--csv samples.csv]
      [--bursts 2 --burst-seconds 40 --burst-every 90 --burst-clients 50
       --burst-streams 10 --settle 30] [--lantrix PROGRAM]

--cameras 0 soaks the face road alone, --face-cameras 0 the detection road
alone. MALLOC_CONF and ASAN_OPTIONS in the environment reach the agent
(options to compare with the ones compiled in). --lantrix runs another
build's program (a sanitizer build's) on the models and the face workspace
of --build.
"""
import argparse
import copy
import http.client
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
LAYOUT = os.path.join(REPO, "scripts", "sample_layout.sh")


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


def is_face_chain(node_id):
    """The sample's face camera and what it alone feeds ("faces",
    "faces.worker", "faces_persons", ...); "face_database",
    "face_recognizers" and "face_matcher" serve every face camera."""
    return node_id == "faces" or node_id.startswith(("faces.", "faces_"))


def is_face_shared(node_id):
    return node_id.startswith("face_")


def road(cameras, url, face_cameras, face_clip=None, road_clip=None):
    """The sample's pipeline with one detection chain per camera, all reading
    `url` (or looping `road_clip`, the sample's own), and one face chain per
    face camera, looping `face_clip` (a list: one clip per face camera)."""
    with open(os.path.join(SAMPLE, "config", "zazad_system.json")) as f:
        system = json.load(f)
    nodes = system["pipelines"]
    shared = [n for n in nodes if n["internal_name"] in SHARED_NODES]
    faces = [n for n in nodes if is_face_chain(n["id"])]
    face_shared = [n for n in nodes if is_face_shared(n["id"])]
    chain = [n for n in nodes if n not in shared and n not in faces and n not in face_shared]
    gates = {g["id"] for n in chain for g in n.get("gates", [])}
    face_gates = {g["id"] for n in faces for g in n.get("gates", [])}

    def name(text, k):
        return text if k == 1 else "%s_%d" % (text, k)

    def face_name(text, k):
        return text if k == 1 else text.replace("faces", "faces%d" % k, 1)

    def copies(chain_nodes, count, rename, camera):
        made = []
        for k in range(1, count + 1):
            for node in chain_nodes:
                node = copy.deepcopy(node)
                node["id"] = rename(node["id"], k)
                for gate in node.get("gates", []):
                    gate["id"] = rename(gate["id"], k)
                # The face nodes name the stream whose tracks they follow.
                if "stream_uuid" in node:
                    node["stream_uuid"] = rename(node["stream_uuid"], k)
                if node["internal_name"] == "CameraHandler":
                    camera(node["color_camera"], node["id"])
                made.append(node)
        return made

    def rtsp_camera(camera, node_id):
        if road_clip:
            camera.update({"stream": road_clip, "id": node_id, "title": node_id})
        else:
            camera.update({"stream": url, "stream_backend": "ffmpeg", "id": node_id,
                           "title": node_id})

    face_clips = iter(face_clip if isinstance(face_clip, list) else [face_clip] * face_cameras)

    def face_camera(camera, node_id):
        camera.update({"stream": next(face_clips), "id": node_id, "title": node_id})

    pipelines = list(shared)
    pipelines += copies(chain, cameras, name, rtsp_camera)
    if face_cameras > 0:
        for node in face_shared:
            # The recogniser array and the matcher keep one member per camera.
            if "ref_count" in node:
                node["ref_count"] = face_cameras
        pipelines += face_shared + copies(faces, face_cameras, face_name, face_camera)
    relations = {}
    for target, sources in system["relations"].items():
        if target in gates:
            for k in range(1, cameras + 1):
                relations[name(target, k)] = [name(s, k) for s in sources]
        elif target in face_gates:
            for k in range(1, face_cameras + 1):
                relations[face_name(target, k)] = [face_name(s, k) if s in face_gates else s
                                                   for s in sources]
        else:  # a gate every camera feeds (the preview, the recogniser, the database)
            if is_face_shared(target) and face_cameras == 0:
                continue
            joined = []
            for s in sources:
                if s in gates:
                    joined += [name(s, k) for k in range(1, cameras + 1)]
                elif s in face_gates:
                    joined += [face_name(s, k) for k in range(1, face_cameras + 1)]
                elif not is_face_shared(s) or face_cameras > 0:
                    joined.append(s)
            if joined:
                relations[target] = joined
    system["pipelines"] = pipelines
    system["relations"] = relations
    return system


DELIVERY = (("platform", "ServerDataProjectionHandler"), ("webhook", "WebhookDataProjectionHandler"),
            ("mqtt", "MqttDataProjectionHandler"))
PROCESS_OUTPUTS = ("process_update", "process_lost", "event_post")


def add_delivery(system):
    """One platform, one webhook and one MQTT projection, each fed by every
    process handler of the road (the objects of each detection camera, the
    persons of each face camera)."""
    sources = {link: [] for link in PROCESS_OUTPUTS}
    for node in system["pipelines"]:
        for gate in node.get("gates", []):
            if gate["kind"] == "out" and gate.get("internal_link") in sources:
                sources[gate["internal_link"]].append(gate["id"])
    for node_id, kind in DELIVERY:
        gates = [{"id": "%s.%s" % (node_id, link), "internal_link": link, "kind": "in"}
                 for link in PROCESS_OUTPUTS]
        system["pipelines"].append({"id": node_id, "internal_name": kind, "gates": gates})
        for link in PROCESS_OUTPUTS:
            system["relations"]["%s.%s" % (node_id, link)] = list(sources[link])


class Receiver:
    """The platform or a webhook receiver on a fixed port of 127.0.0.1: takes
    every POST with 200 and counts it by path; stop() and start() make an
    outage (the port refuses connections meanwhile)."""

    def __init__(self, name):
        self.name, self.port = name, free_port()
        self.counts, self.lock = {}, threading.Lock()
        self.server = None

    def start(self):
        import http.server
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = self.headers.get("Content-Length")
                if length is not None:
                    self.rfile.read(int(length))
                elif "chunked" in self.headers.get("Transfer-Encoding", ""):
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        self.rfile.read(size + 2)
                        if size == 0:
                            break
                with receiver.lock:
                    path = self.path.split("?")[0]
                    receiver.counts[path] = receiver.counts.get(path, 0) + 1
                body = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


class Broker:
    """mosquitto on a fixed port of 127.0.0.1, with a subscriber to every
    topic that counts the messages by topic."""

    def __init__(self, folder):
        self.name, self.port = "broker", free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    % self.port)
        self.counts, self.lock = {}, threading.Lock()
        self.proc = self.sub = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, 20):
            sys.exit("mosquitto did not start")
        self.sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port),
                                     "-t", "#", "-q", "1", "-F", "%t"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self.read, args=(self.sub,), daemon=True).start()
        time.sleep(0.5)  # subscribed before the agent's next try to connect

    def read(self, sub):
        for line in sub.stdout:
            topic = line.decode(errors="replace").strip()
            with self.lock:
                self.counts[topic] = self.counts.get(topic, 0) + 1

    def stop(self):
        for proc in (self.proc, self.sub):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait()
        self.proc = self.sub = None


def peers_settings(platform, webhook, broker):
    return {
        "platform": {"host": "http://127.0.0.1:%d" % platform.port, "token": "soak-token",
                     "authorize_token": "soak-token", "dispatchers_count": 2, "timeout": 10},
        "webhooks": {"webhook_tracking_subscribers": [
            {"url": "http://127.0.0.1:%d/events" % webhook.port, "type": "event"},
            {"url": "http://127.0.0.1:%d/processes" % webhook.port, "type": "processes"}]},
        "mqtt_settings": {"brocker_address": "127.0.0.1", "mqtt_port": broker.port, "qos": 1,
                          "default_mqtt_topic": "soak"},
    }


def preview_client(port, camera, until, tally):
    """Reads the camera's preview stream until `until`, coming back when it
    ends; counts the bytes read."""
    from urllib.parse import quote
    while time.time() < until:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(("GET /preview_image/sse/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Accept: text/event-stream\r\n\r\n" % quote(camera)).encode())
            s.settimeout(1)
            while time.time() < until:
                try:
                    chunk = s.recv(1 << 20)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                tally[camera] = tally.get(camera, 0) + len(chunk)
            s.close()
        except OSError:
            time.sleep(1)


def malloc_stats(path, t0):
    """The lines the agent's allocator sampler wrote (VUD_MALLOC_STATS_FILE),
    as rows of MiB by seconds since `t0`."""
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            row = {"t": int(fields[0]) - t0}
            for field in fields[1:]:
                key, _, value = field.partition("=")
                row[key] = int(value) / 1048576.0
            rows.append(row)
    return rows


def spool_sizes(ws):
    """Files and bytes of each platform spool folder of the workspace."""
    sizes = {}
    for folder in ("activities_dump", "events_dump"):
        files = total = 0
        for base, _, names in os.walk(os.path.join(ws, folder)):
            for name in names:
                try:
                    total += os.path.getsize(os.path.join(base, name))
                    files += 1
                except OSError:
                    pass
        sizes[folder] = (files, total)
    return sizes


def nearest(rows, t):
    return min(rows, key=lambda r: abs(r["t"] - t)) if rows else None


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
    with open("/proc/%d/stat" % pid) as f:
        # Minor page faults: the cost of pages the allocator gave back.
        row["minflt"] = int(f.read().rsplit(")", 1)[1].split()[7])
    # Transparent huge pages count whole: a buffer the program advised for
    # them grows resident memory 2 MiB at a time as it is first written.
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Anonymous", "AnonHugePages"):
                    row[key] = int(value.split()[0]) / 1024.0
    except OSError:
        pass
    return row


def slope_per_hour(points):
    """Least-squares slope of (seconds, MiB) points and its standard error,
    both in MiB per hour."""
    n = len(points)
    if n < 3:
        return float("nan"), float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if not sxx:
        return float("nan"), float("nan")
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    slope = sxy / sxx
    residuals = sum((p[1] - my - slope * (p[0] - mx)) ** 2 for p in points)
    error = (residuals / (n - 2) / sxx) ** 0.5
    return slope * 3600.0, error * 3600.0


def identifications(log_dir, by_stream=False):
    """How often the face tracking handlers logged a track identified, by
    person (and camera), and a track not in the face database (the clip's
    stranger)."""
    counts = {}
    for folder, _, files in os.walk(log_dir):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as f:
                for line in f:
                    at = line.find(" identified as '")
                    if at >= 0:
                        person = line[at + 16:].split("'", 1)[0]
                    elif "is not in the face database" in line:
                        person = "nobody (not in the face database)"
                    else:
                        continue
                    stream = line.partition("faces: stream ")[2].partition(" track ")[0]
                    if by_stream and stream:
                        person = "%s: %s" % (stream, person)
                    counts[person] = counts.get(person, 0) + 1
    return counts


def face_workspace(build, env):
    """The sample's face engine files and enrolled persons, as
    scripts/sample_layout.sh lays them out in the build folder."""
    subprocess.run([LAYOUT, build], check=True, stdout=subprocess.DEVNULL, env=env)
    return os.path.join(build, "workspace")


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


def request_client(port, paths, until, tally):
    """GETs `paths` in turn until `until`, one connection per request as a
    load generator without keep-alive does; an answer other than a whole
    200 counts as an error."""
    k = random.randrange(len(paths))
    while time.time() < until:
        path = paths[k % len(paths)]
        k += 1
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            answer.read()
            ok = answer.status == 200
        except (OSError, http.client.HTTPException):
            ok = False
        finally:
            connection.close()
        tally.append((path, ok))


def burst(port, seconds, clients, streams):
    """`clients` GET /status and /config in turn while `streams` open the
    event streams in turn and drop them, for `seconds`. Returns the requests
    by (path, ok) and the first-event times of the streams (None: none came
    before the client left)."""
    until = time.time() + seconds
    tally, stats = [], []
    threads = [threading.Thread(target=request_client,
                                args=(port, ["/status", "/config"], until, tally))
               for _ in range(clients)]
    paths = ["/status/sse", "/time_tracking/sse"]
    threads += [threading.Thread(target=sse_client, args=(port, paths[i % 2], until, stats))
                for i in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tally, stats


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
    ap.add_argument("--cameras", type=int, default=4, help="cameras of the detection road")
    ap.add_argument("--face-cameras", type=int, default=2,
                    help="copies of the sample's face camera, each looping the face clip")
    ap.add_argument("--reconnect", type=float, default=45, help="seconds between outages")
    ap.add_argument("--outage", type=float, default=3, help="seconds the stream stays away")
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--warmup", type=float, default=3, help="minutes left out of the slope")
    ap.add_argument("--sse-clients", type=int, default=50)
    ap.add_argument("--sse-seconds", type=float, default=60)
    ap.add_argument("--period", type=float, default=5, help="seconds between samples")
    ap.add_argument("--csv")
    ap.add_argument("--bursts", type=int, default=0,
                    help="bursts of clients on the HTTP API after the soak's minutes")
    ap.add_argument("--burst-seconds", type=float, default=40)
    ap.add_argument("--burst-every", type=float, default=90,
                    help="seconds from the start of one burst to the start of the next")
    ap.add_argument("--burst-clients", type=int, default=50,
                    help="clients of a burst that GET /status and /config in turn")
    ap.add_argument("--burst-streams", type=int, default=10,
                    help="clients of a burst that open the event streams in turn")
    ap.add_argument("--settle", type=float, default=30,
                    help="seconds after a burst when its memory is read")
    ap.add_argument("--lantrix", help="the program to run (default: the one of --build)")
    ap.add_argument("--road-clip", action="store_true",
                    help="detection cameras loop the sample's road clip instead of the RTSP stream")
    ap.add_argument("--shift-faces", action="store_true",
                    help="each face camera plays the face clip shifted by 18/N s more")
    ap.add_argument("--peers", action="store_true",
                    help="deliver to a platform, a webhook receiver and an MQTT broker on loopback")
    ap.add_argument("--peer-every", type=float, default=900,
                    help="seconds between two outages of one peer (the peers take turns)")
    ap.add_argument("--peer-outages", default="60,120",
                    help="seconds each outage of a peer lasts, in turn")
    ap.add_argument("--preview", action="store_true", help="a preview client on every camera")
    ap.add_argument("--malloc-stats", type=float, default=30,
                    help="seconds between the allocator's own figures (0: none)")
    ap.add_argument("--prof-minutes", type=float, default=0,
                    help="minutes between heap profiles (jemalloc's profiling on; 0: off)")
    ap.add_argument("--step", type=float, default=0,
                    help="minutes between the rows of the table (0: by the minute, then sparser)")
    ap.add_argument("--tail", type=float, default=40,
                    help="minutes at the end whose slope is given as well")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    lantrix = os.path.abspath(args.lantrix or os.path.join(build, "agent", "src", "shell",
                                                           "lantrix"))
    inference = os.path.join(build, "processing", "testing", "inference")
    model = os.path.join(inference, "models", "det_bright6.accmodel")
    links = os.path.join(inference, "onnxruntime-links")
    for need in (lantrix, model, links):
        if not os.path.exists(need):
            sys.exit("missing %s: build lantrix and sample_detector_model" % need)
    if args.cameras + args.face_cameras < 1:
        sys.exit("no camera to soak")
    if args.bursts > 0 and args.burst_every < args.burst_seconds + args.settle:
        sys.exit("--burst-every must leave the settle time after a burst")
    if args.bursts * args.burst_every > 3600 or args.burst_clients + args.burst_streams > 500:
        sys.exit("bursts are bounded: an hour at most, 500 clients at most")
    # The accelerator stand-in and the face engine load ONNX Runtime from the
    # build's links folder.
    env = dict(os.environ, VUD_ACCEL_ONNXRUNTIME_DIR=links, VUD_ONNXRUNTIME_DIRS=links)
    laid_out = face_workspace(build, env) if args.face_cameras > 0 else None
    if args.road_clip and args.cameras > 0 and not laid_out:
        # The sample's layout makes the road clip too.
        face_workspace(build, env)

    rtsp = Rtsp(args.size)
    if args.cameras > 0 and not args.road_clip:
        rtsp.start()
    run_dir = tempfile.mkdtemp(prefix="memory-soak-")
    agent = None
    peers = []
    previews = {}
    stats_path = os.path.join(run_dir, "malloc_stats.txt")
    if args.malloc_stats > 0:
        env["VUD_MALLOC_STATS_FILE"] = stats_path
        env["VUD_MALLOC_STATS_SECONDS"] = str(int(args.malloc_stats))
    if args.prof_minutes > 0:
        os.makedirs(os.path.join(run_dir, "prof"))
        conf = "prof:true,prof_prefix:%s" % os.path.join(run_dir, "prof", "heap")
        env["MALLOC_CONF"] = ",".join(c for c in (env.get("MALLOC_CONF"), conf) if c)
        env["VUD_MALLOC_PROF_SECONDS"] = str(int(args.prof_minutes * 60))
    try:
        if args.peers:
            platform, webhook, broker = Receiver("platform"), Receiver("webhook"), Broker(run_dir)
            peers = [platform, webhook, broker]
            for peer in peers:
                peer.start()
        ws = os.path.join(run_dir, "workspace")
        for part in ("config", "config.default", "modules_settings"):
            shutil.copytree(os.path.join(SAMPLE, part), os.path.join(ws, part))
        if laid_out:
            # The engine's files and networks stay links; the face database
            # (the enrolled persons) is copied, as the agent writes into it.
            os.makedirs(os.path.join(ws, "conf"))
            shutil.copytree(os.path.join(laid_out, "conf", "facerec"),
                            os.path.join(ws, "conf", "facerec"))
            os.symlink(os.path.realpath(os.path.join(laid_out, "share")),
                       os.path.join(ws, "share"))
            shutil.copytree(os.path.join(laid_out, "database"), os.path.join(ws, "database"))
        # The clip by its own path: a camera takes a link whose target ends in
        # digits for a device.
        face_clip = os.path.join(build, "sample_faces.mp4")
        if args.shift_faces and args.face_cameras > 1:
            clips = [face_clip]
            for k in range(1, args.face_cameras):
                clip = os.path.join(run_dir, "faces_shift%d.mp4" % k)
                subprocess.run([os.path.join(REPO, "scripts", "make_face_clip.sh"), "--shift",
                                "%g" % (18.0 * k / args.face_cameras), clip], check=True,
                               stdout=subprocess.DEVNULL, env=env)
                clips.append(clip)
            face_clip = clips
        system = road(args.cameras, "rtsp://127.0.0.1:%d/test" % rtsp.port, args.face_cameras,
                      face_clip, os.path.join(build, "sample_road.mp4") if args.road_clip else None)
        if args.peers:
            add_delivery(system)
        for folder in ("config", "config.default"):
            with open(os.path.join(ws, folder, "zazad_system.json"), "w") as f:
                json.dump(system, f, indent=1)
        http_port = free_port()
        static = os.path.join(ws, "config", "static_configuration.json")
        with open(static) as f:
            frontend = json.load(f)
        frontend["frontend"]["http_server_port"] = http_port
        if args.peers:
            settings = peers_settings(platform, webhook, broker)
            frontend["platform"].update(settings.pop("platform"))
            frontend.update(settings)
        with open(static, "w") as f:
            json.dump(frontend, f, indent=1)
        os.makedirs(os.path.join(run_dir, "models"))
        os.makedirs(os.path.join(run_dir, "html_requests"))
        shutil.copy(model, os.path.join(run_dir, "models", "sample_bright_boxes.accmodel"))
        log = open(os.path.join(run_dir, "agent.log"), "w")
        agent = subprocess.Popen([lantrix, "-working_dir=" + ws, "-is_service=yes"], cwd=run_dir,
                                 env=env, stdout=log, stderr=subprocess.STDOUT)
        if not wait_port(http_port, 120):
            sys.exit("the agent did not open its port; log in " + run_dir)

        sampler = Sampler(agent.pid, args.period)
        sampler.start()
        t_start = time.time()
        end = t_start + args.minutes * 60
        if args.preview:
            cameras = [n["id"] for n in system["pipelines"] if n["internal_name"] == "CameraHandler"]
            for camera in cameras:
                threading.Thread(target=preview_client, args=(http_port, camera, end, previews),
                                 daemon=True).start()
        # What happens when: the stream's outages (every camera reconnects)
        # and each peer's, the peers taking turns.
        schedule = []
        if args.cameras > 0 and not args.road_clip:
            schedule += [(t_start + args.reconnect * k, "stream", args.outage)
                         for k in range(1, int(args.minutes * 60 / args.reconnect) + 1)]
        durations = [float(d) for d in args.peer_outages.split(",")]
        for i, peer in enumerate(peers):
            first = args.peer_every * (i + 1) / len(peers)
            for k in range(int((args.minutes * 60 - first) / args.peer_every) + 1):
                schedule.append((t_start + first + k * args.peer_every, peer,
                                 durations[(k + i) % len(durations)]))
        schedule.sort(key=lambda item: item[0])
        back = []  # (time, peer) of the peers that are out
        outages = 0
        peer_outages = []
        while time.time() < end:
            now = time.time()
            for due, peer in [b for b in back if b[0] <= now]:
                peer.start()
                back.remove((due, peer))
            while schedule and schedule[0][0] <= now:
                _, what, seconds = schedule.pop(0)
                if what == "stream":
                    rtsp.stop()
                    time.sleep(seconds)
                    rtsp.start()
                    outages += 1
                elif time.time() + seconds < end:
                    what.stop()
                    back.append((time.time() + seconds, what))
                    peer_outages.append(((time.time() - t_start) / 60, what.name, seconds))
            time.sleep(0.5)
        for _, peer in back:
            peer.start()
        soak_rows = list(sampler.rows)
        soak_end = soak_rows[-1]["t"]
        end_spool = spool_sizes(ws)
        try:
            c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=20)
            c.request("GET", "/status")
            end_status = c.getresponse().read().decode(errors="replace")
            c.close()
            with open(os.path.join(run_dir, "status_at_end.json"), "w") as f:
                f.write(end_status)
        except (OSError, http.client.HTTPException):
            pass

        # Each burst is read `settle` seconds after its end, once the streams
        # have noticed their gone clients; the next starts `burst_every`
        # after its start.
        bursts = []
        burst_base = proc_sample(agent.pid)
        for b in range(args.bursts):
            started = time.time()
            tally, stats = burst(http_port, args.burst_seconds, args.burst_clients,
                                 args.burst_streams)
            ended = time.time()
            time.sleep(max(0.0, ended + args.settle - time.time()))
            row = proc_sample(agent.pid)
            row["tally"], row["stats"] = tally, stats
            row["peak"] = max((r for r in sampler.rows if started - sampler.t0 <= r["t"]),
                              key=lambda r: r["Threads"], default=row)
            bursts.append(row)
            if b + 1 < args.bursts:
                time.sleep(max(0.0, started + args.burst_every - time.time()))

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
                # A sanitizer build checks for leaks on its way out.
                agent.wait(120)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        rtsp.stop()
        for peer in peers:
            peer.stop()

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("t,rss_mib,anonymous_mib,huge_pages_mib,vmsize_mib,threads,fds\n")
            for r in sampler.rows:
                f.write("%.1f,%.1f,%.1f,%.1f,%.1f,%d,%d\n"
                        % (r["t"], r["VmRSS"], r.get("Anonymous", 0), r.get("AnonHugePages", 0),
                           r["VmSize"], r["Threads"], r["fds"]))
    print("%s\nMALLOC_CONF=%s ASAN_OPTIONS=%s cameras=%d size=%s reconnect every %gs "
          "(%d outages of %gs), face cameras=%d"
          % (os.path.relpath(lantrix, REPO), os.environ.get("MALLOC_CONF", ""),
             os.environ.get("ASAN_OPTIONS", ""), args.cameras, args.size, args.reconnect,
             outages, args.outage, args.face_cameras))
    if args.step > 0:
        marks = [args.step * k for k in range(1, int(soak_end / 60 / args.step) + 1)]
    else:
        marks = [m for m in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 45, 60)
                 if m * 60 <= soak_end + args.period]
    table(soak_rows, marks)
    heap = malloc_stats(stats_path, int(sampler.t0))
    heap = [r for r in heap if r["t"] <= soak_end + args.malloc_stats]
    if heap:
        print("the allocator's own figures (MiB):")
        print("%8s %8s %8s %8s %10s %8s %8s %9s %9s %8s %9s %9s"
              % ("minute", "VmRSS", "anon", "huge", "allocated", "active", "dirty", "metadata",
                 "resident", "mapped", "retained", "faults/s"))
        previous = soak_rows[0]
        for m in marks:
            r, p = nearest(heap, m * 60), nearest(soak_rows, m * 60)
            faults = (p["minflt"] - previous["minflt"]) / max(p["t"] - previous["t"], 1)
            previous = p
            print("%8.1f %8.1f %8.1f %8.1f %10.1f %8.1f %8.1f %9.1f %9.1f %8.1f %9.1f %9.1f"
                  % (r["t"] / 60, p["VmRSS"], p.get("Anonymous", 0), p.get("AnonHugePages", 0),
                     r["allocated"], r["active"], r.get("dirty", 0), r["metadata"],
                     r["resident"], r["mapped"], r["retained"], faults))
        for start in (args.warmup, soak_end / 60 - args.tail):
            points = [r for r in heap if r["t"] >= start * 60]
            if start < 0 or len(points) < 3:
                continue
            print("over minutes %.1f-%.1f, MiB/h (standard error): %s"
                  % (max(start, 0), soak_end / 60, ", ".join(
                      "%s %+.1f (%.1f)" % ((key,) + slope_per_hour([(r["t"], r.get(key, 0))
                                                                    for r in points]))
                      for key in ("allocated", "active", "dirty", "resident", "retained"))))
    for start in (args.warmup, soak_end / 60 / 2, soak_end / 60 - args.tail):
        if start * 60 >= soak_end:
            continue
        points = [(r["t"], r["VmRSS"]) for r in soak_rows if r["t"] >= start * 60]
        slope, error = slope_per_hour(points)
        print("RSS slope over minutes %.1f-%.1f: %+.1f MiB/h, standard error %.1f MiB/h "
              "(%d samples)" % (max(start, 0), soak_end / 60, slope, error, len(points)))
        rows = [r for r in soak_rows if r["t"] >= start * 60 and "AnonHugePages" in r]
        if len(rows) >= 3:
            print("  of which anonymous %+.1f (%.1f), in huge pages %+.1f (%.1f) MiB/h"
                  % (slope_per_hour([(r["t"], r["Anonymous"]) for r in rows])
                     + slope_per_hour([(r["t"], r["AnonHugePages"]) for r in rows])))
    tail = [r for r in soak_rows if r["t"] >= args.warmup * 60] or soak_rows
    for key, unit in (("VmSize", "MiB"), ("Threads", ""), ("fds", "")):
        print("%s after warm-up: %.0f-%.0f %s" % (key, min(r[key] for r in tail),
                                                  max(r[key] for r in tail), unit))
    if args.bursts > 0:
        print("bursts: %d of %gs every %gs, %d clients on GET /status and /config, %d on the "
              "event streams; memory %gs after each"
              % (args.bursts, args.burst_seconds, args.burst_every, args.burst_clients,
                 args.burst_streams, args.settle))
        print("%6s %9s %7s %8s %8s %10s %12s %10s %10s %8s %6s"
              % ("burst", "requests", "errors", "streams", "no event", "RSS MiB", "VmSize MiB",
                 "RSS diff", "Vm diff", "threads", "fds"))
        r = burst_base
        print("%6s %9s %7s %8s %8s %10.1f %12.1f %10s %10s %8d %6d"
              % ("before", "", "", "", "", r["VmRSS"], r["VmSize"], "", "", r["Threads"],
                 r["fds"]))
        previous = burst_base
        for b, r in enumerate(bursts, 1):
            silent = sum(1 for s in r["stats"] if s is None)
            errors = sum(1 for _, ok in r["tally"] if not ok)
            print("%6d %9d %7d %8d %8d %10.1f %12.1f %+10.1f %+10.1f %8d %6d"
                  % (b, len(r["tally"]), errors, len(r["stats"]), silent, r["VmRSS"],
                     r["VmSize"], r["VmRSS"] - previous["VmRSS"],
                     r["VmSize"] - previous["VmSize"], r["Threads"], r["fds"]))
            previous = r
        peak = max((r["peak"] for r in bursts), key=lambda r: r["Threads"])
        print("most threads during the bursts: %d (RSS %.1f MiB, VmSize %.1f MiB)"
              % (peak["Threads"], peak["VmRSS"], peak["VmSize"]))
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
    if peers:
        print("peer outages (minute, peer, seconds): %s"
              % ", ".join("%.0f %s %g" % o for o in peer_outages))
        for peer in peers:
            print("%s received: %s" % (peer.name, ", ".join(
                "%s %d" % item for item in sorted(peer.counts.items())) or "nothing"))
        print("spool at the end: %s" % ", ".join("%s %d files %d bytes" % (k, v[0], v[1])
                                                 for k, v in sorted(end_spool.items())))
    if previews:
        print("preview bytes read: %s" % ", ".join("%s %.1f MiB" % (k, v / 1048576.0)
                                                  for k, v in sorted(previews.items())))
    if args.face_cameras > 0:
        counts = identifications(os.path.join(run_dir, "workspace", "log"),
                                 by_stream=args.face_cameras > 1)
        print("face tracks, every camera: %s" % (", ".join("%s %d" % item
                                                          for item in sorted(counts.items()))
                                                or "none"))
    print("agent %s, exit code %s; its log in %s"
          % ("ran to the end" if alive else "DIED", agent.returncode, run_dir))
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
