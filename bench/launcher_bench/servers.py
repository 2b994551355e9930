"""The servers the releases are served from: nginx on 127.0.0.1, and for
lighttpd-delta lighttpd, whose access logs give the bytes each command
fetched."""

import os
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """nginx serving `root` on 127.0.0.1, as an operator's server would, with
    an access log of the bytes it sent."""

    NAME = "nginx"

    def __init__(self, root, folder):
        port, conf = self.prepare(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") + """
worker_processes 2;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 256; }
http {
  log_format bytes '$uri $status $body_bytes_sent';
  access_log %(d)s/access.log bytes;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi; uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush off;
  server { listen 127.0.0.1:%(p)d; root %(r)s; }
}
""" % {"d": folder, "p": port, "r": root})
        self.start(["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"],
                   port)

    def prepare(self, folder, name):
        """A free port, a fresh access log in `folder`, and the path of the
        configuration file `name` there."""
        os.makedirs(folder, exist_ok=True)
        self.log = os.path.join(folder, "access.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        return free_port(), os.path.join(folder, name)

    def start(self, command, port):
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for _ in range(500):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.01)
        else:
            self.stop()
            sys.exit("%s did not start" % self.NAME)
        self.port = port
        self.base = "http://127.0.0.1:%d/" % port

    def sent(self):
        """The body bytes sent so far."""
        total = 0
        with open(self.log) as f:
            for line in f:
                total += int(line.split()[2])
        return total

    def etag(self, path):
        """The ETag the server gives `path`."""
        line = [l for l in subprocess.run(
            ["curl", "-sI", self.base + path], capture_output=True,
            text=True, check=True).stdout.splitlines()
            if l.lower().startswith("etag:")]
        return line[0].split(":", 1)[1].strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Lighttpd(Server):
    """lighttpd (Debian's) serving `root` on 127.0.0.1 with its defaults, as
    an operator's server would: it answers the first ten of several ranges
    only. Its access log as nginx's, written through a pipe: to a file,
    lighttpd holds its lines back for up to a second."""

    NAME = "lighttpd"

    def __init__(self, root, folder):
        port, conf = self.prepare(folder, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("""server.document-root = "%(r)s"
server.bind = "127.0.0.1"
server.port = %(p)d
server.errorlog = "%(d)s/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "|/bin/cat >> %(d)s/access.log"
accesslog.format = "%%U %%>s %%b"
mimetype.assign = ("" => "application/octet-stream")
""" % {"d": folder, "p": port, "r": root})
        self.start(["lighttpd", "-D", "-f", conf], port)
