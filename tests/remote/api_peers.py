#!/usr/bin/env python3
"""The local API driven by clients that are not Brannock's own: curl for HTTP, and a
WebSocket client written here from RFC 6455 on Python's standard library. It starts the
program (simulated machine, browser front-end) with the API on, reads the API's own page
and runs every action the page documents over both. It fails, never skips, when curl or
the program cannot start. Everything stays on 127.0.0.1: the addresses the program would
reach elsewhere (discovery, downloads, updates, the language model) point at a closed
local port."""

import base64
import hashlib
import html.parser
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BRANNOCK = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BRANNOCK_BIN", "")
failures = []


def step(text):
    print("--", text, flush=True)


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def held_port():
    """A loopback TCP port kept from every other pick of a free port until the program binds
    it: its one connection is closed from the listening side first, which leaves that side in
    TIME_WAIT for a minute; the kernel's choice of a free port passes over it and the
    program's bind (SO_REUSEADDR) takes it. A port merely let go could go to another test."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port)) as client:
            accepted, _ = listener.accept()
            accepted.close()
            client.recv(1)
    return port


def curl(*args, data=None):
    """One curl request; (status, body text)."""
    cmd = ["curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}"] + list(args)
    if data is not None:
        cmd += ["--data-binary", data]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        return 0, out.stderr
    body, _, code = out.stdout.rpartition("\n")
    return int(code), body


class Page(html.parser.HTMLParser):
    """The actions, events and version the API's page documents."""

    def __init__(self):
        super().__init__()
        self.actions, self.events, self.version = [], [], None
        self._into = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "code" and a.get("class") in ("action", "event"):
            self._into = a["class"]
        elif a.get("id") == "api-version":
            self._into = "version"

    def handle_data(self, data):
        if self._into == "action":
            self.actions.append(data)
        elif self._into == "event":
            self.events.append(data)
        elif self._into == "version":
            self.version = data

    def handle_endtag(self, tag):
        self._into = None


class WebSocket:
    """A client of RFC 6455: the opening handshake, masked client frames, fragmented and
    control frames from the server."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, port, target):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("the server closed during the handshake")
            head += chunk
        lines = head.decode().split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise RuntimeError("the upgrade was refused: " + lines[0])
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        want = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != want:
            raise RuntimeError("wrong Sec-WebSocket-Accept")
        self.closed = False

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text):
        self._frame(0x1, text.encode())

    def close(self):
        self._frame(0x8, b"")

    def read(self, deadline=None):
        """The next text message (None when the server closed). The server's pings keep the
        socket busy, so a deadline is checked between frames as well."""
        message, kind = b"", None
        while True:
            if deadline is not None:
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError("no message before the deadline")
                self.sock.settimeout(left)
            try:
                b0, b1 = self._exact(2)
            except EOFError:
                self.closed = True
                return None
            fin, opcode, n = b0 & 0x80, b0 & 0x0F, b1 & 0x7F
            if b1 & 0x80:
                raise RuntimeError("a server frame was masked")
            if n == 126:
                n = struct.unpack("!H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exact(8))[0]
            payload = self._exact(n) if n else b""
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                self.closed = True
                return None
            if opcode in (0x1, 0x2):
                kind = opcode
            message += payload
            if fin:
                if kind == 0x1:
                    return message.decode()
                message, kind = b"", None


def main():
    if not BRANNOCK or not os.path.exists(BRANNOCK):
        fail("the program to test is missing: " + repr(BRANNOCK))
        return
    if shutil.which("curl") is None:
        fail("curl is not installed (scripts/setup installs it)")
        return
    home = tempfile.mkdtemp(prefix="bnk-api-peers-")
    config = os.path.join(home, ".config")
    data = os.path.join(config, "Brannock")
    runtime = os.path.join(home, "run")
    os.makedirs(data)
    os.makedirs(runtime, mode=0o700)
    # The API's port, and one nothing may listen on.
    port, closed = held_port(), held_port()
    nowhere = f"http://127.0.0.1:{closed}/"
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"apiEnabled": True, "apiPort": port}, f)
    with open(os.path.join(data, "karaoke-download.json"), "w") as f:
        json.dump({"url": nowhere + "models.tar.bz2"}, f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, BRANNOCK_PLATFORM="sim",
               BRANNOCK_FRONTEND="browser", BRANNOCK_UPDATE_SITE=nowhere, BRANNOCK_LLM_BASE=nowhere,
               BRANNOCK_HUE_DISCOVERY_URL=nowhere, BRANNOCK_LIGHTS_GOVEE_GROUP="127.0.0.1",
               BRANNOCK_LIGHTS_GOVEE_SCAN_PORT=str(free_port()), BRANNOCK_LIGHTS_GOVEE_ANSWER_PORT=str(free_port()),
               BRANNOCK_LIGHTS_GOVEE_CONTROL_PORT=str(free_port()), BRANNOCK_LIGHTS_HUE_PORT=str(closed))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # Its output goes to a file: a pipe nobody reads would stop the program once full.
    log_path = os.path.join(home, "program.log")
    with open(log_path, "wb") as log:
        program = subprocess.Popen([BRANNOCK], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        drive(port, data)
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            code = program.wait(timeout=30)
            if code != 0:
                fail(f"the program ended with {code} after SIGTERM")
        except subprocess.TimeoutExpired:
            program.kill()
            fail("the program did not end within 30 s of SIGTERM")
        if failures:
            with open(log_path, "rb") as log:
                print("-- the program's last output:\n" + log.read().decode(errors="replace")[-3000:], flush=True)
        shutil.rmtree(home, ignore_errors=True)


def drive(port, data):
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 90
    while curl(base + "/v1/ping")[0] != 200:
        if time.time() > deadline:
            fail("the local API did not answer within 90 s")
            return
        time.sleep(0.2)
    status, ping = curl(base + "/v1/ping")
    with open(os.path.join(data, "settings.json")) as f:
        token = json.load(f)["apiToken"]
    bearer = ["-H", "Authorization: Bearer " + token]

    step("the API answers; reading its page")
    # The page, and what it documents.
    status, text = curl(base + "/v1/docs")
    if status != 200:
        fail(f"/v1/docs answered {status}")
        return
    page = Page()
    page.feed(text)
    if page.version != json.loads(ping)["apiVersion"]:
        fail(f"the page documents version {page.version}, /v1/ping says {ping}")
    if not page.actions or "reactive" not in page.events or "mute" not in page.events:
        fail("the page documents no actions or misses events")
    status, commands = curl(*bearer, base + "/v1/commands")
    if status != 200 or sorted(c["name"] for c in json.loads(commands)) != sorted(page.actions):
        fail("/v1/commands does not list what the page documents")

    # The routes as the page describes them.
    checks = [
        (curl(base + "/v1/status"), 401),
        (curl(*bearer, base + "/v1/status"), 200),
        (curl(f"{base}/v1/status?token={token}"), 200),
        (curl(*bearer, base + "/v1/cmd", data='{"cmd":"ping"}'), 200),
        (curl(*bearer, base + "/v1/cmd/ping?x=1"), 200),
        (curl(*bearer, "-H", "Origin: http://elsewhere.example", base + "/v1/status"), 403),
        (curl(base + "/nowhere"), 404),
    ]
    for (status, body), want in checks:
        if status != want:
            fail(f"a route answered {status} where {want} was documented: {body[:200]}")

    step(f"{len(page.actions)} actions documented; running each over curl")
    # Every documented action over HTTP: an answer in JSON, a result or a clear refusal.
    statuses = {}
    for name in page.actions:
        t0 = time.time()
        status, body = curl(*bearer, "-H", "Content-Type: application/json", f"{base}/v1/cmd/{name}", data="{}")
        try:
            value = json.loads(body)
        except ValueError:
            fail(f"{name}: not JSON ({status}): {body[:200]}")
            continue
        statuses[status] = statuses.get(status, 0) + 1
        if time.time() - t0 > 5:
            step(f"{name} took {time.time() - t0:.1f} s")
        if status == 200:
            continue
        error = value.get("error", "") if isinstance(value, dict) else ""
        if not error or status >= 500 and status != 503 or error.startswith("unknown command"):
            fail(f"{name}: {status} {body[:200]}")

    step("over the WebSocket")
    # The same over the WebSocket, all at once; every call answered by its id.
    ws = WebSocket(port, "/v1/ws?token=" + token)
    hello = json.loads(ws.read())
    if hello.get("type") != "hello" or hello.get("apiVersion") != page.version:
        fail(f"the greeting is {hello}")
    for i, name in enumerate(page.actions):
        ws.send(json.dumps({"type": "cmd", "id": i, "cmd": name, "args": {}}))
    answered = {}
    deadline = time.time() + 120
    while len(answered) < len(page.actions):
        try:
            text = ws.read(deadline)
        except TimeoutError:
            missing = [n for i, n in enumerate(page.actions) if i not in answered]
            fail(f"{len(missing)} calls unanswered after 120 s: {', '.join(missing[:20])}")
            return
        if text is None:
            fail(f"the WebSocket closed after {len(answered)} of {len(page.actions)} answers")
            return
        m = json.loads(text)
        if m.get("type") != "reply":
            continue
        answered[m["id"]] = m
        if not isinstance(m.get("ok"), bool) or (not m["ok"] and not m.get("error")):
            fail(f"{page.actions[m['id']]}: {m}")
        elif not m["ok"] and m["error"].startswith("unknown command"):
            fail(f"{page.actions[m['id']]} is documented but unknown: {m}")
    # Events: the opt-in stream, and a status event after a change. Calls on one connection
    # run side by side, so each mute.set waits for its answer before the next goes out.
    seen, replies = [], {}

    def request(message, then=lambda: True):
        """Sends one message and reads until its answer, and then until then() holds."""
        ws.send(json.dumps(message))
        deadline = time.time() + 30
        while message["id"] not in replies or not then():
            try:
                text = ws.read(deadline)
            except TimeoutError:
                return
            if text is None:
                return
            m = json.loads(text)
            if m.get("type") == "reply":
                replies[m["id"]] = m
            elif m.get("type") == "event" and m.get("name") == "mute":
                seen.append(m["payload"])

    request({"type": "subscribe", "id": "s", "events": ["reactive"]})
    if replies.get("s", {}).get("result") != {"subscribed": ["reactive"]}:
        fail(f"subscribe answered {replies.get('s')}")
    for id, muted in (("m1", True), ("m2", False)):
        # The event may follow the answer; after the last change it must come.
        request({"type": "cmd", "id": id, "cmd": "mute.set", "args": {"muted": muted}},
                lambda: muted or (seen and seen[-1] == {"muted": False}))
        if replies.get(id, {}).get("result") != {"muted": muted}:
            fail(f"mute.set to {muted} answered {replies.get(id)}")
    if not seen or seen[-1] != {"muted": False}:
        fail(f"the documented \"mute\" events after mute.set were {seen}")
    elif "mute" not in page.events:
        fail("the mute event is not documented")
    ws.send('{"type":"ping"}')
    deadline = time.time() + 30
    try:
        while True:
            text = ws.read(deadline)
            if text is None:
                fail("the WebSocket closed before its pong")
                return
            if json.loads(text).get("type") == "pong":
                break
        ws.close()
        while ws.read(deadline) is not None:
            pass
    except TimeoutError:
        fail("no pong, or no close after ours, within 30 s")
        return
    done = sum(1 for m in answered.values() if m["ok"])
    print(f"{len(page.actions)} documented actions; over curl, answers by status: {dict(sorted(statuses.items()))}; "
          f"over the WebSocket {done} results and {len(answered) - done} refusals", flush=True)


if __name__ == "__main__":
    main()
    if failures:
        print(f"{len(failures)} failures", flush=True)
        sys.exit(1)
