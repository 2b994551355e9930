"""The bytes of the releases' files, made from seeds (text cut from TEXT, a
made-up vocabulary's lines; random bytes; the client's script), and the zip
archives that hold them, written with fixed timestamps so that a generation
comes out the same each time. The workers that deflate the entries fork
from a pool after TEXT is set (make_text())."""

import hashlib
import os
import random
import struct
import zipfile
import zlib

from .cases import CLIENT_SCRIPT, GIB, MIB, TOP_FOLDER


DEFLATE_LEVEL = 6
# 2024-01-01 00:00:00 in MS-DOS form, for every entry.
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
DOS_TIME = 0
STORED, DEFLATED = 0, 8
UNIX_HOST = 3

HUGE_NAME = "data/world.pak"
HUGE_SIZE = GIB
# The huge entry is deflated in pieces on all cores, each ending on a sync
# flush so that the pieces join into one valid stream.
HUGE_PIECE = 16 * MIB

# The header ID and layout of Publish's segment table (lib/
# segments.h): version 1, segment size, count, then per segment its
# compressed offset from the start of the entry's data and its CRC-32.
SEGMENT_FIELD_ID = 0x5354

# Text the compressible files are cut from; built before the workers fork.
TEXT = b""


def vocabulary(rng):
    """A made-up vocabulary of 6,000 words and their weights, the commonest
    first (a word's weight falls as its rank grows, as in real text)."""
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    letter_weights = list(range(len(letters), 0, -1))
    vocab = ["".join(rng.choices(letters, letter_weights, k=rng.randint(2, 11)))
             for _ in range(6000)]
    return vocab, [1.0 / (r + 1) for r in range(len(vocab))]


def text_lines(rng, words):
    """`words` as lines of 3 to 14 words, with now and then a line that sets
    a key to a number, as scripts and configs hold."""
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


def make_text():
    """About 6 MB of text-like lines: words of a skewed vocabulary, numbers
    and keys, so that deflate does about as well as on scripts and configs."""
    rng = random.Random("text")
    vocab, weights = vocabulary(rng)
    return text_lines(rng, rng.choices(vocab, weights, k=1_000_000))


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
