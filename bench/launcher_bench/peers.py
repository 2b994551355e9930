"""The tools timed: the launcher (and --baseline's build of it) and the peers
a user would pick instead, which of them each case times, and the Debian
packages the peers and the benchmark's other commands come from."""

from .cases import APPEND_SCALE, LIGHTTPD_DELTA, kind_of


LAUNCHER, BSDTAR, UNZIP = "Launcher", "curl+bsdtar", "curl+unzip"
ZSYNC = "zsync+bsdtar"
# Another build of the launcher timed in the same rounds (--baseline): the
# figures before and after a change, side by side on one machine.
BEFORE = "Launcher before"
TOOLS = [LAUNCHER, BSDTAR, UNZIP]
WITH_BASELINE = False  # set from --baseline


def tools_of(case):
    kind = kind_of(case)
    if kind in ("delta", "many-delta", "line-delta", "line-many") + tuple(
            APPEND_SCALE):
        tools = [LAUNCHER, BSDTAR, ZSYNC]
    # zsync (0.6.2) asks lighttpd again and again, without end, for the
    # ranges it leaves out of its answers.
    elif kind in ("line-whole", "line-cap", LIGHTTPD_DELTA):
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
# The server of lighttpd-delta, asked for only when that case runs.
LIGHTTPD_REQUIRED = {"lighttpd": "lighttpd"}
# The pack cases' peers beside zsync (packruns.py), asked for only when
# one of those cases runs.
PACK_REQUIRED = {"casync": "casync", "zck": "zchunk", "zckdl": "zchunk",
                 "unzck": "zchunk", "sync": "coreutils"}
