#!/usr/bin/env python3
"""Brimvale's benchmark: the program side by side with what a user could run instead, in one run.

Run through scripts/bench.sh, which builds the programs and starts a private desktop session (Xvfb,
openbox, D-Bus). Every measurement alternates the program (A) and its reference (B) round by round;
the table gives medians and the median of the per-round ratios A/B. Figures only: it never fails
because a figure is poor (only when something it needs is missing).

Rows:
  start     exec -> the page's first CloudKit request reaches the local server;
            reference: Debian's MiniBrowser loading a one-script page that makes one fetch
  memory    the process tree's PSS (smaps_rollup of the program and its WebKit children) 1.5 s
            after that request; same reference
            (both also against bench_bare_view: a bare WebKitGTK view with the program's one-page
            settings loading the same one-script page — what any program on this engine pays)
  listing   10,000 tasks (users/current + 50 pages of 200): first request -> the count badge drawn
            into the window icon (_NET_WM_ICON); reference: curl making the same exchanges
  exchange  one ck_request exchange inside that listing: (last - first request) / 50, and the median
            gap between consecutive requests at the server; references: curl and the HTTP client
            alone (bench_http)
  https     one HTTPS exchange on loopback, each on a new connection (handshake and certificate
            check against the built-in roots plus the local server's test root): wall and CPU time
            per exchange of the HTTP client alone (bench_https) vs curl making the same exchanges in
            one process and trusting the same roots
  bridge    command bridge round trip of a trivial command, 1,000 calls (bench_bridge) vs a bare
            WebKitGTK script message handler with reply (bench_raw_bridge); then the same with an
            answer like one page of the listing ({status, body} with 200 records as the local server
            writes them, which the page parses)
  pauses    the event loop's longest pause (a 1 ms GLib timer's largest gap, in wall-clock and in the
            loop thread's CPU time) while the page is handed 10 answers of a body at the HTTP
            client's bound (4 MiB): of invalid UTF-8, which decodes to 12 MiB of U+FFFD, and of valid
            UTF-8 with Japanese text; decoded off the loop as ck_request decodes them (bench_bridge)
            vs the bare handler making one string of the decoded text (bench_raw_bridge)
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
FAKE_SERVER = os.path.join(SOURCE_DIR, "tests", "fakes", "fake_cloudkit.py")
TLS_SERVER = os.path.join(SOURCE_DIR, "tests", "fakes", "tls_server.py")
sys.path.insert(0, os.path.dirname(FAKE_SERVER))
import fake_cloudkit  # noqa: E402  (its control client and page markers)
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CONTAINER = "iCloud.com.vesk.Brimvale"
ENVIRONMENT = "production"
API_TOKEN = "0" * 64
TASKS = 10_000
PAGE_SIZE = 200
ZONE = "com.apple.coredata.cloudkit.zone"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    return values[min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))]


def ratios(a, b):
    return [x / y for x, y in zip(a, b) if x is not None and y is not None and y > 0]


# ---------------------------------------------------------------- processes

def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def stop_tree(proc):
    """Ends a started program and every process it started, and waits until all are gone."""
    pids = descendants(proc.pid)
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") and not zombie(p) for p in pids):
        time.sleep(0.02)


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] == "Z"
    except OSError:
        return True


class FreshHome:
    """Private XDG folders for one run: every run starts as a first start."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brimvale-bench-")
        self.env = dict(os.environ)
        for name in ("data", "cache", "config", "runtime"):
            path = os.path.join(self.dir, name)
            os.makedirs(path, mode=0o700)
            self.env[f"XDG_{name.upper()}_HOME" if name != "runtime" else "XDG_RUNTIME_DIR"] = path
        self.env.update({"GTK_THEME": "Adwaita", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- the local server

class Server:
    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, FAKE_SERVER, "--port", str(port), "--signed-in"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line:
            raise SystemExit(f"the local CloudKit server did not start on port {port} (is the port taken?)")
        self.base = f"http://127.0.0.1:{int(line)}"
        self.private = f"{self.base}/database/1/{CONTAINER}/{ENVIRONMENT}/private/"

    def control(self, path, body=None, method=None):
        return fake_cloudkit.control(self.base, path, body, method)

    def log(self):
        return self.control("log")

    def clear_log(self):
        self.control("log", method="DELETE")

    def wait_requests(self, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.log()
            if len(log) >= count:
                return log
            time.sleep(0.01)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def listing_tasks():
    """10,000 tasks, served in an order other than their creation order (the page sorts them)."""
    created = [1_700_000_000_000 + i * 1000 for i in range(TASKS)]
    random.Random(12).shuffle(created)
    return [{"recordName": f"REC-{i:05d}", "title": f"Task {i}", "created": c} for i, c in enumerate(created)]


def query_body(marker):
    body = {"zoneID": {"zoneName": ZONE}, "query": {"recordType": "CD_TaskItem"}, "desiredKeys": ["CD_title"],
            "resultsLimit": PAGE_SIZE}
    if marker is not None:
        body["continuationMarker"] = marker
    return json.dumps(body, separators=(",", ":"))


# ---------------------------------------------------------------- X: the program's window icon

class IconSpy:
    """Watches the window manager's client list for the program's window, then that window's
    _NET_WM_ICON; records when the icon changes (GTK sets it again while the window maps)."""

    def __init__(self, pid):
        self.pid = pid
        self.changes = []
        self.window = None
        self._procs = []
        self._changed = threading.Condition()
        self._clients = self._spawn(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"])
        threading.Thread(target=self._watch_clients, daemon=True).start()

    def _spawn(self, cmd):
        p = subprocess.Popen(["stdbuf", "-oL"] + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self._procs.append(p)
        return p

    def _watch_clients(self):
        seen = set()
        for line in self._clients.stdout:
            for word in line.replace(",", " ").split():
                if not word.startswith("0x") or word in seen:
                    continue
                seen.add(word)
                r = subprocess.run(["xprop", "-id", word, "_NET_WM_PID"], capture_output=True, text=True)
                if r.stdout.strip().endswith(f"= {self.pid}"):
                    self.window = word
                    self._watch_icon(word)
                    return

    def _watch_icon(self, window):
        spy = self._spawn(["xprop", "-id", window, "-len", "8", "-spy", "_NET_WM_ICON"])
        first = True
        for _ in spy.stdout:
            if first:  # the value at the time the spy started
                first = False
                continue
            with self._changed:
                self.changes.append(time.time())
                self._changed.notify_all()

    def wait_change_after(self, after, timeout):
        """The time of the first change after `after` (seconds since the epoch), or None."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                later = [t for t in self.changes if t > after]
                if later:
                    return later[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def stop(self):
        for p in self._procs:
            p.kill()
            p.wait()


# ---------------------------------------------------------------- the measurements

class Bench:
    def __init__(self, args):
        self.args = args
        self.app = os.path.join(args.build_dir, "src", "brimvale-e2e")
        self.bench_http = os.path.join(args.build_dir, "bench", "bench_http")
        self.bench_https = os.path.join(args.build_dir, "bench", "bench_https")
        self.bare_view = os.path.join(args.build_dir, "bench", "bench_bare_view")
        self.bench_bridge = os.path.join(args.build_dir, "bench", "bench_bridge")
        self.raw_bridge = os.path.join(args.build_dir, "bench", "bench_raw_bridge")
        self.server = Server(args.port)
        self.work = tempfile.mkdtemp(prefix="brimvale-bench-work-")
        self.first_url = self.server.private + "users/current?ckAPIToken=" + API_TOKEN
        self.page = os.path.join(self.work, "page.html")
        with open(self.page, "w") as f:
            f.write('<!DOCTYPE html><html><head><meta charset="utf-8"><title>Brimvale</title></head><body>'
                    f'<script>fetch({json.dumps(self.first_url)}).catch(() => {{}});</script></body></html>')

    def close(self):
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- start and memory

    def start_once(self, cmd):
        self.server.clear_log()
        home = FreshHome()
        started = time.time()
        proc = subprocess.Popen(cmd, env=home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            log = self.server.wait_requests(1, 60)
            if not log:
                return None, None
            first = log[0]["time"]
            time.sleep(max(0.0, first + 1.5 - time.time()))
            pss = pss_kib(descendants(proc.pid)) / 1024.0
            return (first - started) * 1000.0, pss
        finally:
            stop_tree(proc)
            home.remove()

    def start_and_memory(self):
        """Start and memory of the program, MiniBrowser and the bare view, in turn each round."""
        self.server.control("tasks", [])
        commands = {"program": [self.app], "MiniBrowser": [MINIBROWSER, "file://" + self.page],
                    "bare view": [self.bare_view, "file://" + self.page]}
        start = {name: [] for name in commands}
        memory = {name: [] for name in commands}
        for i in range(self.args.rounds):
            for name, cmd in commands.items():
                s, m = self.start_once(cmd)
                start[name].append(s)
                memory[name].append(m)
            self.progress(f"start/memory round {i + 1}: " + ", ".join(
                f"{name} {fmt(start[name][-1])} ms {fmt(memory[name][-1])} MiB" for name in commands))
        return start, memory

    # -- the listing

    def listing_program(self):
        self.server.clear_log()
        home = FreshHome()
        started = time.time()
        proc = subprocess.Popen([self.app], env=home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        spy = IconSpy(proc.pid)
        try:
            first = self.server.wait_requests(1, 60)
            badge = spy.wait_change_after(first[0]["time"], 120) if first else None
            log = self.server.log()
            if badge is None or len(log) < 51:
                self.progress(f"  listing run incomplete: badge {badge}, {len(log)} requests")
                return None
            times = [e["time"] for e in log[:51]]
            return {"start": (times[0] - started) * 1000.0, "badge": (badge - times[0]) * 1000.0,
                    "span": (times[-1] - times[0]) * 1000.0, "after_last": (badge - times[-1]) * 1000.0,
                    "gaps": [(b - a) * 1000.0 for a, b in zip(times, times[1:])], "requests": len(log)}
        finally:
            spy.stop()
            stop_tree(proc)
            home.remove()

    def curl_config(self):
        path = os.path.join(self.work, "curl.conf")
        lines = [f'url = "{self.first_url}"', 'output = "/dev/null"', "silent"]
        query_url = self.server.private + "records/query?ckAPIToken=" + API_TOKEN
        for page in range(TASKS // PAGE_SIZE):
            marker = None if page == 0 else fake_cloudkit.encode_marker(page * PAGE_SIZE)
            lines += ["next", f'url = "{query_url}"', 'output = "/dev/null"', "silent",
                      'header = "Content-Type: application/json"', f"data = {json.dumps(query_body(marker))}"]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def listing_client(self, cmd):
        self.server.clear_log()
        started = time.time()
        r = subprocess.run(cmd, capture_output=True, text=True)
        ended = time.time()
        log = self.server.log()
        if r.returncode != 0 or len(log) != 51:
            self.progress(f"  {cmd[0]} failed: exit {r.returncode}, {len(log)} requests: {r.stderr.strip()[:200]}")
            return None
        times = [e["time"] for e in log]
        return {"total": (ended - times[0]) * 1000.0, "span": (times[-1] - times[0]) * 1000.0,
                "gaps": [(b - a) * 1000.0 for a, b in zip(times, times[1:])], "wall": (ended - started) * 1000.0}

    def listing(self):
        self.server.control("tasks", listing_tasks())
        curl_cmd = ["curl", "--config", self.curl_config()]
        http_cmd = [self.bench_http, self.server.private, API_TOKEN]
        program, curl, client = [], [], []
        for i in range(self.args.rounds):
            program.append(self.listing_program())
            curl.append(self.listing_client(curl_cmd))
            client.append(self.listing_client(http_cmd))
            p, c, h = program[-1], curl[-1], client[-1]
            self.progress(f"listing round {i + 1}: program badge {fmt(p and p['badge'])} ms "
                          f"(requests {p and p['requests']}, span {fmt(p and p['span'])}, after last "
                          f"{fmt(p and p['after_last'])}), curl {fmt(c and c['total'])} ms, "
                          f"HTTP client {fmt(h and h['total'])} ms")
        return program, curl, client

    # -- HTTPS exchanges

    def https(self):
        tls_dir = os.path.join(self.work, "tls")
        os.makedirs(tls_dir, exist_ok=True)
        server = subprocess.Popen([sys.executable, TLS_SERVER, "--dir", tls_dir, "--ca"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            port = server.stdout.readline().strip()
            if not port:
                self.progress("  the local HTTPS server did not start")
                return [], []
            url = f"https://127.0.0.1:{port}/x"
            ca = os.path.join(tls_dir, "ca.pem")
            # curl trusts what the program trusts: the public roots it was built with, and the test root.
            roots = os.path.join(tls_dir, "roots.pem")
            with open(roots, "w") as out:
                for path in (self.args.roots, ca):
                    with open(path) as f:
                        out.write(f.read().rstrip("\n") + "\n")
            count = self.args.https_calls
            config = os.path.join(self.work, "curl-https.conf")
            with open(config, "w") as f:
                f.write("\nnext\n".join(f'url = "{url}"\ncacert = "{roots}"\noutput = "/dev/null"\nsilent'
                                         for _ in range(count)) + "\n")
            a, b = [], []
            for i in range(self.args.rounds):
                a.append(self.timed([self.bench_https, url, ca, str(count)], count))
                b.append(self.timed(["curl", "--config", config], count))
                self.progress(f"https round {i + 1}: HTTP client {fmt(a[-1] and a[-1]['wall'], 2)} ms "
                              f"(CPU {fmt(a[-1] and a[-1]['cpu'], 2)}), curl {fmt(b[-1] and b[-1]['wall'], 2)} ms "
                              f"(CPU {fmt(b[-1] and b[-1]['cpu'], 2)}) per exchange")
            return a, b
        finally:
            server.terminate()
            server.wait(timeout=10)

    def timed(self, cmd, count):
        """Wall and CPU time per exchange of a program making `count` exchanges (start-up included)."""
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = (time.monotonic() - started) * 1000.0
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            self.progress(f"  {os.path.basename(cmd[0])} failed: exit {proc.returncode}: "
                          f"{proc.stderr.read().strip()[:200]}")
            return None
        return {"wall": wall / count, "cpu": (usage.ru_utime + usage.ru_stime) * 1000.0 / count}

    # -- the bridge

    def bridge_once(self, cmd, answer=None, pauses=False):
        home = FreshHome()
        calls = self.args.pause_calls if pauses else self.args.calls
        try:
            r = subprocess.run(cmd + [str(calls)] + ([answer] if answer else []) + (["pauses"] if pauses else []),
                               env=home.env, capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired:
            return None
        finally:
            home.remove()
        for line in r.stdout.splitlines():
            if line.startswith("{"):
                figures = json.loads(line)
                gaps = figures["gaps_ms"]
                return {"median": median(gaps), "p99": percentile(gaps, 99), "pause": figures["max_pause_ms"],
                        "pause_cpu": figures["max_pause_cpu_ms"]}
        self.progress(f"  {os.path.basename(cmd[0])} printed no figures (exit {r.returncode})")
        return None

    def bridge(self, answer=None):
        a, b = [], []
        for i in range(self.args.bridge_rounds):
            a.append(self.bridge_once([self.bench_bridge], answer))
            b.append(self.bridge_once([self.raw_bridge], answer))
            self.progress(f"bridge round {i + 1}{' (listing page answers)' if answer else ''}: bridge "
                          f"{fmt(a[-1] and a[-1]['median'], 3)} ms (p99 {fmt(a[-1] and a[-1]['p99'], 3)}), raw handler "
                          f"{fmt(b[-1] and b[-1]['median'], 3)} ms (p99 {fmt(b[-1] and b[-1]['p99'], 3)})")
        return a, b

    def pauses(self, body, decoded):
        """The longest loop pauses while answering `body` (the program) or its decoded text (the raw handler)."""
        a, b = [], []
        for i in range(self.args.bridge_rounds):
            a.append(self.bridge_once([self.bench_bridge], body, pauses=True))
            b.append(self.bridge_once([self.raw_bridge], decoded, pauses=True))
            self.progress(f"pause round {i + 1} ({os.path.basename(body)}): bridge "
                          f"{fmt(a[-1] and a[-1]['pause'], 1)} ms (CPU {fmt(a[-1] and a[-1]['pause_cpu'], 1)}), raw handler "
                          f"{fmt(b[-1] and b[-1]['pause'], 1)} ms (CPU {fmt(b[-1] and b[-1]['pause_cpu'], 1)})")
        return a, b

    def bound_answers(self):
        """Two bodies as long as the HTTP client's bound, each with its text as ck_request decodes it
        (invalid UTF-8: one U+FFFD per byte), as (name, body file, decoded file)."""
        bound = 4 * 1024 * 1024
        invalid = b"\xff" * bound
        record = '{"recordName":"T-%06d","fields":{"CD_title":{"value":"買い物リスト %d ✓"}}},'
        parts, size, n = [], 0, 0
        while size < bound:
            part = (record % (n, n)).encode()
            parts.append(part)
            size += len(part)
            n += 1
        valid = b"".join(parts)[:bound]
        valid = valid[:len(valid.decode("utf-8", "ignore").encode())]  # not ending inside a character
        out = []
        for name, body in (("invalid", invalid), ("valid", valid)):
            paths = (os.path.join(self.work, f"{name}.body"), os.path.join(self.work, f"{name}.text"))
            with open(paths[0], "wb") as f:
                f.write(body)
            with open(paths[1], "wb") as f:
                f.write(body.decode("utf-8", "replace").encode())
            out.append((name,) + paths)
        return out

    def listing_page_answer(self):
        """A file with the body of one listing page: 200 records as the local server writes them."""
        tasks = listing_tasks()[:PAGE_SIZE]
        body = {"records": [fake_cloudkit.record_json(t) for t in tasks],
                "continuationMarker": fake_cloudkit.encode_marker(PAGE_SIZE)}
        path = os.path.join(self.work, "answer.json")
        with open(path, "w") as f:
            f.write(json.dumps(body, ensure_ascii=False, separators=(",", ":")))
        return path

    def progress(self, text):
        print(text, file=sys.stderr, flush=True)


def fmt(value, digits=0):
    if value is None:
        return "—"
    return f"{value:.{digits}f}"


def pick(runs, key):
    return [r[key] if r else None for r in runs]


def row(what, a, b, ratio, goal, ref, unit, digits=0):
    ra = median(ratio) if ratio else None
    return (f"| {what} | {fmt(median(a), digits)} {unit} | {ref} {fmt(median(b), digits)} {unit} | "
            f"{fmt(ra, 2) + '×' if ra is not None else '—'} | {goal} |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--port", type=int, required=True, help="the port the program's page was built for")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--bridge-rounds", type=int, default=5)
    p.add_argument("--calls", type=int, default=1000)
    p.add_argument("--pause-calls", type=int, default=10)
    p.add_argument("--https-calls", type=int, default=20)
    p.add_argument("--roots", default="/etc/ssl/certs/ca-certificates.crt",
                   help="the public root certificates the program was built with")
    p.add_argument("--only", default="start,listing,https,bridge,pauses")
    args = p.parse_args()
    for tool in ("xprop", "curl", "stdbuf"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run scripts/install-deps.sh --bench")
    if not os.access(MINIBROWSER, os.X_OK):
        raise SystemExit(f"{MINIBROWSER} is missing: run scripts/install-deps.sh --bench")

    load_before = os.getloadavg()
    bench = Bench(args)
    only = args.only.split(",")
    lines = []
    try:
        if "start" in only:
            start, memory = bench.start_and_memory()
            a, b, bare = start["program"], start["MiniBrowser"], start["bare view"]
            lines.append(row("start: exec → first CloudKit request at the server", a, b, ratios(a, b), "≤ 0.80×",
                             "MiniBrowser", "ms"))
            lines.append(row("  the same against a bare WebKitGTK view with the program's settings", a, bare,
                             ratios(a, bare), "", "bare view", "ms"))
            a, b, bare = memory["program"], memory["MiniBrowser"], memory["bare view"]
            lines.append(row("memory: process tree PSS 1.5 s after that request", a, b, ratios(a, b), "≤ 0.75×",
                             "MiniBrowser", "MiB"))
            lines.append(row("  the same against a bare WebKitGTK view with the program's settings", a, bare,
                             ratios(a, bare), "", "bare view", "MiB"))
            lines.append(row("  the bare view against MiniBrowser", bare, b, ratios(bare, b), "", "MiniBrowser", "MiB"))
        if "listing" in only:
            program, curl, client = bench.listing()
            badge, curl_total = pick(program, "badge"), pick(curl, "total")
            lines.append(row("10,000 tasks: first request → badge in the window icon", badge, curl_total,
                             ratios(badge, curl_total), "≤ 3×", "curl, 51 exchanges:", "ms"))
            lines.append(row("  of which first → last request", pick(program, "span"), pick(curl, "span"),
                             ratios(pick(program, "span"), pick(curl, "span")), "", "curl", "ms"))
            lines.append(f"|   of which last request → badge | {fmt(median(pick(program, 'after_last')))} ms | | | |")
            per = [r["span"] / 50 if r else None for r in program]
            per_curl = [r["span"] / 50 if r else None for r in curl]
            per_client = [r["span"] / 50 if r else None for r in client]
            lines.append(row("one ck_request exchange: (first → last request) / 50", per, per_curl,
                             ratios(per, per_curl), "≤ HTTP client + 1 ms", "curl", "ms", 2))
            lines.append(row("  the same against the HTTP client alone", per, per_client,
                             ratios(per, per_client), "", "bench_http", "ms", 2))
            gap = [median(r["gaps"]) if r else None for r in program]
            gap_curl = [median(r["gaps"]) if r else None for r in curl]
            gap_client = [median(r["gaps"]) if r else None for r in client]
            lines.append(row("  median gap between requests at the server", gap, gap_curl, ratios(gap, gap_curl),
                             "", "curl", "ms", 2))
            lines.append(row("  the same against the HTTP client alone", gap, gap_client, ratios(gap, gap_client),
                             "", "bench_http", "ms", 2))
        if "https" in only:
            a, b = bench.https()
            lines.append(row(f"one HTTPS exchange on loopback, new connection each ({args.https_calls} in one process)",
                             pick(a, "wall"), pick(b, "wall"), ratios(pick(a, "wall"), pick(b, "wall")), "",
                             "curl", "ms", 2))
            lines.append(row("  CPU time of it", pick(a, "cpu"), pick(b, "cpu"), ratios(pick(a, "cpu"), pick(b, "cpu")),
                             "", "curl", "ms", 2))
        if "bridge" in only:
            a, b = bench.bridge()
            lines.append(row(f"bridge round trip, median of {args.calls} calls", pick(a, "median"),
                             pick(b, "median"), ratios(pick(a, "median"), pick(b, "median")),
                             "≤ 0.35 ms", "raw handler", "ms", 3))
            lines.append(row(f"bridge round trip, p99 of {args.calls} calls", pick(a, "p99"), pick(b, "p99"),
                             ratios(pick(a, "p99"), pick(b, "p99")), "≤ 1.5 ms", "raw handler", "ms", 3))
            answer = bench.listing_page_answer()
            a, b = bench.bridge(answer)
            size = os.path.getsize(answer) // 1024
            lines.append(row(f"  the same with a listing page's answer ({size} KiB, parsed by the page), median",
                             pick(a, "median"), pick(b, "median"), ratios(pick(a, "median"), pick(b, "median")),
                             "", "raw handler", "ms", 3))
        if "pauses" in only:
            for name, body, decoded in bench.bound_answers():
                a, b = bench.pauses(body, decoded)
                what = "invalid UTF-8 (12 MiB of text)" if name == "invalid" else "valid UTF-8"
                lines.append(row(f"longest event-loop pause, 4 MiB answers of {what}", pick(a, "pause"),
                                 pick(b, "pause"), ratios(pick(a, "pause"), pick(b, "pause")), "≤ 50 ms",
                                 "raw handler", "ms", 1))
                lines.append(row("  the same in the loop thread's CPU time", pick(a, "pause_cpu"), pick(b, "pause_cpu"),
                                 ratios(pick(a, "pause_cpu"), pick(b, "pause_cpu")), "", "raw handler", "ms", 1))
    finally:
        bench.close()
    load_after = os.getloadavg()
    print()
    print(f"Brimvale benchmark — {args.rounds} alternating rounds (bridge: {args.bridge_rounds}), medians; "
          f"ratio = median of the per-round ratios")
    print(f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}, {os.cpu_count()} CPUs")
    print()
    print("| what | this program | reference | ratio | goal |")
    print("|---|---|---|---|---|")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
