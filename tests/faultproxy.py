#!/usr/bin/env python3
"""An HTTP/1.1 reverse proxy on 127.0.0.1 in front of a static server, for
the benchmark's mirror cases: it forwards each request it reads to
--upstream (over an upstream connection of its own, closed after the
answer) and passes the answer back, misbehaving as its flags say.

    faultproxy.py --upstream 127.0.0.1:8080 [--status 503]
                  [--stall-after BYTES] [--damage-at OFFSET]
                  [--run-on BYTES] [--listen-port P] [--log FILE]

Its first line on standard output is "port <n>" once it listens (on P, or
on an ephemeral port when P is 0 or not given). SIGTERM or SIGINT stops it,
its log written first.

"The archive" is any path ending in /client.zip. The faults:
- --status N: every request is answered with status N and Content-Length 0;
  nothing is forwarded.
- --stall-after BYTES: once BYTES body bytes of the archive have gone to
  the clients, all answers together, nothing more is sent on any
  connection, and every connection, open or new, is held open until its
  client closes it: a server that stops mid-download and never resets.
- --damage-at OFFSET: the byte at that offset of the archive is flipped
  (XOR 0xff), once: in the first answer whose body carries it, a 200 from
  the archive's first byte or a 206 from the first byte its Content-Range
  names (a multipart/byteranges answer is passed on as it is).
- --run-on BYTES: a 206 of the archive loses its Content-Length and says
  "Connection: close"; after its body come BYTES more bytes (0xee), then
  the connection is closed: a range answer that runs on past what was
  asked, which a client can only cut at the length it asked for.
Keep-alive towards the clients is kept: each answer is passed on with its
own Content-Length (the upstream's "Connection: close" dropped), unless
the client asked to close or the answer has no length.

--log FILE: a JSON file written at exit and rewritten every second while it
runs. Times are milliseconds since the proxy started. It holds per path the
requests, their statuses and the body bytes sent to the clients (a run-on's
extra bytes included); every request in order (its time, method, path,
Range header, status and body bytes); the archive's body bytes sent in all,
when the stall began, the offset damaged and the run-on bytes sent.
"""

import argparse
import asyncio
import http
import socket
import sys
import time

from proxyrun import log_text, serve, write_log

CHUNK = 64 * 1024  # the most read from the upstream at once
MAX_HEAD = 64 * 1024  # a longer request or answer head ends the connection
ARCHIVE_SUFFIX = "/client.zip"
RUN_ON_BYTE = b"\xee"
# The proxy's own buffer towards a client (the kernel's and asyncio's):
# small, so that what its log counts as sent is close to what the client
# has taken when it goes away.
SEND_BUFFER = 256 * 1024
# Hop-by-hop headers the proxy sets itself.
HOP_HEADERS = ("connection", "keep-alive", "proxy-connection")


class Head:
    """A parsed request or answer head: its first line's words and its
    headers, in order, as sent."""

    def __init__(self, raw):
        lines = raw.decode("latin-1").split("\r\n")
        self.words = lines[0].split(" ", 2)
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name.strip(), value.strip()))

    def get(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return default

    def without(self, *names):
        return [(k, v) for k, v in self.headers if k.lower() not in names]

    @staticmethod
    def text(first, headers):
        return ("\r\n".join([first] + ["%s: %s" % h for h in headers]) +
                "\r\n\r\n").encode("latin-1")


async def read_head(reader):
    """The next head on `reader`, or None when it ends before one."""
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None
    except asyncio.LimitOverrunError:
        return None
    return Head(raw[:-4])


def range_start(answer):
    """Where the body of a 200 or single-range 206 begins in the file; None
    for any other answer."""
    status = answer.words[1] if len(answer.words) > 1 else ""
    if status == "200":
        return 0
    given = answer.get("content-range", "")
    if status == "206" and given.startswith("bytes ") and "-" in given:
        try:
            return int(given[6:].split("-", 1)[0])
        except ValueError:
            return None
    return None


class Stats:
    def __init__(self, args, loop):
        self.args = args
        self.loop = loop
        self.started = loop.time()
        self.started_unix = time.time()
        self.paths = {}
        self.requests = []
        self.connections = 0
        self.archive_sent = 0
        self.stalled_ms = None
        self.damaged_at = None
        self.run_on_sent = 0

    def ms(self):
        return round((self.loop.time() - self.started) * 1000, 3)

    def request(self, method, path, asked_range):
        entry = {"ms": self.ms(), "method": method, "path": path,
                 "range": asked_range, "status": None, "body_bytes": 0}
        self.requests.append(entry)
        self.paths.setdefault(path, {"requests": 0, "statuses": {},
                                     "body_bytes": 0})["requests"] += 1
        return entry

    def answered(self, entry, status):
        entry["status"] = status
        statuses = self.paths[entry["path"]]["statuses"]
        statuses[status] = statuses.get(status, 0) + 1

    def sent(self, entry, size):
        entry["body_bytes"] += size
        self.paths[entry["path"]]["body_bytes"] += size

    def text(self):
        return log_text([
            ("started_unix", self.started_unix, False),
            ("upstream", self.args.upstream, False),
            ("faults", {"status": self.args.status,
                        "stall_after": self.args.stall_after,
                        "damage_at": self.args.damage_at,
                        "run_on": self.args.run_on}, False),
            ("connection_count", self.connections, False),
            ("archive_body_bytes", self.archive_sent, False),
            ("stalled_ms", self.stalled_ms, False),
            ("damaged_offset", self.damaged_at, False),
            ("run_on_bytes", self.run_on_sent, False),
            ("paths", self.paths, False),
            ("requests", self.requests, True)])

    def write(self):
        write_log(self.args.log, self.text())


class Proxy:
    def __init__(self, args):
        self.args = args
        self.stats = None  # made in the loop

    @property
    def stalled(self):
        return self.stats.stalled_ms is not None

    async def hold(self, reader):
        """Sends nothing more; returns once the client has closed."""
        while await reader.read(CHUNK):
            pass

    async def handle(self, reader, writer):
        self.stats.connections += 1
        writer.get_extra_info("socket").setsockopt(
            socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        writer.transport.set_write_buffer_limits(high=CHUNK)
        try:
            while True:
                request = await read_head(reader)
                if request is None or len(request.words) < 3:
                    break
                body = b""
                length = request.get("content-length")
                if length:
                    body = await reader.readexactly(int(length))
                method, path = request.words[0], request.words[1]
                entry = self.stats.request(method, path,
                                           request.get("range", ""))
                if self.stalled:
                    await self.hold(reader)
                    break
                closing = request.get("connection", "").lower() == "close"
                if self.args.status:
                    status = self.args.status
                    self.stats.answered(entry, status)
                    writer.write(Head.text(
                        "HTTP/1.1 %d %s" % (status, reason(status)),
                        [("Content-Length", "0")] +
                        ([("Connection", "close")] if closing else [])))
                    await writer.drain()
                    if closing:
                        break
                    continue
                if not await self.forward(request, body, entry, reader,
                                          writer, closing):
                    break
        except (ConnectionError, OSError, asyncio.IncompleteReadError,
                ValueError):
            pass
        finally:
            writer.close()

    async def forward(self, request, body, entry, reader, writer, closing):
        """Passes one request on and its answer back, with the faults;
        whether the client connection may carry another request."""
        host, port = self.args.upstream.rsplit(":", 1)
        up_reader, up_writer = await asyncio.open_connection(
            host, int(port), limit=MAX_HEAD)
        try:
            up_writer.write(Head.text(
                " ".join(request.words),
                request.without(*HOP_HEADERS) + [("Connection", "close")]) +
                body)
            await up_writer.drain()
            answer = await read_head(up_reader)
            if answer is None or len(answer.words) < 2:
                return False
            status = int(answer.words[1])
            self.stats.answered(entry, status)
            archive = entry["path"].split("?")[0].endswith(ARCHIVE_SUFFIX)
            headers = answer.without(*HOP_HEADERS)
            length = answer.get("content-length")
            if request.words[0] == "HEAD" or status in (204, 304) or (
                    100 <= status < 200):
                remaining = 0
            else:
                remaining = int(length) if length is not None else None
            run_on = archive and status == 206 and self.args.run_on
            if run_on:
                headers = [(k, v) for k, v in headers
                           if k.lower() != "content-length"]
            keep = not closing and remaining is not None and not run_on
            if not keep:
                headers.append(("Connection", "close"))
            writer.write(Head.text(" ".join(answer.words), headers))
            await writer.drain()
            await self.body(up_reader, writer, entry, remaining,
                            range_start(answer) if archive else None,
                            archive)
            if self.stalled:
                up_writer.close()
                await self.hold(reader)
                return False
            if run_on:
                await self.run_on(writer, entry)
            return keep
        finally:
            up_writer.close()

    async def body(self, up_reader, writer, entry, remaining, start,
                   archive):
        """Passes `remaining` body bytes (all up to the upstream's end for
        None) on, stopping at the stall; `start` is the body's offset in
        the archive, when known."""
        at = start
        while (remaining is None or remaining > 0) and not self.stalled:
            want = CHUNK if remaining is None else min(CHUNK, remaining)
            data = await up_reader.read(want)
            if not data:
                return
            if remaining is not None:
                remaining -= len(data)
            if archive and self.args.stall_after is not None:
                allowed = self.args.stall_after - self.stats.archive_sent
                if self.stalled or len(data) >= allowed:
                    data = data[:max(0, allowed)]
                    if self.stats.stalled_ms is None:
                        self.stats.stalled_ms = self.stats.ms()
            if (at is not None and self.args.damage_at is not None and
                    self.stats.damaged_at is None and
                    at <= self.args.damage_at < at + len(data)):
                index = self.args.damage_at - at
                data = (data[:index] + bytes([data[index] ^ 0xff]) +
                        data[index + 1:])
                self.stats.damaged_at = self.args.damage_at
            if at is not None:
                at += len(data)
            if data:
                writer.write(data)
                self.stats.sent(entry, len(data))
                if archive:
                    self.stats.archive_sent += len(data)
                await writer.drain()
            if self.stalled:
                return

    async def run_on(self, writer, entry):
        left = self.args.run_on
        while left > 0:
            piece = min(CHUNK, left)
            writer.write(RUN_ON_BYTE * piece)
            await writer.drain()
            left -= piece
            self.stats.sent(entry, piece)
            self.stats.run_on_sent += piece

    async def run(self):
        self.stats = Stats(self.args, asyncio.get_running_loop())
        await serve(self.handle, self.args.listen_port, MAX_HEAD,
                    self.stats.write)


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def parse_args():
    parser = argparse.ArgumentParser(
        description="An HTTP/1.1 reverse proxy on 127.0.0.1 that misbehaves "
                    "on purpose.")
    parser.add_argument("--upstream", required=True, help="HOST:PORT")
    parser.add_argument("--status", type=int,
                        help="answer every request with this status, "
                             "forwarding nothing")
    parser.add_argument("--stall-after", type=int, metavar="BYTES",
                        help="send nothing more once this many body bytes "
                             "of the archive have gone out")
    parser.add_argument("--damage-at", type=int, metavar="OFFSET",
                        help="flip the archive's byte at this offset, once")
    parser.add_argument("--run-on", type=int, metavar="BYTES",
                        help="send this many bytes more after each 206 of "
                             "the archive, without a Content-Length")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--log", help="the JSON log to write")
    args = parser.parse_args()
    if args.status is not None and not 100 <= args.status <= 999:
        parser.error("--status takes a status from 100 to 999")
    for name in ("stall_after", "damage_at", "run_on"):
        if getattr(args, name) is not None and getattr(args, name) < 0:
            parser.error("--%s must be at least 0" % name.replace("_", "-"))
    return args


def main():
    asyncio.run(Proxy(parse_args()).run())


if __name__ == "__main__":
    sys.exit(main())
