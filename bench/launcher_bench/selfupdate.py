"""The self-update case: its two releases (append's next tree published alone
and carrying a copy of the timed launcher), its runs, starts and self-tests,
and its table in the report."""

import json
import os
import shutil
import statistics
import subprocess
import time

from .cases import (CLIENT_FOLDER, INSTALLED_TEXT, KIB, RELEASE_TEXT,
                    SELF_UPDATE)
from .peers import BEFORE, LAUNCHER
from .contents import file_digest
from .releases import (APPEND_GENERATOR_VERSION, append_release_inputs,
                       run_publish)
from .runner import Failure, remove, timed, verify_tree


# The case's releases, served beside the others: the next release of "append"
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


def self_update_releases(cache, launcher):
    """The self-update case's two releases, published by Publish with the
    append cases' key into served/SELF_PLAIN and served/SELF_CARRYING:
    append's next tree alone, and with a copy of `launcher` that has
    SELF_TAIL appended. Made again whenever Publish, the launcher or the
    trees change. Returns the stamp: the files (as verify_tree wants them),
    the public key, the new launcher's path and the archives' sizes."""
    trees, key, public = append_release_inputs(cache)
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
        # Publish makes its output folder, not the folders above it: run
        # alone on a fresh cache, nothing else has made served/ yet.
        os.makedirs(cache.served, exist_ok=True)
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
