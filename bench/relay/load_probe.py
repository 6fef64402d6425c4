#!/usr/bin/env python3
"""Load cases for bench/relay/load.sh: many tunnels through a local HTTP proxy (marvane), each
a CONNECT to the origin followed by a GET, the answer read and checked.

  load_probe.py many  --proxy P --origin O --count 1000 --size 100000 --sha HEX --pid PID
      COUNT tunnels open at once, each downloading SIZE bytes (SHA-256 checked); all are held
      until every one has its bytes, then closed together. Prints how many were served, the
      proxy's descriptors while idle, at the peak and 5 s after the close (the difference to
      idle being the relay connections it keeps), how long after the close it held none of
      the tunnels' sockets any more, and the time of the next tunnel.
  load_probe.py slow  --proxy P --origin O --slow 10 --rate 2000000 --seconds 4
      SLOW tunnels each read at RATE bytes/s beside one read at full speed (measured alone
      first); in the middle, five short tunnels one after another (tunnel_probe ttfb). Prints
      the rates and the short tunnels' median time to the answer.
  load_probe.py par   --proxy P --origin O --count 20
      COUNT tunnels at once, each fetching /hello; prints how many worked.

Every line printed on stdout is "key=value ..."; failures are counted, never raised.
"""
import argparse
import asyncio
import hashlib
import os
import time

HELLO = b"hello from testorigin"


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def proxy_side_sockets(port):
    """TCP connections on the proxy's listening port that the proxy still holds open (not
    listening, not in TIME_WAIT)."""
    n = 0
    for f in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(f).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if int(parts[1].split(":")[1], 16) == port and parts[3] not in ("0A", "06"):
                n += 1
    return n


async def open_tunnel(proxy, origin, request):
    host, port = proxy.rsplit(":", 1)
    r, w = await asyncio.open_connection(host, int(port), limit=1 << 20)
    w.write(f"CONNECT {origin} HTTP/1.1\r\nHost: {origin}\r\n\r\n".encode() + request)
    await w.drain()
    head = await r.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        w.close()
        raise RuntimeError("proxy answered " + head.split(b"\r\n")[0].decode(errors="replace"))
    return r, w


async def read_response(r):
    """The origin's response head and body (Content-Length)."""
    head = await r.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = await r.readexactly(length)
    return head, body


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: o\r\n\r\n".encode()


async def hello(a, timeout=30):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(open_tunnel(a.proxy, a.origin, get("/hello")), timeout)
    _, body = await asyncio.wait_for(read_response(r), timeout)
    dt = time.monotonic() - t0
    w.close()
    if HELLO not in body:
        raise RuntimeError("wrong answer")
    return dt


async def many(a):
    idle = fds(a.pid)
    done = asyncio.Event()
    served = 0
    failed = 0
    writers = []

    async def one():
        nonlocal served, failed
        try:
            r, w = await asyncio.wait_for(open_tunnel(a.proxy, a.origin, get(f"/bytes/{a.size}")), 60)
            writers.append(w)
            _, body = await asyncio.wait_for(read_response(r), 120)
            if hashlib.sha256(body).hexdigest() == a.sha:
                served += 1
            else:
                failed += 1
        except Exception:
            failed += 1
        await done.wait()

    tasks = [asyncio.create_task(one()) for _ in range(a.count)]
    t0 = time.monotonic()
    while served + failed < a.count and time.monotonic() - t0 < 180:
        await asyncio.sleep(0.05)
    peak = fds(a.pid)
    for w in writers:
        w.close()
    t_close = time.monotonic()
    done.set()
    await asyncio.gather(*tasks)
    port = int(a.proxy.rsplit(":", 1)[1])
    back = None
    while time.monotonic() - t_close < 10:
        if proxy_side_sockets(port) == 0:
            back = time.monotonic() - t_close
            break
        await asyncio.sleep(0.02)
    await asyncio.sleep(max(0.0, 5 - (time.monotonic() - t_close)))
    after = fds(a.pid)
    try:
        nxt = "%.1f" % (await hello(a, 10) * 1000)
    except Exception:
        nxt = "failed"
    print(f"served={served} failed={failed} of={a.count} fds_idle={idle} fds_peak={peak} fds_after={after} "
          f"tunnel_fds_back_s={'%.2f' % back if back is not None else 'never'} next_tunnel_ms={nxt}")


async def reader(a, rate, seconds):
    """Bytes read from one big download in `seconds` at `rate` bytes/s (0: full speed)."""
    r, w = await open_tunnel(a.proxy, a.origin, get(f"/bytes/{a.big}"))
    await r.readuntil(b"\r\n\r\n")  # the origin's head
    got = 0
    t0 = time.monotonic()
    chunk = 65536 if rate else 1 << 20
    while True:
        now = time.monotonic()
        if now - t0 >= seconds:
            break
        if rate:
            ahead = got / rate - (now - t0)
            if ahead > 0:
                await asyncio.sleep(ahead)
                continue
        try:
            b = await asyncio.wait_for(r.read(chunk), max(0.01, seconds - (now - t0)))
        except asyncio.TimeoutError:
            break
        if not b:
            break
        got += len(b)
    el = time.monotonic() - t0
    w.close()
    return got / el


async def slow(a):
    alone = await reader(a, 0, a.seconds)
    fast_t = asyncio.create_task(reader(a, 0, a.seconds))
    slow_t = [asyncio.create_task(reader(a, a.rate, a.seconds)) for _ in range(a.slow)]
    await asyncio.sleep(a.seconds / 2)
    # Short tunnels from a process of their own, so that this one's loop is not in the way.
    proc = await asyncio.create_subprocess_exec(a.tunnel_probe, "ttfb", "--proxy", a.proxy, "--origin", a.origin,
                                                "--count", "5", stdout=asyncio.subprocess.PIPE)
    out = (await proc.communicate())[0].decode()
    short = dict(kv.split("=", 1) for kv in out.split() if "=" in kv).get("proxy_p50_ms", "failed")
    fast = await fast_t
    rates = [await t for t in slow_t]
    print(f"fast_alone_MBps={alone / 1e6:.1f} fast_MBps={fast / 1e6:.1f} fast_share={fast / alone:.2f} "
          f"slow_min_MBps={min(rates) / 1e6:.2f} slow_max_MBps={max(rates) / 1e6:.2f} "
          f"slow_min_share={min(rates) / a.rate:.2f} short_tunnel_p50_ms={short}")


async def par(a):
    res = await asyncio.gather(*[hello(a) for _ in range(a.count)], return_exceptions=True)
    ok = sum(1 for x in res if not isinstance(x, Exception))
    print(f"worked={ok} of={a.count}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["many", "slow", "par"])
    p.add_argument("--proxy", required=True)
    p.add_argument("--origin", required=True)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--size", type=int, default=100000)
    p.add_argument("--sha", default="")
    p.add_argument("--pid", type=int, default=0)
    p.add_argument("--slow", type=int, default=10)
    p.add_argument("--rate", type=float, default=2e6)
    p.add_argument("--seconds", type=float, default=4)
    p.add_argument("--big", type=int, default=10**10)
    p.add_argument("--tunnel-probe", dest="tunnel_probe", default="tunnel_probe")
    a = p.parse_args()
    asyncio.run({"many": many, "slow": slow, "par": par}[a.mode](a))


if __name__ == "__main__":
    main()
