// The POSIX part of the test support: the HTTP servers on 127.0.0.1 and the
// child processes.
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

// Gives tests local HTTP peers to talk to, and runs programs while capturing what they print. The
// in-process servers answer from their own threads; what a test changes on TestServer and
// ArchiveServer while they run is guarded by a mutex, and their destructors raise a stop flag,
// wake waiting handlers, stop the server and then join the thread. The servers and proxies that
// are real programs get a port and a folder, are started as children, count as ready once they
// accept a connection or report their port, and are ended with SIGTERM. What they were asked is
// read back by parsing their logs, so each log format set here must match the parser beside it.
extern char** environ;

namespace testing_support {
namespace {

// Makes `server` listen on an ephemeral port of 127.0.0.1 and serve in
// `thread` once it runs; its port. `what` names it when it cannot.
int startServing(httplib::Server* server, std::thread* thread,
                 const std::string& what) {
  // Binding is split from listening so that the port is known, and a failure reported, before a
  // thread exists.
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) fixtureFailed("cannot listen on 127.0.0.1");
  *thread = std::thread([server] { server->listen_after_bind(); });
  // stop() does nothing until the server runs: a test that ends before then
  // would wait for the listening thread for ever.
  for (int i = 0; !server->is_running(); ++i) {
    // 10000 turns of at least 1 ms each: about ten seconds or more before giving up.
    if (i == 10000) {
      // The thread is joined before the failure is reported, because destroying a std::thread that
      // is still joinable ends the whole process.
      server->stop();
      thread->join();
      fixtureFailed(what + " does not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace

// One catch-all route looks the path up for each request, so handle() and serve() can add or
// replace paths while the server runs.
TestServer::TestServer() {
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) {
                httplib::Server::Handler handler;
                {
                  std::lock_guard<std::mutex> lock(mutex_);
                  // Counted before the lookup, so requests() also tells of paths that got a 404.
                  ++requests_[req.path];
                  auto it = handlers_.find(req.path);
                  // The handler is copied and called after the lock is released: it may take long
                  // or call pause() or requests(), which lock the same mutex and would otherwise
                  // deadlock.
                  if (it != handlers_.end()) handler = it->second;
                }
                if (handler) {
                  handler(req, res);
                } else {
                  res.status = 404;
                  res.set_content("not found", "text/plain");
                }
              });
  // Comes after the route is registered, since requests can arrive as soon as this returns.
  port_ = startServing(&server_, &thread_, "the test server");
}

// The flag is set under the mutex so that a handler about to wait in pause() cannot miss it.
// Waiters are woken before the join, which could otherwise last until their pause limits ran out.
TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_.stop();
  thread_.join();
}

std::string TestServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// The handler keeps its own copies of the body and the status, so the caller's string need not
// outlive the call.
void TestServer::serve(const std::string& path, const std::string& body,
                       int status) {
  handle(path, [body, status](const httplib::Request&, httplib::Response& res) {
    // Left to the server for 200, which answers a range request with 206.
    if (status != 200) res.status = status;
    res.set_content(body, "application/octet-stream");
  });
}

// Replaces an earlier handler of the same path; a request already being answered goes on with the
// copy it took.
void TestServer::handle(const std::string& path,
                        httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

// The path must be written as the server sees it, with its leading slash. A path never asked for
// gives 0 and is not added to the map.
int TestServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

// Lets a handler sleep without holding up the destructor: true when the whole limit went by, false
// as soon as the server is stopping. The wait releases the mutex, so other requests are served
// meanwhile.
bool TestServer::pause(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, limit, [this] { return stopping_; });
}

// The zeroed address asks for port 0, for which the kernel picks a free port; getsockname() then
// tells which one. Since listen() is never called, connections to it are refused.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fixtureFailed("cannot find a free port");
  close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

namespace {

// The most that one send() is given. A reply of 150000 bytes goes out as 65536, 65536 and 18928
// when each call takes all it is offered.
constexpr std::size_t kRawSendPiece = 64 * 1024;

}  // namespace

// Works on plain sockets, so the Answer callback decides every byte of a reply, malformed ones
// included. The socket listens before the constructor returns, so a client can connect at once and
// waits in the backlog until serve() accepts it.
RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close(), which may overwrite errno.
    const std::string reason = strerror(errno);
    if (listener_ >= 0) close(listener_);
    fixtureFailed("cannot listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() reads the listener and the answer callback.
  thread_ = std::thread([this] { serve(); });
}

// The flag comes first, so that serve() does not go back to accept() after a connection ends.
// Clients should be closed by now: the join waits for the connection in progress, and recv() on an
// idle one returns only when its peer closes.
RawServer::~RawServer() {
  stopping_ = true;
  // Wakes the thread from accept(), which then fails.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
}

std::string RawServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Serves one connection at a time and keeps it open across requests until the client closes, a
// reply asks for the close, sending falls short or the server stops.
void RawServer::serve() {
  while (!stopping_) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    // Belongs to the connection, not to one request: bytes received past a head are kept and start
    // the next one, so pipelined requests are answered in order.
    std::string buffer;
    for (bool open = true; open && !stopping_;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      // The inner loop gave up without a complete head: the client closed or the connection
      // failed.
      if (end == std::string::npos) break;
      std::string head = buffer.substr(0, end);
      // Removes the head and the four bytes of the blank line. Request bodies are not expected;
      // whatever follows is read as the next head.
      buffer.erase(0, end + 4);
      // Lowers the whole head, path and header values included, so the callback must compare with
      // lower-case text and give headerOf() lower-case names.
      for (char& c : head) c = static_cast<char>(std::tolower(c));
      // Runs on the server's thread, so anything the callback shares with the test needs its own
      // synchronization.
      const Reply reply = answer_(head);
      // In pieces, so that what was sent is known when the client closes.
      std::size_t at = 0;
      while (at < reply.bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
        // test program by default.
        const ssize_t n = send(client, reply.bytes.data() + at,
                               std::min(kRawSendPiece, reply.bytes.size() - at),
                               MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
      }
      // A reply that was only partly sent closes the connection too, as the client could not tell
      // where the next one starts.
      open = at == reply.bytes.size() && !reply.close;
    }
    close(client);
  }
}

// Looks for the name right after a line break, so neither the request line nor the middle of a
// value can match; the case must match exactly. In "get / http/1.1\r\nrange: bytes=0-9" the break
// is at 14, the search for the value starts at 14 + 5 + 3 = 22, past the break, name and colon,
// and the value starts at 23. A missing header gives "".
std::string headerOf(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  const size_t start = head.find_first_not_of(' ', at + name.size() + 3);
  // For the last header find() gives npos; the count is then huge and substr() cuts it at the end
  // of the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

// Content-Length is added here from the body, so `headers` must not hold it. Each header is passed
// as "Name: value" without a line end.
RawServer::Reply response(const std::string& status,
                          const std::vector<std::string>& headers,
                          const std::string& body) {
  std::string text = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return {text + "\r\n" + body};
}

namespace {

// Both ends are included, as in HTTP: 0-0 is one byte and 90-99 is ten. An empty range cannot be
// expressed, which is why parseRanges() keeps none for an empty file.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  std::uint64_t size() const { return last - first + 1; }
};

// What a rule makes of a request.
enum class Answer { kWhole, kRanges, kUnsatisfiable };

// FNV-1a: any change of the bytes changes the ETag, which is all a test
// server's validator needs.
std::string etagOf(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  // Unsigned overflow is intended: the product wraps modulo 2^64.
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // Room for 16 hex digits and the terminator. The quotes added below are part of the ETag, and
  // replyTo() compares If-Range with them included.
  char text[19];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("\"") + text + "\"";
}

// Has a resolution of one second, so two contents set within the same second share a date and
// differ only in their ETag.
std::string httpDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string trimmedSpace(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  // All blank: without this return, substr() would be given npos as its start and throw.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Takes digits only, where std::stoull would also accept a sign or leading blanks. At most 19
// digits: the largest, 9999999999999999999, is below 2^64, so the conversion cannot overflow.
// `value` is untouched on failure.
bool readDecimal(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return true;
}

// The ranges of a Range header "bytes=first-last,..." in the order asked,
// resolved against a file of `size` bytes as RFC 9110 says: an end past the
// file is cut to it, a suffix longer than the file is the file, a range
// starting past it is dropped. `asked` counts every range asked. False when one
// is not "first-last", "first-" or "-suffix" with first <= last.
bool parseRanges(const std::string& header, std::uint64_t size,
                 std::vector<ByteRange>* ranges, std::size_t* asked) {
  static const std::string kUnit = "bytes=";
  if (header.size() < kUnit.size() ||
      strncasecmp(header.c_str(), kUnit.c_str(), kUnit.size()) != 0)
    return false;
  std::stringstream list(header.substr(kUnit.size()));
  // For 100 bytes, "bytes=0-9, 90-200, -5, 150-" gives 0-9, 90-99 and 95-99; the last is dropped,
  // yet `asked` is 4.
  for (std::string one; std::getline(list, one, ',');) {
    one = trimmedSpace(one);
    const std::size_t dash = one.find('-');
    if (dash == std::string::npos) return false;
    // Counted before the range can be dropped, because the Varnish and Cloudflare rules go by what
    // was asked, not by what is left.
    ++*asked;
    std::uint64_t first = 0, last = 0;
    if (dash == 0) {
      if (!readDecimal(one.substr(1), &last)) return false;
      // "-0" asks for nothing and an empty file has nothing: both are well formed but
      // unsatisfiable, so they are skipped. This also keeps size - 1 below from wrapping.
      if (last == 0 || size == 0) continue;
      // "-500" of 100 bytes takes min(500, 100) and becomes 0-99.
      ranges->push_back({size - std::min(last, size), size - 1});
      continue;
    }
    if (!readDecimal(one.substr(0, dash), &first)) return false;
    if (dash + 1 == one.size()) {
      // The 0 for an empty file avoids the wrap of size - 1; the range is dropped just below
      // anyway, as no start is less than 0.
      last = size == 0 ? 0 : size - 1;
    } else if (!readDecimal(one.substr(dash + 1), &last) || first > last) {
      return false;
    }
    // Past this line the file has at least one byte, so size - 1 is valid.
    if (first >= size) continue;
    ranges->push_back({first, std::min(last, size - 1)});
  }
  // A header with no range at all, such as "bytes=", counts as malformed.
  return *asked > 0;
}

// What `rule` answers to `ranges` (satisfiable, as asked; `asked` ranges in
// all) of a file of `size` bytes; may keep only the first range.
Answer applyRule(ArchiveServer::Rule rule, std::size_t limit,
                 std::uint64_t size, std::size_t asked,
                 std::vector<ByteRange>* ranges) {
  using Rule = ArchiveServer::Rule;
  // The order of these checks matters. Without range support the whole file is sent even when
  // nothing asked for can be satisfied, and Varnish's rule refuses several ranges even when just
  // one of them lies in the file.
  if (rule == Rule::kNoRanges) return Answer::kWhole;
  if (rule == Rule::kVarnish && asked > 1) return Answer::kUnsatisfiable;
  if (ranges->empty()) return Answer::kUnsatisfiable;
  // A single remaining range is granted without looking at the limit; the rules below differ only
  // for two or more.
  if (ranges->size() == 1) return Answer::kRanges;
  switch (rule) {
    case Rule::kNginx: {
      // Overlaps count twice. Of 100 bytes, 0-59 with 40-99 sums to 120 and gives the whole file,
      // while 0-49 with 50-99 sums to exactly 100 and is granted.
      std::uint64_t sum = 0;
      for (const ByteRange& range : *ranges) sum += range.size();
      return sum > size ? Answer::kWhole : Answer::kRanges;
    }
    case Rule::kS3:
      // With one range left, replyTo() sends a plain 206 instead of a multipart one.
      ranges->resize(1);
      return Answer::kRanges;
    case Rule::kCloudFront:
      // Ranges must ascend without sharing a byte: 0-9 then 10-19 passes, while 0-9 then 9-19, or
      // 20-29 then 0-9, gets the whole file.
      for (std::size_t i = 1; i < ranges->size(); ++i)
        if ((*ranges)[i].first <= (*ranges)[i - 1].last) return Answer::kWhole;
      return Answer::kRanges;
    case Rule::kCloudflare:
      // Compares the ranges asked, dropped ones included. With a limit of 2 and three asked, one
      // of them past the end, this sends the whole file; the lighttpd rule below looks at the two
      // that are left and sends both.
      return asked > limit ? Answer::kWhole : Answer::kRanges;
    case Rule::kLighttpd:
      // Cuts the list silently; the client learns what it got from the Content-Range headers.
      if (ranges->size() > limit) ranges->resize(limit);
      return Answer::kRanges;
    // Both were settled above: two ranges kept means that at least two were asked, which Varnish's
    // rule has already refused.
    case Rule::kNoRanges:
    case Rule::kVarnish:
      break;
  }
  return Answer::kWhole;
}

// Gives for instance "bytes 90-99/100": both ends included, then the size of the whole file.
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.last) + "/" + std::to_string(size);
}

// nginx's form: a CRLF before the first delimiter, Content-Type and
// Content-Range in each part, a CRLF after the closing delimiter.
std::string multipartBody(const std::string& bytes,
                          const std::vector<ByteRange>& ranges,
                          const std::string& boundary,
                          const std::string& type) {
  std::string body;
  for (const ByteRange& range : ranges) {
    // The size in Content-Range is that of the whole file, not of the part.
    body += "\r\n--" + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + contentRange(range, bytes.size()) +
            "\r\n\r\n";
    body.append(bytes, static_cast<std::size_t>(range.first),
                static_cast<std::size_t>(range.size()));
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

constexpr char kArchiveType[] = "application/octet-stream";
// The most that one call of the content provider writes, so a large body goes out in several
// steps.
constexpr std::size_t kSendPiece = 64 * 1024;

// What ArchiveServer sends for one request: its body is `length` bytes of
// `body` from `offset`.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared with the stored file when the reply is the file or one range of it, so nothing is
  // copied and the bytes stay valid if set() replaces the file meanwhile.
  std::shared_ptr<const std::string> body;
  // A length of 0 means no body; answer() then skips the content provider.
  std::uint64_t offset = 0, length = 0;
  std::string type = kArchiveType;
  std::size_t ranges = 0;  // in the Range header
};

// The length must be set along with the body, since answer() sends only `length` bytes of it.
// There are no validators, as there is no file.
Reply notFound() {
  Reply reply;
  reply.status = 404;
  reply.body = std::make_shared<const std::string>("not found");
  reply.length = reply.body->size();
  reply.type = "text/plain";
  return reply;
}

// The answer by `rule` to a request with the Range and If-Range headers
// given ("" for none) for `bytes`, whose validators are `etag` and
// `lastModified`.
Reply replyTo(const std::shared_ptr<const std::string>& bytes,
              const std::string& etag, const std::string& lastModified,
              ArchiveServer::Rule rule, std::size_t limit,
              const std::string& range, const std::string& ifRange,
              const std::string& boundary) {
  Reply reply;
  reply.headers = {{"ETag", etag}, {"Last-Modified", lastModified}};
  if (rule != ArchiveServer::Rule::kNoRanges)
    reply.headers.push_back({"Accept-Ranges", "bytes"});
  const std::uint64_t size = bytes->size();
  // If-Range must equal one of the validators exactly. When it names an older version, the Range
  // header is ignored and the whole new file is sent, so a client cannot join parts of two
  // versions; the recorded number of ranges is then 0.
  const bool current =
      ifRange.empty() || ifRange == etag || ifRange == lastModified;
  std::vector<ByteRange> ranges;
  Answer answer = Answer::kWhole;
  // A header that parseRanges() refuses gets a 416 without asking the rule.
  if (!range.empty() && current)
    answer = parseRanges(range, size, &ranges, &reply.ranges)
                 ? applyRule(rule, limit, size, reply.ranges, &ranges)
                 : Answer::kUnsatisfiable;
  reply.body = bytes;
  if (answer == Answer::kWhole) {
    reply.length = size;
  } else if (answer == Answer::kUnsatisfiable) {
    reply.status = 416;
    reply.headers.push_back(
        {"Content-Range", "bytes */" + std::to_string(size)});
    reply.body.reset();
  } else if (ranges.size() == 1) {
    reply.status = 206;
    reply.headers.push_back({"Content-Range", contentRange(ranges[0], size)});
    // The body stays the whole file; offset and length pick the range out of it. For 90-99 they
    // are 90 and 10.
    reply.offset = ranges[0].first;
    reply.length = ranges[0].size();
  } else {
    reply.status = 206;
    // Built in memory as a new string. Its length covers the delimiters and part headers too, so
    // the bytes recorded exceed the sum of the ranges.
    reply.body = std::make_shared<const std::string>(
        multipartBody(*bytes, ranges, boundary, kArchiveType));
    reply.type = "multipart/byteranges; boundary=" + boundary;
    reply.length = reply.body->size();
  }
  return reply;
}

}  // namespace

// Everything goes through answer(), which looks files and settings up for each request, so both
// can change while the server runs.
ArchiveServer::ArchiveServer(Rule rule) : rule_(rule) {
  server_.Get(".*", [this](const httplib::Request& req,
                           httplib::Response& res) { answer(req, res); });
  port_ = startServing(&server_, &thread_, "the archive server");
}

// Waking the waiters cuts short the delay that requests sit out in answer(), so the join need not
// wait for it.
ArchiveServer::~ArchiveServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_.stop();
  thread_.join();
}

std::string ArchiveServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Files are kept under "/" + name, the form in which a request's path arrives, so `name` has no
// leading slash.
void ArchiveServer::set(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  File& file = files_["/" + name];
  // Setting the same bytes again keeps both validators, so a client may still resume. A new entry
  // has no bytes yet, so even an empty file is stored the first time.
  if (file.bytes && *file.bytes == bytes) return;
  file.etag = etagOf(bytes);
  file.lastModified = httpDate(std::time(nullptr));
  // Makes a new string and leaves the old one unchanged, because replies still being sent may
  // share it. The ETag is computed above, before the bytes are moved away.
  file.bytes = std::make_shared<const std::string>(std::move(bytes));
}

std::string ArchiveServer::etag(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find("/" + name);
  return it == files_.end() ? "" : it->second.etag;
}

// Also affects requests still waiting out their delay, since answer() reads the rule after the
// wait.
void ArchiveServer::setRule(Rule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = rule;
}

// Used by the Cloudflare and lighttpd rules only; what it counts differs between them, see
// applyRule().
void ArchiveServer::setRangeLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  rangeLimit_ = limit;
}

// Requests already waiting keep the delay they started with.
void ArchiveServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

// Returns a copy taken under the lock. The order is that in which the replies were made up, which
// with overlapping requests need not be that of arrival.
std::vector<ArchiveServer::Request> ArchiveServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ArchiveServer::peakInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peakInFlight_;
}

// Undoes the increment in answer() and must run exactly once for each request, or the peak would
// be wrong from then on.
void ArchiveServer::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  --inFlight_;
}

void ArchiveServer::answer(const httplib::Request& req,
                           httplib::Response& res) {
  // Copies of the file and settings taken under the lock, so the reply is built from one
  // consistent state without blocking other requests.
  File file;
  Rule rule;
  std::size_t limit;
  std::size_t number;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, which releases the mutex: requests arriving during the delay
    // overlap with this one, and that shows in the peak.
    peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
    stopped_.wait_for(lock, delay_, [this] { return stopping_; });
    auto it = files_.find(req.path);
    if (it != files_.end()) file = it->second;
    rule = rule_;
    limit = rangeLimit_;
    // Its place in the log if no other request is recorded first; it only serves to make the
    // boundary.
    number = requests_.size() + 1;
  }
  // cpp-httplib would cut a 200's body to the ranges it parsed itself; the
  // rule decides here. The request is the server's own, not a constant.
  const_cast<httplib::Request&>(req).ranges.clear();
  Request record;
  record.path = req.path;
  record.range = req.get_header_value("Range");
  char boundary[21];  // nginx's: the request's number in 20 digits
  snprintf(boundary, sizeof boundary, "%020llu",
           static_cast<unsigned long long>(number));
  const Reply reply =
      file.bytes
          ? replyTo(file.bytes, file.etag, file.lastModified, rule, limit,
                    record.range, req.get_header_value("If-Range"), boundary)
          : notFound();
  res.status = reply.status;
  for (const auto& header : reply.headers)
    res.set_header(header.first, header.second);
  record.status = reply.status;
  // What the reply offers, not what the client took: a client that hangs up early is still
  // recorded with the full length. A HEAD request has the same status and headers but no body.
  record.bytes = req.method == "HEAD" ? 0 : reply.length;
  record.ranges = reply.ranges;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the response goes out, so a test that has received it finds it in
    // requests().
    requests_.push_back(record);
  }
  // No content provider is set here, so no releaser would run: the request leaves the count at
  // once.
  if (reply.length == 0) {
    res.set_content("", reply.type);
    leave();
    return;
  }
  // The answer stays in flight until its body is sent; a copy of the
  // response would call the releaser again.
  auto left = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<const std::string> body = reply.body;
  const std::uint64_t offset = reply.offset;
  // The provider is called until the length is reached, with `at` counting from the start of the
  // reply. For range 90-99 the first call reads from 90 + 0. It captures the body by value, which
  // keeps the bytes alive after this function returns.
  res.set_content_provider(
      static_cast<std::size_t>(reply.length), reply.type,
      [body, offset](std::size_t at, std::size_t size,
                     httplib::DataSink& sink) {
        return sink.write(body->data() + offset + at,
                          std::min(size, kSendPiece));
      },
      [this, left](bool) {
        // exchange() gives the former value, so only the first call gets past it.
        if (!left->exchange(true)) leave();
      });
}

namespace {

// Makes one attempt and drops the connection at once, so the server behind the port sees a client
// that sends nothing.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr),
                                     sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Starts `argv` with no input, its output into the file `output` (none
// when ""), and waits up to `wait` until it takes connections on `port`;
// its pid. `log` is shown when it ends at once.
int startDaemon(std::vector<std::string> argv, int port, const std::string& log,
                const std::string& output = "",
                std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const pid_t pid = fork();
  if (pid < 0) fixtureFailed("cannot start " + argv[0]);
  if (pid == 0) {
    // Opened for writing as well, because it also serves as the output when no file is given.
    int null = open("/dev/null", O_RDWR);
    int out = output.empty()
                  ? null
                  : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    // execvp() takes pointers to writable characters and a null pointer at the end of the list.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp() fails. _exit() skips the exit handlers and buffered output that
    // the child inherited from the test program.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline && !accepts(port)) {
    int status;
    // Without this check, a program that fails at once would be waited for until the deadline.
    // WNOHANG makes it a look, not a wait.
    if (waitpid(pid, &status, WNOHANG) == pid)
      fixtureFailed(argv[0] + " ended at once (is its Debian package there?)" +
                    (log.empty() || !exists(log) ? "" : ": " + readFile(log)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Tells a daemon that came up from a deadline that ran out, as the loop ends in both cases.
  if (!accepts(port)) fixtureFailed(argv[0] + " does not listen");
  return pid;
}

// Values up to 0 must not reach kill(), where they mean whole groups of processes; -1 is also what
// LineProxy::stop() leaves behind. Waiting for the child reaps it, so its files and port are
// released when this returns.
void stopDaemon(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

// The port is chosen first because it goes into the configuration or the arguments. `extra` is
// copied as it is, into nginx's server block or to the end of lighttpd's settings, and is not used
// for Python.
StaticServer::StaticServer(Kind kind, const std::string& root,
                           const std::string& extra) {
  port_ = closedPort();
  const std::string dir = dir_.path();
  std::vector<std::string> argv;
  if (kind == Kind::kNginx) {
    std::ostringstream conf;
    // Started by root, nginx would run its workers as another user, who may be unable to read the
    // test's folders. The temporary paths point into the test's folder for the same kind of
    // reason. The log format gives path, status, bytes and the quoted Range header, the order
    // requests() reads.
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format ranges '$uri $status $body_bytes_sent "
            "\"$http_range\"';\n"
         << "  access_log " << dir << "/access.log ranges;\n"
         << "  client_body_temp_path " << dir << "/body;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  tcp_nopush off;\n"  // on, many ranges in a row stall
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << root << ";\n"
         << "    " << extra << "\n"
         << "  }\n"
         << "}\n";
    writeFile(dir + "/nginx.conf", conf.str());
    // "daemon off;" keeps nginx in the foreground, so the pid that startDaemon() got is the
    // process stopDaemon() signals; -D does the same for lighttpd.
    argv = {"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"};
  } else if (kind == Kind::kLighttpd) {
    // The access log through a pipe: written to a file, lighttpd holds its
    // lines back for up to a second.
    std::ostringstream conf;
    // The access log has the same four fields as nginx's, so one parser serves both.
    conf << "server.document-root = \"" << root << "\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << dir << "/error.log\"\n"
         << "server.modules = (\"mod_accesslog\")\n"
         << "accesslog.filename = \"|/bin/cat >> " << dir << "/access.log\"\n"
         << "accesslog.format = \"%U %>s %b \\\"%{Range}i\\\"\"\n"
         << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
         << extra << "\n";
    writeFile(dir + "/lighttpd.conf", conf.str());
    argv = {"lighttpd", "-D", "-f", dir + "/lighttpd.conf"};
  } else {
    // Writes no access.log, so requests() is empty and bytesSent() is 0 for this kind.
    argv = {"python3", "-m",        "http.server", std::to_string(port_),
            "--bind",  "127.0.0.1", "--directory", root};
  }
  pid_ =
      startDaemon(argv, port_, kind == Kind::kPython ? "" : dir + "/error.log");
}

StaticServer::~StaticServer() { stopDaemon(pid_); }

std::string StaticServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Reads the whole log again at each call; no log yet means no requests.
std::vector<StaticServer::Request> StaticServer::requests() const {
  std::vector<Request> found;
  const std::string path = dir_.path() + "/access.log";
  if (!exists(path)) return found;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Request request;
    std::string range;
    words >> request.path >> request.status >> request.bytes;
    std::getline(words, range);
    // For the line /a.bin 206 10 "bytes=0-9" the rest begins with a blank and a quote; what lies
    // between the first and the last quote is kept. A lone "-" is what the servers log for a
    // missing header.
    range = range.substr(range.find('"') + 1);
    range = range.substr(0, range.rfind('"'));
    request.range = range == "-" ? "" : range;
    found.push_back(request);
  }
  return found;
}

// Sums the logged body bytes over all requests for the path, so bytes fetched twice count twice.
std::uint64_t StaticServer::bytesSent(const std::string& path) const {
  std::uint64_t sum = 0;
  for (const Request& request : requests())
    if (request.path == path) sum += request.bytes;
  return sum;
}

// Runs in the foreground (-d) so that its pid can be signalled. The log level must let the request
// lines through, as requests() counts them.
TestProxy::TestProxy() {
  port_ = closedPort();
  const std::string dir = dir_.path();
  writeFile(dir + "/tinyproxy.conf",
            "Port " + std::to_string(port_) +
                "\n"
                "Listen 127.0.0.1\n"
                "Timeout 60\n"
                "LogFile \"" +
                dir + "/tinyproxy.log\"\nLogLevel Info\nPidFile \"" + dir +
                "/tinyproxy.pid\"\nMaxClients 20\nAllow 127.0.0.1\n");
  pid_ = startDaemon({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, port_,
                     dir + "/tinyproxy.log");
}

TestProxy::~TestProxy() { stopDaemon(pid_); }

std::string TestProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Counts the lines that announce a request and contain `text`; an empty text counts them all.
int TestProxy::requests(const std::string& text) const {
  std::string log;
  if (exists(dir_.path() + "/tinyproxy.log"))
    log = readFile(dir_.path() + "/tinyproxy.log");
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Request (file descriptor") != std::string::npos &&
        line.find(text) != std::string::npos)
      ++count;
  return count;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout) {
  ProcessOptions options;
  options.env = env;
  options.timeout = timeout;
  return runProcess(argv, workDir, options);
}

namespace {

// `name` as execvp would find it, looked up here because the child may only
// make async-signal-safe calls.
std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and not searched for, as execvp does.
  if (name.find('/') != std::string::npos) return name;
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    // An empty entry in PATH means the current folder.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Not found: the name comes back without a slash, which is how programInstalled() can tell.
  return name;
}

}  // namespace

namespace {

constexpr auto kLineProxyStart = std::chrono::seconds(10);

// The first line `fd` gives, without its newline, within `limit`; false
// when it ends or the time runs out first.
bool readFirstLine(int fd, std::chrono::milliseconds limit, std::string& line) {
  // Fixed once, so a child that writes a few bytes at a time cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched = {fd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    // Interrupted by a signal: the loop works out the time left and polls again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    text.append(chunk, static_cast<size_t>(n));
  }
  line = text.substr(0, text.find('\n'));
  return true;
}

// A JSON string's text as the proxy writes it (json.dumps: ASCII only, the
// quote and the backslash escaped).
std::string unescapeJson(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the backslash and takes the next character as it is, so an escaped backslash yields
    // one and is not read as the start of another escape.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

}  // namespace

// The script chooses its own port and prints "port N" as its first line, which arrives through a
// pipe; no port has to be picked beforehand. Arguments and paths are prepared before fork(), since
// the child may not allocate memory.
LineProxy::LineProxy(int upstreamPort, int rttMs, int rateMbit,
                     std::uint64_t window) {
  const std::string dir = dir_.path();
  std::vector<std::string> argv = {
      "python3",    LINE_PROXY_SCRIPT,
      "--upstream", "127.0.0.1:" + std::to_string(upstreamPort),
      "--rtt",      std::to_string(rttMs),
      "--rate",     std::to_string(rateMbit),
      "--log",      dir + "/log.json"};
  // A window of 0 leaves the option out, so the script's own default applies.
  if (window != 0)
    argv.insert(argv.end(), {"--window", std::to_string(window)});
  const std::string program = findProgram(argv[0]);
  const std::string errors = dir + "/stderr.txt";
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fixtureFailed("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 ||
        dup2(err, 2) < 0)
      _exit(126);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  // The parent must give up its write end, or readFirstLine() would not see the end of the pipe
  // when the child dies and would wait out its full limit.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    fixtureFailed("cannot start " + argv[1] + ": " + strerror(errno));
  }
  // Set before the wait, so that stop() below can end a child that failed to report.
  pid_ = pid;
  std::string line;
  const bool started = readFirstLine(out[0], kLineProxyStart, line);
  close(out[0]);  // it writes nothing more
  if (!started || line.rfind("port ", 0) != 0) {
    stop();
    fixtureFailed(argv[1] + " did not start: " +
                  (exists(errors) ? readFile(errors) : line));
  }
  // "port 8123" gives 8123: the digits start after the five characters checked above.
  port_ = std::stoi(line.substr(5));
}

LineProxy::~LineProxy() { stop(); }

std::string LineProxy::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Clearing the pid makes a second call do nothing, so a test may stop the proxy before the
// destructor does.
void LineProxy::stop() {
  stopDaemon(pid_);
  pid_ = -1;
}

LineProxy::Log LineProxy::log() const {
  Log found;
  const std::string path = dir_.path() + "/log.json";
  if (!exists(path)) return found;
  // The script writes every request of its "requests" list on a line of its
  // own, in this order of fields, so that no JSON parser is needed here.
  static const std::regex request(
      R"re(^\s*\{"ms": ([0-9.]+), "connection": ([0-9]+), "method": "[^"]*", )re"
      R"re("path": "((?:[^"\\]|\\.)*)", "range": "((?:[^"\\]|\\.)*)"\},?$)re");
  static const std::regex peak(R"re(^\s*"peak_open": ([0-9]+),?$)re");
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, request)) {
      // The groups are the time, the connection, the path and the range; the method must be there
      // but is not captured.
      found.requests.push_back({std::stod(match[1]), std::stoi(match[2]),
                                unescapeJson(match[3]),
                                unescapeJson(match[4])});
    } else if (std::regex_match(line, match, peak)) {
      found.peakConnections = std::stoi(match[1]);
    }
  }
  return found;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const ProcessOptions& options) {
  // A map, so an entry of options.env replaces the inherited one and does not stand beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos)
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : merged)
    envStrings.push_back(name + "=" + value);
  // These point into envStrings and argvCopy, which must stay unchanged until the child has called
  // execve().
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);
  // Searched in the PATH of the test program, even when options.env sets another for the child.
  const std::string program = findProgram(argv[0]);
  // Soft and hard limit get the same value, so the child cannot raise it again without privileges.
  // Made before fork() and kept in the order of options.limits, as the child pairs them by index.
  std::vector<rlimit> limits;
  for (const auto& [resource, value] : options.limits)
    limits.push_back({static_cast<rlim_t>(value), static_cast<rlim_t>(value)});

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the started program; the copies that dup2() makes on
  // 1 and 2 lack the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0) fixtureFailed("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    fixtureFailed("pipe");
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = open("/dev/null", O_RDONLY);
    // 126 reports a failed preparation, 127 a failed execve(); the caller sees them as exitCode.
    if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
        dup2(errPipe[1], 2) < 0 || chdir(workDir.c_str()) != 0)
      _exit(126);
    for (size_t i = 0; i < limits.size(); ++i)
      if (setrlimit(options.limits[i].first, &limits[i]) != 0) _exit(126);
    // An ignored signal stays ignored across execve(), so a write past the file size limit fails
    // with an error and does not kill the program.
    if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    // The signal mask also survives execve(); emptied so that signals blocked in the test's thread
    // reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends, the reads below would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    fixtureFailed("cannot start " + argv[0] + ": " + strerror(errno));
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timedOut = false;
  // The pipes not yet at their end. The loop runs until both are closed, which includes copies
  // held by the program's own children.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    if (options.killWhen && options.killWhen(result.out)) {
      kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    // With a kill condition, look again often: it may watch the disk.
    int wait = options.killWhen ? 1 : static_cast<int>(left.count());
    if (poll(fds, 2, wait) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed descriptor is set to -1, which poll() skips. A hang-up is read like data, since
      // bytes may remain in the pipe before the end shows.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a timeout, a kill by killWhen or death by a signal; result.killed marks the
  // second.
  result.exitCode = timedOut || result.killed ? -1
                    : WIFEXITED(status)       ? WEXITSTATUS(status)
                                              : -1;
  return result;
}

bool programInstalled(const std::string& program) {
  const std::string path = findProgram(program);
  return path.find('/') != std::string::npos && access(path.c_str(), X_OK) == 0;
}

namespace {

// varnishd compiles its rules with the C compiler before it listens, which
// takes a few seconds on a busy machine.
constexpr auto kCacheStart = std::chrono::seconds(60);

}  // namespace

// Varnish runs in the foreground with its output in the log file, which startDaemon() shows if it
// ends early. The folder given with -n is also how requests() finds its log.
Varnish::Varnish(int backendPort) {
  port_ = closedPort();
  const std::string dir = dir_.path();
  const std::string log = dir + "/varnishd.log";
  // No jail: its processes stay the test's, in the test's folder; no
  // management port.
  pid_ = startDaemon({"varnishd", "-F", "-j", "none", "-n", dir + "/varnish",
                      "-a", "127.0.0.1:" + std::to_string(port_), "-b",
                      "127.0.0.1:" + std::to_string(backendPort), "-T", "none",
                      "-s", "malloc,256m"},
                     port_, log, log, kCacheStart);
}

Varnish::~Varnish() { stopDaemon(pid_); }

std::string Varnish::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Runs varnishncsa on the same -n folder, with a format of four fields like StaticServer's; a
// failure or a timeout fails the fixture.
std::vector<Varnish::Request> Varnish::requests() const {
  // -d: what the log holds, then it ends.
  const ProcessResult dumped =
      runProcess({"varnishncsa", "-d", "-n", dir_.path() + "/varnish", "-F",
                  "%U %s %b \"%{Range}i\""},
                 dir_.path(), {}, std::chrono::seconds(30));
  if (dumped.exitCode != 0) fixtureFailed("varnishncsa failed: " + dumped.err);
  std::vector<Request> found;
  std::istringstream lines(dumped.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Request request;
    std::string bytes, range;
    words >> request.path >> request.status >> bytes;
    // A "-" is logged when no body was sent; std::stoull would throw on it.
    request.bytes = bytes == "-" ? 0 : std::stoull(bytes);
    std::getline(words, range);
    range = range.substr(range.find('"') + 1);
    range = range.substr(0, range.rfind('"'));
    request.range = range == "-" ? "" : range;
    found.push_back(request);
  }
  return found;
}

Squid::Squid() {
  port_ = closedPort();
  const std::string dir = dir_.path();
  // The service name holds the port, so instances running side by side keep their shared memory
  // apart; the destructor builds the segment names from it.
  name_ = "launchertest" + std::to_string(port_);
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "http_access allow localhost\n"
       << "http_access deny all\n"
       << "visible_hostname launcher-test\n"
       // Names are not looked up (the tests ask for 127.0.0.1), and
       // would be on this machine only.
       << "dns_nameservers 127.0.0.1\n"
       << "pid_filename " << dir << "/squid.pid\n"
       << "access_log stdio:" << dir << "/access.log squid\n"
       << "cache_log " << dir << "/cache.log\n"
       << "cache_store_log none\n"
       << "coredump_dir " << dir << "\n"
       << "shutdown_lifetime 0 seconds\n";
  // Squid will not run as root: as root it takes the user of Debian's
  // package, who must be able to write its files.
  if (geteuid() == 0) {
    // Falls back to "nobody" where no "proxy" user exists. The same user is given the folder and
    // named in the configuration, so the two must stay in step.
    const passwd* user = getpwnam("proxy");
    if (!user) user = getpwnam("nobody");
    if (!user) fixtureFailed("no user for squid to run as");
    if (chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0)
      fixtureFailed("cannot give " + dir + " to squid's user");
    conf << "cache_effective_user " << user->pw_name << "\n";
  }
  writeFile(dir + "/squid.conf", conf.str());
  // -N keeps Squid in the foreground as a single process, the one that stopDaemon() signals.
  pid_ =
      startDaemon({"squid", "-N", "-n", name_, "-f", dir + "/squid.conf"},
                  port_, dir + "/cache.log", dir + "/squid.out", kCacheStart);
}

// The process has to be gone before its segments are removed; missing ones are normal, so the
// result of unlink() is ignored.
Squid::~Squid() {
  stopDaemon(pid_);
  // Its shared memory, should it have left any.
  for (const char* segment : {"metadata", "queues", "readers"})
    (void)unlink(("/dev/shm/" + name_ + "-cf__" + segment + ".shm").c_str());
}

std::string Squid::address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<Squid::Request> Squid::requests() const {
  std::vector<Request> found;
  const std::string path = dir_.path() + "/access.log";
  if (!exists(path)) return found;
  std::istringstream lines(readFile(path));
  // time elapsed client result/status bytes method URL ...
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time, elapsed, client, result, bytes, method;
    Request request;
    words >> time >> elapsed >> client >> result >> bytes >> method >>
        request.url;
    const std::size_t slash = result.find('/');
    // The fourth field looks like "TCP_MISS/200", split into result and status; a line without the
    // slash is not a request and is skipped.
    if (slash == std::string::npos) continue;
    request.result = result.substr(0, slash);
    request.status = std::atoi(result.c_str() + slash + 1);
    found.push_back(request);
  }
  return found;
}

bool processEnded(int pid) {
  // Signal 0 sends nothing and only checks for the process. Failing for another reason than ESRCH,
  // such as missing permission, means that it exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // Gone meanwhile, or a zombie: the state follows the name in
  // parentheses, which may hold any byte.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return true;
  // The last parenthesis is the one that closes the name, even if the name holds others: in "42
  // (a) b) Z 1" the state is two characters after it.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] == 'Z';
}

}  // namespace testing_support
