#!/usr/bin/env python3
"""Checks the segment tables of a release archive by hand, as
docs/release-format.md describes them, with Python's standard library: the
entry launcher/segments (its header, whole rows; zipfile checks its CRC-32),
and for every entry whose central directory record carries the field 0x5354
of version 2, the table it points at: each segment's length, CRC-32 and id
(BLAKE2b of 16 bytes) against the entry's bytes, and its compressed bytes,
from its offset to the next one's, inflated on their own. Prints a line for
each segmented entry and exits with 1 at the first thing that does not
check.

    scripts/check-segments.py release/client.zip
"""
import hashlib
import struct
import sys
import zipfile
import zlib

FIELD_ID = 0x5354
TABLES = "launcher/segments"
HEADER = b"TSTABLE2"
ROW = 32


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def extra_fields(extra):
    """The (header ID, data) of each field of a record's extra field."""
    at = 0
    while at + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, at)
        yield ident, extra[at + 4:at + 4 + size]
        at += 4 + size


def compressed_bytes(archive_file, info):
    """The entry's data as it lies in the archive, after its local header."""
    archive_file.seek(info.header_offset)
    header = archive_file.read(30)
    name_size, extra_size = struct.unpack_from("<HH", header, 26)
    archive_file.seek(info.header_offset + 30 + name_size + extra_size)
    return archive_file.read(info.compress_size)


def check_entry(archive, archive_file, info, tables, field):
    if len(field) != 13:
        fail("%s: a field of %d bytes" % (info.filename, len(field)))
    at, count = struct.unpack_from("<QI", field, 1)
    if at < len(HEADER) or (at - len(HEADER)) % ROW or count == 0 or \
            at + count * ROW > len(tables):
        fail("%s: a table off the rows of %s" % (info.filename, TABLES))
    rows = [struct.unpack_from("<QII16s", tables, at + k * ROW)
            for k in range(count)]
    content = archive.read(info.filename)
    data = compressed_bytes(archive_file, info)
    start = 0
    for k, (offset, length, crc, ident) in enumerate(rows):
        end = rows[k + 1][0] if k + 1 < count else len(data)
        piece = content[start:start + length]
        if (k == 0 and offset != 0) or end <= offset or len(piece) != length:
            fail("%s: segment %d does not lie where its row says"
                 % (info.filename, k))
        if zlib.crc32(piece) != crc:
            fail("%s: segment %d has another CRC-32" % (info.filename, k))
        if hashlib.blake2b(piece, digest_size=16).digest() != ident:
            fail("%s: segment %d has another id" % (info.filename, k))
        inflater = zlib.decompressobj(-15)
        if inflater.decompress(data[offset:end]) + inflater.flush() != piece:
            fail("%s: segment %d does not inflate on its own"
                 % (info.filename, k))
        start += length
    if start != info.file_size:
        fail("%s: its segments do not add up to its size" % info.filename)
    print("%s: %d segments" % (info.filename, count))


def main(path):
    archive = zipfile.ZipFile(path)
    names = archive.namelist()
    tables = archive.read(TABLES) if TABLES in names else b""
    if names.count(TABLES) > 1:
        fail("two entries %s" % TABLES)
    if tables and (tables[:len(HEADER)] != HEADER or
                   (len(tables) - len(HEADER)) % ROW):
        fail("%s is not a header and whole rows" % TABLES)
    with open(path, "rb") as archive_file:
        for info in archive.infolist():
            for ident, field in extra_fields(info.extra):
                if ident == FIELD_ID and field[:1] == b"\x02":
                    check_entry(archive, archive_file, info, tables, field)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        fail("usage: check-segments.py <archive>")
    try:
        main(sys.argv[1])
    except (OSError, zipfile.BadZipFile, zlib.error, struct.error) as e:
        fail(str(e))
