"""The releases the cases install: the entries of each (and of the release
installed before an update), the cache that keeps their archives and trees
and makes them again when the generator changes, the append cases'
releases published by Publish, and the signed copies."""

import hashlib
import json
import math
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import zlib

from .cases import (APPEND_SCALE, CAP_FILES, CAP_FILE_SIZE, CLIENT_PROGRAM,
                    CLIENT_SCRIPT, GIB, INSTALLED_SUFFIX, INSTALLED_TEXT, KIB,
                    MIB, RELEASE_TEXT)
from . import contents
from .contents import (content, file_digest, make_text, new_entry_bytes,
                       same_prefix, write_archive, write_file)
from .runner import remove


# Raise this whenever the archives or the installed tree would come out
# different: the cache is then generated again.
GENERATOR_VERSION = 2
# The same for the append cases' trees, which their own stamps name; their
# archives are made again by another Publish too.
APPEND_GENERATOR_VERSION = 1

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

CHANGED_SHARE = 0.05
RESIZED_FILES = 6

# Rough sizes of mixed's tree and archive, for the free space an append case
# needs before its releases exist.
MIXED_TREE_BYTES, MIXED_ZIP_BYTES = 330 * 10**6, 235 * 10**6

SIGNATURE_DOMAIN = b"launcher release signature v2"
SIGNATURE_SLICE = 1 << 20  # the covered bytes are hashed in slices of this
SIGNED_RELEASE = 1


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


def append_release_inputs(cache):
    """What the releases made of append's next tree by Publish start from:
    append's trees (generated when missing or of another generator), the
    append cases' key file (made when missing) and its public key."""
    path = os.path.join(cache.trees, "append.json")
    try:
        with open(path) as f:
            current = json.load(f).get("generator") == APPEND_GENERATOR_VERSION
    except (OSError, ValueError):
        current = False
    if current and os.path.isdir(cache.tree("append", "new")):
        trees = cache.append_trees("append", None)
    else:
        contents.TEXT = make_text()  # the workers fork with it
        with multiprocessing.get_context("fork").Pool(os.cpu_count()) as pool:
            trees = cache.append_trees("append", pool)
    key = os.path.join(cache.root, "append-signing.key")
    if not os.path.isfile(key):
        run_publish(cache.publish, ["--new-key", key])
    with open(key + ".pub") as f:
        public = f.read().strip()
    return trees, key, public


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
        contents.TEXT = make_text()  # the workers fork with it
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
