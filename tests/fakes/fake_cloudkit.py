#!/usr/bin/env python3
"""Fake CloudKit Web Services for Brimvale's tests (Python 3 standard library only).

Run:  fake_cloudkit.py [--port N] [--token T]... [--redirect-url URL] [--api-token T]
                       [--tasks FILE.json] [--signed-in] [--verbose]
Binds 127.0.0.1 (port 0: any free port) and prints the port alone on the first line of standard
output. Stops on SIGTERM/SIGINT.

CloudKit side (the three operations Brimvale uses; <c> and <e> are any container / environment):
  GET|POST /database/1/<c>/<e>/private/users/current   200 {"userRecordName": "_fakeuser"}
  POST     /database/1/<c>/<e>/private/records/query    records of the requested recordType
           (tasks are "CD_TaskItem" with the field "CD_title" and "created": {"timestamp"}),
           paged by "resultsLimit" (at most 200) with an opaque "continuationMarker"; a zone other
           than "com.apple.coredata.cloudkit.zone", or state zoneMissing, answers
           400 {"serverErrorCode": "ZONE_NOT_FOUND"}
  POST     /database/1/<c>/<e>/private/records/modify   "forceDelete" (and "delete") operations
           remove the record: 200 {"records": [{"recordName": .., "deleted": true}]}; an unknown
           record gives {"recordName": .., "serverErrorCode": "NOT_FOUND"} in that list
  Every operation first checks the query parameters: a wrong ckAPIToken (only when an API token
  is configured) answers 401 {"serverErrorCode": "AUTHENTICATION_FAILED"}; a missing or unknown
  ckWebAuthToken answers 421 {"redirectURL": <redirect URL>, "serverErrorCode":
  "AUTHENTICATION_REQUIRED"}. Other paths answer 404 {"serverErrorCode": "NOT_FOUND"}.
  With --signed-in a request without ckWebAuthToken counts as signed in (benchmarks use it to
  list tasks without a sign-in first).
  GET /__signin                                        a placeholder sign-in page (the default
                                                       redirect URL points here)

Control API for tests (JSON in and out; never logged):
  GET  /__control/state          {"tasks", "tokens", "redirectURL", "apiToken", "zoneMissing",
                                  "faults"}
  POST /__control/state          merge any of those keys (tasks/tokens/faults are replaced whole)
  POST /__control/tasks          [{"recordName": "r1", "title": "Buy milk", "created": 1700000000000}, ...]
                                 ("title" or "created" null/missing: the record lacks that field;
                                 "recordName" missing: one is made up)
  POST /__control/tokens         ["token1", ...]          valid ckWebAuthToken values
  POST /__control/redirect-url   {"url": "https://..."}   the 421 answers' redirectURL
  POST /__control/fault          add a fault (below);  DELETE /__control/faults  removes all
  GET  /__control/log            [{"method", "path", "operation", "query": {name: value},
                                   "rawQuery": the query text as sent (before decoding),
                                   "time": arrival in seconds since the epoch,
                                   "headers": {lower-case name: value}, "body": parsed JSON or
                                   the raw text or null}, ...] of CloudKit-side requests, in order
  DELETE /__control/log          clears the log
  POST /__control/reset          back to the start state (command-line values)

A fault changes the answers of one operation ("users/current", "records/query",
"records/modify", or "*" for all) for "times" requests (missing: every request):
  {"operation": "records/query", "status": 500}                           status, JSON error body
  {"operation": "...", "status": 400, "serverErrorCode": "ZONE_NOT_FOUND"} that code in the body
  {"operation": "...", "status": 503, "body": "raw text", "contentType": "text/plain"}
  {"operation": "...", "kind": "html", "status": 502}      an HTML error page
  {"operation": "...", "kind": "cut-json"}                 the normal answer cut off mid-JSON
  {"operation": "...", "kind": "huge", "size": 10485760}   200 with a valid JSON body of about
                                                           that size ("records": [] plus padding)
  {"operation": "...", "kind": "close"}                    connection closed before any answer
  {"operation": "...", "kind": "truncate"}                 head promises more body than is sent
  any fault may add "delaySeconds": 1.5 (answer late); {"kind": "slow", "delaySeconds": 2}
  answers normally but late. The request is still logged; auth checks come after faults.
  {"operation": "...", "kind": "hold", "hold": "h1"}       answers normally once the test
                                                           releases the hold (at most after
                                                           "maxSeconds", default 120):
  POST /__control/release        {"hold": "h1"}           releases it (also before it is reached)
"""
import argparse
import base64
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ZONE = "com.apple.coredata.cloudkit.zone"
PREFIX = "/database/1/"
OPERATIONS = ("users/current", "records/query", "records/modify")
MAX_LIMIT = 200


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log = []
        self.reset()

    def reset(self):
        self.tasks = []
        self.tokens = list(self.args.token or [])
        self.redirect_url = self.args.redirect_url  # None: this server's /__signin
        self.api_token = self.args.api_token
        self.zone_missing = False
        self.faults = []
        self.holds = {}  # hold name -> threading.Event, set when released
        if self.args.tasks:
            with open(self.args.tasks, encoding="utf-8") as f:
                self.set_tasks(json.load(f))

    def set_tasks(self, tasks):
        out = []
        for t in tasks:
            t = dict(t)
            t.setdefault("recordName", str(uuid.uuid4()).upper())
            out.append(t)
        self.tasks = out

    def snapshot(self):
        return {"tasks": self.tasks, "tokens": self.tokens, "redirectURL": self.redirect_url,
                "apiToken": self.api_token, "zoneMissing": self.zone_missing,
                "faults": self.faults}

    def take_fault(self, operation):
        """The first fault for this operation, counting it down (under the lock)."""
        for i, f in enumerate(self.faults):
            if f.get("operation", "*") in ("*", operation):
                times = f.get("times")
                if times is not None:
                    if times <= 1:
                        del self.faults[i]
                    else:
                        f["times"] = times - 1
                return dict(f)
        return None


def record_json(task):
    rec = {"recordName": task["recordName"], "recordType": task.get("recordType", "CD_TaskItem"),
           "fields": {}, "recordChangeTag": "tag-" + task["recordName"][:8].lower(),
           "zoneID": {"zoneName": ZONE, "ownerRecordName": "_fakeuser", "zoneType": "REGULAR_CUSTOM_ZONE"}}
    if task.get("title") is not None:
        rec["fields"]["CD_title"] = {"value": task["title"], "type": "STRING"}
    if task.get("created") is not None:
        stamp = {"timestamp": task["created"], "userRecordName": "_fakeuser", "deviceID": "2"}
        rec["created"] = stamp
        rec["modified"] = dict(stamp)
    return rec


def control(base, path, body=None, method=None, timeout=30):
    """One request to a running server's control interface at `base` (its http://host:port):
    POST when a JSON body is given, else GET, unless `method` says otherwise. The answer's JSON."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + "/__control/" + path, data=data,
                                 method=method or ("POST" if data is not None else "GET"),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        text = resp.read().decode()
    return json.loads(text) if text else None


def encode_marker(offset):
    return base64.b64encode(f"fake-offset:{offset}".encode()).decode()


def decode_marker(marker):
    try:
        text = base64.b64decode(marker.encode(), validate=True).decode()
        if text.startswith("fake-offset:"):
            return int(text.split(":", 1)[1])
    except Exception:
        pass
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCloudKit/1.0"

    # ---- plumbing ----

    def log_message(self, fmt, *args):
        if self.server.state.args.verbose:
            sys.stderr.write("fake_cloudkit: " + (fmt % args) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_bytes(self, status, body, content_type="application/json; charset=UTF-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_json(self, status, obj):
        self.send_bytes(status, json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode())

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def route(self):
        parts = urllib.parse.urlsplit(self.path)
        raw = self.read_body()
        if parts.path.startswith("/__control/"):
            return self.control(parts.path[len("/__control/"):], raw)
        if parts.path == "/__signin":
            return self.send_bytes(200, b"<!doctype html><title>Fake Apple ID sign-in</title>"
                                        b"<p>Fake sign-in page</p>", "text/html; charset=UTF-8")
        return self.cloudkit(parts, raw)

    # ---- control API ----

    def control(self, what, raw):
        st = self.server.state
        try:
            data = json.loads(raw) if raw else None
        except ValueError:
            return self.send_json(400, {"error": "body is not JSON"})
        with st.lock:
            m = self.command
            if what == "state" and m == "GET":
                return self.send_json(200, st.snapshot())
            if what == "state" and m == "POST":
                data = data or {}
                if "tasks" in data:
                    st.set_tasks(data["tasks"])
                if "tokens" in data:
                    st.tokens = list(data["tokens"])
                if "redirectURL" in data:
                    st.redirect_url = data["redirectURL"]
                if "apiToken" in data:
                    st.api_token = data["apiToken"]
                if "zoneMissing" in data:
                    st.zone_missing = bool(data["zoneMissing"])
                if "faults" in data:
                    st.faults = list(data["faults"])
                return self.send_json(200, st.snapshot())
            if what == "tasks" and m == "POST":
                st.set_tasks(data or [])
                return self.send_json(200, st.tasks)
            if what == "tasks" and m == "GET":
                return self.send_json(200, st.tasks)
            if what == "tokens" and m == "POST":
                st.tokens = list(data or [])
                return self.send_json(200, st.tokens)
            if what == "redirect-url" and m == "POST":
                st.redirect_url = (data or {}).get("url")
                return self.send_json(200, {"url": st.redirect_url})
            if what == "fault" and m == "POST":
                st.faults.append(dict(data or {}))
                return self.send_json(200, st.faults)
            if what == "faults" and m == "DELETE":
                st.faults = []
                return self.send_json(200, [])
            if what == "log" and m == "GET":
                return self.send_json(200, st.log)
            if what == "log" and m == "DELETE":
                st.log = []
                return self.send_json(200, [])
            if what == "release" and m == "POST":
                name = str((data or {}).get("hold"))
                st.holds.setdefault(name, threading.Event()).set()
                return self.send_json(200, {"released": name})
            if what == "reset" and m == "POST":
                st.reset()
                st.log = []
                return self.send_json(200, st.snapshot())
        return self.send_json(404, {"error": f"no control endpoint {self.command} {what}"})

    # ---- CloudKit side ----

    def cloudkit(self, parts, raw):
        st = self.server.state
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        operation = None
        if parts.path.startswith(PREFIX):
            segs = parts.path[len(PREFIX):].split("/")
            if len(segs) == 5 and segs[2] == "private" and "/".join(segs[3:]) in OPERATIONS:
                operation = "/".join(segs[3:])
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with st.lock:
            st.log.append({"method": self.command, "path": parts.path, "operation": operation,
                           "query": query, "rawQuery": parts.query, "time": time.time(),
                           "headers": {k.lower(): v for k, v in self.headers.items()},
                           "body": body})
            fault = st.take_fault(operation) if operation else None
        if operation is None:
            return self.send_json(404, {"serverErrorCode": "NOT_FOUND", "reason": "no such operation"})
        if fault and fault.get("delaySeconds"):
            time.sleep(float(fault["delaySeconds"]))
        if fault and fault.get("kind") == "hold":
            with st.lock:
                event = st.holds.setdefault(str(fault.get("hold")), threading.Event())
            event.wait(float(fault.get("maxSeconds", 120)))
        if fault and self.apply_fault(fault, operation, query, body):
            return
        status, answer = self.operate(operation, query, body)
        self.send_json(status, answer)

    def apply_fault(self, fault, operation, query, body):
        """Answers as the fault says; False when the normal answer should follow."""
        kind = fault.get("kind")
        if kind in ("slow", "hold"):
            return False
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return True
        if kind == "truncate":
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", "1000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"records":[')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return True
        if kind == "cut-json":
            status, answer = self.operate(operation, query, body)
            text = json.dumps(answer, separators=(",", ":")).encode()
            self.send_bytes(fault.get("status", status), text[: max(1, len(text) // 2)])
            return True
        if kind == "html":
            status = fault.get("status", 502)
            page = (f"<!DOCTYPE html><html><head><title>{status} Error</title></head>"
                    f"<body><h1>{status} Error</h1><p>The server had a problem.</p></body></html>")
            self.send_bytes(status, page.encode(), "text/html; charset=UTF-8")
            return True
        if kind == "huge":
            size = int(fault.get("size", 10 * 1024 * 1024))
            head = b'{"records":[],"padding":"'
            tail = b'"}'
            pad = max(0, size - len(head) - len(tail))
            self.send_bytes(fault.get("status", 200), head + b"x" * pad + tail)
            return True
        # A given status with a given body, error code or a plain JSON error.
        status = int(fault.get("status", 500))
        if "body" in fault:
            text = fault["body"]
            data = text.encode() if isinstance(text, str) else json.dumps(text).encode()
            self.send_bytes(status, data, fault.get("contentType", "application/json; charset=UTF-8"))
        else:
            answer = {"uuid": str(uuid.uuid4())}
            if fault.get("serverErrorCode"):
                answer["serverErrorCode"] = fault["serverErrorCode"]
                answer["reason"] = fault.get("reason", "fault injected by the test")
            self.send_json(status, answer)
        return True

    def operate(self, operation, query, body):
        st = self.server.state
        with st.lock:
            if st.api_token is not None and query.get("ckAPIToken") != st.api_token:
                return 401, {"uuid": str(uuid.uuid4()), "serverErrorCode": "AUTHENTICATION_FAILED",
                             "reason": "request needs authorization"}
            token = query.get("ckWebAuthToken")
            if st.args.signed_in and not token:
                pass
            elif not token or token not in st.tokens:
                redirect = st.redirect_url or f"http://127.0.0.1:{self.server.server_address[1]}/__signin"
                return 421, {"uuid": str(uuid.uuid4()), "redirectURL": redirect,
                             "serverErrorCode": "AUTHENTICATION_REQUIRED",
                             "reason": "request needs authorization"}
            if operation == "users/current":
                return 200, {"userRecordName": "_fakeuser"}
            body = body if isinstance(body, dict) else {}
            zone = (body.get("zoneID") or {}).get("zoneName")
            if st.zone_missing or zone != ZONE:
                return 400, {"uuid": str(uuid.uuid4()), "serverErrorCode": "ZONE_NOT_FOUND",
                             "reason": "Zone does not exist"}
            if operation == "records/query":
                return self.query(st, body)
            return self.modify(st, body)

    def query(self, st, body):
        record_type = (body.get("query") or {}).get("recordType")
        limit = body.get("resultsLimit") or MAX_LIMIT
        if not isinstance(limit, int) or limit <= 0:
            return 400, {"serverErrorCode": "BAD_REQUEST", "reason": "bad resultsLimit"}
        limit = min(limit, MAX_LIMIT)
        offset = 0
        if body.get("continuationMarker") is not None:
            offset = decode_marker(str(body["continuationMarker"]))
            if offset is None:
                return 400, {"serverErrorCode": "BAD_REQUEST", "reason": "bad continuationMarker"}
        matching = [t for t in st.tasks if t.get("recordType", "CD_TaskItem") == record_type]
        page = matching[offset: offset + limit]
        desired = body.get("desiredKeys")
        records = []
        for t in page:
            rec = record_json(t)
            if isinstance(desired, list):
                rec["fields"] = {k: v for k, v in rec["fields"].items() if k in desired}
            records.append(rec)
        answer = {"records": records}
        if offset + limit < len(matching):
            answer["continuationMarker"] = encode_marker(offset + limit)
        return 200, answer

    def modify(self, st, body):
        results = []
        for op in body.get("operations") or []:
            name = ((op or {}).get("record") or {}).get("recordName")
            kind = (op or {}).get("operationType")
            if kind not in ("forceDelete", "delete"):
                results.append({"recordName": name, "serverErrorCode": "BAD_REQUEST",
                                "reason": f"operationType {kind} not supported by the fake"})
                continue
            before = len(st.tasks)
            st.tasks = [t for t in st.tasks if t["recordName"] != name]
            if len(st.tasks) < before:
                results.append({"recordName": name, "deleted": True})
            else:
                results.append({"recordName": name, "serverErrorCode": "NOT_FOUND",
                                "reason": "Record not found"})
        return 200, {"records": results}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description="Fake CloudKit Web Services (see the module text)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", action="append", help="a valid ckWebAuthToken (repeatable)")
    p.add_argument("--redirect-url", default=None)
    p.add_argument("--api-token", default=None, help="the only ckAPIToken accepted (default: any)")
    p.add_argument("--tasks", default=None, help="JSON file with the start tasks")
    p.add_argument("--signed-in", action="store_true",
                   help="a request without ckWebAuthToken counts as signed in")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
