#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that behaves like a player's line to a far
server, for the tests and the benchmark: every connection it accepts is
forwarded to --upstream byte for byte, both ways, so it carries plain
HTTP/1.1 and TLS (HTTP/2 inside) alike.

    lineproxy.py --upstream 127.0.0.1:8080 --rtt 80 --rate 100
                 [--window BYTES] [--listen-port P] [--log FILE]

Its first line on standard output is "port <n>" once it listens (on P, or
on an ephemeral port when P is 0 or not given). SIGTERM or SIGINT stops it,
its log written first.

The line it models:
- One link per direction, shared by all connections: bytes go onto it first
  come first served at --rate Mbit/s (1 Mbit = 10^6 bits), and arrive rtt/2
  after they leave it. The link's queue has no limit and nothing is lost.
- Each connection has a window per direction: the bytes in flight (sent
  onto the link, their acknowledgement not yet back, which is rtt/2 after
  they were written to the receiver) never exceed it. It starts at 10
  segments (14,600 bytes) and grows by every byte acknowledged (slow start:
  it doubles each round trip) up to --window, 1 MiB by default: on a long
  line one connection's window, not the link, is what caps a single TCP
  stream (1 MiB per 80 ms is 105 Mbit/s, per 200 ms 42 Mbit/s), and the
  launcher must fill the line anyway.
- A new connection's handshake costs one round trip: the client's first
  bytes are not forwarded before the connection is rtt old (and then they
  travel rtt/2 like all others).
- Bytes are read from the sender only as the window allows, at most 16 KB at
  a time, so that the sender feels back-pressure and the pacing is smooth;
  they are written to the receiver at their arrival times, in order, and
  when the receiver does not read, the writing waits (and so do the
  acknowledgements, and the window).

--log FILE: a JSON file written at exit and rewritten every second while it
runs, so that it can be read after a SIGTERM too. Times are milliseconds
since the proxy started. It holds per connection its open time and, when
its first bytes look like plain HTTP ("GET "), every request seen on it
(the time its head was forwarded, its method, path and Range header; none
for TLS); "requests", the same requests of all connections in the order
they were forwarded, each on a line of its own so that a reader without a
JSON parser can take them line by line; the bytes delivered to the clients
per 100 ms bin since the first byte delivered (all connections together);
and totals: the bytes each way, the connections, and the most open at once.
"""

import argparse
import asyncio
import socket
import sys
import time

from proxyrun import log_text, serve, write_log

SEGMENT = 1460
INITIAL_WINDOW = 10 * SEGMENT
DEFAULT_WINDOW = 1 << 20
CHUNK = 16 * 1024  # the most read and paced at once
BIN_MS = 100
MAX_HEAD = 64 * 1024  # a request head longer than this is not logged
# The proxy's own buffer towards a receiver (the kernel's and asyncio's):
# small, so that the bytes it has written are close to those the receiver
# has taken, and a receiver that reads slowly holds the line back at once.
SEND_BUFFER = 64 * 1024


class Link:
    """One direction of the line: when it is next free, in loop time."""

    def __init__(self, rate):
        self.rate = rate  # bytes per second
        self.free_at = 0.0

    def send(self, now, size):
        """Puts `size` bytes onto the link at `now` or when it frees; the
        time their last byte has left it."""
        self.free_at = max(now, self.free_at) + size / self.rate
        return self.free_at


class Stats:
    """What the log holds, and its writing."""

    def __init__(self, args, loop):
        self.args = args
        self.loop = loop
        self.started = loop.time()
        self.started_unix = time.time()
        self.connections = []
        self.requests = []
        self.open = 0
        self.peak_open = 0
        self.to_upstream = 0
        self.to_client = 0
        self.first_delivery = None
        self.last_delivery = None
        self.bins = []

    def ms(self, at=None):
        return round(((self.loop.time() if at is None else at) -
                      self.started) * 1000, 3)

    def delivered(self, size):
        now = self.loop.time()
        self.to_client += size
        if self.first_delivery is None:
            self.first_delivery = now
        self.last_delivery = now
        index = int((now - self.first_delivery) * 1000 // BIN_MS)
        self.bins.extend([0] * (index + 1 - len(self.bins)))
        self.bins[index] += size

    def text(self):
        first = (None if self.first_delivery is None else
                 self.ms(self.first_delivery))
        last = (None if self.last_delivery is None else
                self.ms(self.last_delivery))
        return log_text([
            ("started_unix", self.started_unix, False),
            ("rtt_ms", self.args.rtt, False),
            ("rate_mbit", self.args.rate, False),
            ("window", self.args.window, False),
            ("upstream", self.args.upstream, False),
            ("connections", self.connections, True),
            ("requests", self.requests, True),
            ("bin_ms", BIN_MS, False),
            ("first_delivery_ms", first, False),
            ("last_delivery_ms", last, False),
            ("delivered_bins", self.bins, False),
            ("bytes_to_upstream", self.to_upstream, False),
            ("bytes_to_client", self.to_client, False),
            ("connection_count", len(self.connections), False),
            ("peak_open", self.peak_open, False)])

    def write(self):
        write_log(self.args.log, self.text())


class RequestLog:
    """Finds the request heads in the bytes a client sends, when they are
    plain HTTP, and records each as it is forwarded."""

    def __init__(self, stats, record):
        self.stats = stats
        self.record = record  # the connection's entry in the log
        self.plain = None  # unknown until the first bytes
        self.buffer = b""
        self.skip = 0  # bytes of a request body still to pass

    def forwarded(self, data):
        if self.plain is None:
            self.plain = data[:4] == b"GET " or data[:5] in (b"HEAD ",
                                                             b"POST ")
            self.record["plain"] = self.plain
        if not self.plain:
            return
        self.buffer += data
        while True:
            if self.skip:
                taken = min(self.skip, len(self.buffer))
                self.buffer, self.skip = self.buffer[taken:], self.skip - taken
                if self.skip:
                    return
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self.plain = False  # not HTTP as expected: stop looking
                return
            head = self.buffer[:end].decode("latin-1").split("\r\n")
            self.buffer = self.buffer[end + 4:]
            words = head[0].split(" ")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            entry = {"ms": self.stats.ms(), "connection": self.record["id"],
                     "method": words[0],
                     "path": words[1] if len(words) > 1 else "",
                     "range": headers.get("range", "")}
            self.record["requests"].append(
                {k: entry[k] for k in ("ms", "method", "path", "range")})
            self.stats.requests.append(entry)
            try:
                self.skip = int(headers.get("content-length", "0"))
            except ValueError:
                self.skip = 0


class Direction:
    """One direction of one connection: reads the sender as the window
    allows, puts the bytes onto the shared link, and writes them to the
    receiver at their arrival."""

    def __init__(self, proxy, link, reader, writer, not_before, on_delivery,
                 abort):
        self.proxy = proxy
        self.link = link
        self.reader = reader
        self.writer = writer
        self.not_before = not_before  # loop time before which nothing leaves
        self.on_delivery = on_delivery  # called with the bytes written
        self.abort = abort  # ends the connection when a side has gone
        self.broken = False
        self.window = INITIAL_WINDOW
        self.in_flight = 0
        self.acked = asyncio.Event()
        self.queue = asyncio.Queue()  # (arrival, bytes), b"" for the end

    def acknowledge(self, size):
        self.in_flight -= size
        self.window = min(self.proxy.max_window, self.window + size)
        self.acked.set()

    async def pump(self):
        loop = asyncio.get_running_loop()
        half = self.proxy.half_rtt
        last_arrival = 0.0
        try:
            while True:
                while (self.window - self.in_flight < SEGMENT and
                       not self.broken):
                    self.acked.clear()
                    await self.acked.wait()
                if self.broken:
                    break
                data = await self.reader.read(
                    min(CHUNK, self.window - self.in_flight))
                if not data:
                    break
                # Booked on the link only once the handshake is over: a
                # slot booked ahead would hold back the other connections.
                if loop.time() < self.not_before:
                    await asyncio.sleep(self.not_before - loop.time())
                self.in_flight += len(data)
                last_arrival = self.link.send(loop.time(), len(data)) + half
                await self.queue.put((last_arrival, data))
        except (ConnectionError, OSError):
            pass
        await self.queue.put((max(loop.time() + half, last_arrival), b""))

    async def deliver(self):
        loop = asyncio.get_running_loop()
        half = self.proxy.half_rtt
        try:
            while True:
                arrival, data = await self.queue.get()
                wait = arrival - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                self.on_delivery(data)
                await self.writer.drain()
                loop.call_later(half, self.acknowledge, len(data))
        except (ConnectionError, OSError):
            self.abort()

    def stop(self):
        self.broken = True
        self.acked.set()


class Proxy:
    def __init__(self, args):
        self.args = args
        self.half_rtt = args.rtt / 2000.0
        self.max_window = args.window
        rate = args.rate * 1e6 / 8
        self.up, self.down = Link(rate), Link(rate)
        self.stats = None  # made in the loop

    async def handle(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        stats = self.stats
        opened = loop.time()
        record = {"id": len(stats.connections) + 1, "opened_ms": stats.ms(),
                  "closed_ms": None, "plain": None, "requests": []}
        stats.connections.append(record)
        stats.open += 1
        stats.peak_open = max(stats.peak_open, stats.open)
        host, port = self.args.upstream.rsplit(":", 1)
        try:
            up_reader, up_writer = await asyncio.open_connection(
                host, int(port), limit=CHUNK)
        except OSError:
            client_writer.close()
            stats.open -= 1
            record["closed_ms"] = stats.ms()
            return
        requests = RequestLog(stats, record)
        directions = []

        def to_upstream(data):
            stats.to_upstream += len(data)
            requests.forwarded(data)

        def abort():
            # One side went away: so does the other, and whatever waits.
            for direction in directions:
                direction.stop()
            for writer in (up_writer, client_writer):
                writer.close()

        for writer in (client_writer, up_writer):
            writer.get_extra_info("socket").setsockopt(
                socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
            writer.transport.set_write_buffer_limits(high=CHUNK)
        outward = Direction(self, self.up, client_reader, up_writer,
                            opened + 2 * self.half_rtt, to_upstream, abort)
        inward = Direction(self, self.down, up_reader, client_writer, 0.0,
                           lambda data: stats.delivered(len(data)), abort)
        directions += [outward, inward]
        try:
            await asyncio.gather(outward.pump(), outward.deliver(),
                                 inward.pump(), inward.deliver())
        except asyncio.CancelledError:
            pass  # the proxy stops
        finally:
            for writer in (up_writer, client_writer):
                writer.close()
            stats.open -= 1
            record["closed_ms"] = stats.ms()

    async def run(self):
        self.stats = Stats(self.args, asyncio.get_running_loop())
        await serve(self.handle, self.args.listen_port, CHUNK,
                    self.stats.write)


def parse_args():
    parser = argparse.ArgumentParser(
        description="A TCP proxy on 127.0.0.1 that behaves like a far line.")
    parser.add_argument("--upstream", required=True, help="HOST:PORT")
    parser.add_argument("--rtt", type=float, required=True,
                        help="round trip, ms")
    parser.add_argument("--rate", type=float, required=True,
                        help="bandwidth each way, Mbit/s")
    parser.add_argument("--window", type=int, default=DEFAULT_WINDOW,
                        help="a connection's largest window, bytes "
                             "(default %(default)s)")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--log", help="the JSON log to write")
    args = parser.parse_args()
    if args.rtt < 0 or args.rate <= 0 or args.window < INITIAL_WINDOW:
        parser.error("--rtt must be at least 0, --rate above 0, --window at "
                     "least %d" % INITIAL_WINDOW)
    return args


def main():
    asyncio.run(Proxy(parse_args()).run())


if __name__ == "__main__":
    sys.exit(main())
