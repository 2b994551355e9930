// Test fixtures: real folders and real archives (support_common.h), real
// HTTP servers and a proxy on 127.0.0.1, and real child processes. POSIX
// only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"

namespace testing_support {

// An HTTP server on 127.0.0.1 with an ephemeral port, in its own thread.
class TestServer {
 public:
  TestServer();
  ~TestServer();

  std::string baseUrl() const;
  int port() const { return port_; }

  // Answers GET `path` with `status` and `body`, sent in one piece.
  void serve(const std::string& path, const std::string& body,
             int status = 200);
  // Answers GET `path` with a handler of the test's own.
  void handle(const std::string& path, httplib::Server::Handler handler);
  // How many GET requests for `path` arrived.
  int requests(const std::string& path) const;
  // For handlers that stall: sleeps up to `limit`, less when the server is
  // stopping. False when it is stopping.
  bool pause(std::chrono::milliseconds limit);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, httplib::Server::Handler> handlers_;
  std::map<std::string, int> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// An HTTP server on 127.0.0.1 with an ephemeral port that answers exactly
// as its function says, headers and all, over keep-alive connections: for
// the answers that a real server, or cpp-httplib, would never send. One
// connection at a time, in its own thread.
class RawServer {
 public:
  // The answer, as bytes on the wire, to the request's head (its request
  // line and headers, lower case); the connection is closed after it when
  // `close` is set.
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  using Answer = std::function<Reply(const std::string& head)>;

  explicit RawServer(Answer answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>/"
  // The bytes of all answers that the system took to send so far: what
  // the client read, and what lay in the sockets' buffers when it closed.
  std::uint64_t bytesSent() const { return sent_; }

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A header's value in a request's head as RawServer passes it (`name` in
// lower case), "" when it has none.
std::string headerOf(const std::string& head, const std::string& name);
// A whole answer for RawServer: the status line ("206 Partial Content"),
// `headers` ("Name: value"), a Content-Length of the body, and the body.
RawServer::Reply response(const std::string& status,
                          const std::vector<std::string>& headers,
                          const std::string& body);

// An HTTP server on 127.0.0.1 with an ephemeral port that serves archives
// (GET /<name>) by the range rules of a kind of server or CDN, answering
// several connections at once (cpp-httplib's thread pool). Every answer has
// a strong ETag (quoted hex of a hash of the bytes), Last-Modified and,
// unless the rule ignores ranges, Accept-Ranges: bytes; an If-Range that is
// neither gets the whole file with 200. Ranges no rule can satisfy get 416
// (a Range header cpp-httplib cannot parse gets its own 416 before the rule
// sees it, and is not recorded). Multipart answers take nginx's form.
class ArchiveServer {
 public:
  enum class Rule {
    // Single, suffix and several ranges, the latter as one multipart 206 in
    // the order asked; 200 with the whole file when the ranges' sizes add up
    // to more than the file.
    kNginx,
    // One range per request: several get a 206 of the first one only.
    kS3,
    // Several ranges only ascending and not overlapping, else 200 whole.
    kCloudFront,
    // Several ranges up to rangeLimit() (300 unless set), more get 200
    // whole.
    kCloudflare,
    // Range ignored: 200 whole.
    kNoRanges,
    // One range per request: several get 416 with "bytes */<size>", as
    // varnish answers them.
    kVarnish,
    // Several ranges as one multipart 206 of the first rangeLimit() of
    // them only, closed as if that were all, as lighttpd answers more than
    // ten.
    kLighttpd,
  };
  static constexpr std::size_t kCloudflareRanges = 300;

  explicit ArchiveServer(Rule rule = Rule::kNginx);
  ~ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>/"

  // Serves `bytes` as /<name> from the next request on, under a new ETag
  // and Last-Modified when the bytes differ; answers under way keep theirs.
  void set(const std::string& name, std::string bytes);
  // The ETag that /<name> has now, quotes included; "" when not set.
  std::string etag(const std::string& name) const;
  void setRule(Rule rule);
  // The most ranges kCloudflare and kLighttpd answer in one request.
  void setRangeLimit(std::size_t limit);
  // How long the server waits before each answer (less when stopping).
  void setDelay(std::chrono::milliseconds delay);

  struct Request {
    std::string path;
    std::string range;        // the Range header as sent, "" for none
    int status = 0;           // answered
    std::uint64_t bytes = 0;  // of the body
    std::size_t ranges = 0;   // in the Range header
  };
  std::vector<Request> requests() const;
  // The most requests that were being answered at once, from their arrival
  // to the last byte of their body.
  int peakInFlight() const;

 private:
  struct File {
    std::shared_ptr<const std::string> bytes;
    std::string etag, lastModified;
  };
  void answer(const httplib::Request& req, httplib::Response& res);
  void leave();

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, File> files_;  // by path, "/<name>"
  Rule rule_;
  std::size_t rangeLimit_ = kCloudflareRanges;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
  int inFlight_ = 0;
  int peakInFlight_ = 0;
};

// A real static server of the folder `root` on 127.0.0.1, as operators run
// one: nginx, which serves byte ranges and strong ETags (`extra` goes into
// its server block, for example "limit_rate 2m;"); lighttpd (1.4.69,
// Debian's), which answers the first ten of several ranges only (`extra`
// goes into its configuration); or Python's http.server, which ignores
// ranges. Stopped when the object goes.
class StaticServer {
 public:
  enum class Kind { kNginx, kLighttpd, kPython };
  StaticServer(Kind kind, const std::string& root,
               const std::string& extra = "");
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  std::string baseUrl() const;

  // The access log of nginx or lighttpd: one entry a request.
  struct Request {
    std::string path;
    int status = 0;
    std::uint64_t bytes = 0;  // of the body sent
    std::string range;        // the Range header, "" for none
  };
  std::vector<Request> requests() const;
  // The body bytes sent for `path`, in all requests.
  std::uint64_t bytesSent(const std::string& path) const;

 private:
  ScopedTempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// A real HTTP proxy, Debian's tinyproxy, on 127.0.0.1 with a free port, its
// configuration, log and pid file in a folder of its own; stopped when the
// object goes.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "http://127.0.0.1:<port>"
  // How many requests the proxy logged with `text` in their request line.
  int requests(const std::string& text) const;

 private:
  ScopedTempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// Whether `program` is on the PATH, for the tests of a Debian package's
// program that a machine may not have.
bool programInstalled(const std::string& program);

// A real cache in front of the HTTP server at `backendPort` on 127.0.0.1:
// Debian's varnish (varnishd, 7.1), with its built-in rules, as an operator
// puts one in front of a static server; on 127.0.0.1 with a free port, its
// working folder and log in a folder of its own, its processes the test's
// own (no jail); stopped when the object goes.
class Varnish {
 public:
  explicit Varnish(int backendPort);
  ~Varnish();
  Varnish(const Varnish&) = delete;
  Varnish& operator=(const Varnish&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>/"

  // A request a client made, as varnishncsa reads them from varnish's log.
  struct Request {
    std::string path;
    int status = 0;
    std::uint64_t bytes = 0;  // of the body sent
    std::string range;        // the Range header, "" for none
  };
  // The requests answered so far, in the order they ended.
  std::vector<Request> requests() const;

 private:
  ScopedTempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// A real caching proxy: Debian's squid (5.7) as a forward proxy with its
// defaults (a cache in memory, freshness guessed from Last-Modified where a
// server sends no Cache-Control), as a network's operator may put one in
// the way; on 127.0.0.1 with a free port, its configuration, logs and
// shared memory its own; stopped when the object goes. Run as root, it runs
// as Debian's `proxy` user in a folder that user owns.
class Squid {
 public:
  Squid();
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  std::string address() const;  // "http://127.0.0.1:<port>"

  // A request as squid's access log has it.
  struct Request {
    std::string result;  // how squid answered it: TCP_MISS, TCP_MEM_HIT, ...
    int status = 0;
    std::string url;
  };
  std::vector<Request> requests() const;

 private:
  ScopedTempDir dir_;
  std::string name_;  // its service name, which names its shared memory
  int port_ = 0;
  int pid_ = -1;
};

// The delaying line proxy of tests/lineproxy.py on 127.0.0.1 with an
// ephemeral port, in front of the server at `upstreamPort`: a far player's
// line, with the round trip `rttMs`, `rateMbit` each way shared by all
// connections and a window per connection of `window` bytes (0: the
// script's default, 1 MiB); the model is in the script's header. Its log is
// in a folder of its own; stopped when the object goes.
class LineProxy {
 public:
  LineProxy(int upstreamPort, int rttMs, int rateMbit,
            std::uint64_t window = 0);
  ~LineProxy();
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>/"
  // Ends the proxy with SIGTERM and waits for it, which writes its log
  // whole. Does nothing the second time.
  void stop();

  // A request the proxy saw on a plain HTTP connection.
  struct Request {
    double ms = 0;       // when it was forwarded, since the proxy started
    int connection = 0;  // 1 for the first connection accepted, and so on
    std::string path;
    std::string range;  // the Range header, "" for none
  };
  struct Log {
    std::vector<Request> requests;  // in the order they were forwarded
    int peakConnections = 0;        // the most open at once
  };
  // The proxy's log: as it last rewrote it (once a second) while it runs,
  // all of it after stop(). Empty before the first rewrite.
  Log log() const;

 private:
  ScopedTempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

struct ProcessResult {
  int exitCode = -1;    // -1 when killed
  bool killed = false;  // by the test's own kill condition
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;    // added to the environment
  std::chrono::milliseconds timeout{60000};  // then killed
  // Resource limits (RLIMIT_...) set in the child before it starts.
  std::vector<std::pair<int, std::uint64_t>> limits;
  // SIGXFSZ ignored, so that a write beyond RLIMIT_FSIZE fails with EFBIG
  // instead of ending the process.
  bool ignoreFileSizeSignal = false;
  // Asked whenever output arrives and every millisecond, with the standard
  // output so far: true kills the process with SIGKILL there and then.
  std::function<bool(const std::string& out)> killWhen;
};
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const ProcessOptions& options);
// Runs `argv` in `workDir` with `env` added to the environment, and collects
// its output. Killed after `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout);

// Whether the process `pid` has ended: gone, or a zombie that its parent
// (init, once the process that started it ended) has not waited for yet.
bool processEnded(int pid);

}  // namespace testing_support
