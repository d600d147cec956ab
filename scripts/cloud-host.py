#!/usr/bin/env python3
"""Starts nimbix-cloud natively for Windows test programs under Wine.

A Windows program under Wine cannot wait for or read a Linux child it starts, so
scripts/wine-run.sh runs this beside it when NIMBIX_NATIVE_CLOUD names the native
service binary. The Windows cloud fixture asks it over loopback HTTP, with JSON bodies:

  POST /start {"args": [...]}            -> {"id": N, "port": P} or {"error": "..."}
  POST /stop  {"id": N, "kill": false}   -> {"status": S} (-1: killed or did not stop)
  POST /run   {"args": [...], "cwd": "", "stdin": "", "timeout_ms": 30000}
                                         -> {"status": S, "output": "..."} (-1: timed out)

Arguments and the working folder that are Windows drive paths (C:\\...) are turned into the
native paths Wine maps them to (through WINEPREFIX/dosdevices), so the service writes the
files the Windows side reads. Every service ends with this process: on SIGTERM, when its
parent ends, and by the kernel's parent-death signal if this process is killed.

  cloud-host.py --cloud BINARY --wineprefix DIR --port-file FILE
"""

import argparse
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

_DRIVE_PATH = re.compile(r"^([A-Za-z]):[\\/](.*)$", re.S)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Host:
    def __init__(self, cloud, wineprefix):
        self.cloud = cloud
        self.wineprefix = wineprefix
        self.services = {}
        self.next_id = 1

    def native(self, text):
        """The native path of a Windows drive path; any other text unchanged."""
        m = _DRIVE_PATH.match(text)
        if not m:
            return text
        drive = os.path.join(self.wineprefix, "dosdevices", m.group(1).lower() + ":")
        rest = m.group(2).replace("\\", "/")
        return os.path.join(os.path.realpath(drive), rest)

    def popen(self, args, cwd=None, stdin=subprocess.DEVNULL, merge_stderr=False):
        return subprocess.Popen(
            [self.cloud] + [self.native(a) for a in args],
            cwd=self.native(cwd) if cwd else None,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else None,
            preexec_fn=_die_with_parent,
        )

    def start(self, args):
        proc = self.popen(args)
        seen = b""
        deadline = time.monotonic() + 10
        while b"\n" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 256)
                if not chunk:
                    break
                seen += chunk
        line = seen.split(b"\n", 1)[0].decode("utf-8", "replace")
        m = re.match(r"^listening on .*:(\d+)$", line)
        if not m or int(m.group(1)) <= 0:
            self.end(proc, kill=True)
            return {"error": 'nimbix-cloud did not report its port (output: "%s")'
                             % seen.decode("utf-8", "replace")}
        sid = self.next_id
        self.next_id += 1
        self.services[sid] = proc
        return {"id": sid, "port": int(m.group(1))}

    @staticmethod
    def end(proc, kill=False):
        proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        try:
            code = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = -1
        proc.stdout.close()
        return code if code >= 0 else -1

    def stop(self, sid, kill):
        proc = self.services.pop(sid, None)
        if proc is None:
            return {"status": -1}
        return {"status": self.end(proc, kill)}

    def run(self, args, cwd, stdin_text, timeout_ms):
        proc = self.popen(args, cwd=cwd or None, stdin=subprocess.PIPE, merge_stderr=True)
        try:
            out, _ = proc.communicate(stdin_text.encode("utf-8"), timeout=timeout_ms / 1000.0)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            return {"status": -1, "output": out.decode("utf-8", "replace")}
        status = proc.returncode if proc.returncode >= 0 else -1
        return {"status": status, "output": out.decode("utf-8", "replace")}

    def stop_all(self):
        procs = list(self.services.values())
        self.services.clear()
        for proc in procs:
            self.end(proc)


def make_handler(host):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            try:
                body = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/start":
                    reply = host.start([str(a) for a in body.get("args", [])])
                elif self.path == "/stop":
                    reply = host.stop(int(body["id"]), bool(body.get("kill", False)))
                elif self.path == "/run":
                    reply = host.run([str(a) for a in body.get("args", [])],
                                     str(body.get("cwd", "")), str(body.get("stdin", "")),
                                     int(body.get("timeout_ms", 30000)))
                else:
                    self.send_error(404)
                    return
            except (ValueError, KeyError, OSError) as e:
                self.send_error(400, str(e))
                return
            data = json.dumps(reply).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--port-file", required=True)
    opts = parser.parse_args()

    host = Host(os.path.abspath(opts.cloud), opts.wineprefix)
    # One request at a time, all on this thread: the parent-death signal of a child follows
    # the thread that started it, so a service started from a short-lived thread would end
    # with that thread.
    server = HTTPServer(("127.0.0.1", 0), make_handler(host))
    server.timeout = 0.5
    parent = os.getppid()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, opts.port_file)
    while not stopping and os.getppid() == parent:
        server.handle_request()
    server.server_close()
    host.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
