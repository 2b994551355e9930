"""The line cases' proxy, tests/lineproxy.py in front of nginx, and what its
log and the archives give: the requests and connections, the bytes of each
second, the download's throughput, and the changed bytes behind the line's
bound."""

import json
import os
import struct
import subprocess
import sys
import threading
import zipfile

from .cases import REPO


LINE_SCRIPT = os.path.join(REPO, "tests", "lineproxy.py")
LINE_START_SECONDS = 10  # for the line proxy to say its port
END_RECORD_REACH = 22 + 0xFFFF  # the end record and the longest comment


class LineProxy:
    """tests/lineproxy.py in front of `port`: a line of `rtt` ms and `rate`
    Mbit/s each way, its JSON log at `log`."""

    def __init__(self, port, rtt, rate, log):
        if os.path.exists(log):
            os.remove(log)
        self.log_path = log
        self.process = subprocess.Popen(
            [sys.executable, LINE_SCRIPT, "--upstream", "127.0.0.1:%d" % port,
             "--rtt", "%g" % rtt, "--rate", "%g" % rate, "--log", log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=open(log + ".err", "wb"))
        ready = []
        reader = threading.Thread(
            target=lambda: ready.append(self.process.stdout.readline()),
            daemon=True)
        reader.start()
        reader.join(LINE_START_SECONDS)
        line = ready[0].decode() if ready else ""
        if not line.startswith("port "):
            self.stop()
            with open(log + ".err") as f:
                sys.exit("The line proxy did not start: %s" % f.read())
        self.base = "http://127.0.0.1:%d/" % int(line.split()[1])

    def stop(self):
        """Ends the proxy, which writes its log first; the log."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()
        with open(self.log_path) as f:
            return json.load(f)


def line_figures(log, zip_bytes):
    """What a run through the line proxy showed, from its log: the requests
    and connections, the bytes each way, when the first request for
    client.zip was forwarded and the bytes delivered per 100 ms bin, and the
    download's throughput: the archive's bytes over the time from that
    request to the last byte delivered."""
    zip_asked = [r["ms"] for r in log["requests"]
                 if r["path"].endswith("/client.zip")]
    first_zip = min(zip_asked) if zip_asked else None
    last = log["last_delivery_ms"]
    return {"requests": len(log["requests"]),
            "zip_requests": len(zip_asked),
            "connections": log["connection_count"],
            "peak_open": log["peak_open"],
            "to_client": log["bytes_to_client"],
            "to_upstream": log["bytes_to_upstream"],
            "first_zip_ms": first_zip,
            "first_delivery_ms": log["first_delivery_ms"],
            "last_delivery_ms": last,
            "bin_ms": log["bin_ms"], "bins": log["delivered_bins"],
            "throughput": (zip_bytes * 1000.0 / (last - first_zip)
                           if first_zip is not None and last > first_zip
                           else None)}


def download_seconds(figures):
    """The bytes delivered in each whole second of the download of
    client.zip, from its first byte (the first bin with bytes from the one
    its first request was forwarded in) to its last."""
    bins, width = figures["bins"], figures["bin_ms"]
    if figures["first_zip_ms"] is None or not bins:
        return []
    start = max(0, int((figures["first_zip_ms"] -
                        figures["first_delivery_ms"]) // width))
    while start < len(bins) and not bins[start]:
        start += 1
    end = len(bins)
    while end > start and not bins[end - 1]:
        end -= 1
    per_second = 1000 // width
    return [sum(bins[at:at + per_second])
            for at in range(start, end - per_second + 1, per_second)]


def zip_entries(path):
    """The entries of the archive at `path`, keyed as the launcher's plan
    matches them (the name below the top folder, the method, the CRC-32 and
    both sizes), each with the bytes of its local header and data."""
    with zipfile.ZipFile(path) as archive, open(path, "rb") as f:
        entries = {}
        for info in archive.infolist():
            f.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", f.read(4))
            key = (info.filename.split("/", 1)[-1], info.compress_type,
                   info.CRC, info.compress_size, info.file_size)
            entries[key] = 30 + name_length + extra_length + info.compress_size
        return entries


def changed_bytes(path, installed_path):
    """The bytes of the archive at `path` that an ideal update from the
    archive at `installed_path` fetches: every entry the installed archive
    does not hold alike, with its local header, and the central directory
    and end record (no zip64 here: the offset is the end record's)."""
    new, old = zip_entries(path), zip_entries(installed_path)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - END_RECORD_REACH))
        tail = f.read()
    end = tail.rfind(b"PK\x05\x06")
    directory = struct.unpack("<I", tail[end + 16:end + 20])[0]
    return (sum(taken for key, taken in new.items() if key not in old) +
            size - directory)
