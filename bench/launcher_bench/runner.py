"""The timed runs. Each run gets a fresh working folder (Bench.fresh_folder:
what the case installs over, made and synced outside the timed part) and
its commands run under /usr/bin/time (and taskset under --pin), their I/O
accounting read from /proc while each is a zombie, while a thread samples
the folder's space; the tree is checked afterwards. The rounds rotate the
order of the tools. One more launcher run under strace gives its waits for
the disk, and one under perf (--perf) where its CPU time goes, by step."""

import os
import re
import shutil
import subprocess
import threading
import time
import zlib

from .cases import (APPEND_SCALE, APPEND_TOP, ARCHIVE_OF, CAP_BYTES,
                    CAP_SPEED, CLIENT_FOLDER, CLIENT_PROGRAM, INSTALLED_OF,
                    INSTALLED_SUFFIX, INSTALLED_TEXT, LIGHTTPD_DELTA, MIB,
                    RELEASE_TEXT, TOP_FOLDER, is_line)
from .peers import (BEFORE, BSDTAR, LAUNCHER, UNZIP, ZSYNC, is_launcher,
                    tools_of)
from .line import LineProxy, line_figures


# What the kernel's per-process I/O accounting gives (/proc/<pid>/io).
IO_FIELDS = ("rchar", "read_bytes", "write_bytes", "cancelled_write_bytes")
SPACE_PERIOD = 0.01  # seconds between samples of the working folder's space
SPACE_LARGE = MIB  # files this large are looked at in every sample
# How coarse a folder's mtime may be (a few kernel ticks): a folder whose
# mtime is not this much older than its last listing is listed again.
SPACE_COARSE_NS = 20 * 10**6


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
    def __init__(self, args, cache, stamps, server, lighttpd=None):
        self.args = args
        self.cache = cache
        self.stamps = stamps
        self.server = server
        self.lighttpd = lighttpd  # lighttpd-delta's server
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
        if case == LIGHTTPD_DELTA:
            return self.run_at(self.lighttpd.base, case, tool, prefix,
                               self.lighttpd)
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

    def run_at(self, base, case, tool, prefix, server=None):
        """run(), from the server at `base`; the bytes fetched from the log
        of `server` (nginx's unless given)."""
        server = server or self.server
        work = self.fresh_folder(case, tool)
        watch = (SpaceWatch(work, self.args.free_cpus) if self.args.space
                 else NoSpaceWatch())
        sent = server.sent()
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
        return (wall, cpu, rss, server.sent() - sent,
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
