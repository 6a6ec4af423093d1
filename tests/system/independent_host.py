#!/usr/bin/env python3
"""A host written from docs/host-protocol.md alone, driving the real program.

Listens on 127.0.0.1:8080, starts the program given by --gorvy on Qt's
offscreen platform, and checks the Hello and description, the motor frames,
the refusals, the handling of malformed input and reconnection after the
host restarts. Prints one line per check and "N passed, M failed" last;
exits 0 only when every check passed.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import time

HOST, PORT = "127.0.0.1", 8080
MAX_SIZE = 1048576

HELLO, REPLY, EVENT = 0x01, 0x02, 0x03
READ, WRITE, DESCRIBE, PING = 0x10, 0x11, 0x12, 0x13

ST_OK, ST_UNKNOWN_COMPONENT, ST_UNKNOWN_OBJECT = 0, 1, 2
ST_NOT_READABLE, ST_NOT_WRITABLE, ST_MALFORMED = 3, 4, 5

COMPONENT = "gorvyMotorControl"

# (A, B) and the frame the module must leave in outControl.
FRAMES = [
    ((0.0, 0.0), "7B 00 00 00 00 00 00 00 00 00 7D"),
    ((1.0, -1.0), "7B 00 00 80 3F 00 00 80 BF 02 7D"),
    ((0.5, 0.25), "7B 00 00 00 3F 00 00 80 3E 03 7D"),
    ((-0.0, 0.0), "7B 00 00 00 80 00 00 00 00 80 7D"),
    ((0.98046875, 0.859375), "7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D"),
    ((0.98828125, 0.0), "7B 00 00 5C 5D 3F 00 00 00 00 44 7D"),
    ((1.0, -0.6484375), "7B 00 00 80 3F 00 00 26 BF 5C 7C 7D"),
    ((0.0, 0.7734375), "7B 00 00 00 00 00 00 46 3F 5C 5B 7D"),
    ((0.0, 0.765625), "7B 00 00 00 00 00 00 44 3F 5C 5D 7D"),
]
# A value none of the pairs uses: written first so that every target value
# is a change.
SENTINEL = 42.0


class ProtocolError(Exception):
    pass


class Closed(ProtocolError):
    pass


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def hexs(data):
    return " ".join("%02X" % b for b in data)


def f32(x):
    return struct.pack("<f", x)


def s_str(text):
    raw = text.encode("utf-8")
    return struct.pack("<H", len(raw)) + raw


def s_blob(raw):
    return struct.pack("<I", len(raw)) + raw


def frame(mtype, body):
    return struct.pack("<IB", 1 + len(body), mtype) + body


class Reader:
    """Parses a body field by field; raises ProtocolError on an overrun."""

    def __init__(self, body):
        self.body, self.pos = body, 0

    def take(self, n):
        if self.pos + n > len(self.body):
            raise ProtocolError("field overruns the body")
        out = self.body[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def str(self):
        return self.take(self.u16()).decode("utf-8")

    def blob(self):
        return self.take(self.u32())

    def end(self):
        if self.pos != len(self.body):
            raise ProtocolError("%d trailing bytes" % (len(self.body) - self.pos))


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.events = []
        self.next_id = 1

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("timed out waiting for the module")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise ProtocolError("timed out waiting for the module")
            except (ConnectionResetError, BrokenPipeError) as e:
                raise Closed("connection lost: %s" % e)
            if not chunk:
                raise Closed("connection closed by the module")
            self.buf += chunk

    def recv_msg(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (size,) = struct.unpack("<I", self.buf[:4])
        if size == 0 or size > MAX_SIZE:
            raise ProtocolError("unusable size %d from the module" % size)
        self._fill(4 + size, deadline)
        mtype, body = self.buf[4], self.buf[5:4 + size]
        self.buf = self.buf[4 + size:]
        return mtype, body

    def read_hello(self, timeout=5.0):
        mtype, body = self.recv_msg(timeout)
        if mtype != HELLO:
            raise ProtocolError("first message is type 0x%02X, not Hello" % mtype)
        r = Reader(body)
        version, name, desc = r.u16(), r.str(), r.blob()
        r.end()
        return version, name, desc

    def wait_reply(self, rid, timeout=5.0):
        """Next Reply, keeping Events aside; it must carry request id rid."""
        deadline = time.monotonic() + timeout
        while True:
            mtype, body = self.recv_msg(max(0.01, deadline - time.monotonic()))
            r = Reader(body)
            if mtype == EVENT:
                ev = (r.u32(), r.str(), r.blob())
                r.end()
                self.events.append(ev)
                continue
            if mtype != REPLY:
                raise ProtocolError("unexpected message type 0x%02X" % mtype)
            got, status, result, data = r.u32(), r.u8(), r.u8(), r.blob()
            r.end()
            if got != rid:
                raise ProtocolError("Reply to request %d, expected %d" % (got, rid))
            return status, result, data

    def new_id(self):
        rid = self.next_id
        self.next_id += 1
        return rid

    def request(self, mtype, body_after_id, timeout=5.0):
        rid = self.new_id()
        self.send(frame(mtype, struct.pack("<I", rid) + body_after_id))
        return self.wait_reply(rid, timeout)

    def ping(self):
        return self.request(PING, b"")

    def read(self, comp, name, meta=0):
        return self.request(READ, struct.pack("<I", comp) + s_str(name) + struct.pack("<i", meta))

    def write(self, comp, name, payload, meta=0):
        return self.request(WRITE, struct.pack("<I", comp) + s_str(name)
                            + struct.pack("<i", meta) + s_blob(payload))


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print("ok   %s" % what)
        else:
            self.failed += 1
            print("FAIL %s%s" % (what, (": " + detail) if detail else ""))
        sys.stdout.flush()
        return ok


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Lets us listen again over connections in TIME_WAIT; a socket that is
    # still listening on the port keeps it busy all the same.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((HOST, PORT))
        s.listen(4)
    except OSError as e:
        s.close()
        raise SystemExitBusy("cannot listen on %s:%d (%s); is another host running?"
                             % (HOST, PORT, e))
    return s


class SystemExitBusy(Exception):
    pass


def accept(server, timeout):
    server.settimeout(timeout)
    try:
        sock, _ = server.accept()
    except socket.timeout:
        raise ProtocolError("no connection from the module within %g s" % timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Conn(sock)


EXPECTED_OBJECTS = [
    {"name": "inControlA", "flags": 5, "typeCode": 4, "size": 4},
    {"name": "inControlB", "flags": 5, "typeCode": 4, "size": 4},
    {"name": "outControl", "flags": 3, "typeCode": 1, "size": 0},
]


def check_hello(c, hello, label):
    version, name, desc = hello
    c.check(version == 1, "%s: Hello version 1" % label, "got %d" % version)
    c.check(name == "Gorvy", "%s: Hello module name Gorvy" % label, "got %r" % name)
    try:
        d = json.loads(desc.decode("utf-8"))
    except ValueError as e:
        c.check(False, "%s: description is JSON" % label, str(e))
        return None
    c.check(d.get("module") == "Gorvy" and d.get("protocol") == 1,
            "%s: description module Gorvy, protocol 1" % label,
            "module %r, protocol %r" % (d.get("module"), d.get("protocol")))
    comps = d.get("components", [])
    comp = [x for x in comps if x.get("name") == COMPONENT]
    if not c.check(len(comp) == 1, "%s: description has component %s" % (label, COMPONENT),
                   "components %r" % [x.get("name") for x in comps]):
        return None
    comp = comp[0]
    cid = fnv1a(COMPONENT.encode("utf-8"))
    c.check(comp.get("id") == cid == 0x4AE59024,
            "%s: component id is FNV-1a of its name (0x%08X)" % (label, cid),
            "got %r" % comp.get("id"))
    c.check(comp.get("instanceName") == "", "%s: instanceName empty" % label,
            "got %r" % comp.get("instanceName"))
    objs = [{k: o.get(k) for k in ("name", "flags", "typeCode", "size")}
            for o in comp.get("objects", [])]
    c.check(objs == EXPECTED_OBJECTS,
            "%s: objects inControlA, inControlB, outControl with flags 5, 5, 3" % label,
            "got %r" % objs)
    return comp.get("id")


def run(args, c):
    server = listen()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([args.gorvy], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn = None
    try:
        conn = accept(server, 15.0)
        hello = conn.read_hello()
        raw_desc = hello[2]
        cid = check_hello(c, hello, "hello")
        if cid is None:
            cid = 0x4AE59024

        # Describe gives the same JSON as the Hello.
        st, res, data = conn.request(DESCRIBE, b"")
        c.check(st == ST_OK and res == 0 and data == raw_desc,
                "describe: status 0, result 0, same JSON as the Hello",
                "status %d result %d, %d bytes vs %d" % (st, res, len(data), len(raw_desc)))

        # 2. The motor frames.
        for (a, b), expected_hex in FRAMES:
            expected = bytes.fromhex(expected_hex)
            replies = []
            for name, value in (("inControlA", SENTINEL), ("inControlB", SENTINEL),
                                ("inControlA", a), ("inControlB", b)):
                replies.append(conn.write(cid, name, f32(value)))
            st, res, data = conn.read(cid, "outControl")
            writes_ok = all(r[0] == ST_OK and r[1] == 1 and r[2] == b"" for r in replies)
            c.check(writes_ok and st == ST_OK and res == 1 and data == expected,
                    "frame (%r, %r) = %s" % (a, b, expected_hex),
                    "writes %r, read status %d result %d, got %s"
                    % ([r[:2] for r in replies], st, res, hexs(data)))

        # 3. Refusals.
        st, res, data = conn.write(cid, "outControl", bytes.fromhex("7B 00 7D"))
        c.check(st == ST_NOT_WRITABLE, "write to outControl: status 4",
                "status %d result %d data %r" % (st, res, data))
        st, res, data = conn.read(cid, "inControlA")
        c.check(st == ST_NOT_READABLE and data == b"", "read of inControlA value: status 3",
                "status %d result %d data %r" % (st, res, data))
        st, res, data = conn.read(0x12345678, "outControl")
        c.check(st == ST_UNKNOWN_COMPONENT and res == 0, "unknown component id: status 1",
                "status %d result %d data %r" % (st, res, data))
        st, res, data = conn.read(cid, "outcontrol")
        c.check(st == ST_UNKNOWN_OBJECT and res == 0, "unknown object name: status 2",
                "status %d result %d data %r" % (st, res, data))
        # The refused write left the last frame as it was.
        st, res, data = conn.read(cid, "outControl")
        c.check(st == ST_OK and data == bytes.fromhex(FRAMES[-1][1]),
                "outControl unchanged after the refused write", hexs(data))

        # 4. Malformed input.
        def malformed(what, rid, msg):
            conn.send(msg)
            try:
                st, res, data = conn.wait_reply(rid)
            except Closed as e:
                c.check(False, what, str(e))
                raise
            except ProtocolError as e:
                c.check(False, what, str(e))
                return
            c.check(st == ST_MALFORMED and res == 0 and len(data) > 0,
                    what + ": status 5 with a reason, request id %d" % rid,
                    "status %d result %d data %r" % (st, res, data))

        rid = conn.new_id()
        # A Read whose object name claims 10 bytes but has 3, and no meta value.
        malformed("overrun body", rid, frame(READ, struct.pack("<II", rid, cid)
                                              + struct.pack("<H", 10) + b"out"))
        rid = conn.new_id()
        malformed("trailing bytes", rid, frame(PING, struct.pack("<I", rid) + b"\x00"))
        rid = conn.new_id()
        malformed("unknown message type", rid, frame(0x7E, struct.pack("<I", rid)))
        # A body shorter than four bytes is answered under request id 0.
        malformed("short Ping body", 0, frame(PING, b"\x01\x02"))
        st, res, data = conn.ping()
        c.check(st == ST_OK and res == 0 and data == b"",
                "Ping answered after the malformed input", "status %d" % st)

        # Size 0: the module closes the connection and connects again.
        conn.send(struct.pack("<I", 0))
        closed = False
        try:
            while True:
                conn.recv_msg(5.0)
        except Closed:
            closed = True
        except ProtocolError as e:
            c.check(False, "size 0 closes the connection", str(e))
        conn.close()
        conn = None
        if closed:
            c.check(True, "size 0 closes the connection")
        conn = accept(server, 15.0)
        hello = conn.read_hello()
        c.check(hello[0] == 1 and hello[1] == "Gorvy" and hello[2] == raw_desc,
                "reconnected after size 0 with a new Hello", repr(hello[:2]))
        st, res, data = conn.ping()
        c.check(st == ST_OK and data == b"", "Ping served after the reconnection",
                "status %d" % st)

        # 5. The host restarts.
        conn.close()
        conn = None
        server.close()
        server = None
        time.sleep(1.0)
        server = listen()
        t0 = time.monotonic()
        conn = accept(server, 15.0)
        hello = conn.read_hello()
        c.check(hello[0] == 1 and hello[1] == "Gorvy" and hello[2] == raw_desc,
                "module reconnected %.1f s after the host restarted" % (time.monotonic() - t0),
                repr(hello[:2]))
        (a, b), expected_hex = FRAMES[2]
        rs = [conn.write(cid, n, f32(v)) for n, v in
              (("inControlA", SENTINEL), ("inControlB", SENTINEL),
               ("inControlA", a), ("inControlB", b))]
        st, res, data = conn.read(cid, "outControl")
        c.check(all(r[0] == ST_OK for r in rs) and st == ST_OK
                and data == bytes.fromhex(expected_hex),
                "write/read cycle after the host restarted", hexs(data))

        c.check(proc.poll() is None, "module still running at the end",
                "exit code %r" % proc.poll())
    except ProtocolError as e:
        c.check(False, "exchange with the module", str(e))
    except OSError as e:
        c.check(False, "exchange with the module", "socket error: %s" % e)
    finally:
        if conn is not None:
            conn.close()
        if server is not None:
            server.close()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gorvy", required=True, help="path of the gorvy program")
    args = ap.parse_args()
    if not os.access(args.gorvy, os.X_OK):
        print("FAIL %s is not an executable program" % args.gorvy)
        print("0 passed, 1 failed")
        return 1
    c = Checks()
    try:
        run(args, c)
    except SystemExitBusy as e:
        c.check(False, "listen on %s:%d" % (HOST, PORT), str(e))
        print("%d passed, %d failed" % (c.passed, c.failed))
        return 1
    except KeyboardInterrupt:
        c.check(False, "interrupted")
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
