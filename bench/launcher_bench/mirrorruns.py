"""The mirror cases: first installs of a signed release of mixed's files,
published by Publish, into an empty folder from several mirrors
(LAUNCHER_UPDATE_BASE_URL holding their addresses separated by blanks),
the first of them refusing, stalling, answering 503 or serving another
release's archive, or one mirror that damages a byte or runs its range
answers on (tests/faultproxy.py), and two mirrors behind line proxies
beside one; each run's outcome (installed or not, and why),
wall time, the bytes that reached the launcher, what of the first mirror
was kept and what the launcher said of its mirrors, and their table beside
the goals."""

import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

from .cases import (CLIENT_FOLDER, INSTALLED_TEXT, MIB, MIRROR_ANCHOR,
                    MIRROR_LINES, MIRROR_OTHER, RELEASE_TEXT, REPO)
from .line import LINE_SCRIPT
from .releases import (APPEND_GENERATOR_VERSION, append_release_inputs,
                       run_publish)
from .runner import Failure, remove, timed, verify_tree
from .servers import Server


FAULT_SCRIPT = os.path.join(REPO, "tests", "faultproxy.py")
PROXY_START_SECONDS = 10  # for a proxy to say its port
# The served folders: the release every healthy mirror serves, append's
# next tree (mixed's files, 60 of them changed) published by Publish with
# the append cases' key, so that its archive holds what that Publish writes
# into a signed release; and what mirror-other's first mirror serves: the
# release before it, append's installed tree published with the same key
# for version INSTALLED_TEXT, beside this release's version text (a mirror
# caught halfway through its sync).
MIRROR_FOLDER, OTHER_FOLDER = "mirror-release", "mirror-other-release"
MIRROR_STAMP = "mirror-releases.json"  # in the cache
STALL_AFTER = 10 * 10**6  # mirror-stall: the bytes before the stall
STALL_SECONDS = 5  # and its LAUNCHER_STALL_SECONDS
DAMAGE_SHARE = 0.4  # mirror-damage: the byte flipped, by share of the archive
RUN_ON_BYTES = 50 * 10**6  # mirror-runon: the bytes after each 206
# The goals: the time a refused mirror may add, the time a stall may add
# beyond the stall limit, the bytes beyond the archive a failover or a
# damaged slice may cost, and the stretch goal of two lines at half the
# rate each against one line's rate.
REFUSED_ADDED = 1.0
STALL_ADDED = 2.0
EXTRA_BYTES = 2 * MIB
LINES_SHARE = 0.8
# mirror-lines' two variants: two mirrors, each behind a line at half the
# rate, and one behind a line at the whole rate.
TWO_LINES, ONE_LINE = "two lines", "one line"
MIRROR_SAID = "Mirror "  # how the launcher's lines about a failover begin
SAID_TAIL = 3  # lines of a run that did not install quoted as its reason


def mirror_releases(cache):
    """The two served folders (MIRROR_FOLDER, OTHER_FOLDER), published again
    whenever Publish or append's trees change. Returns the stamp: the
    release's files (as verify_tree wants them), the public key and both
    archives' sizes."""
    trees, key, public = append_release_inputs(cache)
    identity = {"trees": APPEND_GENERATOR_VERSION,
                "publish": cache.publish_identity(), "public_key": public}
    stamp_path = os.path.join(cache.root, MIRROR_STAMP)
    try:
        with open(stamp_path) as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        stamp = {}
    served = {name: os.path.join(cache.served, name)
              for name in (MIRROR_FOLDER, OTHER_FOLDER)}
    if ({k: stamp.get(k) for k in identity} == identity and all(
            os.path.isfile(os.path.join(f, "client.zip"))
            for f in served.values())):
        return stamp
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    print("Publishing the mirror releases ...", end=" ", flush=True)
    started = time.monotonic()
    os.makedirs(cache.served, exist_ok=True)
    for name, tree, version in (
            (MIRROR_FOLDER, "new", RELEASE_TEXT),
            (OTHER_FOLDER, "old", INSTALLED_TEXT)):
        remove(served[name])
        run_publish(cache.publish, [
            "--key", key, "--release-number", "1",
            cache.tree("append", tree), version.strip(), served[name]])
    # The other folder names this release's version beside the archive of
    # the one before.
    with open(os.path.join(served[OTHER_FOLDER], "version.txt"), "w") as f:
        f.write(RELEASE_TEXT)
    print("%.1f s" % (time.monotonic() - started))
    stamp = dict(identity, files=trees["files"], changed=trees["changed"],
                 zip_bytes=os.path.getsize(os.path.join(
                     served[MIRROR_FOLDER], "client.zip")),
                 other_zip_bytes=os.path.getsize(os.path.join(
                     served[OTHER_FOLDER], "client.zip")))
    with open(stamp_path + ".new", "w") as f:
        json.dump(stamp, f)
    os.replace(stamp_path + ".new", stamp_path)
    return stamp


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (bound, then closed)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ScriptProxy:
    """One of the tests' proxies (a Python script that says "port <n>" once
    it listens and writes its JSON log at `log` when it ends)."""

    def __init__(self, script, arguments, log):
        for path in (log, log + ".err"):
            if os.path.exists(path):
                os.remove(path)
        self.log_path = log
        self.err = open(log + ".err", "wb")
        self.process = subprocess.Popen(
            [sys.executable, script] + arguments + ["--log", log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        ready = []
        reader = threading.Thread(
            target=lambda: ready.append(self.process.stdout.readline()),
            daemon=True)
        reader.start()
        reader.join(PROXY_START_SECONDS)
        line = ready[0].decode() if ready else ""
        if not line.startswith("port "):
            self.stop()
            with open(log + ".err") as f:
                raise Failure("%s did not start: %s" % (script, f.read()))
        self.port = int(line.split()[1])

    def stop(self):
        """Ends the proxy; its log (None when it wrote none)."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()
        self.err.close()
        try:
            with open(self.log_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None


class AccessLog:
    """The body bytes an nginx sent, per path, since a mark."""

    def __init__(self, server):
        self.path = server.log
        with open(self.path, "rb") as f:
            self.mark = f.seek(0, os.SEEK_END)

    def since(self):
        sent = {}
        with open(self.path, "rb") as f:
            f.seek(self.mark)
            for line in f.read().decode(errors="replace").splitlines():
                words = line.split()
                if len(words) == 3:
                    sent[words[0]] = sent.get(words[0], 0) + int(words[2])
        return sent


def archive_bytes(sent):
    return sum(v for k, v in sent.items() if k.endswith("/client.zip"))


def console_lines(log):
    """The lines the run printed, its progress lines (ended by a carriage
    return) cut into their last state."""
    with open(log, errors="replace") as f:
        text = f.read()
    return [part.split("\r")[-1] for part in text.split("\n")
            if part.split("\r")[-1].strip()]


def line_throughput(logs, zip_bytes):
    """The archive's bytes over the time from the first request for it that
    a line proxy forwarded to the last byte any of them delivered, from
    their logs (times since each proxy started, put on one clock)."""
    asked, last = [], []
    for log in logs:
        start = log["started_unix"]
        asked += [start + r["ms"] / 1000 for r in log["requests"]
                  if r["path"].endswith("/client.zip")]
        if log["last_delivery_ms"] is not None:
            last.append(start + log["last_delivery_ms"] / 1000)
    if not asked or not last or max(last) <= min(asked):
        return None
    return zip_bytes / (max(last) - min(asked))


class MirrorBench:
    """The mirror cases' rounds. The healthy mirrors are the Bench's nginx;
    the proxies (faultproxy.py, lineproxy.py) stand in front of a second
    nginx of the same folder, so that each nginx's log tells what went to
    the launcher directly and what through a proxy."""

    def __init__(self, cache, cases):
        self.cases = cases
        self.stamp = mirror_releases(cache)  # before any server starts
        self.zip_bytes = self.stamp["zip_bytes"]
        self.bench = None  # the runs' Bench, from rounds()
        self.behind = None  # the proxies' nginx, from rounds()

    def mirror(self, port, folder=MIRROR_FOLDER):
        return "http://127.0.0.1:%d/%s/" % (port, folder)

    def fault(self, case, flags):
        log = self.bench.log_path(case, "faultproxy") + ".json"
        return ScriptProxy(FAULT_SCRIPT, [
            "--upstream", "127.0.0.1:%d" % self.behind.port] + flags, log)

    def line(self, case, rate, n):
        log = self.bench.log_path(case, "line%d" % n) + ".json"
        return ScriptProxy(LINE_SCRIPT, [
            "--upstream", "127.0.0.1:%d" % self.behind.port,
            "--rtt", "%g" % self.bench.args.line_rtt, "--rate", "%g" % rate],
            log)

    def setup(self, case, variant, faults, lines):
        """The mirrors of a run: their addresses and more of the launcher's
        environment; the fault proxies and line proxies it starts go into
        `faults` and `lines` as they start, for the caller to stop."""
        server, env = self.bench.server, {}
        healthy = self.mirror(server.port)
        if case == MIRROR_ANCHOR:
            return [healthy], env
        if case == "mirror-refused":
            return [self.mirror(closed_port()), healthy], env
        if case == MIRROR_OTHER:
            return [self.mirror(server.port, OTHER_FOLDER), healthy], env
        if case == MIRROR_LINES:
            rate = self.bench.args.line_rate
            count = 2 if variant == TWO_LINES else 1
            for n in range(count):
                lines.append(self.line(case, rate / count, n))
            return [self.mirror(p.port) for p in lines], env
        flags = {"mirror-stall": ["--stall-after", str(STALL_AFTER)],
                 "mirror-503": ["--status", "503"],
                 "mirror-damage": ["--damage-at", str(int(
                     DAMAGE_SHARE * self.zip_bytes))],
                 "mirror-runon": ["--run-on", str(RUN_ON_BYTES)]}[case]
        faults.append(self.fault(case, flags))
        bases = [self.mirror(faults[0].port)]
        if case in ("mirror-stall", "mirror-503"):
            bases.append(healthy)
        if case == "mirror-stall":
            env["LAUNCHER_STALL_SECONDS"] = str(STALL_SECONDS)
        return bases, env

    def run(self, case, variant=None):
        """One first install; its figures (a dict, kept in results.json)."""
        b = self.bench
        name = case if variant is None else "%s-%s" % (case, variant.replace(
            " ", "-"))
        b.serial += 1
        work = os.path.join(b.cache.work, "%03d-%s" % (b.serial, name))
        remove(work)
        os.makedirs(work)
        os.sync()
        log = b.log_path(name, "Launcher")
        direct, behind = AccessLog(b.server), AccessLog(self.behind)
        faults, lines = [], []
        try:
            bases, more = self.setup(case, variant, faults, lines)
            env = dict(b.env, LAUNCHER_UPDATE_BASE_URL=" ".join(bases),
                       LAUNCHER_RELEASE_KEYS=self.stamp["public_key"], **more)
            codes, wall, cpu, rss, _ = timed([[b.args.launcher]], work, env,
                                             log, b.args.pin_command)
        finally:
            fault_logs = [p.stop() for p in faults]
            line_logs = [p.stop() for p in lines]
        time.sleep(0.2)  # for nginx to log the requests the proxies closed
        sent, through = direct.since(), behind.since()
        # What reached the launcher: the healthy mirrors' bytes, what the
        # fault proxies sent (not what nginx sent them) and what the lines
        # carried (all that nginx sent them).
        proxied = [f or {"paths": {}} for f in fault_logs]
        proxied_sent = {}
        for f in proxied:
            for path, entry in f["paths"].items():
                proxied_sent[path] = (proxied_sent.get(path, 0) +
                                      entry["body_bytes"])
        if lines:
            proxied_sent = through
        fetched = sum(sent.values()) + sum(proxied_sent.values())
        archive = archive_bytes(sent) + archive_bytes(proxied_sent)
        first = self.first_mirror_bytes(case, sent, proxied_sent)
        said = console_lines(log)
        outcome = self.outcome(name, work, codes, log)
        remove(work)
        result = {"installed": outcome is None, "why": outcome,
                  "exit": codes[0], "wall": wall, "cpu": cpu, "rss_kib": rss,
                  "fetched": fetched, "archive_fetched": archive,
                  "first_archive": first,
                  "mirror_lines": [l for l in said
                                   if l.startswith(MIRROR_SAID)],
                  "tail": said[-SAID_TAIL:],
                  "faults": [{k: f.get(k) for k in (
                      "archive_body_bytes", "stalled_ms", "damaged_offset",
                      "run_on_bytes", "paths")} for f in proxied]}
        if lines:
            result["throughput"] = line_throughput(
                [l for l in line_logs if l], self.zip_bytes)
            result["line_bytes"] = [l["bytes_to_client"] for l in line_logs
                                    if l]
        return result

    def first_mirror_bytes(self, case, sent, proxied_sent):
        """The archive's bytes the first mirror sent, where it has a place
        of its own in the logs (None for one mirror, or two alike)."""
        if case == "mirror-refused":
            return 0
        if case == MIRROR_OTHER:
            return sum(v for k, v in sent.items()
                       if k == "/%s/client.zip" % OTHER_FOLDER)
        if case in ("mirror-stall", "mirror-503"):
            return archive_bytes(proxied_sent)
        return None

    def outcome(self, name, work, codes, log):
        """None when the run installed the release (exit status 0, its
        version text in version.txt, the tree verified), else why not, as
        Bench.check words it."""
        b = self.bench
        try:
            b.check(codes == [0], name, "Launcher", log,
                    "exit status %s" % codes)
            try:
                with open(os.path.join(work, "version.txt")) as f:
                    record = f.read()
            except OSError as error:
                record = "(%s)" % error.strerror
            b.check(record == RELEASE_TEXT, name, "Launcher", log,
                    "version.txt holds %r" % record)
            verify_tree(os.path.join(work, CLIENT_FOLDER), self.stamp,
                        "Launcher with %s" % name)
        except Failure as failure:
            # Its first line, without the "<tool> with <case> failed: " the
            # report's table already says.
            return str(failure).split("\n")[0].split(" failed: ", 1)[-1]
        return None

    def variants(self, case):
        return [TWO_LINES, ONE_LINE] if case == MIRROR_LINES else [None]

    def rounds(self, bench):
        self.bench = bench
        args = bench.args
        self.behind = Server(self.bench.cache.served, os.path.join(
            self.bench.cache.root, "nginx-mirrors"))
        results = {}
        try:
            count = {c: args.line_rounds if c == MIRROR_LINES else args.rounds
                     for c in self.cases}
            for r in range(max(count.values())):
                for case in self.cases:
                    if r >= count[case]:
                        continue
                    line = []
                    for variant in self.variants(case):
                        result = self.run(case, variant)
                        results.setdefault((case, variant), []).append(result)
                        line.append("%s%.2f s, %s" % (
                            variant + " " if variant else "", result["wall"],
                            "installed" if result["installed"] else
                            "not installed"))
                    print("round %d/%d  %s  %s" % (r + 1, count[case], case,
                                                   "; ".join(line)),
                          flush=True)
        finally:
            self.behind.stop()
        return results


def median_of(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def mb(value):
    return "—" if value is None else "%.1f" % (value / 1e6)


def goal_of(case, variant, runs, anchor, zip_bytes, rate):
    """The case's goal in words and whether the medians meet it (None when
    it cannot be told)."""
    installed = all(r["installed"] for r in runs)
    wall = median_of(runs, "wall")
    added = None if anchor is None else wall - anchor
    extra = median_of(runs, "fetched") - zip_bytes
    kept = median_of(runs, "kept_first")
    if case == MIRROR_ANCHOR:
        return "the anchor", installed
    if case == "mirror-refused":
        return ("≤ %g s added" % REFUSED_ADDED,
                installed and added is not None and added <= REFUSED_ADDED)
    if case == "mirror-stall":
        return ("≤ %d + %g s added, ≤ archive + 2 MiB" % (
                    STALL_SECONDS, STALL_ADDED),
                installed and added is not None and
                added <= STALL_SECONDS + STALL_ADDED and extra <= EXTRA_BYTES)
    if case in ("mirror-503", MIRROR_OTHER):
        return ("installed from the second, nothing of the first kept",
                installed and kept == 0)
    if case == "mirror-damage":
        return ("installed in the same run, ≤ archive + 2 MiB",
                installed and extra <= EXTRA_BYTES)
    if case == "mirror-runon":
        return ("cut at what was asked: ≤ archive + 2 MiB",
                installed and extra <= EXTRA_BYTES)
    if variant == TWO_LINES:
        throughput = median_of(runs, "throughput")
        return ("≥ %d %% of %g Mbit/s (stretch)" % (LINES_SHARE * 100, rate),
                installed and throughput is not None and
                throughput * 8 / 1e6 >= LINES_SHARE * rate)
    return "the lines' anchor", installed


def with_kept(results, zip_bytes):
    """Adds to each installed run of two mirrors what of the first it kept:
    the archive's bytes that the others did not send (at most what the
    first sent)."""
    for runs in results.values():
        for r in runs:
            first = r["first_archive"]
            r["kept_first"] = (None if first is None or not r["installed"]
                               else max(0, min(first, zip_bytes - (
                                   r["archive_fetched"] - first))))


def mirror_table(args, stamp, results):
    """The report's lines for the mirror cases."""
    if not results:
        return []
    zip_bytes = stamp["zip_bytes"]
    with_kept(results, zip_bytes)
    anchor_runs = results.get((MIRROR_ANCHOR, None))
    anchor = median_of(anchor_runs, "wall") if anchor_runs else None
    rate = args.line_rate
    out = ["Mirrors (LAUNCHER_UPDATE_BASE_URL with the mirrors' addresses, "
           "first to last): first installs of a signed release of %s files "
           "by Publish (%.0f MB, zip %.1f MB; mirror-other's first serves "
           "the release before it, zip %.1f MB) into an empty folder, "
           "medians of %d round(s)%s. "
           "Installed: exit status 0, version.txt holds the release's text "
           "and the tree is verified, in every round. Fetched: the bytes "
           "that reached the launcher (nginx's log for the mirrors it "
           "reached directly or through a line proxy, a fault proxy's own "
           "log of what it sent); kept of the first: the archive's bytes "
           "the other mirrors did not send. mirror-stall runs with "
           "LAUNCHER_STALL_SECONDS=%d." % (
               format(len(stamp["files"]), ","),
               sum(m[1] for m in stamp["files"]) / 1e6, zip_bytes / 1e6,
               stamp["other_zip_bytes"] / 1e6, args.rounds,
               " (mirror-lines: %d)" % args.line_rounds
               if any(c == MIRROR_LINES for c, _ in results) else "",
               STALL_SECONDS), "",
           "| case | installed | wall (s) | added (s) | fetched (MB) | "
           "beyond the archive (MB) | kept of the first (MB) | goal | met |",
           "|---|---|---:|---:|---:|---:|---:|---|---|"]
    quoted, faults = [], []
    for (case, variant), runs in results.items():
        installed = sum(r["installed"] for r in runs)
        wall = median_of(runs, "wall")
        # What a run that did not install adds or fetches beyond the
        # archive says nothing: only the bytes it fetched are shown.
        # mirror-lines is compared with its own variant, in its table.
        added = (None if anchor is None or case in (MIRROR_ANCHOR,
                                                    MIRROR_LINES) or
                 not installed else wall - anchor)
        goal, met = goal_of(case, variant, runs, anchor, zip_bytes, rate)
        fetched = median_of(runs, "fetched")
        out.append("| %s | %d of %d | %.2f | %s | %s | %s | %s | %s | %s |" % (
            case + (", " + variant if variant else ""), installed, len(runs),
            wall, "—" if added is None else "%+.2f" % added, mb(fetched),
            mb(fetched - zip_bytes) if installed else "—",
            mb(median_of(runs, "kept_first")), goal,
            "yes" if met else "no"))
        said = said_in(runs[-1])
        if said:
            alike = sum(without_ports(said_in(r)) == without_ports(said)
                        for r in runs)
            quoted.append("- %s%s (the last round; %d of %d alike but for "
                          "the ports): %s" % (
                              case, ", " + variant if variant else "", alike,
                              len(runs), "; ".join("`%s`" % l for l in said)))
        faults += ["- %s: %s" % (case, fault_words(f))
                   for f in runs[-1]["faults"]]
    out += ["", "What the launcher said of its mirrors (and, for a run that "
            "did not install, why and its last lines):", ""]
    out += quoted or ["- nothing"]
    if faults:
        out += ["", "What the fault proxies did, in the last round (the bytes "
                "they sent, which the launcher may have left partly unread in "
                "its socket's buffer when it closed):", ""] + faults
    lines = [(v, results[(MIRROR_LINES, v)]) for v in (TWO_LINES, ONE_LINE)
             if (MIRROR_LINES, v) in results]
    if lines:
        out += ["", "mirror-lines, the first install's throughput (the "
                "archive's bytes from the first request for it to the last "
                "byte delivered, all line proxies together) at %g ms: two "
                "mirrors each behind a line of %g Mbit/s, one behind a line "
                "of %g Mbit/s:" % (args.line_rtt, rate / 2, rate), "",
                "| variant | installed | wall (s) | / one line | throughput "
                "(Mbit/s) | of %g Mbit/s | bytes per line, last round (MB) |"
                % rate, "|---|---|---:|---:|---:|---:|---|"]
        one = dict(lines).get(ONE_LINE)
        for variant, runs in lines:
            throughput = median_of(runs, "throughput")
            per_line = runs[-1].get("line_bytes") or []
            wall = median_of(runs, "wall")
            out.append("| %s | %d of %d | %.2f | %s | %s | %s | %s |" % (
                variant, sum(r["installed"] for r in runs), len(runs), wall,
                "%.2f" % (wall / median_of(one, "wall")) if one and all(
                    r["installed"] for r in runs + one) else "—",
                "—" if throughput is None else
                "%.1f" % (throughput * 8 / 1e6),
                "—" if throughput is None else "%.0f %%" % (
                    100 * throughput * 8 / 1e6 / rate),
                ", ".join(mb(b) for b in per_line)))
    return out + [""]


def said_in(run):
    """What a run said of its mirrors, and for one that did not install,
    why not and its last lines."""
    return run["mirror_lines"] + ([] if run["installed"] else
                                  ["(%s)" % run["why"]] + run["tail"])


def without_ports(lines):
    """The lines with the ports on 127.0.0.1, which each round picks anew,
    left out."""
    return [re.sub(r"(127\.0\.0\.1:|127\.0\.0\.1 port )\d+", r"\1<port>", l)
            for l in lines]


def fault_words(log):
    """A fault proxy's log in a few words: the archive's bytes it sent, the
    fault it made and the requests by path and status."""
    words = ["%s MB of the archive sent" % mb(log["archive_body_bytes"])]
    if log["stalled_ms"] is not None:
        words.append("stalled at %.0f ms" % log["stalled_ms"])
    if log["damaged_offset"] is not None:
        words.append("the byte at %d flipped" % log["damaged_offset"])
    if log["run_on_bytes"]:
        words.append("%s MB run on" % mb(log["run_on_bytes"]))
    for path, entry in sorted(log["paths"].items()):
        words.append("%s: %s" % (path, ", ".join(
            "%d x %s" % (n, status)
            for status, n in sorted(entry["statuses"].items()))))
    return "; ".join(words)


def mirror_json(stamp, results):
    """The mirror cases' runs for results.json, with the archives' sizes
    they are measured against."""
    return {"zip_bytes": stamp["zip_bytes"],
            "other_zip_bytes": stamp["other_zip_bytes"],
            "runs": {"%s%s" % (case, ", " + variant if variant else ""): runs
                     for (case, variant), runs in results.items()}}
