"""The pack cases' releases: a few hundred small files and one large pack
of assets (random and text-like, a few KiB to a few MiB each, concatenated),
the three changes made to the pack, the releases Publish makes of each (a
full archive in a fresh folder, and one appended to the installed release),
and the peers' files made from the new pack: zsync's control file, casync's
index (its chunks in one store per pack size) and zchunk's file.

Everything is made from seeds, so a generation comes out the same each
time; it is made again when the generator or Publish changes."""

import itertools
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from .cases import (CLIENT_PROGRAM, CLIENT_SCRIPT, GIB, INSTALLED_TEXT, KIB,
                    MIB, PACK_CHANGES, PACK_SCALE, RELEASE_TEXT)
from . import contents
from .contents import content, same_prefix, vocabulary, write_file
from .releases import MIXED_FOLDERS, run_publish
from .runner import remove


# Raise this whenever a pack case's trees or releases would come out
# different: they are then made again.
PACK_GENERATOR_VERSION = 1

PACK_NAME = "data/assets.pak"
PACK_FILE = os.path.basename(PACK_NAME)  # the peers' copy of it
SMALL_FILES = 300
SMALL_MIN_SIZE, SMALL_MAX_SIZE = KIB, 2 * MIB
ASSET_MIN_SIZE, ASSET_MAX_SIZE = 4 * KIB, 4 * MIB

# The assets the changes replace: one of 2 MiB (a texture, random) at 40 %
# of the pack, so that the longer change moves the 60 % after it, and ten of
# 16 MiB in all, spread over the pack, random and text in turn.
HOT_SIZE, HOT_AT = 2 * MIB, 0.4
LONGER_BY = 100 * KIB
TEN_SIZES = [s * MIB // 4 for s in (2, 4, 6, 8, 10, 3, 5, 7, 9, 10)]

# Until the installed release exists: the share of the tree its archive is
# taken to be, for the space a generation needs (0.69 measured).
GUESSED_ZIP_SHARE = 0.75
# A change's releases and peers' files larger than this are removed after
# the case's rounds (pack4's take about 16 GB each), so that a run never
# holds more than one of them.
PACK_KEEP_BYTES = 6 * 10**9
COPY_PIECE = 16 * MIB
END_RECORD, ZIP64_LOCATOR, ZIP64_END = 0x06054B50, 0x07064B50, 0x06064B50


def pack_bytes(scale):
    return scale * GIB


# What the text assets are made of: the vocabulary of the other cases' text
# (contents.make_text), each asset its own lines, so that no asset's text is
# found in another (as slices of contents.TEXT would be, which zsync, casync
# and zchunk would find in the old pack).
_WORDS = None


def fresh_text(seed, size):
    global _WORDS
    if _WORDS is None:
        vocab, weights = vocabulary(random.Random("text"))
        _WORDS = vocab, list(itertools.accumulate(weights))
    vocab, cumulative = _WORDS
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        # About 7 bytes a word with its space.
        words = rng.choices(vocab, cum_weights=cumulative,
                            k=max(1000, (size - len(out)) // 7 + 1))
        out += contents.text_lines(rng, words)
    return bytes(out[:size])


def asset_bytes(asset):
    """Worker: the bytes of an asset ({"kind", "seed", "size"})."""
    if asset["kind"] == "random":
        return random.Random(asset["seed"]).randbytes(asset["size"])
    return fresh_text(asset["seed"], asset["size"])


def pack_assets(scale):
    """The installed pack's assets, in order, and the indexes of the hot one
    and of the ten: sizes log-uniform between ASSET_MIN_SIZE and
    ASSET_MAX_SIZE, random and text in turn, the last cut so that the pack
    holds exactly pack_bytes(scale)."""
    rng = random.Random("pack:%d" % scale)
    low, high = math.log(ASSET_MIN_SIZE), math.log(ASSET_MAX_SIZE)
    sizes = []
    while sum(sizes) < pack_bytes(scale):
        sizes.append(int(math.exp(rng.uniform(low, high))))
    # The assets put in at their places may leave the last ones beyond the
    # pack's size: then there are fewer.
    count = len(sizes)
    while True:
        assets = [{"kind": "text" if i % 2 else "random",
                   "seed": "pack:%d:%d" % (scale, i), "size": size}
                  for i, size in enumerate(sizes[:count])]
        hot = int(HOT_AT * count)
        assets[hot].update(kind="random", size=HOT_SIZE)
        ten = [int((k + 0.5) / len(TEN_SIZES) * count) for k in
               range(len(TEN_SIZES))]
        for k, i in enumerate(ten):
            assets[i].update(kind="text" if k % 2 else "random",
                             size=TEN_SIZES[k])
        rest = pack_bytes(scale) - sum(a["size"] for a in assets[:-1])
        if rest > 0:
            break
        count -= 1
    assert count - 1 not in ten + [hot]
    assets[-1]["size"] = rest
    return assets, hot, ten


def changed_assets(assets, hot, ten, change):
    """The assets a change replaces: index -> the new asset."""
    if change == "ten":
        return {i: dict(assets[i], seed=assets[i]["seed"] + ":new")
                for i in ten}
    size = HOT_SIZE + (LONGER_BY if change == "longer" else 0)
    return {hot: dict(assets[hot], seed=assets[hot]["seed"] + ":new",
                      size=size)}


def small_entries():
    """The release's small files beside the pack, sized as mixed's are
    (evenly spaced quantiles of a log-uniform spread), half text, half
    random; and client.exe."""
    rng = random.Random("pack-small")
    low, high = math.log(SMALL_MIN_SIZE), math.log(SMALL_MAX_SIZE)
    entries = [{"path": CLIENT_PROGRAM, "kind": "exe", "seed": "",
                "size": len(CLIENT_SCRIPT), "mode": 0o755}]
    for i in range(SMALL_FILES):
        kind = "text" if i % 2 == 0 else "random"
        entries.append({
            "path": "%s/small%03d.%s" % (rng.choice(MIXED_FOLDERS), i,
                                         "txt" if kind == "text" else "bin"),
            "kind": kind, "seed": "pack-small:%d" % i, "mode": 0o644,
            "size": int(math.exp(low + (high - low) * (i + 0.5) /
                                 SMALL_FILES))})
    return entries


def write_small(job):
    """Worker: writes a small file into the tree; its manifest row."""
    entry, root = job
    data = content(entry["kind"], entry["seed"], entry["size"])
    write_file(os.path.join(root, entry["path"]), data, entry["mode"])
    return [entry["path"], len(data), zlib.crc32(data), entry["mode"]]


def write_old_pack(pool, path, assets):
    """Writes the installed pack; returns its CRC-32."""
    crc = 0
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        for data in pool.imap(asset_bytes, assets, chunksize=4):
            crc = zlib.crc32(data, crc)
            out.write(data)
    return crc


def write_new_pack(old_path, path, assets, changed):
    """Writes the changed pack: the installed pack's bytes, the changed
    assets' new bytes in their place. Returns its size and CRC-32."""
    crc, size = 0, 0
    with open(old_path, "rb") as old, open(path, "wb") as out:
        def put(data):
            nonlocal crc, size
            crc = zlib.crc32(data, crc)
            size += len(data)
            out.write(data)

        for i, asset in enumerate(assets):
            if i in changed:
                old.seek(asset["size"], os.SEEK_CUR)
                put(asset_bytes(changed[i]))
                continue
            left = asset["size"]
            while left:
                piece = old.read(min(left, COPY_PIECE))
                put(piece)
                left -= len(piece)
    return size, crc


def end_bytes(path):
    """The bytes from the archive's central directory to its end: its
    directory, the Zip64 records when there are any, the end record and the
    comment (the signature)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - 22 - 0xFFFF))
        tail = f.read()
        end = tail.rfind(struct.pack("<I", END_RECORD))
        directory = struct.unpack("<I", tail[end + 16:end + 20])[0]
        locator = end - 20
        if (directory == 0xFFFFFFFF and locator >= 0 and
                struct.unpack("<I", tail[locator:locator + 4])[0] ==
                ZIP64_LOCATOR):
            f.seek(struct.unpack("<Q", tail[locator + 8:locator + 16])[0])
            record = f.read(56)
            if struct.unpack("<I", record[:4])[0] == ZIP64_END:
                directory = struct.unpack("<Q", record[48:56])[0]
    return size - directory


def start_all(commands):
    """Starts the commands side by side (each is single-threaded), their
    output into files of their own, so that none waits on a full pipe."""
    running = []
    for command in commands:
        said = tempfile.TemporaryFile()
        running.append((command, said, subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=said,
            stderr=subprocess.STDOUT)))
    return running


def wait_all(running):
    """Waits for the commands start_all() started; ends the benchmark with
    the output of the first that failed."""
    failed = []
    for command, said, process in running:
        code = process.wait()
        said.seek(0)
        if code != 0:
            failed.append("%s failed (%d):\n%s" % (
                " ".join(command), code,
                said.read().decode(errors="replace")[-2000:]))
        said.close()
    if failed:
        sys.exit(failed[0])


def timed_publish(publish, arguments):
    started = time.monotonic()
    said = run_publish(publish, arguments)
    return time.monotonic() - started, said.strip().splitlines()


class PackReleases:
    """The releases of one pack size ("pack" or "pack4") in the cache: the
    installed one and each change's, with their stamps.

      packs/<prefix>/old/                the installed release's tree
      packs/<prefix>/old.zck             zchunk's file of the installed pack
      packs/<prefix>/<change>/           the next release's tree
      served/<prefix>-installed/         the installed release (Publish,
                                         signed, release 1)
      served/<prefix>-<change>-full/     the next one, full, in a fresh folder
      served/<prefix>-<change>-append/   the next one appended to the
                                         installed one
      served/<prefix>-<change>-peers/    the new pack, its .zsync, .caibx and
                                         .zck
      served/<prefix>-store/             casync's chunks, of every new pack"""

    def __init__(self, cache, prefix):
        self.cache = cache
        self.prefix = prefix
        self.scale = PACK_SCALE[prefix]
        self.root = os.path.join(cache.root, "packs", prefix)
        self.key = os.path.join(cache.root, "append-signing.key")

    def served(self, name):
        return os.path.join(self.cache.served, "%s-%s" % (self.prefix, name))

    def tree(self, change=None):
        return os.path.join(self.root, change or "old")

    def old_zck(self):
        return os.path.join(self.root, "old.zck")

    def stamp_path(self, change=None):
        return os.path.join(self.root, "%s.json" % (change or "installed"))

    def load(self, change=None):
        """The stamp of the installed release (or of a change's), or None
        when it is missing or out of date."""
        try:
            with open(self.stamp_path(change)) as f:
                stamp = json.load(f)
        except (OSError, ValueError):
            return None
        if (stamp.get("generator") != PACK_GENERATOR_VERSION or
                stamp.get("publish") != self.cache.publish_identity()):
            return None
        if change is not None:
            installed = self.load()
            if installed is None or stamp.get("installed") != installed["made"]:
                return None
        return stamp

    def save(self, stamp, change=None):
        path = self.stamp_path(change)
        with open(path + ".new", "w") as f:
            json.dump(stamp, f)
        os.replace(path + ".new", path)

    def public_key(self):
        if not os.path.isfile(self.key):
            run_publish(self.cache.publish, ["--new-key", self.key])
        with open(self.key + ".pub") as f:
            return f.read().strip()

    def check_space(self, need, what):
        free = shutil.disk_usage(self.cache.root).free
        if need > free:
            sys.exit("Not enough free space for %s: it needs %.1f GB on the "
                     "file system of %s (its releases and the working "
                     "folders), %.1f GB are free; leave it out with --cases"
                     % (what, need / 1e9, self.cache.root, free / 1e9))

    def tree_bytes(self):
        """About what a release's tree holds (the small files are 80 MB)."""
        return pack_bytes(self.scale) + SMALL_FILES * 300 * KIB

    def work_bytes(self, zip_bytes):
        """The largest working folder: the installed tree and archive, and
        the new pack and archive beside them (zchunk's: both packs and both
        .zck files, about as much)."""
        return 1.1 * (2 * self.tree_bytes() + 2 * zip_bytes)

    def change_bytes(self, zip_bytes):
        """A change's files: its pack, the full and the appended archives
        (the installed one's bytes and the new pack again), zchunk's file."""
        return pack_bytes(self.scale) + 4 * zip_bytes

    def installed(self, pool):
        """The installed release's stamp, made when missing. The pool's
        workers must have forked after contents.TEXT was set (make_text()),
        which the small files are cut from."""
        stamp = self.load()
        if stamp is not None:
            return stamp
        # The tree, its archive, the installed pack's .zck and casync's
        # store, then the first change and a working folder.
        guess = GUESSED_ZIP_SHARE * self.tree_bytes()
        self.check_space(self.tree_bytes() + 3 * guess +
                         self.change_bytes(guess) + self.work_bytes(guess),
                         "%s's releases" % self.prefix)
        started = time.monotonic()
        print("Generating %s ..." % self.prefix, end=" ", flush=True)
        for change in PACK_CHANGES:
            self.drop(change)
        if os.path.exists(self.stamp_path()):
            os.remove(self.stamp_path())
        remove(self.root)
        remove(self.served("installed"))
        remove(self.served("store"))
        os.makedirs(self.root)
        # Publish makes its output folder, not the folders above it.
        os.makedirs(self.cache.served, exist_ok=True)
        old = self.tree()
        manifest = list(pool.imap(write_small, [(e, old) for e in
                                                small_entries()]))
        assets, _, _ = pack_assets(self.scale)
        crc = write_old_pack(pool, os.path.join(old, PACK_NAME), assets)
        manifest.append([PACK_NAME, pack_bytes(self.scale), crc, 0o644])
        made = time.monotonic() - started
        public = self.public_key()
        folder = self.served("installed")
        zck = start_all([["zck", "-o", self.old_zck(),
                          os.path.join(old, PACK_NAME)]])
        seconds, said = timed_publish(self.cache.publish, [
            "--key", self.key, "--release-number", "1", old,
            INSTALLED_TEXT.strip(), folder])
        wait_all(zck)
        zip_path = os.path.join(folder, "client.zip")
        stamp = {"generator": PACK_GENERATOR_VERSION,
                 "publish": self.cache.publish_identity(),
                 "made": time.time(), "public_key": public,
                 "files": manifest, "assets": len(assets),
                 "unpacked_bytes": sum(m[1] for m in manifest),
                 "zip_bytes": os.path.getsize(zip_path),
                 "publish_seconds": seconds, "publish_said": said,
                 "zck_bytes": os.path.getsize(self.old_zck()),
                 "tree_seconds": made}
        self.save(stamp)
        print("%d small files and a %d MiB pack of %d assets, %.1f s; "
              "Publish %.1f s, zip %.0f MB" % (
                  len(manifest) - 1, pack_bytes(self.scale) // MIB,
                  len(assets), made, seconds, stamp["zip_bytes"] / 1e6))
        return stamp

    def change(self, change, pool):
        """A change's stamp, its releases and peers' files made when
        missing."""
        installed = self.installed(pool)
        stamp = self.load(change)
        if stamp is not None:
            return stamp
        zip_bytes = installed["zip_bytes"]
        self.drop(change)
        self.check_space(self.change_bytes(zip_bytes) +
                         self.work_bytes(zip_bytes),
                         "%s-%s" % (self.prefix, change))
        print("Generating %s-%s ..." % (self.prefix, change), end=" ",
              flush=True)
        started = time.monotonic()
        old, new = self.tree(), self.tree(change)
        for path, _, _, _ in installed["files"]:
            if path != PACK_NAME:
                os.makedirs(os.path.dirname(os.path.join(new, path)),
                            exist_ok=True)
                os.link(os.path.join(old, path), os.path.join(new, path))
        assets, hot, ten = pack_assets(self.scale)
        changed = changed_assets(assets, hot, ten, change)
        pack = os.path.join(new, PACK_NAME)
        size, crc = write_new_pack(os.path.join(old, PACK_NAME), pack,
                                   assets, changed)
        manifest = [m for m in installed["files"] if m[0] != PACK_NAME]
        manifest.append([PACK_NAME, size, crc, 0o644])
        made = time.monotonic() - started
        # The peers' files, made side by side while Publish writes.
        peers = self.served("%s-peers" % change)
        os.makedirs(peers)
        served_pack = os.path.join(peers, PACK_FILE)
        os.link(pack, served_pack)
        started = time.monotonic()
        peer_commands = [
            ["zsyncmake", "-u", PACK_FILE, "-o", served_pack + ".zsync",
             served_pack],
            ["casync", "make", "--store=" + self.served("store"),
             os.path.join(peers, PACK_FILE + ".caibx"), served_pack],
            ["zck", "-o", served_pack + ".zck", served_pack]]
        running = start_all(peer_commands)
        full = self.served("%s-full" % change)
        full_seconds, full_said = timed_publish(self.cache.publish, [
            "--key", self.key, "--release-number", "2", "--full", new,
            RELEASE_TEXT.strip(), full])
        # The folder that holds the installed signed release, so that
        # Publish appends to it. A replaced pack leaves more than a quarter
        # of the appended archive unused, after which Publish would write a
        # compact one instead: the share allowed is raised so that this path
        # stays the appended one.
        append = self.served("%s-append" % change)
        os.makedirs(append)
        for name in ("client.zip", "version.txt"):
            shutil.copyfile(os.path.join(self.served("installed"), name),
                            os.path.join(append, name))
        append_seconds, append_said = timed_publish(self.cache.publish, [
            "--key", self.key, "--compact-above", "100", new,
            RELEASE_TEXT.strip(), append])
        wait_all(running)
        peer_seconds = time.monotonic() - started
        installed_zip = os.path.join(self.served("installed"), "client.zip")
        paths = {}
        for path, folder, seconds, said in (
                ("full", full, full_seconds, full_said),
                ("append", append, append_seconds, append_said)):
            zip_path = os.path.join(folder, "client.zip")
            appended = same_prefix(zip_path, installed_zip)
            paths[path] = {
                "zip_bytes": os.path.getsize(zip_path),
                "end_bytes": end_bytes(zip_path),
                "version_bytes": os.path.getsize(os.path.join(
                    folder, "version.txt")),
                "appended": appended,
                "tail_bytes": (os.path.getsize(zip_path) - zip_bytes
                               if appended else None),
                "publish_seconds": seconds, "publish_said": said}
        stamp = {"generator": PACK_GENERATOR_VERSION,
                 "publish": self.cache.publish_identity(),
                 "installed": installed["made"],
                 "public_key": installed["public_key"],
                 "files": manifest, "changed": [PACK_NAME],
                 "unpacked_bytes": sum(m[1] for m in manifest),
                 "pack_bytes": size, "pack_crc": crc,
                 "changed_assets": len(changed),
                 "changed_bytes": sum(a["size"] for a in changed.values()),
                 "paths": paths,
                 "zsync_bytes": os.path.getsize(served_pack + ".zsync"),
                 "caibx_bytes": os.path.getsize(os.path.join(
                     peers, PACK_FILE + ".caibx")),
                 "zck_bytes": os.path.getsize(served_pack + ".zck"),
                 "tree_seconds": made, "peer_seconds": peer_seconds}
        self.save(stamp, change)
        print("pack %.1f s; Publish %.1f s full, %.1f s appended (%s); "
              "peers' files %.1f s" % (
                  made, full_seconds, append_seconds,
                  "appended" if paths["append"]["appended"] else
                  "not appended", peer_seconds))
        return stamp

    def size_of(self, change):
        """The bytes a change's own files take (its pack, archives and the
        peers' files; not casync's shared chunks)."""
        total = 0
        for top in [self.tree(change)] + [self.served("%s-%s" % (change, p))
                                          for p in ("full", "append", "peers")]:
            for folder, _, names in os.walk(top):
                for name in names:
                    info = os.lstat(os.path.join(folder, name))
                    if info.st_nlink == 1 or name == PACK_FILE:
                        total += info.st_blocks * 512
        return total

    def drop(self, change):
        """Removes a change's releases, tree and peers' files."""
        if os.path.exists(self.stamp_path(change)):
            os.remove(self.stamp_path(change))
        for path in [self.tree(change)] + [
                self.served("%s-%s" % (change, p))
                for p in ("full", "append", "peers")]:
            remove(path)
