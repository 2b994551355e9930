"""The pack cases' runs and their table: each change to the pack installed by
the launcher by both of its update paths (by ranges from a full archive, and
the appended archive), beside zsync, casync and zchunk updating the pack
alone from the same nginx, and the time to write the new pack once (cp, then
sync) as the anchor of the wall times."""

import os
import shutil
import statistics
import subprocess
import zlib

from .cases import (CLIENT_FOLDER, INSTALLED_TEXT, KIB, MIB, PACK_CASES,
                    RELEASE_TEXT, pack_case)
from .packs import PACK_FILE, PACK_KEEP_BYTES, PACK_NAME, PackReleases
from .peers import BEFORE, LAUNCHER
from .runner import Failure, remove, timed, verify_tree


# The launcher's two paths: the archive it downloads from, of a change's.
RANGES, APPENDED = "ranges", "appended"
PATH_FOLDER = {RANGES: "full", APPENDED: "append"}
ZSYNC, CASYNC, ZCHUNK = "zsync", "casync", "zchunk"
ANCHOR = "cp+sync"  # the new pack written once: the wall times' anchor
PEERS = [ZSYNC, CASYNC, ZCHUNK]
# The bound on what an update should fetch: this many times the changed
# bytes and SLACK_BYTES, and the version text and the archive's end.
BOUND_FACTOR, SLACK_BYTES = 1.25, 2 * MIB
CRC_PIECE = 16 * MIB


def launcher_tool(launcher, path):
    return "%s, %s" % (launcher, path)


def pack_tools(with_baseline):
    launchers = [LAUNCHER, BEFORE] if with_baseline else [LAUNCHER]
    return ([launcher_tool(l, p) for l in launchers for p in (RANGES,
                                                              APPENDED)]
            + PEERS + [ANCHOR])


def split_tool(tool):
    """(launcher, path) of a launcher's tool, or (None, tool)."""
    if ", " in tool:
        launcher, path = tool.split(", ")
        return launcher, path
    return None, tool


def file_crc(path):
    crc = 0
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(CRC_PIECE), b""):
            crc = zlib.crc32(piece, crc)
    return crc


class PackBench:
    """The pack cases, one after the other: each case's releases made (or
    found in the cache), its rounds (the order of the tools rotating), and
    then its releases removed when they are too large to keep."""

    def __init__(self, args, cache, pool_factory):
        self.cache = cache
        self.pool_factory = pool_factory  # workers to make the releases
        self.tools = pack_tools(bool(args.baseline))
        self.stamps = {}  # case -> (the installed release's, the change's)
        self.bench = None  # the runs' Bench, from rounds()

    def releases(self, case, pool):
        prefix, change = pack_case(case)
        releases = PackReleases(self.cache, prefix)
        stamp = releases.change(change, pool)
        self.stamps[case] = (releases.load(), stamp)
        return releases

    def generate(self, cases):
        """Makes the cases' releases (--generate)."""
        with self.pool_factory() as pool:
            for case in cases:
                self.releases(case, pool)

    def rounds(self, bench, cases):
        self.bench = bench
        results = {}
        for case in cases:
            with self.pool_factory() as pool:
                releases = self.releases(case, pool)
            for r in range(self.bench.args.rounds):
                shift = r % len(self.tools)
                line = []
                for tool in self.tools[shift:] + self.tools[:shift]:
                    result = self.run(case, tool, releases)
                    results.setdefault((case, tool), []).append(result)
                    line.append("%s %.2f s" % (tool, result[0]))
                print("round %d/%d  %s  %s" % (r + 1, self.bench.args.rounds,
                                               case, ", ".join(line)),
                      flush=True)
            _, change = pack_case(case)
            if releases.size_of(change) > PACK_KEEP_BYTES:
                releases.drop(change)
        return results

    def folder(self, case, tool):
        b = self.bench
        b.serial += 1
        work = os.path.join(b.cache.work, "%03d-%s-%s" % (
            b.serial, case, tool.replace(", ", "-").replace("+", "-")
            .replace(" ", "-")))
        remove(work)
        os.makedirs(work)
        return work

    def install(self, case, tool, launcher, releases, work):
        """The launcher's own first install of the installed release, so
        that it finds its tree, archive and records as a player's launcher
        would."""
        b = self.bench
        log = b.log_path(case, tool) + ".install"
        env = dict(b.env, LAUNCHER_UPDATE_BASE_URL=b.server.base +
                   os.path.basename(releases.served("installed")) + "/",
                   LAUNCHER_RELEASE_KEYS=self.stamps[case][0]["public_key"])
        with open(log, "wb") as out:
            code = subprocess.run(b.launcher_command((), launcher), cwd=work,
                                  env=env, stdout=out,
                                  stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode
        b.check(code == 0, case, tool, log,
                "the first install exited with %d" % code)
        with open(os.path.join(work, "version.txt")) as f:
            record = f.read()
        b.check(record == INSTALLED_TEXT, case, tool, log,
                "the first install's version.txt holds %r" % record)

    def commands(self, case, tool, releases, work):
        """The timed commands of a peer or of the anchor, and the file they
        leave the new pack in; the seed copied into `work` beforehand."""
        _, change = pack_case(case)
        old_pack = os.path.join(releases.tree(), PACK_NAME)
        peers = releases.served("%s-peers" % change)
        url = self.bench.server.base + os.path.basename(peers) + "/"
        if tool == ANCHOR:
            return [["cp", os.path.join(peers, PACK_FILE), PACK_FILE],
                    ["sync", PACK_FILE]]
        if tool == ZCHUNK:
            # zckdl takes a zchunk file for its seed, not the pack itself:
            # a player of zchunk keeps the installed pack's .zck.
            shutil.copyfile(releases.old_zck(),
                            os.path.join(work, "old.pak.zck"))
            return [["zckdl", "-q", "-s", "old.pak.zck",
                     url + PACK_FILE + ".zck"],
                    ["unzck", PACK_FILE + ".zck"]]
        shutil.copyfile(old_pack, os.path.join(work, "old.pak"))
        if tool == ZSYNC:
            return [["zsync", "-q", "-i", "old.pak", "-o", PACK_FILE,
                     url + PACK_FILE + ".zsync"]]
        store = self.bench.server.base + os.path.basename(
            releases.served("store")) + "/"
        return [["casync", "extract", "--seed=old.pak", "--store=" + store,
                 url + PACK_FILE + ".caibx", PACK_FILE]]

    def run(self, case, tool, releases):
        """One timed update: (wall, CPU, peak RSS KiB, bytes fetched, disk:
        the I/O accounting summed over the commands)."""
        b = self.bench
        installed, stamp = self.stamps[case]
        _, change = pack_case(case)
        work = self.folder(case, tool)
        log = b.log_path(case, tool)
        launcher, path = split_tool(tool)
        if launcher:
            self.install(case, tool, launcher, releases, work)
            commands = [b.launcher_command((), launcher)]
            env = dict(b.env, LAUNCHER_RELEASE_KEYS=stamp["public_key"],
                       LAUNCHER_UPDATE_BASE_URL=b.server.base +
                       os.path.basename(releases.served("%s-%s" % (
                           change, PATH_FOLDER[path]))) + "/")
        else:
            commands = self.commands(case, tool, releases, work)
            env = b.env
        os.sync()
        sent = b.server.sent()
        codes, wall, cpu, rss, io = timed(commands, work, env, log,
                                          b.args.pin_command)
        fetched = b.server.sent() - sent
        b.check(codes == [0] * len(commands), case, tool, log,
                "exit status %s" % codes)
        if launcher:
            with open(os.path.join(work, "version.txt")) as f:
                record = f.read()
            b.check(record == RELEASE_TEXT, case, tool, log,
                    "version.txt holds %r" % record)
            try:
                verify_tree(os.path.join(work, CLIENT_FOLDER), stamp,
                            "%s with %s" % (tool, case))
            except Failure as failure:
                b.check(False, case, tool, log, str(failure))
        else:
            out = os.path.join(work, PACK_FILE)
            b.check(os.path.isfile(out) and
                    os.path.getsize(out) == stamp["pack_bytes"] and
                    file_crc(out) == stamp["pack_crc"], case, tool, log,
                    "%s is not the new pack" % out)
        remove(work)
        return wall, cpu, rss, fetched, io


def bound_of(stamp, path):
    """What an update by `path` should fetch at most: BOUND_FACTOR times the
    changed bytes and SLACK_BYTES, and the version text and the new
    archive's end."""
    figures = stamp["paths"][PATH_FOLDER[path]]
    return (BOUND_FACTOR * (stamp["changed_bytes"] + SLACK_BYTES) +
            figures["version_bytes"] + figures["end_bytes"])


def pack_table(args, stamps, results):
    """The report's lines for the pack cases."""
    if not results:
        return []
    cases = [c for c in PACK_CASES if c in stamps]
    tools = pack_tools(bool(args.baseline))
    med = {k: statistics.median(r[0] for r in runs)
           for k, runs in results.items()}
    fetched = {k: statistics.median(r[3] for r in runs)
               for k, runs in results.items()}
    out = ["A change inside one large pack file (data/assets.pak, random and "
           "text-like assets of 4 KiB to 4 MiB, concatenated) beside %d small "
           "files, each from the same installed release: the Launcher by "
           "ranges (the installed archive and the new one full, by Publish "
           "--full) and appended (Publish --key into the folder of the "
           "installed signed release); zsync, casync and zchunk update the "
           "pack alone, the installed pack (zchunk: its .zck) as the seed; "
           "cp+sync writes the new pack once (cp, then sync of the file). "
           "Fetched: the bytes nginx sent; bound: %.2f x (changed + 2 MiB) "
           "+ the version text + the new archive's end (its central "
           "directory to its last byte). Medians of %d round(s):" % (
               len(stamps[cases[0]][1]["files"]) - 2, BOUND_FACTOR,
               args.rounds), "",
           "| case | tool | fetched (MB) | / fewest | changed (MB) | bound "
           "(MB) | fetched / bound | wall (s) | / cp+sync | peak RSS (MB) | "
           "written (MB) |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for case in cases:
        _, stamp = stamps[case]
        fewest = max(1, min(fetched[(case, t)] for t in tools
                            if t != ANCHOR))
        anchor = med[(case, ANCHOR)]
        for tool in tools:
            runs = results[(case, tool)]
            launcher, path = split_tool(tool)
            bound = bound_of(stamp, path) if launcher else None
            written = statistics.median(
                r[4]["write_bytes"] - r[4]["cancelled_write_bytes"]
                for r in runs)
            out.append("| %s | %s | %s | %s | %.1f | %s | %s | %.2f | %.2f "
                       "| %.1f | %.0f |" % (
                           case, tool,
                           "" if tool == ANCHOR else "%.1f" % (
                               fetched[(case, tool)] / 1e6),
                           "" if tool == ANCHOR else "%.1f" % (
                               fetched[(case, tool)] / fewest),
                           stamp["changed_bytes"] / 1e6,
                           "" if bound is None else "%.1f" % (bound / 1e6),
                           "" if bound is None else "%.2f" % (
                               fetched[(case, tool)] / bound),
                           med[(case, tool)], med[(case, tool)] / anchor,
                           max(r[2] for r in runs) * KIB / 1e6,
                           written / 1e6))
    out += ["", "The releases (Publish's time, the archive's size; the "
            "peers' files of the new pack):", "",
            "| case | pack (MiB) | assets changed | first release: zip (MB), "
            "Publish (s) | full: zip (MB), end (KB), Publish (s) | appended: "
            "zip (MB), tail (MB), Publish (s) | .zck (MB) | .zsync (MB) | "
            ".caibx (KB) |", "|---|---:|---:|---|---|---|---:|---:|---:|"]
    for case in cases:
        installed, stamp = stamps[case]
        full, append = stamp["paths"]["full"], stamp["paths"]["append"]
        out.append("| %s | %d | %d | %.1f, %.1f | %.1f, %.0f, %.1f | %s, "
                   "%s, %.1f | %.1f | %.1f | %.0f |" % (
                       case, stamp["pack_bytes"] // MIB,
                       stamp["changed_assets"], installed["zip_bytes"] / 1e6,
                       installed["publish_seconds"], full["zip_bytes"] / 1e6,
                       full["end_bytes"] / 1e3, full["publish_seconds"],
                       "%.1f" % (append["zip_bytes"] / 1e6),
                       "%.1f" % (append["tail_bytes"] / 1e6)
                       if append["appended"] else "not appended",
                       append["publish_seconds"], stamp["zck_bytes"] / 1e6,
                       stamp["zsync_bytes"] / 1e6,
                       stamp["caibx_bytes"] / 1e3))
    for case in cases:
        append = stamps[case][1]["paths"]["append"]
        out += ["", "%s, appended: Publish said: %s" % (
            case, " / ".join(append["publish_said"]))]
    out += ["", "All runs (wall s):", ""]
    for case in cases:
        for tool in tools:
            out.append("- %s, %s: %s" % (case, tool, ", ".join(
                "%.2f" % r[0] for r in results[(case, tool)])))
    return out + [""]


def pack_json(stamps, results):
    """What results.json keeps of the pack cases: each run and the figures
    of the releases."""
    keep = ("pack_bytes", "changed_assets", "changed_bytes", "paths",
            "zsync_bytes", "caibx_bytes", "zck_bytes")
    return {case: {"runs": {t: runs for (c, t), runs in results.items()
                            if c == case},
                   "installed": {k: installed[k] for k in (
                       "zip_bytes", "publish_seconds", "unpacked_bytes",
                       "zck_bytes", "assets")},
                   "release": {k: stamp[k] for k in keep}}
            for case, (installed, stamp) in stamps.items()}
