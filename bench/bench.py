#!/usr/bin/env python3
"""Times the launcher against the tools a user would pick instead.

Each round installs a client release with the launcher, with curl and bsdtar,
and with curl and unzip, from a local HTTP server on 127.0.0.1, and prints the
medians side by side:

  mixed   1,200 files of 1 KiB to 2 MiB, half text, half random, ~330 MB
  many    20,000 files of 1 KiB
  huge    one 1 GiB text file
  huge-seg  the same, with the table of its 16 MiB segments that Publish
          writes for files over 32 MiB (see the README), so that the
          launcher inflates them side by side
  update  the "mixed" release over an installed one in which 5% of the files
          differ
  signed  the "mixed" release signed (Ed25519, by OpenSSL, in the archive
          comment), installed by a launcher that trusts the key
  signed-seg  the "huge-seg" release signed alike
  delta   "update" with the installed release's archive kept: the launcher
          fetches only what changed by ranges; peers curl + bsdtar (the whole
          archive) and zsync (the old archive as its seed) + bsdtar
  resume  "mixed" installed from a download that stopped at 50%: the
          launcher's kept partial download, curl -C - for the peers
  append  the "mixed" release installed by the launcher (its tree, kept
          "client.zip" and record), then the next one, with 5% of its files
          changed, published by the project's own Publish into the folder
          that holds the installed release's signed archive, so that
          Publish appends to it; peers curl + bsdtar and zsync + bsdtar
  append-large  the same with 8 times the files (about 2.6 GB) and the
          same 60 files changed, so that the cost of one change shows
          beside the weight of the release
  many-delta  "delta" for "many": the next release with 5% of its 20,000
          files changed, over "many" installed with its archive kept

Through the line proxy (tests/lineproxy.py, in front of the same nginx: a
far player's line of --line-rtt ms, 80 by default, and --line-rate Mbit/s,
100 by default), left out of the default run, --line-rounds rounds (2):

  line-delta  "delta" through the line, beside the line's bound (the changed
          bytes over the bandwidth and 4 round trips); pulls "delta" in
  line-many   "many-delta" through the line; pulls "many-delta" in
  line-whole  a first install of "mixed", at --line-rtt and at
          --line-far-rtt (200 ms): the download's throughput, beside curl's
  line-cap  a first install of a 30 MB archive with LAUNCHER_MAX_SPEED=2M:
          the bytes of every second of the download, beside curl
          --limit-rate 2000000

    bench/bench.py --cases line-delta,line-many,line-whole,line-cap

Left out of the default run too, the launcher's update of itself:

  self-update  "update" signed, over append's installed tree: the next
          release published by Publish (append's key) once alone and once
          carrying, for linux, a copy of the timed launcher with a few bytes
          appended; the difference is the cost of the launcher's update
          (its self-test and swap). Each launcher runs from a copy of itself
          in the working folder, which it replaces. Then, in the same
          folder, --self-starts starts in a row with nothing to update: of
          the launcher under a release without a launcher, of the new
          launcher under the release that carries it (settled), and of
          --baseline under the release without one

    bench/bench.py --cases self-update --baseline <old build>/Launcher

Every command's disk traffic comes from its own I/O accounting
(/proc/<pid>/io, read while it is a zombie, so that it covers its threads
and the children it reaped), and a thread samples the space the working
folder takes every 10 ms for its peak.

Everything is served by nginx on 127.0.0.1 (Debian's nginx-light), whose
access log gives the bytes each command fetched.

The archives are generated once into a cache folder (by default
${XDG_CACHE_HOME:-~/.cache}/launcher-bench) and again only when the generator
below changes. The working folders are made there too, so that every tool
writes to the same file system, and each is created, synced and removed
outside the timed part.

    bench/bench.py                        # every case, 5 rounds
    bench/bench.py --rounds 1 --cases mixed
    bench/bench.py --perf --cases mixed,many --rounds 1
    bench/bench.py --pin 2                # every command on 2 cores (taskset)
    bench/bench.py --rounds 1 --cases mixed,many --chart chart.png
    bench/bench.py --chart chart.png --chart-from <cache>/results.json
    bench/bench.py --rounds 1 --cases append,append-large

The append cases' releases are made by the Publish built beside the
launcher (--publish names another), again whenever its binary changes.
--no-space skips sampling the working folder's space.

By default the launcher is built first in build-bench (RelWithDebInfo, so
that perf sees its symbols); --launcher times another one as it is. --perf
records one more launcher run per case (perf record, call graphs by DWARF)
and prints where its CPU time goes: by library, by symbol, by the launcher's
functions and by step (download, inflate, CRC, create, rename, ...). perf
counts time on the CPU only; the time spent waiting in fsync and syncfs comes
from the run under strace.

Beside its report (results.md) it keeps every run in results.json. --chart
draws the wall times as bars, one panel per case, the launcher beside its
peers, with matplotlib (Debian's python3-matplotlib), which nothing else
needs; --chart-from draws them again from a kept results.json.
"""

import argparse
import hashlib
import importlib.util
import json
import math
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import stat
import statistics
import struct
import subprocess
import sys
import threading
import time
import zipfile
import zlib

# Raise this whenever the archives or the installed tree would come out
# different: the cache is then generated again.
GENERATOR_VERSION = 2
# The same for the append cases' trees, which their own stamps name; their
# archives are made again by another Publish too.
APPEND_GENERATOR_VERSION = 1

TOP_FOLDER = "client-1.0"
CLIENT_FOLDER = "Tarvon client"  # where the launcher unpacks to
CLIENT_PROGRAM = "client.exe"
CLIENT_SCRIPT = b"#!/bin/sh\nexit 0\n"
RELEASE_TEXT = "1.0\n"
INSTALLED_TEXT = "0.9\n"

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
DEFLATE_LEVEL = 6
# 2024-01-01 00:00:00 in MS-DOS form, for every entry.
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
DOS_TIME = 0
STORED, DEFLATED = 0, 8
UNIX_HOST = 3

MIXED_FILES = 1200
MIXED_MIN_SIZE, MIXED_MAX_SIZE = KIB, 2 * MIB
MIXED_FOLDERS = [
    "bin", "data", "data/maps", "data/models", "data/models/characters",
    "data/sound", "data/sound/music", "data/textures", "data/textures/ui",
    "locale",
]
MANY_FILES = 20000
MANY_PER_FOLDER = 250
MANY_SIZE = KIB
HUGE_NAME = "data/world.pak"
HUGE_SIZE = GIB
# The huge entry is deflated in pieces on all cores, each ending on a sync
# flush so that the pieces join into one valid stream.
HUGE_PIECE = 16 * MIB
CHANGED_SHARE = 0.05
RESIZED_FILES = 6

# The header ID and layout of Publish's segment table (lib/
# segments.h): version 1, segment size, count, then per segment its
# compressed offset from the start of the entry's data and its CRC-32.
SEGMENT_FIELD_ID = 0x5354

CASES = ["mixed", "many", "huge", "huge-seg", "update", "signed", "signed-seg",
         "delta",
         "resume", "append", "append-large"]
# The cases through the line proxy (tests/lineproxy.py), which the default
# run leaves out: they take minutes. line-whole runs at --line-rtt and at
# --line-far-rtt, as "line-whole@<rtt>".
LINE_CASES = ["line-delta", "line-many", "line-whole", "line-cap"]
# The same update on 127.0.0.1, which a line case pulls in beside it.
LOCAL_OF = {"line-delta": "delta", "line-many": "many-delta"}
OTHER_CASES = ["many-delta", "self-update"]  # in no default list
SELF_UPDATE = "self-update"  # run by SelfUpdateBench, not by Bench.rounds
# Its releases, served beside the others: the next release of "append"
# alone, and carrying a launcher.
SELF_PLAIN, SELF_CARRYING = "self-update-plain", "self-update-launcher"
SELF_FOLDER = "self-update"  # in the cache: the new launcher and the stamp
# Appended to a copy of the timed launcher: an ELF file runs with trailing
# bytes and passes the same self-test, yet differs by size and CRC-32.
SELF_TAIL = b"\0bench: the next launcher\n"
SELF_UPDATED = "Launcher updated; the new one runs from the next start."
SELF_SAID = "Launcher update"  # what every line about a launcher update begins
UP_TO_DATE = "Client is already up-to-date."
SELF_TEST_VARIABLE = "LAUNCHER_SELF_TEST"  # "1": the launcher's self-test
ARCHIVE_OF = {"mixed": "mixed", "many": "many", "huge": "huge",
              "huge-seg": "huge-seg", "update": "mixed",
              "signed": "mixed-signed", "signed-seg": "huge-seg-signed",
              "delta": "mixed", "resume": "mixed", "append": "append",
              "append-large": "append-large", "many-delta": "many-next",
              "line-delta": "mixed", "line-many": "many-next",
              "line-whole": "mixed", "line-cap": "small"}
# The updates over an installed tree, with the installed archive kept for
# the launcher and zsync (all but "update"): the archive whose Cache
# generation made the tree and the archive.
INSTALLED_OF = {"update": "mixed", "delta": "mixed", "line-delta": "mixed",
                "many-delta": "many-next", "line-many": "many-next"}
# The appending updates: how many copies of mixed's files each release
# holds. Their releases are made by Publish, whose top folder is "client".
APPEND_SCALE = {"append": 1, "append-large": 8}
APPEND_TOP = "client"
INSTALLED_SUFFIX = "-installed"  # the served folder of the release installed
RANGED = ("delta", "many-delta", "resume", "append",
          "append-large")  # with bytes fetched
# Rough sizes of mixed's tree and archive, for the free space an append case
# needs before its releases exist.
MIXED_TREE_BYTES, MIXED_ZIP_BYTES = 330 * 10**6, 235 * 10**6
# What the kernel's per-process I/O accounting gives (/proc/<pid>/io).
IO_FIELDS = ("rchar", "read_bytes", "write_bytes", "cancelled_write_bytes")
SPACE_PERIOD = 0.01  # seconds between samples of the working folder's space
SPACE_LARGE = MIB  # files this large are looked at in every sample
# How coarse a folder's mtime may be (a few kernel ticks): a folder whose
# mtime is not this much older than its last listing is listed again.
SPACE_COARSE_NS = 20 * 10**6
SIGNATURE_DOMAIN = b"launcher release signature v2"
SIGNATURE_SLICE = 1 << 20  # the covered bytes are hashed in slices of this
SIGNED_RELEASE = 1
LAUNCHER, BSDTAR, UNZIP = "Launcher", "curl+bsdtar", "curl+unzip"
ZSYNC = "zsync+bsdtar"
# Another build of the launcher timed in the same rounds (--baseline): the
# figures before and after a change, side by side on one machine.
BEFORE = "Launcher before"
TOOLS = [LAUNCHER, BSDTAR, UNZIP]
WITH_BASELINE = False  # set from --baseline


def kind_of(case):
    """The case without the round trip of a line-whole@<rtt>."""
    return case.split("@")[0]


def is_line(case):
    return case.startswith("line-")


def tools_of(case):
    kind = kind_of(case)
    if kind in ("delta", "many-delta", "line-delta", "line-many") + tuple(
            APPEND_SCALE):
        tools = [LAUNCHER, BSDTAR, ZSYNC]
    elif kind in ("line-whole", "line-cap"):
        tools = [LAUNCHER, BSDTAR]
    else:
        tools = list(TOOLS)
    return [LAUNCHER, BEFORE] + tools[1:] if WITH_BASELINE else tools


def is_launcher(tool):
    return tool in (LAUNCHER, BEFORE)
REQUIRED = {"curl": "curl", "bsdtar": "libarchive-tools", "unzip": "unzip",
            "/usr/bin/time": "time", "cp": "coreutils", "openssl": "openssl",
            "nginx": "nginx-light", "zsync": "zsync", "zsyncmake": "zsync",
            "taskset": "util-linux"}

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# line-cap's archive: files of random bytes, about 30 MB in all, so that a
# download at LAUNCHER_MAX_SPEED takes about 15 s.
CAP_FILES, CAP_FILE_SIZE = 30, 10**6
CAP_SPEED = "2M"  # LAUNCHER_MAX_SPEED
CAP_BYTES = 2 * 10**6  # what each second should carry; curl's --limit-rate
CAP_TOLERANCE = 0.10
LINE_SCRIPT = os.path.join(REPO, "tests", "lineproxy.py")
LINE_START_SECONDS = 10  # for the line proxy to say its port
END_RECORD_REACH = 22 + 0xFFFF  # the end record and the longest comment

# Text the compressible files are cut from; built before the workers fork.
TEXT = b""


# ---------------------------------------------------------------- content


def make_text():
    """About 6 MB of text-like lines: words of a skewed vocabulary, numbers
    and keys, so that deflate does about as well as on scripts and configs."""
    rng = random.Random("text")
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    letter_weights = list(range(len(letters), 0, -1))
    vocab = ["".join(rng.choices(letters, letter_weights, k=rng.randint(2, 11)))
             for _ in range(6000)]
    words = rng.choices(vocab, [1.0 / (r + 1) for r in range(len(vocab))],
                        k=1_000_000)
    lines, pos = [], 0
    while pos < len(words):
        n = rng.randint(3, 14)
        if rng.random() < 0.3:
            key = words[pos:pos + 2]
            lines.append("%s = %d" % (".".join(key), rng.randrange(1 << 20)))
        else:
            lines.append(" ".join(words[pos:pos + n]))
        pos += n
    return ("\n".join(lines) + "\n").encode()


def text_bytes(seed, size):
    rng = random.Random(seed)
    start = rng.randrange(len(TEXT))
    out = bytearray()
    while len(out) < size:
        take = min(size - len(out), len(TEXT) - start)
        out += TEXT[start:start + take]
        start = 0
    return bytes(out)


def content(kind, seed, size):
    if kind == "text":
        return text_bytes(seed, size)
    if kind == "random":
        return random.Random(seed).randbytes(size)
    return CLIENT_SCRIPT


def deflate(data, final=True):
    compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush(
        zlib.Z_FINISH if final else zlib.Z_SYNC_FLUSH)


def write_file(path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def pack_entry(entry):
    """Worker: the entry's CRC, size and deflated bytes. Writes its installed
    copy as well when the entry has one (the same bytes, or older ones)."""
    data = content(entry["kind"], entry["seed"], entry["size"])
    installed = entry.get("installed")
    if installed:
        old = data
        if "old_seed" in entry:
            old = content(entry["kind"], entry["old_seed"], entry["old_size"])
        write_file(os.path.join(installed, entry["path"]), old, entry["mode"])
    return zlib.crc32(data), len(data), deflate(data)


def huge_piece_bytes(index):
    size = min(HUGE_PIECE, HUGE_SIZE - index * HUGE_PIECE)
    return b"".join(text_bytes("huge:%d:%d" % (index, i), min(MIB, size - i * MIB))
                    for i in range((size + MIB - 1) // MIB))


def pack_huge_piece(index):
    last = (index + 1) * HUGE_PIECE >= HUGE_SIZE
    return deflate(huge_piece_bytes(index), final=last)


# ---------------------------------------------------------------- archives


class ZipWriter:
    """A plain zip file (no zip64, no data descriptors): Unix host, fixed
    timestamps, permission bits in the upper half of the external
    attributes."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.records = []

    def _local_header(self, name, method, crc, csize, usize):
        raw = name.encode()
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, DOS_TIME,
                           DOS_DATE, crc, csize, usize, len(raw), 0) + raw

    def _record(self, name, method, crc, csize, usize, attributes, offset,
                extra=b""):
        raw = name.encode()
        self.records.append(struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, (UNIX_HOST << 8) | 20, 20, 0,
            method, DOS_TIME, DOS_DATE, crc, csize, usize, len(raw),
            len(extra), 0, 0, 0, attributes, offset) + raw + extra)

    def add_folder(self, name):
        offset = self.file.tell()
        self.file.write(self._local_header(name, STORED, 0, 0, 0))
        self._record(name, STORED, 0, 0, 0, (0o040755 << 16) | 0x10, offset)

    def add_file(self, name, mode, crc, usize, body):
        offset = self.file.tell()
        self.file.write(self._local_header(name, DEFLATED, crc, len(body), usize))
        self.file.write(body)
        self._record(name, DEFLATED, crc, len(body), usize,
                     (0o100000 | mode) << 16, offset)

    def begin_file(self, name):
        """Starts an entry whose body follows in pieces; end_file() fills in
        its header."""
        offset = self.file.tell()
        self.file.write(self._local_header(name, DEFLATED, 0, 0, 0))
        return offset, self.file.tell()

    def end_file(self, name, mode, crc, usize, start, extra=b""):
        offset, body = start
        csize = self.file.tell() - body
        self.file.seek(offset + 14)
        self.file.write(struct.pack("<III", crc, csize, usize))
        self.file.seek(0, os.SEEK_END)
        self._record(name, DEFLATED, crc, csize, usize,
                     (0o100000 | mode) << 16, offset, extra)

    def close(self):
        directory = self.file.tell()
        for record in self.records:
            self.file.write(record)
        size = self.file.tell() - directory
        self.file.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0,
                                    len(self.records), len(self.records), size,
                                    directory, 0))
        self.file.close()


def folders_of(paths):
    folders = set()
    for path in paths:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    return sorted(folders)


def program_entry():
    return {"path": CLIENT_PROGRAM, "kind": "exe", "seed": "", "size":
            len(CLIENT_SCRIPT), "mode": 0o755}


def mixed_entries(installed):
    rng = random.Random("mixed")
    # Sizes at evenly spaced quantiles of a log-uniform spread, so that the
    # total comes out at its mean (~330 MB); every other size is text.
    low, high = math.log(MIXED_MIN_SIZE), math.log(MIXED_MAX_SIZE)
    sizes = [int(math.exp(low + (high - low) * (i + 0.5) / MIXED_FILES))
             for i in range(MIXED_FILES)]
    kinds = ["text" if i % 2 == 0 else "random" for i in range(MIXED_FILES)]
    order = list(range(MIXED_FILES))
    rng.shuffle(order)
    entries = []
    for n, i in enumerate(order):
        folder = rng.choice(MIXED_FOLDERS)
        ext = "txt" if kinds[i] == "text" else "bin"
        entries.append({"path": "%s/file%04d.%s" % (folder, n, ext),
                        "kind": kinds[i], "seed": "mixed:%d" % n,
                        "size": sizes[i], "mode": 0o644})
    entries.sort(key=lambda e: e["path"])
    changed = rng.sample(range(len(entries)), round(CHANGED_SHARE * MIXED_FILES))
    for k, i in enumerate(changed):
        entry = entries[i]
        entry["old_seed"] = entry["seed"] + ":old"
        entry["old_size"] = entry["size"]
        if k < RESIZED_FILES:
            entry["old_size"] = max(KIB, entry["size"] + rng.choice([-1, 1]) *
                                    rng.randint(1, max(1, entry["size"] // 4)))
            if entry["old_size"] == entry["size"]:
                entry["old_size"] += 1
    entries.insert(0, program_entry())
    for entry in entries:
        entry["installed"] = installed
    return entries


def many_entries():
    entries = [program_entry()]
    for i in range(MANY_FILES):
        kind = "text" if i % 2 == 0 else "random"
        entries.append({"path": "data/pack%02d/item%03d.%s" % (
            i // MANY_PER_FOLDER, i % MANY_PER_FOLDER,
            "txt" if kind == "text" else "bin"),
            "kind": kind, "seed": "many:%d" % i, "size": MANY_SIZE,
            "mode": 0o644})
    return entries


def many_next_entries(installed):
    """The release after "many", with 5% of its files changed (same sizes),
    and "many" installed in `installed`."""
    entries = many_entries()
    rng = random.Random("many-next")
    for i in rng.sample(range(1, len(entries)), round(CHANGED_SHARE *
                                                       MANY_FILES)):
        entry = entries[i]
        entry["old_seed"], entry["old_size"] = entry["seed"], entry["size"]
        entry["seed"] += ":next"
    for entry in entries:
        entry["installed"] = installed
    return entries


def installed_entries(entries):
    """The entries of the release installed before `entries`: the changed
    ones with their old seeds and sizes."""
    old = []
    for entry in entries:
        entry = {k: v for k, v in entry.items() if k != "installed"}
        if "old_seed" in entry:
            entry["seed"], entry["size"] = entry["old_seed"], entry["old_size"]
        old.append(entry)
    return old


def cap_entries():
    return [program_entry()] + [
        {"path": "data/part%02d.bin" % i, "kind": "random",
         "seed": "cap:%d" % i, "size": CAP_FILE_SIZE, "mode": 0o644}
        for i in range(CAP_FILES)]


def append_entries(scale):
    """The installed release of an append case: `scale` copies of mixed's
    files (the first is mixed itself, the others under pack<k>/) and
    client.exe. The files that "update" changes (5% of mixed's, of the same
    sizes, a few resized) have a "new_seed" and "new_size": their content in
    the next release. So every scale has the same change, and the larger
    release shows what the change costs beside what the release weighs."""
    entries = []
    for copy in range(scale):
        for entry in mixed_entries(None):
            if entry["path"] == CLIENT_PROGRAM:
                continue
            entry = {k: entry[k] for k in ("path", "kind", "seed", "size",
                                           "mode", "old_size") if k in entry}
            if copy:
                entry["path"] = "pack%d/%s" % (copy, entry["path"])
                entry["seed"] = "%s:%d" % (entry["seed"], copy)
            elif "old_size" in entry:
                entry["new_seed"] = entry["seed"] + ":next"
                entry["new_size"] = entry["old_size"]
            entry.pop("old_size", None)
            entries.append(entry)
    return [program_entry()] + entries


def write_append_file(job):
    """Worker: writes an entry's file into the installed release's tree and
    into the next one's (a hard link when it is unchanged: Publish only reads
    them); returns the [path, size, crc, mode] of both."""
    entry, old_root, new_root = job
    data = content(entry["kind"], entry["seed"], entry["size"])
    old, new = (os.path.join(root, entry["path"]) for root in (old_root,
                                                                new_root))
    write_file(old, data, entry["mode"])
    installed = [entry["path"], len(data), zlib.crc32(data), entry["mode"]]
    if "new_seed" in entry:
        data = content(entry["kind"], entry["new_seed"], entry["new_size"])
        write_file(new, data, entry["mode"])
    else:
        os.makedirs(os.path.dirname(new), exist_ok=True)
        os.link(old, new)
    return installed, [entry["path"], len(data), zlib.crc32(data),
                       entry["mode"]]


def same_prefix(path, prefix_path):
    """Whether the file at `path` begins with every byte of `prefix_path`."""
    if os.path.getsize(path) < os.path.getsize(prefix_path):
        return False
    with open(path, "rb") as f, open(prefix_path, "rb") as prefix:
        while True:
            expected = prefix.read(16 * MIB)
            if not expected:
                return True
            if f.read(len(expected)) != expected:
                return False


def new_entry_bytes(path, old_path):
    """The bytes of the entries (local header and data) of the archive at
    `path` that the one at `old_path` lacks alike (name, CRC-32, size): what
    an appended tail holds besides its central directory."""
    with zipfile.ZipFile(old_path) as old:
        kept = {(i.filename, i.CRC, i.file_size) for i in old.infolist()}
    with zipfile.ZipFile(path) as new:
        return sum(30 + len(i.filename.encode()) + len(i.extra) +
                   i.compress_size for i in new.infolist()
                   if (i.filename, i.CRC, i.file_size) not in kept)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def segment_field(segment_size, segments):
    """The extra field of Publish's segment table: (offset, crc) each."""
    data = struct.pack("<BII", 1, segment_size, len(segments)) + b"".join(
        struct.pack("<QI", offset, crc) for offset, crc in segments)
    return struct.pack("<HH", SEGMENT_FIELD_ID, len(data)) + data


def write_archive(pool, path, entries, huge=False, segmented=False):
    """Writes the archive; returns the manifest of its files."""
    zf = ZipWriter(path)
    paths = [e["path"] for e in entries] + ([HUGE_NAME] if huge else [])
    zf.add_folder(TOP_FOLDER + "/")
    for folder in folders_of(paths):
        zf.add_folder("%s/%s/" % (TOP_FOLDER, folder))
    manifest = []
    packed = pool.imap(pack_entry, entries, chunksize=16)
    for entry, (crc, usize, body) in zip(entries, packed):
        zf.add_file("%s/%s" % (TOP_FOLDER, entry["path"]), entry["mode"], crc,
                    usize, body)
        manifest.append([entry["path"], usize, crc, entry["mode"]])
    if huge:
        name = "%s/%s" % (TOP_FOLDER, HUGE_NAME)
        start = zf.begin_file(name)
        crc = 0
        pieces = (HUGE_SIZE + HUGE_PIECE - 1) // HUGE_PIECE
        # Each piece is deflated afresh: independent segments.
        segments = []
        for index, body in enumerate(pool.imap(pack_huge_piece, range(pieces))):
            data = huge_piece_bytes(index)
            segments.append((zf.file.tell() - start[1], zlib.crc32(data)))
            crc = zlib.crc32(data, crc)
            zf.file.write(body)
        zf.end_file(name, 0o644, crc, HUGE_SIZE, start,
                    segment_field(HUGE_PIECE, segments) if segmented else b"")
        manifest.append([HUGE_NAME, HUGE_SIZE, crc, 0o644])
    zf.close()
    return manifest


class Cache:
    def __init__(self, root, publish=None):
        self.root = root
        self.served = os.path.join(root, "served")  # the HTTP server's root
        self.installed = os.path.join(root, "installed")  # "mixed", 5% older
        self.installed_many = os.path.join(root, "installed-many")  # "many"
        self.work = os.path.join(root, "work")
        self.logs = os.path.join(root, "logs")
        self.trees = os.path.join(root, "trees")  # the append cases' releases
        self.publish = publish  # the Publish that makes the append cases'
        self.publish_digest = None

    def publish_identity(self):
        """The digest of the Publish binary: an append case's archives are
        made again by another Publish (one that appends, say)."""
        if self.publish_digest is None:
            self.publish_digest = file_digest(self.publish)
        return self.publish_digest

    def installed_tree(self, archive):
        """The tree installed before `archive` (mixed or many-next)."""
        return self.installed if archive == "mixed" else self.installed_many

    def kept_zip(self, archive):
        """The archive of the release installed before `archive`."""
        return os.path.join(self.root, "kept" if archive == "mixed" else
                            "kept-many", "client.zip")

    def tree(self, archive, release):
        """The client folder of an append case's "old" or "new" release."""
        return os.path.join(self.trees, archive, release)

    def stamp_path(self, archive):
        return os.path.join(self.root, "%s.json" % archive)

    def load(self, archive):
        """The stamp of a complete, current archive, or None."""
        try:
            with open(self.stamp_path(archive)) as f:
                stamp = json.load(f)
        except (OSError, ValueError):
            return None
        folder = os.path.join(self.served, archive)
        if stamp.get("generator") != GENERATOR_VERSION or not all(
                os.path.isfile(os.path.join(folder, name))
                for name in ("client.zip", "version.txt")):
            return None
        if archive in ("mixed", "many-next") and not (
                os.path.isdir(self.installed_tree(archive)) and
                os.path.isfile(self.kept_zip(archive))):
            return None
        if archive in APPEND_SCALE and (
                stamp.get("trees") != APPEND_GENERATOR_VERSION or
                stamp.get("publish") != self.publish_identity() or
                not os.path.isfile(os.path.join(self.served, archive +
                                                INSTALLED_SUFFIX, "client.zip"))
                or not os.path.isdir(self.tree(archive, "old"))):
            return None
        return stamp

    def append_trees(self, archive, pool):
        """The trees of an append case's two releases, made again only when
        the generator changes; returns their stamp."""
        path = os.path.join(self.trees, archive + ".json")
        try:
            with open(path) as f:
                stamp = json.load(f)
            if (stamp.get("generator") == APPEND_GENERATOR_VERSION and
                    os.path.isdir(self.tree(archive, "new"))):
                return stamp
        except (OSError, ValueError):
            pass
        if os.path.exists(path):
            os.remove(path)
        remove(os.path.join(self.trees, archive))
        old, new = self.tree(archive, "old"), self.tree(archive, "new")
        entries = append_entries(APPEND_SCALE[archive])
        rows = list(pool.imap(write_append_file,
                              [(e, old, new) for e in entries], chunksize=16))
        changed = [e["path"] for e in entries if "new_seed" in e]
        stamp = {"generator": APPEND_GENERATOR_VERSION,
                 "files": [new_row for _, new_row in rows],
                 "old_files": [old_row for old_row, _ in rows],
                 "changed": changed,
                 "changed_bytes": sum(e["new_size"] for e in entries
                                      if "new_seed" in e)}
        with open(path + ".new", "w") as f:
            json.dump(stamp, f)
        os.replace(path + ".new", path)
        return stamp

    def publish_append(self, archive, pool, folder):
        """An append case's releases: the installed one published by Publish
        into `folder`, its archive kept aside as the one installed, then the
        next one published into the same folder, which holds the signed
        archive it may append to. Returns what goes into the stamp."""
        trees = self.append_trees(archive, pool)
        key = os.path.join(self.root, "append-signing.key")
        if not os.path.isfile(key):
            run_publish(self.publish, ["--new-key", key])
        with open(key + ".pub") as f:
            public = f.read().strip()
        installed = os.path.join(self.served, archive + INSTALLED_SUFFIX)
        remove(installed)
        os.makedirs(installed)
        run_publish(self.publish, ["--key", key, "--release-number", "1",
                                   self.tree(archive, "old"),
                                   INSTALLED_TEXT.strip(), folder])
        for name in ("client.zip", "version.txt"):
            shutil.copyfile(os.path.join(folder, name),
                            os.path.join(installed, name))
        said = run_publish(self.publish, [
            "--key", key, self.tree(archive, "new"), RELEASE_TEXT.strip(),
            folder])
        zip_path = os.path.join(folder, "client.zip")
        old_zip = os.path.join(installed, "client.zip")
        subprocess.run(["zsyncmake", "-u", "client.zip", "-o",
                        zip_path + ".zsync", zip_path], check=True,
                       capture_output=True)
        appended = same_prefix(zip_path, old_zip)
        return trees["files"], trees["changed"], {
            "trees": APPEND_GENERATOR_VERSION,
            "publish": self.publish_identity(), "public_key": public,
            "publish_said": said.strip().splitlines(),
            "old_files": trees["old_files"],
            "changed_bytes": trees["changed_bytes"],
            "old_zip_bytes": os.path.getsize(old_zip),
            "appended": appended,
            "tail_bytes": (os.path.getsize(zip_path) - os.path.getsize(old_zip)
                           if appended else None),
            "new_entry_bytes": new_entry_bytes(zip_path, old_zip)}

    def generate(self, archive, pool):
        started = time.monotonic()
        folder = os.path.join(self.served, archive)
        if os.path.exists(self.stamp_path(archive)):
            os.remove(self.stamp_path(archive))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        zip_path = os.path.join(folder, "client.zip")
        changed, more = [], {}
        if archive in APPEND_SCALE:
            manifest, changed, more = self.publish_append(archive, pool, folder)
        elif archive in ("mixed", "many-next"):
            installed = self.installed_tree(archive)
            shutil.rmtree(installed, ignore_errors=True)
            entries = (mixed_entries(installed) if archive == "mixed" else
                       many_next_entries(installed))
            manifest = write_archive(pool, zip_path, entries)
            changed = [e["path"] for e in entries if "old_seed" in e]
            # The installed release's own archive, made the same way, and
            # the control file zsync fetches first.
            kept = self.kept_zip(archive)
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            write_archive(pool, kept, installed_entries(entries))
            subprocess.run(["zsyncmake", "-u", "client.zip", "-o",
                            zip_path + ".zsync", zip_path], check=True,
                           capture_output=True)
        elif archive == "many":
            manifest = write_archive(pool, zip_path, many_entries())
        elif archive == "small":
            manifest = write_archive(pool, zip_path, cap_entries())
        else:
            manifest = write_archive(pool, zip_path, [program_entry()], huge=True,
                                     segmented=archive == "huge-seg")
        if archive not in APPEND_SCALE:
            with open(os.path.join(folder, "version.txt"), "w") as f:
                f.write(RELEASE_TEXT)
        stamp = {"generator": GENERATOR_VERSION, "files": manifest,
                 "changed": changed,
                 "unpacked_bytes": sum(m[1] for m in manifest),
                 "zip_bytes": os.path.getsize(zip_path),
                 "seconds": round(time.monotonic() - started, 1), **more}
        with open(self.stamp_path(archive) + ".new", "w") as f:
            json.dump(stamp, f)
        os.replace(self.stamp_path(archive) + ".new", self.stamp_path(archive))
        return stamp


def run_publish(publish, arguments):
    """Runs Publish; returns what it said, or ends the benchmark with it."""
    done = subprocess.run([publish] + arguments, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit("%s %s failed (%d):\n%s%s" % (
            publish, " ".join(arguments), done.returncode, done.stdout,
            done.stderr))
    return done.stdout


def signed_as_now(path):
    """Whether the archive at `path` carries a signature of today's format."""
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - 400))
        return b"launcher-signature-v2 " in f.read()


def sign_archive(cache, archive):
    """"mixed" signed as Publish signs a release: its comment names the
    version, the release number and the key and holds the Ed25519 signature
    of the version, the number, the length of the bytes before the comment
    and the SHA-512 of their 1 MiB slices' SHA-512s (docs/release-format.md).
    Made with OpenSSL's command line, with a key of the cache's own. Returns
    the public key in hex."""
    key = os.path.join(cache.root, "signing-key.pem")
    if not os.path.isfile(key):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out",
                        key], check=True, capture_output=True)
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout",
                             "-outform", "DER"], check=True,
                            capture_output=True).stdout[-32:]
    source = os.path.join(cache.served, archive, "client.zip")
    folder = os.path.join(cache.served, archive + "-signed")
    target = os.path.join(folder, "client.zip")
    if (os.path.isfile(target) and
            os.path.getmtime(target) >= os.path.getmtime(source) and
            signed_as_now(target)):
        return public.hex()
    os.makedirs(folder, exist_ok=True)
    with open(source, "rb") as f:
        data = f.read()
    end = data.rfind(b"PK\x05\x06")
    version = RELEASE_TEXT.strip()
    head = "launcher-signature-v2 version=%s release=%d key=%s ed25519=" % (
        version, SIGNED_RELEASE, hashlib.sha512(public).digest()[:8].hex())
    length = len(head) + 128
    signed = data[:end + 20] + struct.pack("<H", length)
    slices = b"".join(hashlib.sha512(signed[at:at + SIGNATURE_SLICE]).digest()
                      for at in range(0, len(signed), SIGNATURE_SLICE))
    message = os.path.join(folder, "message.bin")
    with open(message, "wb") as f:
        f.write(SIGNATURE_DOMAIN + b"\0" + version.encode() + b"\0" +
                struct.pack("<QQ", SIGNED_RELEASE, len(signed)) +
                hashlib.sha512(slices).digest())
    signature = subprocess.run(
        ["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in",
         message], check=True, capture_output=True).stdout
    os.remove(message)
    with open(target + ".new", "wb") as f:
        f.write(signed + head.encode() + signature.hex().encode())
    os.replace(target + ".new", target)
    with open(os.path.join(folder, "version.txt"), "w") as f:
        f.write(RELEASE_TEXT)
    return public.hex()


def check_append_space(cache, stamps):
    """Ends the benchmark, before it writes anything, when the file system of
    the cache lacks the space that an append case needs: its trees and
    archives when they are yet to be made, and the largest working folder
    (zsync + bsdtar's: the installed tree, the old archive as the seed and
    the new one) with a tenth more."""
    made, run, cases = 0, 0, []
    for archive, stamp in stamps.items():
        if archive not in APPEND_SCALE:
            continue
        scale = APPEND_SCALE[archive]
        if stamp is None:
            # Both trees (the next one mostly hard links), the archive
            # installed, Publish's next one and its temporary file.
            made += scale * (1.05 * MIXED_TREE_BYTES + 3 * MIXED_ZIP_BYTES)
            folder = scale * (MIXED_TREE_BYTES + 2.1 * MIXED_ZIP_BYTES)
        else:
            folder = (stamp["unpacked_bytes"] + stamp["old_zip_bytes"] +
                      stamp["zip_bytes"])
        run = max(run, 1.1 * folder)
        cases.append(archive)
    need = made + run
    free = shutil.disk_usage(cache.root).free
    if need > free:
        sys.exit("Not enough free space for %s: it needs %.1f GB on the file "
                 "system of %s (its releases, when they are yet to be made, "
                 "and one working folder), %.1f GB are free; leave it out "
                 "with --cases" % (" and ".join(cases), need / 1e9, cache.root,
                                   free / 1e9))


def prepare(cache, archives):
    """The stamps of the archives, generating those that are missing."""
    global TEXT
    signed = sorted(a[:-len("-signed")] for a in archives
                    if a.endswith("-signed"))
    archives = sorted((set(archives) - {a + "-signed" for a in signed}) |
                      set(signed))
    stamps = {a: cache.load(a) for a in archives}
    missing = [a for a in archives if stamps[a] is None]
    check_append_space(cache, stamps)
    if missing:
        free = shutil.disk_usage(os.path.dirname(cache.root) if not
                                 os.path.exists(cache.root) else cache.root).free
        if free < 6 * GIB:
            sys.exit("Not enough free space for the cache (%d MB free, 6 GB "
                     "needed): %s" % (free // MIB, cache.root))
        started = time.monotonic()
        TEXT = make_text()
        with multiprocessing.get_context("fork").Pool(os.cpu_count()) as pool:
            for archive in missing:
                print("Generating %s ..." % archive, end=" ", flush=True)
                stamps[archive] = cache.generate(archive, pool)
                s = stamps[archive]
                print("%d files, %.0f MB, zip %.0f MB, %.1f s" % (
                    len(s["files"]), s["unpacked_bytes"] / 1e6,
                    s["zip_bytes"] / 1e6, s["seconds"]))
                for line in s.get("publish_said", []):
                    print("  Publish: %s" % line)
        os.sync()
        print("Generated in %.1f s" % (time.monotonic() - started))
    for archive in signed:
        stamps[archive + "-signed"] = dict(
            stamps[archive], public_key=sign_archive(cache, archive))
    return stamps


# ---------------------------------------------------------------- serving


class Server:
    """nginx serving `root` on 127.0.0.1, as an operator's server would, with
    an access log of the bytes it sent."""

    def __init__(self, root, folder):
        os.makedirs(folder, exist_ok=True)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.log = os.path.join(folder, "access.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") + """
worker_processes 2;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 256; }
http {
  log_format bytes '$uri $status $body_bytes_sent';
  access_log %(d)s/access.log bytes;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi; uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush off;
  server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"d": folder, "p": port, "r": root})
        self.process = subprocess.Popen(
            ["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for _ in range(500):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.01)
        else:
            self.stop()
            sys.exit("nginx did not start")
        self.port = port
        self.base = "http://127.0.0.1:%d/" % port

    def sent(self):
        """The body bytes sent so far."""
        total = 0
        with open(self.log) as f:
            for line in f:
                total += int(line.split()[2])
        return total

    def etag(self, path):
        """The ETag nginx gives `path`."""
        line = [l for l in subprocess.run(
            ["curl", "-sI", self.base + path], capture_output=True,
            text=True, check=True).stdout.splitlines()
            if l.lower().startswith("etag:")]
        return line[0].split(":", 1)[1].strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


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


# ---------------------------------------------------------------- runs


class Failure(Exception):
    pass


def child_env():
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy")}
    env["LC_ALL"] = "C"
    return env


def wait_accounted(process):
    """Waits for `process` to end; returns its exit status and its I/O
    accounting (IO_FIELDS from /proc/<pid>/io). The figures are read while
    it is a zombie, not yet reaped: then they hold those of all its threads
    and of every child it reaped itself (the command under /usr/bin/time)."""
    try:
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        with open("/proc/%d/io" % process.pid) as f:
            fields = dict(line.split(": ") for line in f.read().splitlines())
    finally:
        code = process.wait()
    return code, {k: int(fields[k]) for k in IO_FIELDS}


def timed(commands, cwd, env, log_path, pin=()):
    """Runs the commands one after the other, each under /usr/bin/time (and
    `pin`, taskset's command line, when given). Returns the exit codes, the
    wall time of all, the CPU time of all, the largest peak RSS (KiB) and
    their I/O accounting, summed."""
    codes, cpu, rss = [], 0.0, 0
    io = dict.fromkeys(IO_FIELDS, 0)
    times = log_path + ".time"
    with open(log_path, "wb") as log:
        started = time.perf_counter()
        for command in commands:
            code, used = wait_accounted(subprocess.Popen(
                list(pin) + ["/usr/bin/time", "-f", "%U %S %M", "-o", times] +
                command,
                cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL))
            codes.append(code)
            for k in IO_FIELDS:
                io[k] += used[k]
            with open(times) as f:
                user, system, peak = f.read().split("\n")[-2].split()
            cpu += float(user) + float(system)
            rss = max(rss, int(peak))
            if code != 0:
                break
        wall = time.perf_counter() - started
    return codes, wall, cpu, rss, io


class FolderSpace:
    """The space that everything below a folder takes (st_blocks), each inode
    once, measured again and again at the cost of what changed: a folder is
    listed again when its mtime moved since it was listed (or may have,
    mtimes being coarse), and a file is looked at again when its folder was
    listed, when it is large (SPACE_LARGE and up) or when it came after the
    first measurement. What is taken as it was is a small file that was
    there from the start, in a folder that did not change: one written in
    place, not a new file beside it."""

    def __init__(self, root):
        self.root = root
        self.folders = {}  # path -> (mtime_ns, listed at ns, [(name, folder)])
        self.files = {}  # path -> (inode, bytes taken, there from the start)
        self.first = True

    def listing(self, folder):
        """The folder's entries, whether they were listed anew, and the space
        the folder itself takes; None for the entries when it is gone."""
        try:
            info = os.stat(folder)
        except OSError:
            return None, False, 0
        cached = self.folders.get(folder)
        if (cached is not None and cached[0] == info.st_mtime_ns and
                info.st_mtime_ns < cached[1] - SPACE_COARSE_NS):
            return cached[2], False, info.st_blocks * 512
        listed_at = time.time_ns()
        try:
            with os.scandir(folder) as entries:
                names = [(e.name, e.is_dir(follow_symlinks=False))
                         for e in entries]
        except OSError:
            return None, False, 0
        self.folders[folder] = (info.st_mtime_ns, listed_at, names)
        return names, True, info.st_blocks * 512

    def measure(self):
        total, seen, folders = 0, set(), [self.root]
        while folders:
            folder = folders.pop()
            names, listed, taken = self.listing(folder)
            if names is None:
                continue
            total += taken
            for name, is_folder in names:
                path = os.path.join(folder, name)
                if is_folder:
                    folders.append(path)
                    continue
                known = self.files.get(path)
                if (listed or known is None or known[1] >= SPACE_LARGE or
                        not known[2]):
                    try:
                        info = os.lstat(path)
                    except OSError:
                        self.files.pop(path, None)
                        continue  # removed or renamed meanwhile
                    known = (info.st_ino, info.st_blocks * 512, self.first or
                             (known is not None and known[2]))
                    self.files[path] = known
                if known[0] not in seen:  # renamed while walked: once
                    seen.add(known[0])
                    total += known[1]
        self.first = False
        return total


class SpaceWatch:
    """Samples the space the files below a folder take, from a thread of its
    own, every SPACE_PERIOD seconds while it is entered (on `cpus`, when
    given: those the timed commands are not pinned to). extra() is how much
    more they took at their fullest than when it was made."""

    def __init__(self, folder, cpus=None):
        self.space = FolderSpace(folder)
        self.cpus = cpus
        self.start = self.space.measure()
        self.peak = self.start
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        if self.cpus:
            os.sched_setaffinity(0, self.cpus)  # this thread only
        while True:
            self.peak = max(self.peak, self.space.measure())
            if self.stop.wait(SPACE_PERIOD):
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, self.space.measure())

    def extra(self):
        return self.peak - self.start


class NoSpaceWatch:
    """SpaceWatch's stand-in under --no-space."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        pass

    def extra(self):
        return None


def verify_tree(root, stamp, what):
    """Checks that `root` holds exactly the release's files, whole."""
    expected = {m[0]: m for m in stamp["files"]}
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.lstat(path)
    extra = sorted(set(found) - set(expected))
    lacking = sorted(set(expected) - set(found))
    if extra or lacking:
        raise Failure("%s: %d files too many (%s), %d missing (%s)" % (
            what, len(extra), extra[:3], len(lacking), lacking[:3]))
    for path, size, crc, mode in stamp["files"]:
        if found[path].st_size != size:
            raise Failure("%s: %s has %d bytes, not %d" % (
                what, path, found[path].st_size, size))
    if not found[CLIENT_PROGRAM].st_mode & 0o100:
        raise Failure("%s: %s is not executable" % (what, CLIENT_PROGRAM))
    # The contents of the files an update changes, and of a few others.
    small = [m[0] for m in stamp["files"] if m[1] <= 4 * MIB]
    check = set(stamp["changed"]) | set(small[::max(1, len(small) // 8)])
    for path in check:
        with open(os.path.join(root, path), "rb") as f:
            if zlib.crc32(f.read()) != expected[path][2]:
                raise Failure("%s: %s has other content" % (what, path))


def remove(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)


class Bench:
    def __init__(self, args, cache, stamps, server):
        self.args = args
        self.cache = cache
        self.stamps = stamps
        self.server = server
        self.env = child_env()
        self.serial = 0

    def url(self, base, case):
        return base + ARCHIVE_OF[case] + "/"

    def fresh_folder(self, case, tool):
        """A new working folder; for "update" with the installed client where
        the tool unpacks to. Synced, so that no tool pays for another's
        writes."""
        self.serial += 1
        work = os.path.join(self.cache.work, "%03d-%s-%s" % (
            self.serial, case, tool.replace("+", "-").replace(" ", "-")))
        remove(work)
        os.makedirs(work)
        if case in INSTALLED_OF:
            target = CLIENT_FOLDER if is_launcher(tool) else TOP_FOLDER
            archive = INSTALLED_OF[case]
            subprocess.run(["cp", "-a", "--",
                            self.cache.installed_tree(archive),
                            os.path.join(work, target)], check=True)
            if is_launcher(tool):
                with open(os.path.join(work, "version.txt"), "w") as f:
                    f.write(INSTALLED_TEXT)
            if case != "update" and tool != BSDTAR:
                shutil.copy(self.cache.kept_zip(archive),
                            os.path.join(work, "client.zip" if is_launcher(
                                tool) else "old.zip"))
        if case in APPEND_SCALE:
            self.install_before_append(case, tool, work)
        if case == "resume":
            # What a download stopped at 50% leaves.
            source = os.path.join(self.cache.served, "mixed", "client.zip")
            size = os.path.getsize(source)
            part = "client.zip.partial" if is_launcher(tool) else "client.zip"
            with open(source, "rb") as f, open(os.path.join(work, part), "wb") as out:
                out.write(f.read(size // 2))
            if is_launcher(tool):
                with open(os.path.join(work, part + ".state"), "w") as f:
                    f.write("launcher-partial-v1\n%d\n%s\n" % (
                        size, self.server.etag("mixed/client.zip")))
        os.sync()
        return work

    def install_before_append(self, case, tool, work):
        """What an append case updates: for the launcher its own first
        install of the installed release (tree, kept archive, record and
        whatever else it keeps), so that it finds its own files; for the
        others the installed tree, and zsync its archive as the seed."""
        archive = ARCHIVE_OF[case]
        installed = os.path.join(self.cache.served, archive + INSTALLED_SUFFIX)
        if not is_launcher(tool):
            subprocess.run(["cp", "-a", "--", self.cache.tree(archive, "old"),
                            os.path.join(work, APPEND_TOP)], check=True)
            if tool == ZSYNC:
                shutil.copyfile(os.path.join(installed, "client.zip"),
                                os.path.join(work, "old.zip"))
            return
        log = self.log_path(case, tool) + ".install"
        env = dict(self.env, LAUNCHER_UPDATE_BASE_URL=self.server.base +
                   archive + INSTALLED_SUFFIX + "/",
                   LAUNCHER_RELEASE_KEYS=self.stamps[archive]["public_key"])
        with open(log, "wb") as out:
            code = subprocess.run(self.launcher_command((), tool), cwd=work,
                                  env=env, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode
        self.check(code == 0, case, tool, log,
                   "the first install exited with %d" % code)
        with open(os.path.join(work, "version.txt")) as f:
            record = f.read()
        self.check(record == INSTALLED_TEXT, case, tool, log,
                   "the first install's version.txt holds %r" % record)

    def log_path(self, case, tool):
        os.makedirs(self.cache.logs, exist_ok=True)
        return os.path.join(self.cache.logs, "%s-%s.log" % (
            case, tool.replace("+", "-").replace(" ", "-")))

    def check(self, ok, case, tool, log, message):
        if not ok:
            with open(log, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise Failure("%s with %s failed: %s\n--- %s:\n%s" % (
                tool, case, message, log, tail))

    def launcher_command(self, prefix=(), tool=LAUNCHER):
        binary = self.args.baseline if tool == BEFORE else self.args.launcher
        return list(prefix) + [binary]

    def line_rtt(self, case):
        return (float(case.split("@")[1]) if "@" in case else
                self.args.line_rtt)

    def run(self, case, tool, prefix=()):
        """One timed install; returns (wall, cpu, peak RSS in KiB, bytes
        fetched, disk), disk holding the I/O accounting of every command
        (IO_FIELDS, summed) and the peak extra space of the working folder
        ("peak_extra_space", None under --no-space). A line case runs
        through a line proxy of its own, and adds what the proxy saw
        (line_figures)."""
        if not is_line(case):
            return self.run_at(self.server.base, case, tool, prefix)
        proxy = LineProxy(self.server.port, self.line_rtt(case),
                          self.args.line_rate,
                          self.log_path(case, tool) + ".line.json")
        try:
            result = self.run_at(proxy.base, case, tool, prefix)
        finally:
            log = proxy.stop()
        return result + (line_figures(
            log, self.stamps[ARCHIVE_OF[case]]["zip_bytes"]),)

    def run_at(self, base, case, tool, prefix):
        """run(), from the server at `base`."""
        work = self.fresh_folder(case, tool)
        watch = (SpaceWatch(work, self.args.free_cpus) if self.args.space
                 else NoSpaceWatch())
        sent = self.server.sent()
        log = self.log_path(case, tool)
        stamp = self.stamps[ARCHIVE_OF[case]]
        if is_launcher(tool):
            env = dict(self.env, LAUNCHER_UPDATE_BASE_URL=self.url(base, case))
            if "public_key" in stamp:
                env["LAUNCHER_RELEASE_KEYS"] = stamp["public_key"]
            if case == "line-cap":
                env["LAUNCHER_MAX_SPEED"] = CAP_SPEED
            with watch:
                codes, wall, cpu, rss, io = timed(
                    [self.launcher_command(prefix, tool)], work, env, log,
                    self.args.pin_command)
            self.check(codes == [0], case, tool, log, "exit status %s" % codes)
            with open(os.path.join(work, "version.txt")) as f:
                record = f.read()
            self.check(record == RELEASE_TEXT, case, tool, log,
                       "version.txt holds %r" % record)
            root = os.path.join(work, CLIENT_FOLDER)
        else:
            unpack = (["unzip", "-q", "-o", "client.zip"] if tool == UNZIP
                      else ["bsdtar", "-xf", "client.zip"])
            fetch = ["curl", "-sS", "-o", "client.zip",
                     self.url(base, case) + "client.zip"]
            if case == "resume":
                fetch[1:1] = ["-C", "-"]
            if case == "line-cap":
                fetch[1:1] = ["--limit-rate", str(CAP_BYTES)]
            if tool == ZSYNC:
                fetch = ["zsync", "-q", "-i", "old.zip", "-o", "client.zip",
                         self.url(base, case) + "client.zip.zsync"]
            with watch:
                codes, wall, cpu, rss, io = timed(
                    [fetch, unpack], work, self.env, log,
                    self.args.pin_command)
            self.check(codes == [0, 0], case, tool, log,
                       "exit status %s" % codes)
            root = os.path.join(work, APPEND_TOP if case in APPEND_SCALE
                                else TOP_FOLDER)
        try:
            verify_tree(root, stamp, "%s with %s" % (tool, case))
        except Failure as failure:
            self.check(False, case, tool, log, str(failure))
        remove(work)
        return (wall, cpu, rss, self.server.sent() - sent,
                dict(io, peak_extra_space=watch.extra()))

    def rounds_of(self, case):
        return self.args.line_rounds if is_line(case) else self.args.rounds

    def rounds(self):
        results = {(c, t): [] for c in self.args.cases for t in tools_of(c)}
        for r in range(max(self.rounds_of(c) for c in self.args.cases)):
            for n, case in enumerate(self.args.cases):
                if r >= self.rounds_of(case):
                    continue
                tools = tools_of(case)
                shift = (r + n) % len(tools)
                order = tools[shift:] + tools[:shift]
                line = []
                for tool in order:
                    result = self.run(case, tool)
                    results[(case, tool)].append(result)
                    wall = result[0]
                    line.append("%s %.2f s" % (tool, wall))
                print("round %d/%d  %-6s  %s" % (r + 1, self.rounds_of(case),
                                                 case, ", ".join(line)),
                      flush=True)
        return results

    def sync_cost(self, case):
        """Seconds the launcher spends in each call that waits for the disk,
        from one run under strace (which stops only at those calls)."""
        trace = os.path.join(self.cache.logs, "%s-sync.strace" % case)
        wall = self.run(case, LAUNCHER, [
            "strace", "-f", "--seccomp-bpf", "-T", "-o", trace,
            "-e", "trace=fsync,fdatasync,syncfs,sync,sync_file_range"])[0]
        spent = {}
        pattern = re.compile(r"(fsync|fdatasync|syncfs|sync|sync_file_range)"
                             r"(\(| resumed>).*<([\d.]+)>\s*$")
        with open(trace) as f:
            for line in f:
                match = pattern.search(line)
                if match:
                    spent[match.group(1)] = (spent.get(match.group(1), 0.0) +
                                             float(match.group(3)))
        return wall, spent

    def profile(self, case):
        """Records one launcher run with perf; prints its top symbols."""
        folder = os.path.join(self.cache.root, "perf")
        os.makedirs(folder, exist_ok=True)
        data = os.path.join(folder, "%s.data" % case)
        self.run(case, LAUNCHER, [
            "perf", "record", "-q", "-e", "cpu-clock", "-F", "1999",
            "--call-graph", "dwarf,16384", "-o", data, "--"])
        print("\nperf, %s (on-CPU samples only): perf report -i %s" % (case, data))
        print("By library:")
        print("\n".join(self.perf_lines(data, ["--no-children", "--sort",
                                               "dso"])[:8]))
        print("Self time, by symbol (the addresses of a stripped library as "
              "one line):")
        print("\n".join(self.grouped(self.perf_lines(
            data, ["--no-children", "--sort", "dso,symbol"]))[:20]))
        print("Including callees, the launcher's own functions:")
        own = [l for l in self.perf_lines(data, ["--children", "--sort",
                                                 "symbol"])
               if re.search(r"\[\.\] (launcher::|[a-zA-Z]\w* \(inlined\)|main$)", l)]
        print("\n".join(own[:25]))
        print("By step, from the call stacks:")
        for step, share in phases(data)[:16]:
            print("%8.1f%%  %s" % (share, step))

    @staticmethod
    def perf_lines(data, sort):
        report = subprocess.run(
            ["perf", "report", "-i", data, "--stdio", "-g", "none",
             "--percent-limit", "0.1"] + sort,
            capture_output=True, text=True).stdout
        return [re.sub(r"(\s+-\s+-)?\s*$", "", l)[:140]
                for l in report.splitlines()
                if l.strip() and not l.startswith("#")]

    @staticmethod
    def grouped(lines):
        share, shown = {}, {}
        for line in lines:
            match = re.match(r"\s*([\d.]+)%\s+(\S+)\s+(\[.\]) (.*)$", line)
            if not match:
                continue
            percent, dso, space, symbol = match.groups()
            if re.fullmatch(r"0x[0-9a-f]+", symbol):
                symbol = "(addresses without a symbol)"
            key = (dso, space, symbol)
            share[key] = share.get(key, 0.0) + float(percent)
        return ["%8.2f%%  %-22s %s %s" % (share[k], k[0], k[1], k[2])
                for k in sorted(share, key=share.get, reverse=True)]


# What a stack sample of the launcher was doing, by the first rule that
# matches: (step, frames that must all be on the stack, frames of which one
# must be). The names are the launcher's, libzip's, libc's and the kernel's.
STEPS = [
    ("download: receive", ["fetchArchive"], ["recv", "tcp_recvmsg"]),
    ("download: fsync", ["fetchArchive"], ["fsync"]),
    ("download: write", ["fetchArchive"], ["__libc_write", "ksys_write", "fwrite"]),
    ("download: libcurl, other", ["fetchArchive"], [""]),
    # Staging: the worker threads' stacks start at ExtractWorkers::work, the
    # planning's at Extraction::run (ExtractPlanner below it); "Extract" is
    # on the stack of either. The decoding is Decoder's.
    ("unchanged files: crc32", ["holdsEntry"], ["crc32"]),
    ("unchanged files: read, stat", ["holdsEntry"], [""]),
    ("unpack: central directory (libzip, own)", ["readArchiveIndex"], [""]),
    ("unpack: crc32 of entries", ["Extract"], ["crc32"]),
    ("unpack: inflate", ["Extract"], ["libz.so", "libdeflate", "inflate"]),
    ("unpack: read archive", ["Extract"], ["readAt", "pread"]),
    ("unpack: writeback started", ["Extract"],
     ["sync_file_range", "startWriteback", "startFileWriteback"]),
    ("unpack: create file", ["Extract"], ["createNewFile", "TempFile::create"]),
    ("unpack: write output", ["Extract"],
     ["writeAt", "pwrite", "TempFile::finish", "Output::finish", "fclose"]),
    ("unpack: stat", ["Extract"], ["fileInfo", "fstatat", "listDirectory"]),
    ("unpack: chmod", ["Extract"], ["setPermissions", "chmod"]),
    ("unpack: mkdir", ["Extract"], ["makeFolders", "mkdir"]),
    ("unpack: workers, other", ["ExtractWorkers::work"], [""]),
    ("unpack: planning, other", ["Extraction::run"], [""]),
    # Between staging and committing, and committing.
    ("sync before the record (syncfs)", ["commitClient"], ["syncfs", "syncFiles"]),
    ("commit: rename", ["commitRelease"], ["replaceFile", "rename", "link"]),
    ("commit: journal, other", ["commitRelease"], [""]),
    ("fetch version.txt", ["fetchText"], [""]),
    ("start client", ["startClient"], [""]),
    ("program loading", [], ["_dl_", "dl_main"]),
]


# ---------------------------------------------------------------- self-update


def self_update_releases(cache, launcher):
    """The self-update case's two releases, published by Publish with the
    append cases' key into served/SELF_PLAIN and served/SELF_CARRYING:
    append's next tree alone, and with a copy of `launcher` that has
    SELF_TAIL appended. Made again whenever Publish, the launcher or the
    trees change. Returns the stamp: the files (as verify_tree wants them),
    the public key, the new launcher's path and the archives' sizes."""
    global TEXT
    path = os.path.join(cache.trees, "append.json")
    try:
        with open(path) as f:
            current = json.load(f).get("generator") == APPEND_GENERATOR_VERSION
    except (OSError, ValueError):
        current = False
    if current and os.path.isdir(cache.tree("append", "new")):
        trees = cache.append_trees("append", None)
    else:
        TEXT = make_text()
        with multiprocessing.get_context("fork").Pool(os.cpu_count()) as pool:
            trees = cache.append_trees("append", pool)
    folder = os.path.join(cache.root, SELF_FOLDER)
    os.makedirs(folder, exist_ok=True)
    carried = os.path.join(folder, os.path.basename(launcher))
    with open(launcher, "rb") as f:
        wanted = f.read() + SELF_TAIL
    try:
        with open(carried, "rb") as f:
            kept = f.read()
    except OSError:
        kept = None
    if kept != wanted:
        with open(carried + ".new", "wb") as f:
            f.write(wanted)
        os.chmod(carried + ".new", 0o755)
        os.replace(carried + ".new", carried)
    key = os.path.join(cache.root, "append-signing.key")
    if not os.path.isfile(key):
        run_publish(cache.publish, ["--new-key", key])
    with open(key + ".pub") as f:
        public = f.read().strip()
    identity = {"trees": APPEND_GENERATOR_VERSION,
                "publish": cache.publish_identity(),
                "launcher": file_digest(carried), "public_key": public}
    stamp_path = os.path.join(folder, "stamp.json")
    try:
        with open(stamp_path) as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        stamp = {}
    served = {name: os.path.join(cache.served, name)
              for name in (SELF_PLAIN, SELF_CARRYING)}
    if ({k: stamp.get(k) for k in identity} != identity or not all(
            os.path.isfile(os.path.join(f, "client.zip"))
            for f in served.values())):
        if os.path.exists(stamp_path):
            os.remove(stamp_path)
        print("Publishing the self-update releases ...", end=" ", flush=True)
        started = time.monotonic()
        for name, more in ((SELF_PLAIN, []),
                           (SELF_CARRYING, ["--launcher", carried])):
            remove(served[name])
            # The release after append's installed one, release 1.
            run_publish(cache.publish, [
                "--key", key, "--release-number", "2"] + more + [
                cache.tree("append", "new"), RELEASE_TEXT.strip(),
                served[name]])
        print("%.1f s" % (time.monotonic() - started))
        stamp = dict(identity, files=trees["files"], changed=trees["changed"],
                     zip_bytes={name: os.path.getsize(
                         os.path.join(f, "client.zip"))
                         for name, f in served.items()})
        with open(stamp_path + ".new", "w") as f:
            json.dump(stamp, f)
        os.replace(stamp_path + ".new", stamp_path)
    return dict(stamp, carried=carried)


class SelfUpdateBench:
    """The self-update case. Each run installs the next release over
    append's installed tree with a copy of a launcher in the working folder,
    times it, checks what it did to the client and to its own file, and
    then times --self-starts starts in a row with nothing to update in the
    same folder. The variants:

      (LAUNCHER, SELF_PLAIN)     the update without a launcher in the release
      (LAUNCHER, SELF_CARRYING)  with one: the launcher updates itself, and
                                 the starts are the new launcher's, settled
      (BEFORE, SELF_PLAIN)       --baseline, which knows no launcher updates"""

    def __init__(self, bench, stamp):
        self.bench = bench
        self.stamp = stamp
        self.variants = [(LAUNCHER, SELF_PLAIN), (LAUNCHER, SELF_CARRYING)]
        if bench.args.baseline:
            self.variants.append((BEFORE, SELF_PLAIN))

    def name(self, variant):
        tool, release = variant
        return "%s-%s" % (tool.replace(" ", "-"), release)

    def folder(self, variant):
        """A fresh working folder holding append's installed tree, its
        version.txt and a copy of the variant's launcher; returns the
        folder and the copy's path."""
        b = self.bench
        b.serial += 1
        work = os.path.join(b.cache.work, "%03d-%s" % (b.serial,
                                                      self.name(variant)))
        remove(work)
        os.makedirs(work)
        subprocess.run(["cp", "-a", "--", b.cache.tree("append", "old"),
                        os.path.join(work, CLIENT_FOLDER)], check=True)
        with open(os.path.join(work, "version.txt"), "w") as f:
            f.write(INSTALLED_TEXT)
        # It replaces its own file: never the build's.
        own = os.path.join(work, os.path.basename(b.args.launcher))
        shutil.copy2(b.args.baseline if variant[0] == BEFORE else
                     b.args.launcher, own)
        os.sync()
        return work, own

    def said_and_replaced(self, log, own):
        """What the run logged at `log` said of a launcher update, and
        whether `own` now holds the release's launcher."""
        with open(log, errors="replace") as f:
            said = [l for l in f.read().splitlines() if l.startswith(SELF_SAID)]
        with open(own, "rb") as f, open(self.stamp["carried"], "rb") as g:
            return said, f.read() == g.read()

    def check_update(self, variant, work, own, log):
        """That the update installed the release, and replaced the launcher
        exactly when the release carries one."""
        (tool, release), b = variant, self.bench
        with open(os.path.join(work, "version.txt")) as f:
            record = f.read()
        b.check(record == RELEASE_TEXT, SELF_UPDATE, tool, log,
                "version.txt holds %r" % record)
        try:
            verify_tree(os.path.join(work, CLIENT_FOLDER), self.stamp,
                        "%s with %s" % (tool, SELF_UPDATE))
        except Failure as failure:
            b.check(False, SELF_UPDATE, tool, log, str(failure))
        said, replaced = self.said_and_replaced(log, own)
        if release == SELF_CARRYING:
            b.check(said == [SELF_UPDATED], SELF_UPDATE, tool, log,
                    "it said %r of its own update" % said)
            b.check(replaced, SELF_UPDATE, tool, log, "%s does not hold the "
                    "release's launcher" % own)
        else:
            b.check(not said and not replaced, SELF_UPDATE, tool, log,
                    "a release without a launcher changed it (%r)" % said)

    def starts(self, tool, work, own, env, log):
        """Seconds per start of --self-starts in a row with nothing to
        update, each of which must say so and nothing of a launcher."""
        b, starts = self.bench, self.bench.args.self_starts
        codes, wall, _, _, _ = timed([[own]] * starts, work, env, log,
                                     b.args.pin_command)
        b.check(codes == [0] * starts, SELF_UPDATE, tool, log,
                "a start with nothing to update: exit status %s" % codes)
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
        b.check(lines.count(UP_TO_DATE) == starts and
                not any(l.startswith(SELF_SAID) for l in lines),
                SELF_UPDATE, tool, log,
                "the starts with nothing to update did more")
        return wall / starts

    def self_tests(self, work, own, env, log):
        """Seconds per self-test of the launcher at `own`, as an update runs
        it, of --self-starts in a row."""
        b, times = self.bench, self.bench.args.self_starts
        codes, wall, _, _, _ = timed(
            [[own]] * times, work, dict(env, **{SELF_TEST_VARIABLE: "1"}),
            log, b.args.pin_command)
        b.check(codes == [0] * times, SELF_UPDATE, LAUNCHER, log,
                "its self-test: exit status %s" % codes)
        return wall / times

    def run(self, variant):
        """One run: (update wall s, CPU s, peak RSS KiB, seconds per start
        with nothing to update, then for the release that carries a
        launcher, else None: seconds per self-test of the new launcher,
        seconds of a start that updates only the launcher)."""
        (tool, release), b = variant, self.bench
        work, own = self.folder(variant)
        env = dict(b.env, LAUNCHER_UPDATE_BASE_URL=b.server.base + release +
                   "/", LAUNCHER_RELEASE_KEYS=self.stamp["public_key"])
        log = b.log_path(SELF_UPDATE, self.name(variant))
        codes, wall, cpu, rss, _ = timed([[own]], work, env, log,
                                         b.args.pin_command)
        b.check(codes == [0], SELF_UPDATE, tool, log, "exit status %s" % codes)
        self.check_update(variant, work, own, log)
        per_start = self.starts(tool, work, own, env, log + ".starts")
        self_test = alone = None
        if release == SELF_CARRYING:
            self_test = self.self_tests(work, own, env, log + ".self-tests")
            alone = self.alone(work, own, env, log, b.args.self_starts)
        remove(work)
        return wall, cpu, rss, per_start, self_test, alone

    def alone(self, work, own, env, log, times):
        """The launcher's update without the client's: `times` starts with
        nothing to update, each by the timed launcher put back at `own`
        (outside the timed part), which then updates itself from the kept
        archive again. Returns the median seconds of one."""
        b = self.bench
        walls = []
        for _ in range(times):
            shutil.copy2(b.args.launcher, own)
            alone_log = log + ".alone"
            codes, wall, _, _, _ = timed([[own]], work, env, alone_log,
                                         b.args.pin_command)
            said, replaced = self.said_and_replaced(alone_log, own)
            b.check(codes == [0] and said == [SELF_UPDATED] and replaced,
                    SELF_UPDATE, LAUNCHER, alone_log, "a start with nothing "
                    "else to update did not update the launcher (exit status "
                    "%s, it said %r)" % (codes, said))
            walls.append(wall)
        return statistics.median(walls)

    def rounds(self):
        results = {v: [] for v in self.variants}
        for r in range(self.bench.args.rounds):
            shift = r % len(self.variants)
            line = []
            for variant in self.variants[shift:] + self.variants[:shift]:
                result = self.run(variant)
                results[variant].append(result)
                line.append("%s %.2f s, start %.1f ms" % (
                    self.name(variant), result[0], result[3] * 1e3))
            print("round %d/%d  %s  %s" % (r + 1, self.bench.args.rounds,
                                           SELF_UPDATE, ", ".join(line)),
                  flush=True)
        return results


def self_update_table(args, stamp, results):
    """The report's lines for the self-update case."""
    if not results:
        return []
    med = {v: statistics.median(r[0] for r in runs)
           for v, runs in results.items()}
    start = {v: statistics.median(r[3] for r in runs)
             for v, runs in results.items()}
    plain, carrying = (LAUNCHER, SELF_PLAIN), (LAUNCHER, SELF_CARRYING)
    what = {plain: "Launcher, a release without a launcher",
            carrying: "Launcher, the release carries a launcher (it updates "
                      "itself); the starts are the new launcher's",
            (BEFORE, SELF_PLAIN): "Launcher before (%s), a release without "
                                  "a launcher" % args.baseline}
    out = ["The launcher's update of itself: \"update\" of append's next "
           "release (%s files, %.0f MB, zip %.0f MB without the launcher, "
           "%.0f MB with it), signed; medians of %d round(s), then %d starts "
           "in a row with nothing to update in the same folder (per start, "
           "each under /usr/bin/time):" % (
               format(len(stamp["files"]), ","),
               sum(m[1] for m in stamp["files"]) / 1e6,
               stamp["zip_bytes"][SELF_PLAIN] / 1e6,
               stamp["zip_bytes"][SELF_CARRYING] / 1e6, args.rounds,
               args.self_starts), "",
           "| run | update (s) | spread (s) | update CPU (s) | peak RSS (MB) "
           "| start, nothing to update (ms) | spread (ms) |",
           "|---|---:|---|---:|---:|---:|---|"]
    for variant, runs in results.items():
        walls = [r[0] for r in runs]
        starts = [r[3] * 1e3 for r in runs]
        out.append("| %s | %.2f | %.2f to %.2f | %.2f | %.1f | %.1f | %.1f "
                   "to %.1f |" % (
                       what[variant], med[variant], min(walls), max(walls),
                       statistics.median(r[1] for r in runs),
                       max(r[2] for r in runs) * KIB / 1e6,
                       start[variant] * 1e3, min(starts), max(starts)))
    self_test = statistics.median(r[4] for r in results[carrying])
    alone = statistics.median(r[5] for r in results[carrying])
    out += ["", "Beside the client's update, the launcher's changes its "
            "median by %+.2f s (with / without: %.2f). Alone, at a start with nothing else to "
            "update (the timed launcher put back over the new one, %d times "
            "a run), a start takes %.1f ms, of which the new launcher's "
            "self-test takes %.1f ms (%d in a row a run); a start with "
            "nothing to update: %.1f ms without a launcher in the release, "
            "%.1f ms settled with one%s." % (
                med[carrying] - med[plain], med[carrying] / med[plain],
                args.self_starts, alone * 1e3, self_test * 1e3,
                args.self_starts,
                start[plain] * 1e3, start[carrying] * 1e3,
                ", %.1f ms before" % (start[(BEFORE, SELF_PLAIN)] * 1e3)
                if (BEFORE, SELF_PLAIN) in start else ""), ""]
    return out


def phases(data):
    """The shares of the launcher's samples in `data` by step (see STEPS)."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym,dso"],
                         capture_output=True, text=True).stdout
    counts, total = {}, 0
    for sample in out.split("\n\n"):
        lines = sample.strip("\n").split("\n")
        if not lines or not lines[0].strip().startswith("Launcher"):
            continue
        stack = lines[1:]
        total += 1
        step = "other (%s)" % (stack[0].split()[1] if stack and
                               len(stack[0].split()) > 1 else "?")
        for name, required, any_of in STEPS:
            if all(any(r in f for f in stack) for r in required) and any(
                    any(a in f for f in stack) for a in any_of):
                step = name
                break
        counts[step] = counts.get(step, 0) + 1
    return sorted(((k, 100.0 * v / total) for k, v in counts.items()),
                  key=lambda item: -item[1])


# ---------------------------------------------------------------- report


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True)
        return (out.stdout or out.stderr).splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


def package_version(name):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else "?"


def launcher_build(launcher):
    folder = os.path.dirname(os.path.abspath(launcher))
    while folder != "/":
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache) as f:
                for line in f:
                    if line.startswith("CMAKE_BUILD_TYPE:"):
                        return line.split("=", 1)[1].strip() or "no build type"
            return "?"
        folder = os.path.dirname(folder)
    return "?"


def machine(cache):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        ram = int(f.readline().split()[1]) * KIB
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T",
                     cache.root])
    fs = " ".join(fs.split())
    return [("CPU", "%s, %d cores" % (cpu, os.cpu_count())),
            ("RAM", "%.0f GiB" % (ram / GIB)),
            ("file system of the working folders", fs),
            ("kernel", os.uname().release)]


def launcher_source():
    """The commit of the working tree, and whether the launcher's sources
    differ from it."""
    commit = first_line(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    changed = subprocess.run(
        ["git", "-C", REPO, "status", "--porcelain", "--", "tools", "lib"],
        capture_output=True, text=True).stdout.strip()
    return "commit %s%s" % (commit, ", sources modified" if changed
                            else "")


def versions(args):
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(
        os.path.getmtime(args.launcher)))
    return [("Launcher", "%s (%s, %s, built %s; libcurl %s, libzip %s)" % (
                args.launcher, launcher_build(args.launcher), args.source,
                built, package_version("libcurl4"),
                package_version("libzip4"))),
            ("curl", first_line(["curl", "--version"]).split(" (")[0]),
            ("bsdtar", first_line(["bsdtar", "--version"]).split(" zlib")[0]),
            ("unzip", first_line(["unzip", "-v"]).split(",")[0]),
            ("server", first_line(["nginx", "-v"]).split(": ")[-1] +
             " on 127.0.0.1 (tcp_nopush off)")]


def describe(case, stamp):
    files = stamp["files"]
    what = "%s files, %.0f MB, zip %.0f MB" % (
        format(len(files), ","), stamp["unpacked_bytes"] / 1e6,
        stamp["zip_bytes"] / 1e6)
    if len(files) == 2:
        what = "one %s MB file and client.exe, zip %.0f MB" % (
            format(round(max(m[1] for m in files) / 1e6), ","),
            stamp["zip_bytes"] / 1e6)
    if case == "huge-seg":
        what += ", in 16 MiB segments with their table"
    if case == "update":
        what = "mixed over an install with %d of its files changed" % len(
            stamp["changed"])
    if case in ("signed", "signed-seg"):
        what = "%s, signed; the launcher checks the signature" % ARCHIVE_OF[
            case][:-len("-signed")]
    return what


def written(disk):
    """The bytes a command caused to be written: write_bytes counts every
    page it dirtied, cancelled_write_bytes those dropped before they were
    written (a file truncated or removed while dirty; and, on the kernel
    measured, pages counted twice when several threads write at once)."""
    return disk["write_bytes"] - disk["cancelled_write_bytes"]


def disk_medians(runs):
    """The medians of a tool's disk figures over its runs, in bytes:
    written, read (rchar), read from the device (read_bytes) and the peak
    extra space (None when it was not sampled)."""
    disks = [run[4] for run in runs]
    spaces = [d["peak_extra_space"] for d in disks
              if d["peak_extra_space"] is not None]
    return {"written": statistics.median(written(d) for d in disks),
            "read": statistics.median(d["rchar"] for d in disks),
            "device": statistics.median(d["read_bytes"] for d in disks),
            "space": statistics.median(spaces) if spaces else None}


def disk_table(args, results):
    out = ["Disk, medians (MB): each command's own I/O accounting "
           "(/proc/<pid>/io, its threads and the children it reaped "
           "included), summed over a tool's commands. Written: write_bytes "
           "less cancelled_write_bytes; read: every byte read from files "
           "through read(), pread(), copy_file_range() and the like, from "
           "the page cache too (rchar; what comes from a socket does not "
           "count); from the device: read_bytes; peak extra space: how much "
           "more the working folder took at its fullest than before the run "
           "(st_blocks, sampled every %d ms)." % (SPACE_PERIOD * 1000), "",
           "| case | tool | written | read | read from the device | "
           "peak extra space |", "|---|---|---:|---:|---:|---:|"]
    for case in args.cases:
        for tool in tools_of(case):
            disk = disk_medians(results[(case, tool)])
            out.append("| %s | %s | %.1f | %.1f | %.1f | %s |" % (
                case, tool, disk["written"] / 1e6, disk["read"] / 1e6,
                disk["device"] / 1e6, "%.1f" % (disk["space"] / 1e6)
                if disk["space"] is not None else ""))
    return out + [""]


def append_table(args, stamps, results, med, fetched):
    """The appending updates' figures beside the goals they are held to."""
    cases = [c for c in args.cases if c in APPEND_SCALE]
    if not cases:
        return []
    out = ["Appending updates, medians, beside the goals: written at most "
           "1.25 times the tail and the changed files; read at most the "
           "changed files and 2 MiB; peak extra space at most 1.1 times the "
           "tail and the changed files; wall at most 0.1 times curl + bsdtar "
           "(*: Publish wrote a fresh archive, not an appended one; the "
           "compressed new and changed entries stand in for the tail):", "",
           "| case | tool | archive (MB) | tail (MB) | changed files (MB) | "
           "written (MB) | / (tail + changed) | read (MB) | read - changed "
           "(MiB) | peak extra space (MB) | / (tail + changed) | wall (s) | "
           "/ curl+bsdtar | / zsync+bsdtar |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
           "---:|"]
    for case in cases:
        stamp = stamps[ARCHIVE_OF[case]]
        tail = (stamp["tail_bytes"] if stamp["appended"] else
                stamp["new_entry_bytes"])
        change = tail + stamp["changed_bytes"]
        for tool in [t for t in tools_of(case) if is_launcher(t)]:
            disk = disk_medians(results[(case, tool)])
            space = disk["space"]
            out.append("| %s | %s | %.1f | %.1f%s | %.1f | %.1f | %.2f | %.1f "
                       "| %.1f | %s | %s | %.2f | %.3f | %.3f |" % (
                           case, tool, stamp["zip_bytes"] / 1e6, tail / 1e6,
                           "" if stamp["appended"] else "*",
                           stamp["changed_bytes"] / 1e6,
                           disk["written"] / 1e6, disk["written"] / change,
                           disk["read"] / 1e6,
                           (disk["read"] - stamp["changed_bytes"]) / MIB,
                           "" if space is None else "%.1f" % (space / 1e6),
                           "" if space is None else "%.2f" % (space / change),
                           med[(case, tool)],
                           med[(case, tool)] / med[(case, BSDTAR)],
                           med[(case, tool)] / med[(case, ZSYNC)]))
    for case in cases:
        said = stamps[ARCHIVE_OF[case]].get("publish_said", [])
        out += ["", "%s: Publish said: %s" % (case, " / ".join(said))]
    if len(cases) == 2:
        small, large = ({t: disk_medians(results[(c, t)])
                         for t in tools_of(c)} for c in cases)
        out += ["", "append-large against append, the Launcher (goals: wall "
                "at most 1.3 times, written the same within 10 %%): wall "
                "%.2f times, written %.2f, read %.2f, fetched %.2f%s." % (
                    med[(cases[1], LAUNCHER)] / med[(cases[0], LAUNCHER)],
                    large[LAUNCHER]["written"] / small[LAUNCHER]["written"],
                    large[LAUNCHER]["read"] / small[LAUNCHER]["read"],
                    fetched[(cases[1], LAUNCHER)] /
                    max(1, fetched[(cases[0], LAUNCHER)]),
                    ", peak extra space %.2f" % (
                        large[LAUNCHER]["space"] / small[LAUNCHER]["space"])
                    if small[LAUNCHER]["space"] else "")]
    return out + [""]


def line_medians(runs, key):
    values = [run[5][key] for run in runs if run[5][key] is not None]
    return statistics.median(values) if values else None


def line_table(args, cache, results, med):
    """The cases through the line proxy, beside the goals they are held to."""
    cases = [c for c in args.cases if is_line(c)]
    if not cases:
        return []
    out = ["Through the line proxy (tests/lineproxy.py in front of nginx: "
           "%g ms round trip unless the case says otherwise, %g Mbit/s each "
           "way shared by all connections, a window of at most 1 MiB per "
           "connection and direction, growing from 10 segments as TCP's slow "
           "start does), medians of %d round(s); requests and bytes from the "
           "proxy's log, all connections together:" % (
               args.line_rtt, args.line_rate, args.line_rounds), ""]
    updates = [c for c in cases if c in LOCAL_OF]
    if updates:
        out += line_update_rows(args, cache, results, med, updates)
    wholes = [c for c in cases if kind_of(c) == "line-whole"]
    if wholes:
        out += line_whole_rows(args, results, med, wholes)
    if "line-cap" in cases:
        out += line_cap_rows(results, med)
    return out


def line_update_rows(args, cache, results, med, updates):
    """The updates through the line, beside the line's bound."""
    rate = args.line_rate * 1e6 / 8  # bytes per second
    out = ["The updates, beside the line's bound (the changed bytes, "
           "every entry that the installed archive lacks alike with its "
           "local header and the central directory and end record, over "
           "the bandwidth, and 4 round trips) and the same update's "
           "time on 127.0.0.1; goals: line-delta at most 1.2 times the "
           "larger of the two and less than zsync + bsdtar, line-many "
           "at most 2 times:", "",
           "| case | tool | wall (s) | requests | through the proxy (MB) "
           "| changed (MB) | bound (s) | on 127.0.0.1 (s) | goal (s) | "
           "wall / goal |", "|---|---|---:|---:|---:|---:|---:|---:|"
           "---:|---:|"]
    against_zsync = []
    for case in updates:
        archive = ARCHIVE_OF[case]
        change = changed_bytes(
            os.path.join(cache.served, archive, "client.zip"),
            cache.kept_zip(archive))
        bound = change / rate + 4 * args.line_rtt / 1000
        local = med.get((LOCAL_OF[case], LAUNCHER))
        goal = (1.2 if case == "line-delta" else 2.0) * max(
            bound, local or 0)
        for tool in tools_of(case):
            runs = results[(case, tool)]
            out.append("| %s | %s | %.2f | %d | %.1f | %.1f | %.2f | %s "
                       "| %s | %s |" % (
                           case, tool, med[(case, tool)],
                           line_medians(runs, "requests"),
                           line_medians(runs, "to_client") / 1e6,
                           change / 1e6, bound,
                           "" if local is None else "%.2f" % local,
                           "%.2f" % goal if is_launcher(tool) else "",
                           "%.2f" % (med[(case, tool)] / goal)
                           if is_launcher(tool) else ""))
        against_zsync.append("%s %.2f" % (
            case, med[(case, LAUNCHER)] / med[(case, ZSYNC)]))
    out += ["", "The Launcher against zsync + bsdtar: %s." % ", ".join(
        against_zsync), ""]
    return out


def line_whole_rows(args, results, med, wholes):
    """The first installs through the line: the download's throughput."""
    rate = args.line_rate * 1e6 / 8
    out = ["First installs of mixed: the download's throughput, the "
           "archive's bytes over the time from the first request for "
           "client.zip forwarded to the last byte delivered, and its "
           "share of the line's rate (goal: the Launcher at least "
           "90 %):", "",
           "| round trip (ms) | tool | wall (s) | requests | connections "
           "| most at once | throughput (MB/s) | share of the line |",
           "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for case in wholes:
        for tool in tools_of(case):
            runs = results[(case, tool)]
            throughput = line_medians(runs, "throughput")
            out.append("| %g | %s | %.2f | %d | %d | %d | %.2f | %.0f %% |"
                       % (float(case.split("@")[1]), tool,
                          med[(case, tool)], line_medians(runs, "requests"),
                          line_medians(runs, "connections"),
                          line_medians(runs, "peak_open"),
                          throughput / 1e6, 100 * throughput / rate))
    out += [""]
    return out


def line_cap_rows(results, med):
    """The first install under LAUNCHER_MAX_SPEED: the bytes of each
    second."""
    out = ["A first install of %d MB with LAUNCHER_MAX_SPEED=%s, beside "
           "curl --limit-rate %d: the bytes delivered in each whole "
           "second of the download (from the proxy's 100 ms bins, from "
           "its first byte to its last), all rounds together, against "
           "%d (goal: every second within %d %%):" % (
               CAP_FILES * CAP_FILE_SIZE / 1e6, CAP_SPEED, CAP_BYTES,
               CAP_BYTES, CAP_TOLERANCE * 100), "",
           "| tool | wall (s) | seconds | least (MB) | most (MB) | "
           "within %d %% |" % (CAP_TOLERANCE * 100),
           "|---|---:|---:|---:|---:|---:|"]
    for tool in tools_of("line-cap"):
        seconds = [b for run in results[("line-cap", tool)]
                   for b in download_seconds(run[5])]
        inside = sum(abs(b - CAP_BYTES) <= CAP_TOLERANCE * CAP_BYTES
                     for b in seconds)
        out.append("| %s | %.2f | %d | %.2f | %.2f | %d of %d |" % (
            tool, med[("line-cap", tool)], len(seconds),
            min(seconds, default=0) / 1e6, max(seconds, default=0) / 1e6,
            inside, len(seconds)))
    out += [""]
    return out


def report(args, cache, stamps, results, sync, total_seconds, self_stamp,
           self_results):
    med = {k: statistics.median(v[0] for v in runs)
           for k, runs in results.items()}
    cpu = {k: statistics.median(v[1] for v in runs)
           for k, runs in results.items()}
    rss = {k: max(v[2] for v in runs) for k, runs in results.items()}
    classic = [c for c in args.cases if c not in RANGED and not is_line(c)]
    out = ["| case | content | %s | Launcher / best other | Launcher peak RSS (MB) |"
           % " | ".join("%s (s)" % t for t in TOOLS),
           "|---|---|%s---:|---:|" % ("---:|" * len(TOOLS))] if classic else []
    for case in classic:
        best = min(med[(case, t)] for t in TOOLS[1:])
        out.append("| %s | %s | %s | %.2f | %.1f |" % (
            case, describe(case, stamps[ARCHIVE_OF[case]]),
            " | ".join("%.2f" % med[(case, t)] for t in TOOLS),
            med[(case, LAUNCHER)] / best, rss[(case, LAUNCHER)] * KIB / 1e6))
    if args.cases:
        out += ["", "Medians of %d round(s)%s, wall time from the start of "
                "the first command to the end of the last; the order of the "
                "tools rotates each round. The Launcher's time includes "
                "fetching version.txt and starting client.exe." % (
                    args.rounds, " (the cases through the line proxy: %d)" %
                    args.line_rounds if any(is_line(c) for c in args.cases)
                    else ""), ""]
    fetched = {k: statistics.median(v[3] for v in runs)
               for k, runs in results.items()}
    ranged = [c for c in args.cases if c in RANGED]
    if ranged:
        out += ["Updates by ranges and resumed downloads, medians (the bytes "
                "each command fetched, from nginx's access log):", "",
                "| case | tool | wall (s) | / curl+bsdtar | fetched (MB) | "
                "peak RSS (MB) |", "|---|---|---:|---:|---:|---:|"]
        for case in ranged:
            for tool in tools_of(case):
                out.append("| %s | %s | %.2f | %.2f | %.1f | %.1f |" % (
                    case, tool, med[(case, tool)],
                    med[(case, tool)] / med[(case, BSDTAR)],
                    fetched[(case, tool)] / 1e6,
                    rss[(case, tool)] * KIB / 1e6))
        out += [""]
    out += line_table(args, cache, results, med)
    out += disk_table(args, results) if results else []
    out += append_table(args, stamps, results, med, fetched)
    out += self_update_table(args, self_stamp, self_results)
    if args.pin:
        out += ["Every command pinned to CPUs %s (taskset -c %s)." % (
            args.pin_cpus, args.pin_cpus), ""]
    if classic:
        out += ["CPU time (user + system, s), medians:", "",
                "| case | %s |" % " | ".join(TOOLS),
                "|---|%s" % ("---:|" * len(TOOLS))]
    for case in classic:
        out.append("| %s | %s |" % (case, " | ".join(
            "%.2f" % cpu[(case, t)] for t in TOOLS)))
    if sync:
        out += ["", "The Launcher's waits for the disk (one more run each, under "
                "strace; curl, bsdtar and unzip make none of these calls):", "",
                "| case | run (s) | fsync (s) | sync_file_range (s) | "
                "syncfs (s) | share of the run |",
                "|---|---:|---:|---:|---:|---:|"]
        for case in classic:
            wall, spent = sync[case]
            total = sum(spent.values())
            out.append("| %s | %.2f | %.2f | %.2f | %.2f | %.0f%% |" % (
                case, wall, spent.get("fsync", 0.0) + spent.get("fdatasync", 0.0),
                spent.get("sync_file_range", 0.0), spent.get("syncfs", 0.0),
                100 * total / wall))
    if args.baseline and args.cases:
        out += ["", "The launcher before and after, in the same rounds (before: "
                "%s), medians:" % args.baseline, "",
                "| case | before (s) | after (s) | after / before | "
                "before, spread (s) | after, spread (s) | peak RSS before / "
                "after (MB) |", "|---|---:|---:|---:|---|---|---:|"]
        for case in args.cases:
            walls = {t: [v[0] for v in results[(case, t)]]
                     for t in (BEFORE, LAUNCHER)}
            out.append("| %s | %.2f | %.2f | %.2f | %.2f to %.2f | %.2f to "
                       "%.2f | %.1f / %.1f |" % (
                           case, med[(case, BEFORE)], med[(case, LAUNCHER)],
                           med[(case, LAUNCHER)] / med[(case, BEFORE)],
                           min(walls[BEFORE]), max(walls[BEFORE]),
                           min(walls[LAUNCHER]), max(walls[LAUNCHER]),
                           rss[(case, BEFORE)] * KIB / 1e6,
                           rss[(case, LAUNCHER)] * KIB / 1e6))
    out += ["", "Machine:", ""]
    out += ["- %s: %s" % item for item in machine(cache)]
    out += ["", "Tools:", ""]
    out += ["- %s: %s" % item for item in versions(args)]
    out += ["", "All runs (wall s):", ""]
    for case in args.cases:
        for tool in tools_of(case):
            out.append("- %s, %s: %s" % (case, tool, ", ".join(
                "%.2f" % v[0] for v in results[(case, tool)])))
    out += ["", "Benchmark run: %.0f s." % total_seconds]
    text = "\n".join(out) + "\n"
    print("\n" + text)
    with open(args.out, "w") as f:
        f.write(text)
    print("Written to %s" % args.out)
    # Each run: wall s, CPU s, peak RSS KiB, bytes fetched, then the disk
    # figures (IO_FIELDS and peak_extra_space, in bytes), which files kept
    # before they were measured lack.
    saved = {"rounds": args.rounds, "pin": args.pin, "source": args.source,
             "line": {"rtt_ms": args.line_rtt, "rate_mbit": args.line_rate,
                      "rounds": args.line_rounds},
             "machine": machine(cache),
             "cases": {case: {tool: results[(case, tool)]
                              for tool in tools_of(case)}
                       for case in args.cases},
             "releases": {case: {k: stamps[ARCHIVE_OF[case]][k] for k in (
                 "zip_bytes", "old_zip_bytes", "appended", "tail_bytes",
                 "new_entry_bytes", "changed_bytes", "publish_said")}
                 for case in args.cases if case in APPEND_SCALE}}
    if self_results:
        # Each run: update wall s, CPU s, peak RSS KiB, seconds per start
        # with nothing to update, then, for the release that carries a
        # launcher (else None), seconds per self-test and of a start that
        # updates only the launcher.
        saved["self_update"] = {
            "starts": args.self_starts,
            "zip_bytes": self_stamp["zip_bytes"],
            "runs": {"%s, %s" % v: runs for v, runs in self_results.items()}}
    with open(results_json(args.out), "w") as f:
        json.dump(saved, f, indent=1)
    print("Written to %s" % results_json(args.out))
    return saved


def results_json(report_path):
    """Where the runs behind a report are kept, for drawing them again."""
    return os.path.splitext(report_path)[0] + ".json"


# ---------------------------------------------------------------- chart

TOOL_COLOURS = {LAUNCHER: "#d62728", BEFORE: "#ff9896", BSDTAR: "#1f77b4",
                UNZIP: "#7f7f7f",
                ZSYNC: "#2ca02c"}
CHART_PANEL_INCHES = (2.6, 3.4)
CHART_DPI = 110


def draw_chart(saved, path):
    """Draws one panel per case, the tools' median wall times as bars side by
    side, the launcher first, each with the spread of its rounds; the title
    names the machine. matplotlib is imported here, so that the benchmark
    runs without it when no chart is asked for."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("Drawing the chart needs matplotlib in %s (Debian's "
                 "/usr/bin/python3: apt-get install python3-matplotlib)"
                 % sys.executable)
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    cases = list(saved["cases"])
    figure, axes = plt.subplots(
        1, len(cases), squeeze=False,
        figsize=(CHART_PANEL_INCHES[0] * len(cases) + 0.4,
                 CHART_PANEL_INCHES[1]))
    for ax, case in zip(axes[0], cases):
        tools = list(saved["cases"][case])
        walls = [[run[0] for run in saved["cases"][case][t]] for t in tools]
        medians = [statistics.median(w) for w in walls]
        ax.bar(range(len(tools)), medians,
               color=[TOOL_COLOURS.get(t, "#999999") for t in tools],
               yerr=[[m - min(w) for m, w in zip(medians, walls)],
                     [max(w) - m for m, w in zip(medians, walls)]],
               capsize=3 if saved["rounds"] > 1 else 0,
               error_kw={"ecolor": "#555555", "elinewidth": 1})
        for x, m in enumerate(medians):
            # Beside the whisker, which runs through the bar's middle.
            ax.annotate("%.2f" % m, (x, m), xytext=(4, 2),
                        textcoords="offset points", ha="left", fontsize=8)
        ax.set_xticks(range(len(tools)))
        ax.set_xticklabels([t.replace("+", "\n+ ").replace(" before", "\nbefore")
                            for t in tools],
                           fontsize=8)
        best = min(m for t, m in zip(tools, medians) if not is_launcher(t))
        ax.set_title("%s\nLauncher %.2f\u00d7 the best other" % (
            case, medians[0] / best), fontsize=9)
        ax.set_ylim(0, max(max(w) for w in walls) * 1.18)
        ax.spines[["top", "right"]].set_visible(False)
        ax.tick_params(axis="y", labelsize=8)
    axes[0][0].set_ylabel("wall time (s), lower is better", fontsize=8)
    machine_of = dict(saved["machine"])
    figure.suptitle(
        "%s, %s, %s, Linux %s%s; launcher at %s\n"
        "median of %d round(s); whiskers: fastest and slowest round" % (
            machine_of.get("CPU", "?"), machine_of.get("RAM", "?"),
            machine_of.get("file system of the working folders",
                           "?").split(" ")[0],
            machine_of.get("kernel", "?").split("-")[0],
            ", every command on %d cores" % saved["pin"] if saved["pin"]
            else "", saved["source"], saved["rounds"]),
        fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=CHART_DPI)
    plt.close(figure)
    print("Chart written to %s" % path)


# ---------------------------------------------------------------- main


def check_tools(args):
    missing = sorted({pkg for tool, pkg in REQUIRED.items()
                      if shutil.which(tool) is None})
    if missing:
        sys.exit("Missing tools; install them with:\n  apt-get install %s"
                 % " ".join(missing))
    if args.sync_cost and shutil.which("strace") is None:
        sys.exit("strace is missing (apt-get install strace), or pass "
                 "--no-sync-cost")
    if args.perf and shutil.which("perf") is None:
        sys.exit("perf is missing (apt-get install linux-perf)")
    if args.chart and importlib.util.find_spec("matplotlib") is None:
        sys.exit("--chart needs matplotlib in %s (Debian's /usr/bin/python3: "
                 "apt-get install python3-matplotlib)" % sys.executable)
    if not os.access(args.launcher, os.X_OK):
        sys.exit("No launcher at %s" % args.launcher)
    if ((args.self_update or any(c in APPEND_SCALE for c in args.cases)) and
            not os.access(args.publish, os.X_OK)):
        sys.exit("No Publish at %s" % args.publish)


def build_launcher(args):
    """Brings the default launcher (and Publish, when the append cases want
    the default one) up to date with the working tree, so that a run never
    times an old build nor makes releases with an old Publish."""
    targets = []
    if args.build and not args.generate:
        targets.append("Launcher")
    if args.build_publish and (args.self_update or any(
            c in APPEND_SCALE for c in args.cases)):
        targets.append("Publish")
    if not targets:
        return
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        sys.exit("Building the launcher needs cmake and ninja-build "
                 "(scripts/install-deps.sh), or pass --launcher (and "
                 "--publish)")
    build = os.path.join(REPO, "build-bench")
    # A test build: the signed cases give the launcher its keys through the
    # environment.
    steps = [["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DLAUNCHER_BUILD_TESTS=OFF", "-DLAUNCHER_TEST_OVERRIDES=ON"],
             ["cmake", "--build", build, "--target"] + targets]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s%s" % (" ".join(step), done.stdout,
                                           done.stderr))


def expand_line_cases(args):
    """The cases to run: a line update pulls in the same update on
    127.0.0.1 (before it, unless asked for already), and line-whole becomes
    one case at each of its round trips."""
    cases = []
    for case in args.cases:
        local = LOCAL_OF.get(case)
        if local and local not in args.cases and local not in cases:
            cases.append(local)
        if case == "line-whole":
            for rtt in sorted({args.line_rtt, args.line_far_rtt}):
                name = "line-whole@%g" % rtt
                ARCHIVE_OF[name] = ARCHIVE_OF[case]
                cases.append(name)
        elif case not in cases:
            cases.append(case)
    return cases


def parse_args():
    cache = os.environ.get("LAUNCHER_BENCH_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
        "launcher-bench")
    parser = argparse.ArgumentParser(
        description="Times the launcher against curl with bsdtar and with "
                    "unzip.")
    parser.add_argument("--rounds", type=int,
                        default=int(os.environ.get("LAUNCHER_BENCH_ROUNDS", 5)),
                        help="rounds, each timing every tool on every case "
                             "(default $LAUNCHER_BENCH_ROUNDS or 5)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help="comma separated, of %%(default)s (quick: "
                             "--rounds 1 --cases mixed), and of %s, which "
                             "the default leaves out" % ",".join(
                                 LINE_CASES + OTHER_CASES))
    parser.add_argument("--line-rtt", type=float, default=80,
                        help="the round trip of the line cases, ms "
                             "(default %(default)s)")
    parser.add_argument("--line-far-rtt", type=float, default=200,
                        help="the second round trip of line-whole, ms "
                             "(default %(default)s)")
    parser.add_argument("--line-rate", type=float, default=100,
                        help="the bandwidth of the line cases, Mbit/s each "
                             "way (default %(default)s)")
    parser.add_argument("--line-rounds", type=int, default=2,
                        help="rounds of the line cases (default "
                             "%(default)s)")
    parser.add_argument("--self-starts", type=int, default=20,
                        help="the starts in a row with nothing to update "
                             "that each self-update run times (default "
                             "%(default)s)")
    parser.add_argument("--launcher", default=os.environ.get(
        "LAUNCHER_BENCH_BIN"), help="the launcher to time (default: build "
        "%s/build-bench, RelWithDebInfo, and time its Launcher)" % REPO)
    parser.add_argument("--baseline", default=os.environ.get(
        "LAUNCHER_BENCH_BASELINE"), help="another launcher build to time in "
        "the same rounds, reported as the figures before and after")
    parser.add_argument("--cache", default=cache,
                        help="archives and working folders (default %(default)s)")
    parser.add_argument("--out", help="the results (default <cache>/results.md)")
    parser.add_argument("--no-sync-cost", dest="sync_cost",
                        action="store_false",
                        help="skip the launcher's run under strace")
    parser.add_argument("--perf", action="store_true",
                        help="also record one launcher run per case with perf")
    parser.add_argument("--pin", type=int, metavar="N",
                        help="run every command on the first N CPUs this "
                             "process may use (taskset), e.g. --pin 2")
    parser.add_argument("--publish", default=os.environ.get(
        "LAUNCHER_BENCH_PUBLISH"), help="the Publish that makes the append "
        "cases' releases (default: build %s/build-bench's); another one "
        "makes them again" % REPO)
    parser.add_argument("--no-space", dest="space", action="store_false",
                        help="do not sample the working folder's space "
                             "during the runs (the sampling thread takes a "
                             "share of one core)")
    parser.add_argument("--generate", action="store_true",
                        help="only generate the archives")
    parser.add_argument("--chart", metavar="PNG",
                        help="also draw the wall times as a bar chart, the "
                             "launcher beside its peers on each case "
                             "(needs python3-matplotlib)")
    parser.add_argument("--chart-from", metavar="JSON",
                        help="draw --chart from the runs a former benchmark "
                             "kept (results.json beside its report) instead "
                             "of running")
    args = parser.parse_args()
    if args.chart_from and not args.chart:
        parser.error("--chart-from needs --chart")
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    known = CASES + LINE_CASES + OTHER_CASES
    unknown = [c for c in args.cases if c not in known]
    if unknown or not args.cases:
        parser.error("unknown case %s; the cases are %s" % (
            ",".join(unknown), ",".join(known)))
    args.self_update = SELF_UPDATE in args.cases
    args.cases = [c for c in args.cases if c != SELF_UPDATE]
    if args.self_starts < 1:
        parser.error("--self-starts must be at least 1")
    if args.rounds < 1 or args.line_rounds < 1:
        parser.error("--rounds and --line-rounds must be at least 1")
    if args.line_rtt < 0 or args.line_far_rtt < 0 or args.line_rate <= 0:
        parser.error("the line's round trips must be at least 0, its rate "
                     "above 0")
    args.cases = expand_line_cases(args)
    args.build = not args.launcher
    if args.build:
        args.launcher = os.path.join(REPO, "build-bench", "tools", "Launcher",
                                     "Launcher")
    args.launcher = os.path.abspath(args.launcher)
    args.build_publish = not args.publish
    if args.build_publish:
        args.publish = os.path.join(REPO, "build-bench", "tools", "Publish",
                                    "Publish")
    args.publish = os.path.abspath(args.publish)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        global WITH_BASELINE
        WITH_BASELINE = True
    args.cache = os.path.abspath(args.cache)
    args.pin_command = []
    args.free_cpus = None  # where the space sampler runs: anywhere
    if args.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if not 1 <= args.pin <= len(cpus):
            parser.error("--pin takes 1 to %d" % len(cpus))
        args.pin_cpus = ",".join(str(c) for c in cpus[:args.pin])
        args.pin_command = ["taskset", "-c", args.pin_cpus]
        args.free_cpus = set(cpus[args.pin:]) or None
    args.out = os.path.abspath(args.out or os.path.join(
        args.cache, "results-pin%d.md" % args.pin if args.pin else
        "results.md"))
    return args


def main():
    args = parse_args()
    if args.chart_from:
        with open(args.chart_from) as f:
            draw_chart(json.load(f), args.chart)
        return
    build_launcher(args)
    args.source = launcher_source()
    check_tools(args)
    # A terminating signal unwinds like Ctrl-C, so the server is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    cache = Cache(args.cache, args.publish)
    os.makedirs(cache.root, exist_ok=True)
    stamps = prepare(cache, sorted({ARCHIVE_OF[c] for c in args.cases}))
    self_stamp = (self_update_releases(cache, args.launcher)
                  if args.self_update else None)
    if args.generate:
        return
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", cache.root])
    if fs in ("tmpfs", "ramfs"):
        print("Warning: %s is on %s; the times say nothing about a disk."
              % (cache.root, fs))
    started = time.monotonic()
    server = Server(cache.served, os.path.join(cache.root, "nginx"))
    bench = Bench(args, cache, stamps, server)
    try:
        results = bench.rounds() if args.cases else {}
        self_results = (SelfUpdateBench(bench, self_stamp).rounds()
                        if args.self_update else {})
        sync = ({c: bench.sync_cost(c) for c in args.cases
                 if c not in RANGED and not is_line(c)}
                if args.sync_cost else {})
        if args.perf:
            for case in args.cases:
                bench.profile(case)
    except Failure as failure:
        sys.exit("\n%s" % failure)
    finally:
        server.stop()
        remove(cache.work)
    saved = report(args, cache, stamps, results, sync,
                   time.monotonic() - started, self_stamp, self_results)
    if args.chart:
        draw_chart(saved, args.chart)


if __name__ == "__main__":
    main()
