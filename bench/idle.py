#!/usr/bin/env python3
"""Holds N idle keep-alive connections to 127.0.0.1:8080, each after one
answered request, checks that a fresh connection is still served meanwhile,
and prints the service's resident memory before and after."""
import resource, socket, sys, time

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def get(sock):
    sock.sendall(b"GET /idle HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"404 page not found" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data

def main():
    pid, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 1024)), hard))
    before = rss_kib(pid)
    conns = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", 8080))
        get(s)
        conns.append(s)
    time.sleep(1)
    after = rss_kib(pid)
    probe = socket.create_connection(("127.0.0.1", 8080))
    start = time.monotonic()
    get(probe)
    probe_ms = (time.monotonic() - start) * 1000
    print(f"idle connections: {count}")
    print(f"resident memory before: {before} KiB, with them open: {after} KiB")
    print(f"per idle connection: {(after - before) / count:.1f} KiB")
    print(f"a request on a fresh connection meanwhile: answered in {probe_ms:.2f} ms")
    for s in conns:
        s.close()

main()
