#!/usr/bin/env python3
"""Side-by-side benchmark of this client, s3fs and rclone mount.

Started by bench/run.sh (which builds the client, installs what is missing,
gives the run a private /etc/hosts in which the test service's names point
to loopback, and a private D-Bus session with an unlocked keyring). Starts
the local test service over TLS, fills a bucket, mounts it with each client
in turn and measures; prints the table and writes bench/results/results.md
and results.csv.

Environment: BENCH_QUICK=1 (small sizes, for trying things out),
BENCH_RUNS (runs per figure, default 3), BENCH_SMALL_RUNS (runs of the
many-small-files figure, default BENCH_RUNS), BENCH_CLIENTS (comma list of
ours,s3fs,rclone), BENCH_WORK (work folder), BENCH_OUT (results folder),
KORIMO_BENCH_MOUNT (the mount tool).
"""

import http.client
import json
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
RUNS = int(os.environ.get("BENCH_RUNS", "2" if QUICK else "3"))
# The many-small-files figure takes minutes per run with a client that
# uploads a few files per second; it may run fewer times than the others.
SMALL_RUNS = min(RUNS, int(os.environ.get("BENCH_SMALL_RUNS", str(RUNS))))
MIB = 1 << 20
SEQ_SIZE = (32 if QUICK else 256) * MIB
BIG_SIZE = (128 if QUICK else 1024) * MIB
TAIL = 1 * MIB
SMALL_COUNT = 200 if QUICK else 1000
SMALL_SIZE = 4096
LIST_COUNT = 500 if QUICK else 5000
TREE_FOLDERS = 10 if QUICK else 50
TREE_ENTRIES = 200 if QUICK else 1000   # folders included
BUCKET = "bench"
EMAIL = "bench@korimo.localhost"
PASSWORD = "bench-password"
S3_KEY = "S3RVER"          # the key pair the test service's S3 side accepts
COMPLETE_DEADLINE = 1800   # seconds to wait for uploads to reach the server
WRITE_DEADLINE = 180       # ... for the one large file
MOUNT_DEADLINE = 60

CLIENTS = [c for c in os.environ.get("BENCH_CLIENTS", "ours,s3fs,rclone").split(",") if c]
CLIENT_TITLES = {"ours": "korimo", "s3fs": "s3fs", "rclone": "rclone"}


def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)


def now():
    return time.perf_counter()


# ---- page cache --------------------------------------------------------------

def can_drop_caches():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3")
        return True
    except OSError:
        return False


DROP_OK = None


def drop_caches():
    os.sync()
    if DROP_OK:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3")


# ---- the test service --------------------------------------------------------

class Service:
    def __init__(self, work):
        self.work = work
        self.ca_dir = os.path.join(work, "ca")
        subprocess.run(["bash", os.path.join(ROOT, "scripts/make-test-ca.sh"), self.ca_dir],
                       check=True, stdout=subprocess.DEVNULL)
        self.ca = os.path.join(self.ca_dir, "ca.pem")
        data = os.path.join(work, "service-data")
        os.makedirs(data, exist_ok=True)
        self.err = open(os.path.join(work, "service.log"), "w")
        self.proc = subprocess.Popen(
            ["node", os.path.join(ROOT, "tests/service/server.js"), "--port", "0",
             "--cert-dir", self.ca_dir, "--data-dir", data],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError("the test service did not start: " + line)
        self.port = int(line.split()[1])
        self.domain = "korimo.localhost:%d" % self.port
        self.ssl = ssl.create_default_context(cafile=self.ca)
        self._conns = {}

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()   # the service ends when its stdin closes
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def _conn(self, host):
        c = self._conns.get(host)
        if c is None:
            c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ssl, timeout=120)
            c._korimo_host = "%s.%s" % (host, self.domain)
            self._conns[host] = c
        return c

    def request(self, host, method, path, body=None, headers=None):
        for attempt in range(2):
            c = self._conn(host)
            h = {"Host": c._korimo_host}
            h.update(headers or {})
            try:
                c.request(method, path, body=body, headers=h)
                r = c.getresponse()
                data = r.read()
                return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data
            except (OSError, http.client.HTTPException):
                c.close()
                self._conns.pop(host, None)
                if attempt:
                    raise

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        status, _, out = self.request("control", method, path, data, {"Content-Type": "application/json"})
        if status >= 300:
            raise RuntimeError("control %s %s: %d %s" % (method, path, status, out[:200]))
        return json.loads(out) if out else None

    def object_size(self, key):
        status, headers, _ = self.request("s3", "HEAD", "/%s/%s" % (BUCKET, key))
        if status != 200:
            return None
        return int(headers.get("content-length", "-1"))

    def count_keys(self, prefix):
        keys = self.control("GET", "/keys/%s?prefix=%s" % (BUCKET, prefix))
        return sum(1 for k in keys if not k.endswith("/"))

    def curl(self, *args):
        return ["curl", "-sS", "--fail", "--cacert", self.ca, "--noproxy", "*",
                "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "%s:%s" % (S3_KEY, S3_KEY),
                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"] + list(args)

    def url(self, key):
        return "https://s3.%s/%s/%s" % (self.domain, BUCKET, key)

    def put_file(self, key, path):
        subprocess.run(self.curl("-o", "/dev/null", "-T", path, self.url(key)), check=True)


def random_file(path, size):
    with open(path, "wb") as out, open("/dev/urandom", "rb") as src:
        left = size
        while left:
            n = min(left, 8 * MIB)
            out.write(src.read(n))
            left -= n


def fill(service, work):
    log("filling the bucket")
    service.control("POST", "/accounts", {"email": EMAIL, "password": PASSWORD})
    service.control("POST", "/buckets", {"name": BUCKET})
    seq = os.path.join(work, "seq.bin")
    big = os.path.join(work, "big.bin")
    random_file(seq, SEQ_SIZE)
    random_file(big, BIG_SIZE)
    service.put_file("seq.bin", seq)
    service.put_file("big.bin", big)
    for start in range(0, LIST_COUNT, 1000):
        batch = {"list/f%05d.txt" % i: "x" * 100 for i in range(start, min(start + 1000, LIST_COUNT))}
        service.control("POST", "/bulk-objects/" + BUCKET, batch)
    per_folder = TREE_ENTRIES // TREE_FOLDERS - 1
    batch = {}
    for d in range(TREE_FOLDERS):
        for f in range(per_folder):
            batch["tree/d%02d/f%03d.txt" % (d, f)] = "y" * 200
    service.control("POST", "/bulk-objects/" + BUCKET, batch)
    return seq


# ---- the clients -------------------------------------------------------------

def wait_mounted(path, proc, deadline=MOUNT_DEADLINE):
    end = time.time() + deadline
    while time.time() < end:
        if os.path.ismount(path):
            return
        if proc.poll() is not None:
            raise RuntimeError("the client ended before mounting (status %s)" % proc.returncode)
        time.sleep(0.05)
    raise RuntimeError("no mount at %s within %d s" % (path, deadline))


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def clean_env():
    env = dict(os.environ)
    # Certificate settings of the environment would point at the system's
    # bundle; each client is told about the test CA explicitly below.
    for name in ("AWS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        env.pop(name, None)
    env["no_proxy"] = env["NO_PROXY"] = "localhost,.localhost,127.0.0.1"
    return env


class Client:
    name = ""

    def __init__(self, service, work):
        self.service = service
        self.dir = os.path.join(work, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.path = None
        self.peak_kib = 0
        self.log = open(os.path.join(self.dir, "client.log"), "a")

    def cache_dir(self):
        return os.path.join(self.dir, "cache")

    def fresh_cache(self):
        shutil.rmtree(self.cache_dir(), ignore_errors=True)
        os.makedirs(self.cache_dir(), exist_ok=True)

    def fresh_mount_point(self):
        """An emptied cache folder and the mount point, for a cold mount."""
        self.fresh_cache()
        self.path = os.path.join(self.dir, "mnt")
        os.makedirs(self.path, exist_ok=True)

    def unmount(self):
        if self.proc is None:
            return
        kib = peak_rss_kib(self.proc.pid)
        if kib:
            self.peak_kib = max(self.peak_kib, kib)
        self.stop()
        try:
            self.proc.wait(180)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.path and os.path.ismount(self.path):
            subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)
        self.proc = None

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.path], stderr=self.log)


class Ours(Client):
    name = "ours"

    def cache_dir(self):
        return os.path.join(self.dir, "home", ".cache")

    def mount(self):
        self.fresh_cache()
        home = os.path.join(self.dir, "home")
        env = clean_env()
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": self.cache_dir(),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_STATE_HOME": os.path.join(home, ".local/state"),
            "SSL_CERT_FILE": self.service.ca,
            "KORIMO_SERVICE_DOMAIN": self.service.domain,
            "KORIMO_BENCH_EMAIL": EMAIL,
            "KORIMO_BENCH_PASSWORD": PASSWORD,
        })
        self.proc = subprocess.Popen([os.environ["KORIMO_BENCH_MOUNT"], "--bucket", BUCKET],
                                     env=env, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("mounted "):
            raise RuntimeError("korimo-bench-mount did not mount (see %s)" % self.log.name)
        self.path = line[len("mounted "):].rstrip("\n")
        wait_mounted(self.path, self.proc)

    def stop(self):
        # The tool waits for pending uploads, then unmounts.
        self.proc.send_signal(signal.SIGTERM)


class S3fs(Client):
    name = "s3fs"

    def mount(self):
        self.fresh_mount_point()
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:%s\n" % (S3_KEY, S3_KEY))
        os.chmod(passwd, 0o600)
        env = clean_env()
        env["CURL_CA_BUNDLE"] = self.service.ca
        env["SSL_CERT_FILE"] = self.service.ca
        options = ",".join([
            "use_path_request_style",
            "url=https://s3.%s/" % self.service.domain,
            "passwd_file=" + passwd,
            "use_cache=" + self.cache_dir(),
            "dbglevel=err",
        ])
        self.proc = subprocess.Popen(["s3fs", BUCKET, self.path, "-f", "-o", options],
                                     env=env, stdout=self.log, stderr=self.log)
        wait_mounted(self.path, self.proc)


class Rclone(Client):
    name = "rclone"

    def mount(self):
        self.fresh_mount_point()
        config = os.path.join(self.dir, "rclone.conf")
        with open(config, "w") as f:
            f.write("[bench]\ntype = s3\nprovider = Other\naccess_key_id = %s\n"
                    "secret_access_key = %s\nendpoint = https://s3.%s\nforce_path_style = true\n"
                    # No HEAD of its own after each upload (the benchmark
                    # checks completion on the server itself): a service
                    # that stored a part short made rclone call the object
                    # corrupted instead of letting the check see it.
                    "no_head = true\n"
                    % (S3_KEY, S3_KEY, self.service.domain))
        self.proc = subprocess.Popen(
            ["rclone", "mount", "bench:" + BUCKET, self.path, "--config", config,
             "--ca-cert", self.service.ca, "--vfs-cache-mode", "full", "--vfs-write-back", "5s",
             "--cache-dir", self.cache_dir()],
            env=clean_env(), stdout=self.log, stderr=self.log)
        wait_mounted(self.path, self.proc)


CLIENT_CLASSES = {"ours": Ours, "s3fs": S3fs, "rclone": Rclone}


# ---- measurements --------------------------------------------------------------

def timed(argv):
    start = now()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return now() - start


def read_all(path):
    return timed(["dd", "if=" + path, "of=/dev/null", "bs=1M"])


def read_tail(path):
    skip = (BIG_SIZE - TAIL) // MIB
    return timed(["dd", "if=" + path, "of=/dev/null", "bs=1M", "skip=%d" % skip, "count=1"])


def wait_until(check, what, deadline=COMPLETE_DEADLINE):
    """The moment `check` first holds; None when it did not within the deadline."""
    end = time.time() + deadline
    while time.time() < end:
        if check():
            return now()
        time.sleep(0.05)
    log("gave up waiting for " + what)
    return None


def measure_client(client, service, source, results, run):
    m = client.path
    def rec(row, value):
        results.setdefault(row, {}).setdefault(client.name, []).append(value)
        log("  %s %s: %.3f" % (client.name, row, value))

    drop_caches()
    rec("ls_cold", timed(["ls", "-l", os.path.join(m, "list")]))
    rec("ls_warm", timed(["ls", "-l", os.path.join(m, "list")]))
    drop_caches()
    tree = ["find", os.path.join(m, "tree"), "-printf", "%s %T@\n"]
    rec("find_cold", timed(tree))
    rec("find_warm", timed(tree))

    drop_caches()
    rec("read_cold", read_all(os.path.join(m, "seq.bin")))
    drop_caches()
    rec("read_warm", read_all(os.path.join(m, "seq.bin")))

    # Sequential write: until the writer's close returns, then until the
    # object is whole on the server.
    key = "written-%s-%d.bin" % (client.name, run)
    start = now()
    subprocess.run(["dd", "if=" + source, "of=" + os.path.join(m, key), "bs=1M"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rec("write_return", now() - start)
    # The test service (s3rver) answers an uploaded part before the part is
    # on its disk, and a multipart upload completed right after its last
    # part can end up short there; such a run is counted as failed, not
    # waited for.
    done = wait_until(lambda: service.object_size(key) == SEQ_SIZE, key, WRITE_DEADLINE)
    if done is None:
        log("%s: %s is %s bytes on the server, not %d" % (client.name, key, service.object_size(key), SEQ_SIZE))
        results.setdefault("failed", {}).setdefault(client.name, []).append(key)
    else:
        rec("write_complete", done - start)

    # Many small files in one folder, until the last is on the server.
    if run < SMALL_RUNS:
        measure_small_files(client, service, run, rec)

    # Last: the tail of the big object (this client may go on fetching the
    # rest in the background; the mount is dropped right after).
    drop_caches()
    rec("tail", read_tail(os.path.join(m, "big.bin")))


def measure_small_files(client, service, run, rec):
    m = client.path
    folder = "small-%s-%d" % (client.name, run)
    payload = os.urandom(SMALL_SIZE)
    start = now()
    os.mkdir(os.path.join(m, folder))
    for i in range(SMALL_COUNT):
        with open(os.path.join(m, folder, "f%04d.bin" % i), "wb") as f:
            f.write(payload)
    rec("small_return", now() - start)
    done = wait_until(lambda: service.count_keys(folder + "/") >= SMALL_COUNT, folder)
    if done is not None:
        rec("small_complete", done - start)
    # The service's listings walk the whole bucket: the files go again, so
    # that the clients measured later list a bucket of the same size.
    for key in service.control("GET", "/keys/%s?prefix=%s/" % (BUCKET, folder)):
        service.request("control", "DELETE", "/objects/%s/%s" % (BUCKET, key))


def measure_limit(service, source, results, run):
    rec = lambda row, value: results.setdefault(row, {}).setdefault("limit", []).append(value)
    drop_caches()
    rec("read_cold", timed(service.curl("-o", "/dev/null", service.url("seq.bin"))))
    rec("read_warm", timed(service.curl("-o", "/dev/null", service.url("seq.bin"))))
    key = "written-curl-%d.bin" % run
    t = timed(service.curl("-o", "/dev/null", "-T", source, service.url(key)))
    rec("write_return", t)
    rec("write_complete", t)
    drop_caches()
    out = subprocess.run(service.curl("-o", "/dev/null", "-w", "%{time_total}", "-r",
                                      "%d-%d" % (BIG_SIZE - TAIL, BIG_SIZE - 1), service.url("big.bin")),
                         check=True, capture_output=True, text=True).stdout
    rec("tail", float(out))


# ---- the table -------------------------------------------------------------------

ROWS = [
    ("read_cold", "sequential read %d MiB, cold (s)" % (SEQ_SIZE // MIB)),
    ("read_warm", "sequential read %d MiB, warm (s)" % (SEQ_SIZE // MIB)),
    ("write_return", "sequential write %d MiB, until the write returns (s)" % (SEQ_SIZE // MIB)),
    ("write_complete", "sequential write %d MiB, until complete on the server (s)" % (SEQ_SIZE // MIB)),
    ("small_return", "%d files of 4 KiB, until the writes return (s)" % SMALL_COUNT),
    ("small_complete", "%d files of 4 KiB, until the last is on the server (s)" % SMALL_COUNT),
    ("ls_cold", "ls -l of %d objects, cold (s)" % LIST_COUNT),
    ("ls_warm", "ls -l of %d objects, warm (s)" % LIST_COUNT),
    ("find_cold", "find with stat, %d entries in %d folders, cold (s)" % (TREE_ENTRIES, TREE_FOLDERS)),
    ("find_warm", "find with stat, %d entries in %d folders, warm (s)" % (TREE_ENTRIES, TREE_FOLDERS)),
    ("tail", "last 1 MiB of a %d MiB object (s)" % (BIG_SIZE // MIB)),
    ("peak_mib", "peak memory of the client process (MiB)"),
]


def fmt(v, digits=3):
    if v is None:
        return "—"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.*f" % (digits, v) if abs(v) < 1 else "%.2f" % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def build_table(results, meta):
    cols = [c for c in ("ours", "s3fs", "rclone") if c in CLIENTS]
    medians = {}
    for key, _ in ROWS:
        medians[key] = {c: (statistics.median(v) if v else None) for c, v in results.get(key, {}).items()}
    header = ["figure"] + [CLIENT_TITLES[c] for c in cols] + ["curl (limit)"]
    header += ["korimo / %s" % CLIENT_TITLES[c] for c in cols if c != "ours"] + ["korimo / limit"]
    lines = []
    csv = [",".join(["key"] + [h.replace(",", ";") for h in header])]
    for key, title in ROWS:
        m = medians.get(key, {})
        cells = [title] + [fmt(m.get(c)) for c in cols] + [fmt(m.get("limit"))]
        raw = [key, title.replace(",", ";")] + ["" if m.get(c) is None else "%.4f" % m[c] for c in cols]
        raw += ["" if m.get("limit") is None else "%.4f" % m["limit"]]
        for c in cols:
            if c == "ours":
                continue
            r = ratio(m.get("ours"), m.get(c))
            cells.append(fmt(r, 2) if r is not None else "—")
            raw.append("" if r is None else "%.3f" % r)
        r = ratio(m.get("ours"), m.get("limit"))
        cells.append(fmt(r, 2) if r is not None else "—")
        raw.append("" if r is None else "%.3f" % r)
        lines.append(cells)
        csv.append(",".join(raw))
    md = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    md += ["| " + " | ".join(row) + " |" for row in lines]
    notes = [
        "",
        "Median of %d runs per figure (%s runs for the small-files rows), %s. Times in seconds, lower "
        "is better; a ratio below 1 means this client is faster than the peer."
        % (RUNS, SMALL_RUNS, meta["date"]),
        "Cold: a fresh mount with an emptied client cache folder and %s. Warm: the same mount again, "
        "the client's cache kept (for reads: %s)." % (
            "the page cache dropped" if DROP_OK else "the page cache NOT dropped (not allowed here)",
            "page cache dropped again" if DROP_OK else "page cache not dropped"),
        "korimo uploads a file once it has been quiet for a few seconds; rclone runs with "
        "`--vfs-cache-mode full --vfs-write-back 5s`; s3fs uploads when the file is closed.",
        "The last-1-MiB row times `dd` of the last MiB through the mount; for curl it is a ranged GET.",
        "Large writes that never arrived whole on the test service (its S3 server answers an uploaded "
        "part before the part is on its disk, so a multipart upload completed right after can end up "
        "short there; such runs are left out of the medians): %s."
        % (", ".join("%s %d" % (c, len(v)) for c, v in sorted(results.get("failed", {}).items())) or "none"),
        "Machine: %s; load before the run: %s; sizes: %s." % (meta["machine"], meta["load"],
                                                           "quick" if QUICK else "full"),
    ]
    return "\n".join(md + notes) + "\n", "\n".join(csv) + "\n", md


def main():
    global DROP_OK
    DROP_OK = can_drop_caches()
    if not DROP_OK:
        log("cannot drop the page cache here (needs root): cold figures include cached pages")
    work = os.environ.get("BENCH_WORK") or tempfile.mkdtemp(prefix="korimo-bench-", dir="/var/tmp")
    os.makedirs(work, exist_ok=True)
    out_dir = os.environ.get("BENCH_OUT", os.path.join(ROOT, "bench/results"))
    os.makedirs(out_dir, exist_ok=True)
    meta = {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "machine": "%d cores, %s" % (os.cpu_count(), os.uname().release),
        "load": open("/proc/loadavg").read().split()[0],
    }
    service = None
    active = []

    def on_signal(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_signal)
    results = {}
    try:
        service = Service(work)
        log("service at", service.domain, "work folder", work)
        source = fill(service, work)
        for run in range(RUNS):
            log("curl run", run + 1)
            measure_limit(service, source, results, run)
        for name in CLIENTS:
            client = CLIENT_CLASSES[name](service, work)
            active.append(client)
            for run in range(RUNS):
                log("%s run %d of %d" % (name, run + 1, RUNS))
                client.mount()
                measure_client(client, service, source, results, run)
                client.unmount()
            results.setdefault("peak_mib", {})[name] = [client.peak_kib / 1024.0]
            active.remove(client)
    finally:
        for client in active:
            try:
                client.unmount()
            except Exception as e:  # noqa: BLE001 - cleanup goes on
                log("unmount of", client.name, "failed:", e)
        if service:
            service.stop()
        if not os.environ.get("BENCH_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        # What was measured is written even when a later step failed.
        if results:
            md, csv, _ = build_table(results, meta)
            with open(os.path.join(out_dir, "results.md"), "w") as f:
                f.write(md)
            with open(os.path.join(out_dir, "results.csv"), "w") as f:
                f.write(csv)
            with open(os.path.join(out_dir, "raw.json"), "w") as f:
                json.dump({"meta": meta, "runs": RUNS, "quick": QUICK, "results": results}, f, indent=1)
            print(md)


if __name__ == "__main__":
    main()
