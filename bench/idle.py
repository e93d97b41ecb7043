#!/usr/bin/env python3
"""Holds N idle keep-alive connections to 127.0.0.1:8080, each after one
answered request, checks that a fresh connection is still served meanwhile,
and prints the service's resident memory before and after.

  bench/idle.py PID N            N connections after one ordinary request
  bench/idle.py PID N fields     then one head on each of them just under the
                                 head limit, made of tiny "a:" fields
  bench/idle.py PID N long       the same with one long field instead

With a hostile head, the figure that counts is what each connection holds
after it beyond what it held after the ordinary request."""
import os, resource, socket, sys, time

HEAD_LIMIT = 1048576  # the bytes a head may take, besides a slack of 4 KiB

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def get(sock, head=b"GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"):
    sock.sendall(head)
    data = b""
    while b"404 page not found" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data

def hostile_head(kind):
    start, end = b"GET /idle HTTP/1.1\r\nHost: x\r\n", b"\r\n"
    room = HEAD_LIMIT - len(start) - len(end) - 64
    if kind == "fields":
        fields = b"a:\r\n" * (room // 4)
    elif kind == "long":
        fields = b"a: " + b"x" * (room - 5) + b"\r\n"
    else:
        raise SystemExit(f"idle.py: unknown head: {kind}")
    return start + fields + end

def settle(pid):
    # Allocators that give memory back after a delay get SETTLE seconds.
    time.sleep(float(os.environ.get("SETTLE", "1")))
    return rss_kib(pid)

def main():
    pid, count = int(sys.argv[1]), int(sys.argv[2])
    kind = sys.argv[3] if len(sys.argv) > 3 else None
    head = hostile_head(kind) if kind else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 1024)), hard))
    before = rss_kib(pid)
    conns = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", 8080))
        get(s)
        conns.append(s)
    after = settle(pid)
    probe = socket.create_connection(("127.0.0.1", 8080))
    start = time.monotonic()
    get(probe)
    probe_ms = (time.monotonic() - start) * 1000
    print(f"idle connections: {count}")
    print(f"resident memory before: {before} KiB, with them open: {after} KiB")
    print(f"per idle connection: {(after - before) / count:.1f} KiB")
    print(f"a request on a fresh connection meanwhile: answered in {probe_ms:.2f} ms")
    if head:
        for s in conns:
            get(s, head)
        hostile = settle(pid)
        print(f"after a {len(head)}-byte head of {kind} on each: {hostile} KiB")
        print(f"per idle connection, beyond an ordinary request: {(hostile - after) / count:.1f} KiB")
    for s in conns:
        s.close()

main()
