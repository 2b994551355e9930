"""What the test proxies (lineproxy.py, faultproxy.py) share: the JSON log
they rewrite while they run, and the loop that serves on 127.0.0.1 until
SIGTERM or SIGINT."""

import asyncio
import json
import os
import signal

LOG_PERIOD = 1.0  # seconds between rewrites of the log


def log_text(fields):
    """The log's text: `fields` are (name, value, one_a_line) in order; a
    value one_a_line is a list written an item a line, so that a reader
    without a JSON parser can take them line by line."""
    parts = []
    for name, value, one_a_line in fields:
        if one_a_line:
            items = ",\n".join("    " + json.dumps(item) for item in value)
            parts.append("  %s: [\n%s\n  ]" % (json.dumps(name), items))
        else:
            parts.append("  %s: %s" % (json.dumps(name), json.dumps(value)))
    return "{\n" + ",\n".join(parts) + "\n}\n"


def write_log(path, text):
    """Puts `text` at `path` whole: written beside it, then renamed, so a
    reader never sees half a log. Nothing without a path."""
    if not path:
        return
    temporary = path + ".new"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


async def serve(handle, port, limit, write):
    """Serves connections with `handle` on 127.0.0.1:`port` (0: any),
    prints "port <n>" once it listens, calls `write` every LOG_PERIOD
    seconds and once more when SIGTERM or SIGINT ends it."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    server = await asyncio.start_server(handle, "127.0.0.1", port, limit=limit)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), LOG_PERIOD)
        except asyncio.TimeoutError:
            pass
        write()
    server.close()
    write()
