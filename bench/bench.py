#!/usr/bin/env python3
"""Side-by-side benchmark of this client, s3fs and rclone mount.

Started by bench/run.sh (which builds the client, installs what is missing,
gives the run a private /etc/hosts in which the test service's names point
to loopback, and a private D-Bus session with an unlocked keyring). Starts
the local test service over TLS, fills two buckets, and measures each client
through its mount; the clients take turns within every repetition (this
client, s3fs, rclone, then again), so that the load of a shared machine falls
on all of them alike. A command that fails is recorded as a failure in its
row ("EIO after 30.4 s") and the run goes on. Writes
bench/results/results.md, results.csv and raw.json (results-quick.md, ... for
a quick run, so that results.md keeps the newest full table) after every
repetition and again, before any clean-up, when the run ends or is stopped
by a signal; prints the tables at the end.

Environment: BENCH_QUICK=1 (small sizes, for trying things out),
BENCH_RUNS (repetitions, default 3), BENCH_SMALL_RUNS (repetitions that
include the many-small-files figure, default BENCH_RUNS), BENCH_CLIENTS
(comma list of ours,s3fs,rclone), BENCH_WORK (work folder), BENCH_OUT
(results folder), KORIMO_BENCH_MOUNT (the mount tool), BENCH_ONLY=small (only
the many-small-files figures, the restored ones included, on buckets
without the large objects), BENCH_ONLY=walk (only the memory of a walk over a
large bucket: BENCH_WALK_COUNT objects, 200,000 by default, in
BENCH_WALK_FOLDERS folders, and the RSS BENCH_WALK_IDLE seconds after it),
BENCH_ONLY=folders (only the listings of large folders and the copies in
with rsync and git clone), BENCH_COPY_RUNS (repetitions that include the
rsync and git clone figures, default 1), BENCH_ONLY=bigmove (only this
client: mv of a folder of BENCH_BIGMOVE_COUNT objects, 100,000 by default,
through the mount, and the latency of reads, stats, small writes and
listings in another folder of the same volume before and while the move
runs in the background; each repetition moves the folder on to a new name).
BENCH_LOAD=1 runs every figure under a fixed background load that the bench
starts itself and stops at its end: BENCH_LOAD_CPUS processes that keep a
core busy each (half the machine's cores by default) and one that writes
and flushes 64 KiB at a time in the work folder's file system, as a busy
desktop would; its tables are results-loaded.md, ... so that a quiet run and
a loaded one stand side by side.
"""

import errno
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
RUNS = int(os.environ.get("BENCH_RUNS", "2" if QUICK else "3"))
# The many-small-files figure takes minutes per run with a client that
# uploads a few files per second; it may run fewer times than the others.
SMALL_RUNS = min(RUNS, int(os.environ.get("BENCH_SMALL_RUNS", str(RUNS))))
# Repetitions that include the rsync and git clone figures (each copies
# thousands of files in).
COPY_RUNS = min(RUNS, int(os.environ.get("BENCH_COPY_RUNS", "1")))
MIB = 1 << 20
GIB = 1 << 30
SEQ_SIZE = (32 if QUICK else 256) * MIB
BIG_SIZE = (128 if QUICK else 1024) * MIB
TAIL = 1 * MIB
SMALL_COUNT = 200 if QUICK else 1000
SMALL_SIZE = 4096
LIST_COUNT = 500 if QUICK else 5000
TREE_FOLDERS = 10 if QUICK else 50
TREE_ENTRIES = 200 if QUICK else 1000   # folders included
# Objects in one folder for the scaling rows. They live in a bucket of their
# own: the test service's listings walk the whole bucket, which would make
# every other listing (and every upload's look-up) slower.
SCALE_COUNTS = [200, 1000, 4000] if QUICK else [1000, 5000, 20000]
# The source tree copied in with rsync: one folder of COPY_WIDE files and
# COPY_FOLDERS folders of COPY_PER_FOLDER files each (a project's sources).
COPY_WIDE = 150 if QUICK else 1500
COPY_FOLDERS = 10 if QUICK else 50
COPY_PER_FOLDER = 15 if QUICK else 50
# The repository cloned in with git: files in REPO_FOLDERS folders, commits.
REPO_FILES = 100 if QUICK else 600
REPO_FOLDERS = 10 if QUICK else 30
REPO_COMMITS = 5 if QUICK else 20
COPY_BUCKET = "copies"
BUCKET = "bench"
SCALE_BUCKET = "scale"
EMAIL = "bench@korimo.localhost"
PASSWORD = "bench-password"
S3_KEY = "S3RVER"          # the key pair the test service's S3 side accepts
COMPLETE_DEADLINE = 1800   # seconds to wait for uploads to reach the server
WRITE_DEADLINE = 180       # ... for the one large file
MOUNT_DEADLINE = 60
COMMAND_TIMEOUT = 900      # a command through a mount that takes longer hangs
# The upload pump of this client starts at most 5 uploads per 1 s pass, the
# first once a file has been quiet for 5 s: the floor of the small files.
PUMP_FLOOR = SMALL_COUNT / 5.0 + 5.0
ONLY_SMALL = os.environ.get("BENCH_ONLY") == "small"
# BENCH_ONLY=walk: only the memory of a walk over a large bucket (find with
# stat over WALK_COUNT objects in WALK_FOLDERS folders), during the walk, right
# after it and WALK_IDLE seconds later.
ONLY_WALK = os.environ.get("BENCH_ONLY") == "walk"
# BENCH_ONLY=folders: only the large folders' listings and the copies in
# (rsync, git clone).
ONLY_FOLDERS = os.environ.get("BENCH_ONLY") == "folders"
WALK_COUNT = int(os.environ.get("BENCH_WALK_COUNT", "200000"))
WALK_FOLDERS = int(os.environ.get("BENCH_WALK_FOLDERS", "200"))
WALK_IDLE = int(os.environ.get("BENCH_WALK_IDLE", "360"))
WALK_BUCKET = "walk"
# BENCH_ONLY=bigmove: a folder of BIGMOVE_COUNT objects is renamed through
# the mount; other/ holds BIGMOVE_OTHER small objects, the files the probes
# read, stat, write and list while the move runs. BIGMOVE_BASE seconds of
# probes before the move give the same figures without one.
ONLY_BIGMOVE = os.environ.get("BENCH_ONLY") == "bigmove"
BIGMOVE_COUNT = int(os.environ.get("BENCH_BIGMOVE_COUNT", "100000"))
BIGMOVE_OTHER = 100
BIGMOVE_BASE = 15
BIGMOVE_BUCKET = "bigmove"
BIGMOVE_DEADLINE = int(os.environ.get("BENCH_BIGMOVE_DEADLINE", "3600"))  # the whole move, at most
BIGMOVE_PROBES = ("read", "stat", "write", "list")

CLIENTS = [c for c in os.environ.get("BENCH_CLIENTS", "ours,s3fs,rclone").split(",") if c]
CLIENT_TITLES = {"ours": "korimo", "s3fs": "s3fs", "rclone": "rclone"}
CLK_TCK = os.sysconf("SC_CLK_TCK")
ERRNO_BY_TEXT = {os.strerror(n): name for n, name in errno.errorcode.items()}


def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)


def now():
    return time.perf_counter()


def load1():
    return os.getloadavg()[0]


# ---- failures ------------------------------------------------------------------

class Failure(Exception):
    """A measured command failed; `text` is what its row shows."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


def failure_name(message):
    """The errno name of a failure message ("Input/output error" → EIO)."""
    for text, name in ERRNO_BY_TEXT.items():
        if text in message:
            return name
    line = message.strip().splitlines()[-1] if message.strip() else "failed"
    return line[:60]


def run_timed(argv, timeout=COMMAND_TIMEOUT, output=False):
    """Seconds the command took; raises Failure when it fails or hangs."""
    start = now()
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE if output else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, text=True)
    except subprocess.TimeoutExpired:
        raise Failure("no answer within %d s" % timeout)
    elapsed = now() - start
    if done.returncode != 0:
        raise Failure("%s after %.1f s" % (failure_name(done.stderr or ""), elapsed))
    return (elapsed, done.stdout) if output else elapsed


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


# ---- process figures -------------------------------------------------------------

def cpu_seconds(pid):
    """User and system CPU seconds of a process (all its threads) so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def memory_kib(pid):
    """Rss, Pss and Anonymous of smaps_rollup, and VmHWM (peak RSS), in KiB."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss", "Anonymous"):
                    out[name] = int(rest.split()[0])
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    out["HWM"] = int(line.split()[1])
    except (OSError, ValueError):
        pass
    return out


class MemorySampler(threading.Thread):
    """The largest Pss and Anonymous of a process while a command runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = {}
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            for name, kib in memory_kib(self.pid).items():
                self.peak[name] = max(self.peak.get(name, 0), kib)
            self.stop.wait(0.1)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()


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

    def s3_requests(self):
        """S3 requests the service has received since it started."""
        return self.control("GET", "/request-counts").get("s3", 0)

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

    def url(self, key, bucket=BUCKET):
        return "https://s3.%s/%s/%s" % (self.domain, bucket, key)

    def put_file(self, key, path):
        subprocess.run(self.curl("-o", "/dev/null", "-T", path, self.url(key)), check=True)

    def put_many(self, bucket, keys, text):
        for start in range(0, len(keys), 1000):
            self.control("POST", "/bulk-objects/" + bucket, {k: text for k in keys[start:start + 1000]})


def random_file(path, size):
    with open(path, "wb") as out, open("/dev/urandom", "rb") as src:
        left = size
        while left:
            n = min(left, 8 * MIB)
            out.write(src.read(n))
            left -= n


def fill(service, work):
    log("filling the buckets")
    service.control("POST", "/accounts", {"email": EMAIL, "password": PASSWORD})
    service.control("POST", "/buckets", {"name": BUCKET})
    service.control("POST", "/buckets", {"name": SCALE_BUCKET})
    service.control("POST", "/buckets", {"name": COPY_BUCKET})
    seq = os.path.join(work, "seq.bin")
    if ONLY_WALK:
        service.control("POST", "/buckets", {"name": WALK_BUCKET})
        per_folder = WALK_COUNT // WALK_FOLDERS
        service.put_many(WALK_BUCKET, ["d%04d/f%07d" % (d, f) for d in range(WALK_FOLDERS)
                                       for f in range(per_folder)], "w")
        return seq
    if ONLY_BIGMOVE:
        service.control("POST", "/buckets", {"name": BIGMOVE_BUCKET})
        service.put_many(BIGMOVE_BUCKET, ["big/f%06d.txt" % i for i in range(BIGMOVE_COUNT)], "m" * 100)
        service.put_many(BIGMOVE_BUCKET, ["other/o%03d.txt" % i for i in range(BIGMOVE_OTHER)], "o" * 4096)
        return seq
    if ONLY_SMALL:
        return seq
    if ONLY_FOLDERS:
        fill_scale(service)
        return seq
    big = os.path.join(work, "big.bin")
    random_file(seq, SEQ_SIZE)
    random_file(big, BIG_SIZE)
    service.put_file("seq.bin", seq)
    service.put_file("big.bin", big)
    service.put_many(BUCKET, ["list/f%05d.txt" % i for i in range(LIST_COUNT)], "x" * 100)
    per_folder = TREE_ENTRIES // TREE_FOLDERS - 1
    service.put_many(BUCKET, ["tree/d%02d/f%03d.txt" % (d, f)
                              for d in range(TREE_FOLDERS) for f in range(per_folder)], "y" * 200)
    fill_scale(service)
    return seq


def fill_scale(service):
    for count in SCALE_COUNTS:
        service.put_many(SCALE_BUCKET, ["n%d/f%06d.txt" % (count, i) for i in range(count)], "z" * 100)


def make_source_tree(work):
    """The tree rsync copies in: small text files of 200 to 4,000 bytes."""
    tree = os.path.join(work, "source-tree")
    if os.path.isdir(tree):
        return tree
    rng = __import__("random").Random(44)

    def write(path):
        with open(path, "w") as f:
            f.write("".join(rng.choice("abcdefghij \n") for _ in range(rng.randint(200, 4000))))

    os.makedirs(os.path.join(tree, "wide"))
    for i in range(COPY_WIDE):
        write(os.path.join(tree, "wide", "w%05d.c" % i))
    for d in range(COPY_FOLDERS):
        folder = os.path.join(tree, "src", "m%03d" % d)
        os.makedirs(folder)
        for i in range(COPY_PER_FOLDER):
            write(os.path.join(folder, "f%03d.h" % i))
    return tree


def make_repository(work):
    """A local git repository of REPO_FILES files and REPO_COMMITS commits."""
    repo = os.path.join(work, "source-repo")
    if os.path.isdir(repo):
        return repo
    os.makedirs(repo)
    git = ["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@korimo.localhost"]
    subprocess.run(["git", "init", "-q", repo], check=True)
    rng = __import__("random").Random(45)
    for commit in range(REPO_COMMITS):
        for i in range(REPO_FILES):
            if commit and rng.random() > 0.1:
                continue  # later commits change a tenth of the files
            folder = os.path.join(repo, "d%02d" % (i % REPO_FOLDERS))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.txt" % i), "w") as f:
                f.write("%d %d %s\n" % (commit, i, "z" * rng.randint(100, 3000)))
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "commit %d" % commit], check=True)
    return repo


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
    options = ""   # how the client runs, for the notes of the table

    def __init__(self, service, work):
        self.service = service
        self.dir = os.path.join(work, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.path = None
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

    def cpu(self):
        return cpu_seconds(self.proc.pid) if self.proc else None

    def memory(self):
        return memory_kib(self.proc.pid) if self.proc else {}

    def unmount(self):
        """Unmounts; answers the peak RSS of the session in KiB (or None)."""
        if self.proc is None:
            return None
        peak = self.memory().get("HWM")
        try:
            self.stop()
            self.proc.wait(180)
        except (subprocess.TimeoutExpired, OSError):
            self.proc.kill()
            self.proc.wait()
        if self.path and os.path.ismount(self.path):
            subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)
        self.proc = None
        return peak

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.path], stderr=self.log, timeout=60)

    def abandon(self):
        """Ends the client at once, whatever it still has to send."""
        if self.proc is None:
            return
        self.proc.kill()
        self.proc.wait()
        self.proc = None
        # Its server gone, the mount no longer answers stat (ismount says
        # no): detach it whatever ismount says.
        if self.path:
            subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)


class Ours(Client):
    name = "ours"
    options = ("korimo-bench-mount (this client's engine without the tray): uploads once a file has been "
               "quiet for 5 s, at most 5 per 1 s pass; reads through its download cache")

    def cache_dir(self):
        return os.path.join(self.dir, "home", ".cache")

    def mount(self, bucket):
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
        self.proc = subprocess.Popen([os.environ["KORIMO_BENCH_MOUNT"], "--bucket", bucket],
                                     env=env, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("mounted "):
            self.proc.wait()
            self.proc = None
            raise RuntimeError("korimo-bench-mount did not mount (see %s)" % self.log.name)
        self.path = line[len("mounted "):].rstrip("\n")
        wait_mounted(self.path, self.proc)

    def stop(self):
        # The tool waits for pending uploads, then unmounts.
        self.proc.send_signal(signal.SIGTERM)


class S3fs(Client):
    name = "s3fs"
    options = ("`s3fs -f -o use_path_request_style,use_cache=<folder>,dbglevel=err` (and the service's url "
               "and key file): uploads when the file is closed")

    def mount(self, bucket):
        self.fresh_mount_point()
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:%s\n" % (S3_KEY, S3_KEY))
        os.chmod(passwd, 0o600)
        env = clean_env()
        env["CURL_CA_BUNDLE"] = self.service.ca
        env["SSL_CERT_FILE"] = self.service.ca
        options = ["use_path_request_style", "url=https://s3.%s/" % self.service.domain,
                   "passwd_file=" + passwd, "use_cache=" + self.cache_dir(), "dbglevel=err"]
        self.proc = subprocess.Popen(["s3fs", bucket, self.path, "-f", "-o", ",".join(options)],
                                     env=env, stdout=self.log, stderr=self.log)
        wait_mounted(self.path, self.proc)


class Rclone(Client):
    name = "rclone"
    FLAGS = ["--vfs-cache-mode", "full", "--vfs-write-back", "5s", "--use-server-modtime"]
    options = ("`rclone mount %s`, remote with `no_head = true`: uploads 5 s after the file is closed; "
               "modification times from the listing (no HEAD per object)" % " ".join(FLAGS))

    def mount(self, bucket):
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
            ["rclone", "mount", "bench:" + bucket, self.path, "--config", config,
             "--ca-cert", self.service.ca, "--cache-dir", self.cache_dir()] + self.FLAGS,
            env=clean_env(), stdout=self.log, stderr=self.log)
        wait_mounted(self.path, self.proc)


CLIENT_CLASSES = {"ours": Ours, "s3fs": S3fs, "rclone": Rclone}


# ---- what was measured -----------------------------------------------------------

class Results:
    """rows[key][client] = samples {value, error, cpu, load}, one per repetition."""

    def __init__(self):
        self.rows = {}

    def add(self, key, client, value=None, error=None, cpu=None):
        sample = {"value": value, "error": error, "cpu": cpu, "load": load1()}
        self.rows.setdefault(key, {}).setdefault(client, []).append(sample)
        if error:
            log("  %s %s: FAILED %s" % (client, key, error))
        else:
            log("  %s %s: %.3f%s" % (client, key, value, "" if cpu is None else " (cpu %.2f s)" % cpu))

    def step(self, key, client, fn):
        """Runs fn (answers a value); records it with the client's CPU seconds,
        or its failure. Answers the value, or None after a failure."""
        cpu0 = client.cpu() if client else None
        try:
            value = fn()
        except Failure as f:
            self.add(key, client.name if client else "limit", error=f.text)
            return None
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            self.add(key, client.name if client else "limit", error=str(e)[:80])
            return None
        cpu1 = client.cpu() if client else None
        cpu = cpu1 - cpu0 if cpu0 is not None and cpu1 is not None else None
        self.add(key, client.name if client else "limit", value=value, cpu=cpu)
        return value


# ---- measurements --------------------------------------------------------------

def read_all(path):
    return run_timed(["dd", "if=" + path, "of=/dev/null", "bs=1M"])


def read_tail(path):
    skip = (BIG_SIZE - TAIL) // MIB
    return run_timed(["dd", "if=" + path, "of=/dev/null", "bs=1M", "skip=%d" % skip, "count=1"])


def wait_until(check, deadline=COMPLETE_DEADLINE):
    """The moment `check` first holds; raises Failure after the deadline."""
    end = time.time() + deadline
    while time.time() < end:
        if check():
            return now()
        time.sleep(0.05)
    raise Failure("not on the server after %d s" % deadline)


def cpu_since(client, cpu0):
    cpu1 = client.cpu()
    return None if cpu0 is None or cpu1 is None else cpu1 - cpu0


SMALL_WRITER = r"""
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
payload = os.urandom(size)
os.mkdir(folder)
for i in range(count):
    with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
        f.write(payload)
"""


def measure_client(client, service, source, res, run):
    """The rows of one repetition on a mount of the main bucket."""
    m = client.path
    name = client.name

    drop_caches()
    res.step("ls_cold", client, lambda: run_timed(["ls", "-l", os.path.join(m, "list")]))
    res.step("ls_warm", client, lambda: run_timed(["ls", "-l", os.path.join(m, "list")]))
    drop_caches()
    tree = ["find", os.path.join(m, "tree"), "-printf", "%s %T@\n"]
    res.step("find_cold", client, lambda: run_timed(tree))
    res.step("find_warm", client, lambda: run_timed(tree))

    drop_caches()
    res.step("read_cold", client, lambda: read_all(os.path.join(m, "seq.bin")))
    drop_caches()
    res.step("read_warm", client, lambda: read_all(os.path.join(m, "seq.bin")))

    # Sequential write: until the writer's close returns, then until the
    # object is whole on the server.
    key = "written-%s-%d.bin" % (name, run)
    cpu0, start = client.cpu(), now()
    returned = res.step("write_return", client, lambda: run_timed(
        ["dd", "if=" + source, "of=" + os.path.join(m, key), "bs=1M"]))
    if returned is not None:
        # The test service (s3rver) may store a multipart upload completed
        # right after its last part short; that run counts as failed.
        def complete():
            done = wait_until(lambda: service.object_size(key) == SEQ_SIZE, WRITE_DEADLINE)
            return done - start
        if res.step("write_complete", client, complete) is not None:
            res.rows["write_complete"][name][-1]["cpu"] = cpu_since(client, cpu0)

    if run < SMALL_RUNS:
        measure_small_files(client, service, run, res)
        if isinstance(client, Ours):
            measure_restored_small_files(client, service, run, res)

    # Last: the tail of the big object (this client may go on fetching the
    # rest in the background; the mount is dropped right after).
    drop_caches()
    res.step("tail", client, lambda: read_tail(os.path.join(m, "big.bin")))


def measure_small_files(client, service, run, res):
    """Many small files in one folder, until the last is on the server; the
    S3 requests they cost, and the client's memory afterwards."""
    folder = "small-%s-%d" % (client.name, run)
    requests0 = service.s3_requests()
    cpu0, start = client.cpu(), now()
    returned = res.step("small_return", client, lambda: run_timed(
        [sys.executable, "-c", SMALL_WRITER, os.path.join(client.path, folder), str(SMALL_COUNT),
         str(SMALL_SIZE)]))
    if returned is not None:
        def complete():
            return wait_until(lambda: service.count_keys(folder + "/") >= SMALL_COUNT) - start
        if res.step("small_complete", client, complete) is not None:
            res.rows["small_complete"][client.name][-1]["cpu"] = cpu_since(client, cpu0)
            res.add("small_requests", client.name, value=(service.s3_requests() - requests0) / SMALL_COUNT)
            mem = client.memory()
            for row, field in (("mem_small_rss", "Rss"), ("mem_small_peak", "HWM"),
                               ("mem_small_pss", "Pss"), ("mem_small_anon", "Anonymous")):
                if field in mem:
                    res.add(row, client.name, value=mem[field] / 1024.0)
    # The files go again, so that the clients measured later find a bucket
    # of the same size.
    for k in service.control("GET", "/keys/%s?prefix=%s/" % (BUCKET, folder)):
        service.request("control", "DELETE", "/objects/%s/%s" % (BUCKET, k))


def measure_restored_small_files(client, service, run, res):
    """Many small files written, the tool killed before it uploads them, and
    started again: from its start until the last restored file is on the
    server (the tool stays mounted afterwards)."""
    folder = "restored-%s-%d" % (client.name, run)
    returned = res.step("restore_write", client, lambda: run_timed(
        [sys.executable, "-c", SMALL_WRITER, os.path.join(client.path, folder), str(SMALL_COUNT),
         str(SMALL_SIZE)]))
    client.proc.kill()
    client.proc.wait()
    client.proc = None
    subprocess.run(["fusermount3", "-uz", client.path], stderr=subprocess.DEVNULL)
    if returned is not None:
        sent = service.count_keys(folder + "/")
        # The floor of this run: the files still pending, 5 per pass.
        log("%d of the small files were uploaded before the kill; %d restored (floor %.1f s)"
            % (sent, SMALL_COUNT - sent, (SMALL_COUNT - sent) / 5.0))
        res.add("small_restore", "limit", value=(SMALL_COUNT - sent) / 5.0)
        start = now()
        try:
            client.mount(BUCKET)
        except (RuntimeError, OSError) as e:
            res.add("small_restore", client.name, error="mount failed: %s" % str(e)[:60])
            return
        def complete():
            return wait_until(lambda: service.count_keys(folder + "/") >= SMALL_COUNT) - start
        res.step("small_restore", client, complete)
    else:
        client.mount(BUCKET)
    for k in service.control("GET", "/keys/%s?prefix=%s/" % (BUCKET, folder)):
        service.request("control", "DELETE", "/objects/%s/%s" % (BUCKET, k))


def measure_streaming(client, res):
    """Reading the whole big object through a cold mount: time, CPU per GiB
    and the memory the client holds while it streams."""
    drop_caches()
    with MemorySampler(client.proc.pid) as sampler:
        seconds = res.step("read_big", client, lambda: read_all(os.path.join(client.path, "big.bin")))
    if seconds is not None:
        cpu = res.rows["read_big"][client.name][-1]["cpu"]
        if cpu is not None:
            res.add("cpu_per_gib", client.name, value=cpu / (BIG_SIZE / GIB))
        for row, field in (("mem_stream_pss", "Pss"), ("mem_stream_anon", "Anonymous")):
            if field in sampler.peak:
                res.add(row, client.name, value=sampler.peak[field] / 1024.0)


def measure_scaling(client, res):
    """Cold ls -l and find of one folder of each size, each on a fresh mount."""
    for count in SCALE_COUNTS:
        folder = "n%d" % count
        for row, argv in (("scale_ls_%d" % count, ["ls", "-l"]),
                          ("scale_find_%d" % count, ["find"])):
            try:
                client.mount(SCALE_BUCKET)
            except (RuntimeError, OSError) as e:
                res.add(row, client.name, error="mount failed: %s" % str(e)[:60])
                continue
            drop_caches()
            target = os.path.join(client.path, folder)
            if argv[0] == "find":
                argv = ["find", target, "-printf", "%s %T@\n"]
            else:
                argv = argv + [target]
            res.step(row, client, lambda: listed_whole(argv, count))
            client.unmount()


def listed_whole(argv, count):
    """Seconds `ls -l` or `find` of a folder of `count` objects took; a listing
    that shows fewer lines (ls: a "total" line and one per object; find: the
    folder and one per object) fails even when the command answered 0."""
    seconds, out = run_timed(argv, output=True)
    lines = out.count("\n")
    if lines != count + 1:
        raise Failure("%d of %d entries after %.1f s" % (lines - 1, count, seconds))
    return seconds


def measure_walk(client, res):
    """find with stat over the walk bucket on a fresh mount: its time, and the
    client's RSS before, during (largest), right after and WALK_IDLE seconds
    after it (when caches that expire should have been given back)."""
    try:
        client.mount(WALK_BUCKET)
    except (RuntimeError, OSError) as e:
        res.add("walk_find", client.name, error="mount failed: %s" % str(e)[:60])
        return
    drop_caches()
    expected = (WALK_COUNT // WALK_FOLDERS) * WALK_FOLDERS + WALK_FOLDERS + 1

    def walk():
        seconds, out = run_timed(["find", client.path, "-printf", "%s %T@\n"], output=True)
        found = out.count("\n")
        if found != expected:
            raise Failure("%d of %d entries after %.1f s" % (found, expected, seconds))
        return seconds

    def rss(row):
        mem = client.memory()
        if "Rss" in mem:
            res.add(row, client.name, value=mem["Rss"] / 1024.0)

    rss("walk_rss_start")
    with MemorySampler(client.proc.pid) as sampler:
        res.step("walk_find", client, walk)
    if "Rss" in sampler.peak:
        res.add("walk_rss_peak", client.name, value=sampler.peak["Rss"] / 1024.0)
    rss("walk_rss_end")
    time.sleep(WALK_IDLE)
    rss("walk_rss_idle")
    client.unmount()


class Probes(threading.Thread):
    """One kind of operation on other/ of the mount, again and again until
    stopped: the latency of each, and the failures. Each kind runs in a
    thread of its own, so that one kind that stalls does not hide how the
    others answer. Reads and stats go ten times a second; writes (of ten
    files in turn, so that their uploads stay few) and listings twice a
    second, so that the probes themselves do not keep the service busy."""

    PAUSE = {"read": 0.1, "stat": 0.1, "write": 0.5, "list": 0.5}

    def __init__(self, kind, folder, tag):
        super().__init__(daemon=True)
        self.kind, self.folder, self.tag = kind, folder, tag
        self.latencies = []
        self.errors = []
        self.stop = threading.Event()
        self.written = 0

    def once(self):
        if self.kind == "read":
            with open(os.path.join(self.folder, "o000.txt"), "rb") as f:
                if len(f.read()) != 4096:
                    raise OSError("a short read")
        elif self.kind == "stat":
            os.stat(os.path.join(self.folder, "o001.txt"))
        elif self.kind == "write":
            with open(os.path.join(self.folder, "w-%s-%d.bin" % (self.tag, self.written % 10)), "wb") as f:
                f.write(b"w" * 4096)
            self.written += 1
        else:
            if len(os.listdir(self.folder)) < BIGMOVE_OTHER:
                raise OSError("a listing short of entries")

    def run(self):
        while not self.stop.is_set():
            start = now()
            try:
                self.once()
                self.latencies.append(now() - start)
            except OSError as e:
                self.errors.append(str(e)[:60])
            self.stop.wait(self.PAUSE[self.kind])


def run_probes(folder, tag, until):
    """Probes of every kind until `until()` answers true (checked every
    0.2 s); answers them, stopped. A probe still in its operation a minute
    after the stop is left running and its kind counted as stalled."""
    probes = [Probes(kind, folder, tag) for kind in BIGMOVE_PROBES]
    for p in probes:
        p.start()
    try:
        while not until():
            time.sleep(0.2)
    finally:
        for p in probes:
            p.stop.set()
        for p in probes:
            p.join(60)
            if p.is_alive():
                p.errors.append("no answer within 60 s of the end")
    return probes


def add_probe_rows(res, client, probes, phase):
    for p in probes:
        key = "bigmove_%s_%s" % (phase, p.kind)
        if p.errors:
            log("  %s: %d failed: %s" % (key, len(p.errors), "; ".join(sorted(set(p.errors)))))
            res.add(key + "_errors", client.name, value=float(len(p.errors)))
        if not p.latencies:
            res.add(key + "_p50", client.name, error="no operation answered")
            continue
        ms = sorted(x * 1000.0 for x in p.latencies)
        res.add(key + "_count", client.name, value=float(len(ms)))
        res.add(key + "_p50", client.name, value=ms[len(ms) // 2])
        res.add(key + "_p99", client.name, value=ms[min(len(ms) - 1, int(len(ms) * 0.99))])
        res.add(key + "_max", client.name, value=ms[-1])


def move_records(client):
    folder = os.path.join(client.dir, "home", ".local/share", "korimo-client", ".uploads")
    try:
        return [n for n in os.listdir(folder) if n.endswith(".move")]
    except OSError:
        return []


def measure_bigmove(client, service, res, run):
    """mv of a folder of BIGMOVE_COUNT objects through the mount: how long
    the rename takes to answer and the whole move to end (its record gone
    and every object at the new name on the service), the client's RSS, and
    the latency of reads of a cached file, stats, small writes and listings
    in other/, for BIGMOVE_BASE seconds before the move and while it runs."""
    if not isinstance(client, Ours):
        log("  %s: no background moves, skipped" % client.name)
        return
    old, new = ("big" if run == 0 else "moved-%d" % (run - 1)), "moved-%d" % run
    try:
        client.mount(BIGMOVE_BUCKET)
    except (RuntimeError, OSError) as e:
        res.add("bigmove_rename", client.name, error="mount failed: %s" % str(e)[:60])
        return
    other = os.path.join(client.path, "other")
    read_all(os.path.join(other, "o000.txt"))  # the read probes find it cached
    listing = []
    for _ in range(5):
        start = now()
        curl_listing(service, "other/", BIGMOVE_BUCKET)
        listing.append((now() - start) * 1000.0)
    res.add("bigmove_list_floor", "limit", value=statistics.median(listing))
    # The floor of the plan: the listing of the whole folder, page by page.
    res.step("bigmove_plan_floor", None, lambda: curl_listing(service, old + "/", BIGMOVE_BUCKET))
    base_end = now() + BIGMOVE_BASE
    add_probe_rows(res, client, run_probes(other, "base-%d" % run, lambda: now() >= base_end), "base")

    mem = client.memory()
    if "Rss" in mem:
        res.add("bigmove_rss_start", client.name, value=mem["Rss"] / 1024.0)
    answered = {}

    def rename():
        start = now()
        try:
            os.rename(os.path.join(client.path, old), os.path.join(client.path, new))
            answered["seconds"] = now() - start
        except OSError as e:
            answered["error"] = "%s after %.1f s" % (errno.errorcode.get(e.errno, str(e)), now() - start)

    mover = threading.Thread(target=rename, daemon=True)
    start = now()
    deadline = start + BIGMOVE_DEADLINE

    def ended():
        if now() > deadline:
            return True
        return bool(answered) and not move_records(client)

    with MemorySampler(client.proc.pid) as sampler:
        mover.start()
        probes = run_probes(other, "move-%d" % run, ended)
    took = now() - start
    if "error" in answered:
        res.add("bigmove_rename", client.name, error=answered["error"])
    elif "seconds" in answered:
        res.add("bigmove_rename", client.name, value=answered["seconds"])
    else:
        res.add("bigmove_rename", client.name, error="no answer after %d s" % BIGMOVE_DEADLINE)
    if "Rss" in sampler.peak:
        res.add("bigmove_rss_peak", client.name, value=sampler.peak["Rss"] / 1024.0)
    keys = service.control("GET", "/keys/%s" % BIGMOVE_BUCKET)
    at_old = sum(1 for k in keys if k.startswith(old + "/"))
    at_new = sum(1 for k in keys if k.startswith(new + "/") and not k.endswith("/"))
    res.add("bigmove_moved", client.name, value=float(at_new))
    if "seconds" not in answered:
        pass
    elif move_records(client):
        res.add("bigmove_complete", client.name, error="not ended after %d s" % BIGMOVE_DEADLINE)
    elif at_old or at_new != BIGMOVE_COUNT:
        res.add("bigmove_complete", client.name,
                error="%d objects at the old name, %d at the new" % (at_old, at_new))
    else:
        res.add("bigmove_complete", client.name, value=took)
    add_probe_rows(res, client, probes, "move")
    mem = client.memory()
    if "Rss" in mem:
        res.add("bigmove_rss_end", client.name, value=mem["Rss"] / 1024.0)
    client.unmount()


def copy_commands(work, target, tag):
    """Row key -> command that copies the source tree or clones the repository
    into the folder `target`."""
    tree, repo = make_source_tree(work), make_repository(work)
    return [
        ("copy_rsync", ["rsync", "-a", tree + "/", os.path.join(target, "rsync-" + tag)]),
        ("copy_git", ["git", "clone", "-q", "--no-hardlinks", repo, os.path.join(target, "clone-" + tag)]),
    ]


def measure_copies(name, service, work, res, run):
    """rsync of a source tree and git clone of a repository, each into a fresh
    mount of a bucket of their own, until the command returns. The client runs
    from a folder of its own and is ended at once afterwards: what it still
    has to upload goes with that folder, so that no figure measured later
    waits behind those uploads."""
    home = os.path.join(work, "copies-%d" % run)
    client = CLIENT_CLASSES[name](service, home)
    try:
        for row, argv in copy_commands(work, "{mount}", "%s-%d" % (name, run)):
            try:
                client.mount(COPY_BUCKET)
            except (RuntimeError, OSError) as e:
                res.add(row, name, error="mount failed: %s" % str(e)[:60])
                continue
            command = [a.replace("{mount}", client.path) for a in argv]
            res.step(row, client, lambda: run_timed(command))
            client.abandon()
    finally:
        client.abandon()
        shutil.rmtree(home, ignore_errors=True)


def curl_listing(service, prefix, bucket=SCALE_BUCKET):
    """Seconds curl takes to list a folder page by page (the listing floor)."""
    start = now()
    marker = ""
    while True:
        args = ["--get", "--data-urlencode", "prefix=" + prefix, "--data-urlencode", "delimiter=/"]
        if marker:
            args += ["--data-urlencode", "marker=" + marker]
        _, body = run_timed(service.curl(*args, "https://s3.%s/%s" % (service.domain, bucket)), output=True)
        if "<IsTruncated>true</IsTruncated>" not in body:
            return now() - start
        found = re.search(r"<NextMarker>([^<]*)</NextMarker>", body)
        if not found:
            raise Failure("a truncated page without NextMarker")
        marker = found.group(1).replace("&amp;", "&")


def measure_limit(service, work, source, res, run):
    if ONLY_WALK or ONLY_BIGMOVE:
        return
    if ONLY_SMALL:
        res.add("small_complete", "limit", value=PUMP_FLOOR)
        res.add("small_requests", "limit", value=1.0)
        return
    if not ONLY_FOLDERS:
        measure_transfer_limits(service, source, res, run)
    for count in SCALE_COUNTS:
        drop_caches()  # cold on the service's side too, like the clients' figures
        listing = res.step("scale_ls_%d" % count, None, lambda: curl_listing(service, "n%d/" % count))
        if listing is not None:
            res.add("scale_find_%d" % count, "limit", value=listing)
    if not ONLY_FOLDERS:
        res.add("small_complete", "limit", value=PUMP_FLOOR)
        res.add("small_requests", "limit", value=1.0)
    if run < COPY_RUNS:
        # The same copies onto the local disk.
        local = os.path.join(work, "local-copies")
        os.makedirs(local, exist_ok=True)
        for row, argv in copy_commands(work, local, "local-%d" % run):
            res.step(row, None, lambda: run_timed(argv))
        shutil.rmtree(local, ignore_errors=True)


def measure_transfer_limits(service, source, res, run):
    """curl's figures for the transfers."""
    drop_caches()
    res.step("read_cold", None, lambda: run_timed(service.curl("-o", "/dev/null", service.url("seq.bin"))))
    res.step("read_warm", None, lambda: run_timed(service.curl("-o", "/dev/null", service.url("seq.bin"))))
    drop_caches()
    res.step("read_big", None, lambda: run_timed(service.curl("-o", "/dev/null", service.url("big.bin"))))
    key = "written-curl-%d.bin" % run
    t = res.step("write_return", None, lambda: run_timed(service.curl("-o", "/dev/null", "-T", source,
                                                                      service.url(key))))
    if t is not None:
        res.add("write_complete", "limit", value=t)
    drop_caches()

    def tail():
        _, out = run_timed(service.curl("-o", "/dev/null", "-w", "%{time_total}", "-r",
                                        "%d-%d" % (BIG_SIZE - TAIL, BIG_SIZE - 1), service.url("big.bin")),
                           output=True)
        return float(out)
    res.step("tail", None, tail)


def run_client(client, service, work, source, res, run):
    """One repetition of one client: its mounts, its rows, and its peak memory."""
    peaks = []
    if ONLY_WALK:
        measure_walk(client, res)
        return
    if ONLY_BIGMOVE:
        measure_bigmove(client, service, res, run)
        return
    if ONLY_FOLDERS:
        measure_scaling(client, res)
        if run < COPY_RUNS:
            measure_copies(client.name, service, work, res, run)
        return
    try:
        client.mount(BUCKET)
    except (RuntimeError, OSError) as e:
        res.add("mount", client.name, error="mount failed: %s" % str(e)[:60])
        return
    if ONLY_SMALL:
        measure_small_files(client, service, run, res)
        if isinstance(client, Ours):
            measure_restored_small_files(client, service, run, res)
        client.unmount()
        return
    measure_client(client, service, source, res, run)
    peaks.append(client.unmount())
    try:
        client.mount(BUCKET)
        measure_streaming(client, res)
        peaks.append(client.unmount())
    except (RuntimeError, OSError) as e:
        res.add("read_big", client.name, error="mount failed: %s" % str(e)[:60])
    measure_scaling(client, res)
    if run < COPY_RUNS:
        measure_copies(client.name, service, work, res, run)
    peaks = [p for p in peaks if p]
    if peaks:
        res.add("mem_peak", client.name, value=max(peaks) / 1024.0)


# ---- the tables ------------------------------------------------------------------

def bigmove_rows():
    rows = [
        ("bigmove_rename", "mv of a folder of %d objects, until the rename answers (s)" % BIGMOVE_COUNT),
        ("bigmove_complete", "the same move, until it has ended and every object is at the new name (s)"),
        ("bigmove_moved", "objects at the new name when the figures were taken"),
    ]
    titles = {"read": "read of a cached 4 KiB file", "stat": "stat", "write": "4 KiB write and close of a file (ten in turn)",
              "list": "listing of a folder of %d+ objects" % BIGMOVE_OTHER}
    for kind in BIGMOVE_PROBES:
        for phase, when in (("base", "before the move"), ("move", "while the move runs")):
            for stat in ("p50", "p99", "max"):
                rows.append(("bigmove_%s_%s_%s" % (phase, kind, stat),
                             "%s in another folder, %s, %s (ms)" % (titles[kind], when, stat)))
            rows.append(("bigmove_%s_%s_count" % (phase, kind), "  operations measured"))
            rows.append(("bigmove_%s_%s_errors" % (phase, kind), "  operations failed"))
    rows.append(("bigmove_list_floor", "curl listing of that folder, before the move, median of 5 (ms)"))
    rows.append(("bigmove_plan_floor", "curl listing of the folder to move, page by page, before the move (s)"))
    return rows


def rows_table():
    if ONLY_BIGMOVE:
        return bigmove_rows()
    seq, big = SEQ_SIZE // MIB, BIG_SIZE // MIB
    rows = [
        ("read_cold", "sequential read %d MiB, cold (s)" % seq),
        ("read_warm", "sequential read %d MiB, warm (s)" % seq),
        ("read_big", "sequential read %d MiB, cold (s)" % big),
        ("write_return", "sequential write %d MiB, until the write returns (s)" % seq),
        ("write_complete", "sequential write %d MiB, until complete on the server (s)" % seq),
        ("small_return", "%d files of 4 KiB, until the writes return (s)" % SMALL_COUNT),
        ("small_complete", "%d files of 4 KiB, until the last is on the server (s)" % SMALL_COUNT),
        ("small_restore", "%d files of 4 KiB left pending by a killed run, from the next start until the "
                          "last is on the server (s)" % SMALL_COUNT),
        ("small_requests", "S3 requests per small file"),
        ("ls_cold", "ls -l of %d objects, cold (s)" % LIST_COUNT),
        ("ls_warm", "ls -l of %d objects, warm (s)" % LIST_COUNT),
        ("find_cold", "find with stat, %d entries in %d folders, cold (s)" % (TREE_ENTRIES, TREE_FOLDERS)),
        ("find_warm", "find with stat, %d entries in %d folders, warm (s)" % (TREE_ENTRIES, TREE_FOLDERS)),
    ]
    for count in SCALE_COUNTS:
        rows.append(("scale_ls_%d" % count, "ls -l of %d objects in one folder, cold (s)" % count))
    for count in SCALE_COUNTS:
        rows.append(("scale_find_%d" % count, "find with stat, %d objects in one folder, cold (s)" % count))
    rows.append(("tail", "last 1 MiB of a %d MiB object (s)" % big))
    if ONLY_WALK:
        rows.append(("walk_find", "find with stat over %d objects in %d folders, cold (s)"
                     % (WALK_COUNT, WALK_FOLDERS)))
    rows.append(("copy_rsync", "rsync -a of a source tree into the mount, %d files (%d in one folder), "
                               "until rsync returns (s)" % (COPY_WIDE + COPY_FOLDERS * COPY_PER_FOLDER, COPY_WIDE)))
    rows.append(("copy_git", "git clone of a local repository into the mount, %d files, %d commits, "
                             "until git returns (s)" % (REPO_FILES, REPO_COMMITS)))
    return rows


MEMORY_ROWS = ([] if ONLY_BIGMOVE else [
    ("mem_peak", "peak RSS of the client process, whole mount (MiB)"),
    ("mem_small_peak", "peak RSS after the small files (MiB)"),
    ("mem_small_rss", "RSS after the small files (MiB)"),
    ("mem_small_pss", "PSS after the small files (MiB)"),
    ("mem_small_anon", "anonymous memory after the small files (MiB)"),
    ("mem_stream_pss", "PSS while streaming, largest (MiB)"),
    ("mem_stream_anon", "anonymous memory while streaming, largest (MiB)"),
    ("cpu_per_gib", "CPU seconds per GiB read (user + system)"),
]) + ([] if not ONLY_WALK else [
    ("walk_rss_start", "RSS of a fresh mount before the walk over %d objects (MiB)" % WALK_COUNT),
    ("walk_rss_peak", "RSS during that walk, largest (MiB)"),
    ("walk_rss_end", "RSS right after that walk (MiB)"),
    ("walk_rss_idle", "RSS %d s after that walk (MiB)" % WALK_IDLE),
]) + ([] if not ONLY_BIGMOVE else [
    ("bigmove_rss_start", "RSS before the move of %d objects (MiB)" % BIGMOVE_COUNT),
    ("bigmove_rss_peak", "RSS while that move runs, largest (MiB)"),
    ("bigmove_rss_end", "RSS once that move has ended (MiB)"),
])


def fmt(v, digits=3):
    if v is None:
        return "—"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.*f" % (digits, v) if abs(v) < 1 else "%.2f" % v


def summary(samples, field="value"):
    """Median of the successful samples and the failures' texts."""
    values = [s[field] for s in samples if not s["error"] and s[field] is not None]
    errors = [s["error"] for s in samples if s["error"]]
    return (statistics.median(values) if values else None), errors


def cell(samples, field="value"):
    median, errors = summary(samples, field)
    if not samples:
        return "—"
    if median is None:
        return "; ".join(sorted(set(errors))) if errors else "—"
    if errors:
        return "%s (%d of %d failed: %s)" % (fmt(median), len(errors), len(samples), "; ".join(sorted(set(errors))))
    return fmt(median)


def load_range(by_client):
    loads = [s["load"] for samples in by_client.values() for s in samples]
    if not loads:
        return "—"
    lo, hi = min(loads), max(loads)
    return "%.1f" % lo if abs(hi - lo) < 0.05 else "%.1f–%.1f" % (lo, hi)


def build_table(res, meta):
    cols = [c for c in ("ours", "s3fs", "rclone") if c in CLIENTS]
    titles = [CLIENT_TITLES[c] for c in cols]
    header = ["figure"] + titles + ["floor"]
    header += ["korimo / %s" % CLIENT_TITLES[c] for c in cols if c != "ours"] + ["korimo / floor", "load (1 min)"]
    md = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    csv = [",".join(["key", "figure"] + cols + ["floor", "load"])]
    for key, title in rows_table():
        by = res.rows.get(key, {})
        medians = {c: summary(by.get(c, []))[0] for c in cols + ["limit"]}
        cells = [title] + [cell(by.get(c, [])) for c in cols] + [cell(by.get("limit", []))]
        for other in [c for c in cols if c != "ours"] + ["limit"]:
            a, b = medians.get("ours"), medians.get(other)
            cells.append(fmt(a / b, 2) if a is not None and b else "—")
        cells.append(load_range(by))
        md.append("| " + " | ".join(cells) + " |")
        csv.append(",".join([key, title.replace(",", ";")] +
                            ["" if medians[c] is None else "%.4f" % medians[c] for c in cols + ["limit"]] +
                            [load_range(by)]))

    cpu = ["", "CPU seconds of the client process during each figure (user + system, median):", "",
           "| figure | " + " | ".join(titles) + " |", "|" + "---|" * (len(cols) + 1)]
    for key, title in rows_table():
        by = res.rows.get(key, {})
        if not any(s.get("cpu") is not None for c in cols for s in by.get(c, [])):
            continue
        cpu.append("| " + " | ".join([title.replace(" (s)", "")] + [cell(by.get(c, []), "cpu") for c in cols]) + " |")

    mem = ["", "Memory and CPU of the client process (median over the repetitions):", "",
           "| figure | " + " | ".join(titles) + " | load (1 min) |", "|" + "---|" * (len(cols) + 2)]
    for key, title in MEMORY_ROWS:
        by = res.rows.get(key, {})
        mem.append("| " + " | ".join([title] + [cell(by.get(c, [])) for c in cols] + [load_range(by)]) + " |")
        csv.append(",".join([key, title] + ["" if summary(by.get(c, []))[0] is None else
                                            "%.4f" % summary(by.get(c, []))[0] for c in cols] + ["", load_range(by)]))

    mount_failures = {c: s for c, s in res.rows.get("mount", {}).items()}
    notes = [
        "",
        "Measured %s; load average (1 min) %s at the start, %s at the end; %s." % (
            meta["date"], meta["load"], meta.get("load_end", "—"), meta["machine"]) +
        (" Background load during every figure: %s." % meta["background"] if "background" in meta else ""),
        "Median of %d repetitions per figure (%d for the small files); the clients take turns within each "
        "repetition. Times in seconds, lower is better; a ratio below 1 means this client is faster. "
        "A failed command is shown with its error and the time it took; the other repetitions still count."
        % (RUNS, SMALL_RUNS),
        "Cold: a fresh mount with an emptied client cache folder and %s. Warm: the same mount again, "
        "the client's cache kept (for reads: %s)." % (
            "the page cache dropped" if DROP_OK else "the page cache NOT dropped (not allowed here)",
            "page cache dropped again" if DROP_OK else "page cache not dropped"),
        "Floor: curl's direct transfer, ranged GET or page-by-page listing of the same folder (for find, "
        "the listing too); for the small files the upload pump's own rule (5 uploads per 1 s pass after "
        "5 s of quiet: %d s; for the restored files 5 per pass from the start, of the files the killed run "
        "had not sent), and one PUT per file." % PUMP_FLOOR,
        "The scaling folders are in a bucket of their own; every figure there is a fresh mount.",
        "How each client ran: %s." % "; ".join(
            "%s: %s" % (CLIENT_TITLES[c], CLIENT_CLASSES[c].options) for c in cols),
        "Memory: RSS, PSS and anonymous memory from /proc/<pid>/smaps_rollup; peak RSS is VmHWM. "
        "Streaming: sampled every 0.1 s while the %d MiB object is read." % (BIG_SIZE // MIB),
        "Sizes: %s." % ("quick" if QUICK else "full"),
    ]
    if ONLY_BIGMOVE:
        notes = notes[:3] + [
            "The folder's %d objects (100 bytes each) and other/ (%d objects of 4 KiB) are filled through the "
            "service's control API; one mount of this client, other/ listed and o000.txt read once. Probes in "
            "other/, each kind in a thread of its own: a read of o000.txt and a stat ten times a second, a 4 KiB "
            "write and close (ten files in turn) and a listing twice a second; %d s of them before the move, then "
            "from the rename's start until the move's record is gone (at most %d s). Latencies in ms." % (
                BIGMOVE_COUNT, BIGMOVE_OTHER, BIGMOVE_BASE, BIGMOVE_DEADLINE),
            "Floor: curl's page-by-page listing of other/ and of the folder to move (the listing the move's "
            "plan reads). The test service reads the folder's keys from its disk and sorts them once per change "
            "of the bucket, then answers each page from them.",
            next(n for n in notes if n.startswith("How each client ran")),
            "RSS from /proc/<pid>/smaps_rollup, sampled every 0.1 s while the move runs.",
        ]
    if mount_failures:
        notes.append("Mounts that failed: %s." % "; ".join(
            "%s: %s" % (c, ", ".join(s["error"] for s in samples)) for c, samples in mount_failures.items()))
    text = "\n".join(["# Benchmark", ""] + md + cpu + mem + notes) + "\n"
    return text, "\n".join(csv) + "\n"


LOADED = os.environ.get("BENCH_LOAD", "") not in ("", "0")
LOAD_CPUS = int(os.environ.get("BENCH_LOAD_CPUS", str(max(1, (os.cpu_count() or 2) // 2))))


def burn_cpu():
    """Keeps one core busy until killed."""
    n = 0
    while True:
        n = (n * 1103515245 + 12345) & 0xFFFFFFFF


def flush_disk(folder):
    """Writes and flushes 64 KiB at a time into one file of `folder`,
    starting the file again at 64 MiB, until killed."""
    path = os.path.join(folder, "bench-load.bin")
    block = os.urandom(64 * 1024)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    written = 0
    while True:
        os.write(fd, block)
        os.fsync(fd)
        written += len(block)
        if written >= 64 * MIB:
            os.lseek(fd, 0, os.SEEK_SET)
            written = 0


def start_background_load(work):
    """The processes of the fixed background load (BENCH_LOAD): LOAD_CPUS
    CPU burners and one disk flusher, each a child that dies with a kill."""
    import multiprocessing
    procs = [multiprocessing.Process(target=burn_cpu, daemon=True) for _ in range(LOAD_CPUS)]
    folder = os.path.join(work, "load")
    os.makedirs(folder, exist_ok=True)
    procs.append(multiprocessing.Process(target=flush_disk, args=(folder,), daemon=True))
    for p in procs:
        p.start()
    log("background load: %d CPU burners and a disk flusher" % LOAD_CPUS)
    return procs


def stop_background_load(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.join(10)


def write_results(res, meta, out_dir):
    """Writes the tables and raw.json of what was measured so far; each file
    is replaced whole (written aside, then renamed), so a signal during the
    write leaves the previous one."""
    if not res.rows:
        return None
    md, csv = build_table(res, meta)
    suffix = ("-quick" if QUICK else "") + ("-walk" if ONLY_WALK else "") + \
        ("-folders" if ONLY_FOLDERS else "") + ("-bigmove" if ONLY_BIGMOVE else "") + \
        ("-loaded" if LOADED else "")
    raw = json.dumps({"meta": meta, "runs": RUNS, "quick": QUICK, "results": res.rows}, indent=1)
    for name, text in (("results%s.md" % suffix, md), ("results%s.csv" % suffix, csv),
                       ("raw%s.json" % suffix, raw)):
        path = os.path.join(out_dir, name)
        with open(path + ".part", "w") as f:
            f.write(text)
        os.replace(path + ".part", path)
    return md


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
        "load": "%.2f" % load1(),
    }
    if LOADED:
        meta["background"] = "%d CPU burners and a 64 KiB write+fsync loop, started by the bench" % LOAD_CPUS
    service = None
    clients = []

    def on_signal(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_signal)
    res = Results()
    md = None
    load = []
    try:
        if LOADED:
            load = start_background_load(work)
        service = Service(work)
        log("service at", service.domain, "work folder", work)
        source = fill(service, work)
        clients = [CLIENT_CLASSES[name](service, work) for name in CLIENTS]
        for run in range(RUNS):
            log("repetition %d of %d: curl" % (run + 1, RUNS))
            measure_limit(service, work, source, res, run)
            for client in clients:
                log("repetition %d of %d: %s" % (run + 1, RUNS, client.name))
                run_client(client, service, work, source, res, run)
            # Every finished repetition is on disk before the next one starts.
            meta["load_end"] = "%.2f" % load1()
            write_results(res, meta, out_dir)
    finally:
        # What was measured is written first, even when a step failed or a
        # signal stopped the run, and further signals wait until the
        # clean-up (which can take minutes) is over.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        meta["load_end"] = "%.2f" % load1()
        md = write_results(res, meta, out_dir)
        stop_background_load(load)
        for client in clients:
            try:
                client.unmount()
            except Exception as e:  # noqa: BLE001 - cleanup goes on
                log("unmount of", client.name, "failed:", e)
        if service:
            service.stop()
        if not os.environ.get("BENCH_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
    if md:
        print(md)


if __name__ == "__main__":
    main()
