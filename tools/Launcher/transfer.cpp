#include "transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "answerhead.h"
#include "platform.h"
#include "release.h"

namespace launcher {
namespace {

constexpr char kStallVariable[] = "LAUNCHER_STALL_SECONDS";
constexpr char kSpeedVariable[] = "LAUNCHER_MAX_SPEED";
constexpr long kLongestStallSetting = 3600;
constexpr std::uint64_t kWritebackBytes = 8 * 1000 * 1000;

// libcurl counts its global initialisations, so each transfer can hold one
// for as long as it runs.
struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Whether one of the variables that libcurl takes a proxy from is set.
bool proxyVariableSet() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    if (!environmentVariable(name).empty()) return true;
  return false;
}

// How one transfer went.
struct Attempt {
  bool ok = false;
  bool transient = false;  // worth another try
  bool elsewhere = false;  // worth a try at another mirror
  long retryAfter = 0;     // seconds the server asked to wait, 0 for none
  std::string reason;
};

bool isTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// A timeout or a connection that broke off; a refused connection or a
// failed certificate check will not mend by itself.
bool isTransientCode(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

Attempt refusedAnswer(CURL* curl, long status) {
  Attempt attempt;
  attempt.reason = "HTTP " + std::to_string(status);
  attempt.transient = isTransientStatus(status);
  attempt.elsewhere = attempt.transient || status >= 500;
  curl_off_t wait = 0;
  if (attempt.transient &&
      curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK &&
      wait > 0)
    attempt.retryAfter = static_cast<long>(std::min<curl_off_t>(wait, 86400));
  return attempt;
}

// Turns every way a transfer can fail into one short reason: libcurl's own
// text, or "HTTP <status>" for an answer that is not 2xx. `refusedStatus` is
// the status of an answer that the write function cut short because it was
// not 2xx.
Attempt judgeTry(CURL* curl, CURLcode rc, const char* errorBuffer,
                 long refusedStatus) {
  Attempt attempt;
  if (rc != CURLE_OK && refusedStatus)
    return refusedAnswer(curl, refusedStatus);
  if (rc != CURLE_OK) {
    attempt.reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    attempt.transient = isTransientCode(rc);
    // Whatever kept this server from answering may spare another.
    attempt.elsewhere = true;
    return attempt;
  }
  long status = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    attempt.reason = curl_easy_strerror(rc);
    return attempt;
  }
  if (!isSuccess(status)) return refusedAnswer(curl, status);
  attempt.ok = true;
  return attempt;
}

// Whether the answer that the body belongs to is 2xx; *status is its status.
bool answeredSuccess(CURL* curl, long* status) {
  *status = 0;
  return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status) == CURLE_OK &&
         isSuccess(*status);
}

size_t readHeader(char* data, size_t size, size_t count, void* userData) {
  readHeaderLine(std::string(data, size * count),
                 static_cast<Answer*>(userData));
  return size * count;
}

// The receive buffers a speed limit gives connections.
constexpr double kLeastReceiveBuffer = 32 << 10;
constexpr double kMostReceiveBuffer = 8 << 20;
// The smallest body whose speed says something of the line's.
constexpr curl_off_t kSpeedSampleBytes = 128 << 10;

std::string rangeText(const RangeRequest& range) {
  if (range.suffix > 0) return "-" + std::to_string(range.suffix);
  if (!range.ranges.empty()) {
    std::string text;
    for (const ByteRange& each : range.ranges) {
      if (!text.empty()) text += ',';
      text += std::to_string(each.first) + "-" + std::to_string(each.last);
    }
    return text;
  }
  if (range.ranged)
    return std::to_string(range.first) + "-" + std::to_string(range.last);
  return "";
}

}  // namespace

struct Connection::Curl {
  CurlGlobal global;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{
      nullptr, &curl_multi_cleanup};
  // New connections resume the TLS sessions of earlier ones.
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{
      nullptr, &curl_share_cleanup};
  std::vector<Exchange*> started;
};

struct Connection::Exchange::State {
  Exchange* exchange = nullptr;
  CURLM* multi = nullptr;  // while started
  Pacer* pacer = nullptr;
  CurlHandle handle{nullptr, &curl_easy_cleanup};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string range;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{
      nullptr, &curl_slist_free_all};
  long refusedStatus = 0;    // the status of an answer that is not 2xx
  bool stopped = false;      // the body function said so
  Status delivery;           // with this failure, when it had one
  bool heldByOwner = false;  // the body function paused it
  bool heldByPace = false;   // the speed limit did
  StallWatch watch;
  std::uint64_t seen = 0;  // the bytes received when last looked at
  // Under a speed limit, the receive buffer its connection gets at its
  // first byte; 0 for none.
  int receiveBuffer = 0;
  // With mirrors: the one it went to, the address asked for (on
  // Mirrors::first()), the If-Range sent, whether its answer's validator
  // was translated, and, when it may bring the archive's end, the last
  // bytes that its body brought.
  Mirrors* mirrors = nullptr;
  std::size_t mirror = 0;
  std::string url;
  std::string ifRange;
  bool translated = false;
  bool keepsEnd = false;
  std::string end;

  void detach() {
    if (multi) (void)curl_multi_remove_handle(multi, handle.get());
    multi = nullptr;
  }
  ~State() { detach(); }
};

Connection::Exchange::Exchange() = default;
Connection::Exchange::~Exchange() = default;

namespace {

using State = Connection::Exchange::State;
using Take = Connection::Take;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tells the exchange's watch what it received since it was last looked at,
// headers and body. libcurl counts the bytes already, so no clock is read
// for every piece. What was held back brings nothing by choice: its watch
// starts anew.
void look(State* state, Clock::time_point now) {
  CURL* curl = state->handle.get();
  curl_off_t body = 0;
  long head = 0;
  // A count that cannot be read counts as nothing new.
  if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &head) != CURLE_OK)
    return;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(std::max<curl_off_t>(body, 0)) +
      static_cast<std::uint64_t>(std::max(head, 0L));
  if (state->heldByOwner || state->heldByPace)
    state->watch.restart(now);
  else if (bytes > state->seen)
    state->watch.arrived(bytes - state->seen, now);
  state->seen = bytes;
}

// Notes on each finished result the mirror its try went to: a try that
// stalled got a result anew.
void stampMirrors(const std::vector<Connection::Exchange*>& finished) {
  for (Connection::Exchange* exchange : finished)
    exchange->result.mirror = exchange->state->mirror;
}

// Keeps the last bytes of the body, which may be the archive's end.
void keepEnd(State* state, const char* data, std::size_t size) {
  std::string& end = state->end;
  end.append(data, size);
  if (end.size() > Mirrors::kEndBytes)
    end.erase(0, end.size() - static_cast<std::size_t>(Mirrors::kEndBytes));
}

size_t writeBody(char* data, size_t size, size_t count, void* userData) {
  auto* state = static_cast<State*>(userData);
  // An error page is not what was asked for: stop instead of fetching it.
  long status;
  if (!answeredSuccess(state->handle.get(), &status)) {
    state->refusedStatus = status;
    return 0;
  }
  if (state->receiveBuffer > 0) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(state->handle.get(), CURLINFO_ACTIVESOCKET,
                          &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD)
      (void)setReceiveBuffer(static_cast<std::uintptr_t>(socket),
                             state->receiveBuffer);
    state->receiveBuffer = 0;
  }
  // No clock is read for every piece when there is no limit.
  if (state->pacer->limited() && !state->pacer->ready(Pacer::Clock::now())) {
    state->heldByPace = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t bytes = size * count;
  Connection::Exchange& exchange = *state->exchange;
  if (!state->translated) {
    state->translated = true;
    if (state->mirrors)
      state->mirrors->translate(state->mirror, &exchange.answer);
  }
  Take take = exchange.onBody(exchange.answer, data, bytes);
  switch (take.kind()) {
    case Take::Kind::kTaken:
      state->pacer->taken(bytes);
      if (state->keepsEnd) keepEnd(state, data, bytes);
      return bytes;
    case Take::Kind::kPause:
      state->heldByOwner = true;
      return CURL_WRITEFUNC_PAUSE;
    case Take::Kind::kStop:
      break;
  }
  state->stopped = true;
  state->delivery = take.failure();
  return 0;  // a short count tells libcurl to stop
}

int reportProgress(void* userData, curl_off_t total, curl_off_t received,
                   curl_off_t, curl_off_t) {
  auto* state = static_cast<State*>(userData);
  const ProgressFunction& progress = state->exchange->progress;
  long status;
  if (progress && answeredSuccess(state->handle.get(), &status))
    progress(static_cast<std::uint64_t>(received),
             static_cast<std::uint64_t>(total));
  return 0;
}

// What every request needs: no redirects, only http and https, the time
// limit of the connection, the error text collected, the proxy. Stalls are
// told by the connection's own watch (stall.h), not by libcurl's
// CURLOPT_LOW_SPEED_LIMIT.
CURLcode setCommonOptions(CURL* curl, char* errorBuffer, const std::string& url,
                          const TransferOptions& options) {
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, "Launcher");
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                          options.connectTimeoutSeconds);
  // libcurl takes the proxy from the environment when it names one; else
  // the one the user set for the system.
  if (rc == CURLE_OK && !proxyVariableSet()) {
    const ProxySetting proxy = systemProxy(url);
    if (!proxy.proxy.empty()) {
      rc = curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.bypass.c_str());
    }
  }
  return rc;
}

// The request headers the exchange asks for besides libcurl's own, into
// state->headers.
Status listHeaders(State* state) {
  std::vector<std::string> headers;
  if (!state->ifRange.empty()) headers.push_back("If-Range: " + state->ifRange);
  if (state->exchange->noCache) {
    headers.push_back("Cache-Control: no-cache");
    headers.push_back("Pragma: no-cache");
  }
  for (const std::string& header : headers) {
    // The list keeps its first item: only the first append makes one.
    curl_slist* list = curl_slist_append(state->headers.get(), header.c_str());
    if (!list) return Status::failed("out of memory");
    if (!state->headers) state->headers.reset(list);
  }
  return Status();
}

// What the exchange's own request needs: the TLS sessions shared, its
// state handed to the callbacks, the range and headers asked for, and its
// progress when it has a function for it.
CURLcode setExchangeOptions(State* state, CURLSH* share) {
  CURL* curl = state->handle.get();
  Connection::Exchange* exchange = state->exchange;
  CURLcode rc = CURLE_OK;
  if (share) rc = curl_easy_setopt(curl, CURLOPT_SHARE, share);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PRIVATE, state);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, state);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange->answer);
  if (rc == CURLE_OK && !state->range.empty())
    rc = curl_easy_setopt(curl, CURLOPT_RANGE, state->range.c_str());
  if (rc == CURLE_OK && state->headers)
    rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state->headers.get());
  if (rc == CURLE_OK && exchange->progress) {
    rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, state);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  return rc;
}

// Sets the result of the exchange that libcurl finished with `rc`, and
// its answer's status.
void judgeFinished(State* state, CURLcode rc) {
  CURL* curl = state->handle.get();
  Connection::Exchange& exchange = *state->exchange;
  const Attempt attempt =
      judgeTry(curl, rc, state->errorBuffer, state->refusedStatus);
  Connection::Result& result = exchange.result;
  result.stopped = state->stopped;
  result.delivery = state->delivery;
  exchange.answer.status = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE,
                          &exchange.answer.status);
  result.transient = attempt.transient && !state->stopped;
  result.elsewhere = attempt.elsewhere && !state->stopped;
  result.retryAfter = attempt.retryAfter;
  result.status = attempt.ok ? Status() : Status::failed(attempt.reason);
  if (!attempt.ok) {
    const Clock::time_point now = Clock::now();
    look(state, now);
    result.quiet =
        std::chrono::ceil<milliseconds>(now - state->watch.quietSince());
  }
}

// What the line showed: the wait for the first byte, and the speed of a
// body large enough to tell.
void noteLine(CURL* curl, LineSeen* line) {
  curl_off_t sent = 0, first = 0, total = 0, bytes = 0;
  if (curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
      curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &first) ==
          CURLE_OK &&
      first > sent && sent > 0) {
    const std::chrono::microseconds wait(first - sent);
    if (line->roundTrip.count() == 0 || wait < line->roundTrip)
      line->roundTrip = wait;
  }
  if (curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total) == CURLE_OK &&
      curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes) == CURLE_OK &&
      bytes >= kSpeedSampleBytes && total > first) {
    const double speed =
        static_cast<double>(bytes) * 1e6 / static_cast<double>(total - first);
    line->bytesPerSecond = std::max(line->bytesPerSecond, speed);
  }
}

}  // namespace

Connection::Connection(const TransferOptions& options)
    : options_(options),
      curl_(std::make_unique<Curl>()),
      pacer_(options.maxBytesPerSecond) {
  milliseconds waits(0);
  for (int tries = 1; tries < options_.attempts; ++tries)
    waits += retryWait(tries, 0);
  lost_ =
      LostTime(lossBudget(std::chrono::seconds(options_.stallSeconds), waits));
  if (curl_->global.code != CURLE_OK) return;
  curl_->multi.reset(curl_multi_init());
  curl_->share.reset(curl_share_init());
  if (curl_->share)
    (void)curl_share_setopt(curl_->share.get(), CURLSHOPT_SHARE,
                            CURL_LOCK_DATA_SSL_SESSION);
}

Connection::~Connection() {
  for (Exchange* exchange : curl_->started) exchange->state->detach();
}

Status Connection::start(const std::string& url, Exchange* exchange) {
  if (curl_->global.code != CURLE_OK)
    return Status::failed(curl_easy_strerror(curl_->global.code));
  if (!curl_->multi) return Status::failed("cannot create a transfer");
  exchange->result = Result();
  exchange->answer = Answer();
  exchange->state = std::make_unique<State>();
  State& state = *exchange->state;
  state.exchange = exchange;
  state.pacer = &pacer_;
  state.receiveBuffer = receiveBufferUnderCap();
  state.watch.restart(Clock::now());
  state.ifRange = exchange->range.ifRange;
  if (mirrors_) {
    state.mirrors = mirrors_;
    state.mirror = mirrorFor(url, *exchange);
    state.url = url;
    state.ifRange = mirrors_->ifRangeFor(state.mirror, state.ifRange);
    state.keepsEnd = mirrors_->size() > 1 && !mirrors_->endHeld() &&
                     exchange->range.suffix > 0;
  }
  exchange->result.mirror = state.mirror;
  state.handle.reset(curl_easy_init());
  CURL* curl = state.handle.get();
  if (!curl) return Status::failed("cannot create a transfer");
  CURLcode rc = setCommonOptions(
      curl, state.errorBuffer,
      mirrors_ ? mirrors_->locate(url, state.mirror) : url, options_);
  state.range = rangeText(exchange->range);
  Status listed = listHeaders(&state);
  if (!listed.ok()) return listed;
  if (rc == CURLE_OK) rc = setExchangeOptions(&state, curl_->share.get());
  if (rc != CURLE_OK) return Status::failed(curl_easy_strerror(rc));
  const CURLMcode added = curl_multi_add_handle(curl_->multi.get(), curl);
  if (added != CURLM_OK) return Status::failed(curl_multi_strerror(added));
  state.multi = curl_->multi.get();
  curl_->started.push_back(exchange);
  return Status();
}

// Under a speed limit the line carries what the launcher reads, but only
// once the buffers before it are full: the smaller they are, the closer
// each second's bytes keep to the limit. Enough for the limit over the
// round trip seen, and a half more; a tenth of a second's worth while the
// round trip is not known.
int Connection::receiveBufferUnderCap() const {
  const double rate = static_cast<double>(options_.maxBytesPerSecond);
  if (rate <= 0) return 0;
  const double roundTrip =
      std::chrono::duration<double>(line_.roundTrip).count();
  const double bytes = roundTrip > 0 ? rate * roundTrip * 1.5 : rate / 10;
  return static_cast<int>(
      std::clamp(bytes, kLeastReceiveBuffer, kMostReceiveBuffer));
}

void Connection::collect(std::vector<Exchange*>* finished) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(curl_->multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* curl = message->easy_handle;
    char* owner = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_PRIVATE, &owner) != CURLE_OK || !owner)
      continue;
    State& state = *reinterpret_cast<State*>(owner);
    Exchange& exchange = *state.exchange;
    judgeFinished(&state, message->data.result);
    noteLine(curl, &line_);
    if (mirrors_) noteFinished(&exchange);
    state.detach();
    auto& started = curl_->started;
    started.erase(std::remove(started.begin(), started.end(), &exchange),
                  started.end());
    finished->push_back(&exchange);
  }
}

void Connection::release() {
  bool held = false;
  for (Exchange* exchange : curl_->started) held |= exchange->state->heldByPace;
  if (!held || !pacer_.ready(Pacer::Clock::now())) return;
  // Resuming may hand a body function its piece at once, and pause the
  // exchange again: go by a copy of the list.
  const std::vector<Exchange*> started = curl_->started;
  for (Exchange* exchange : started) {
    State& state = *exchange->state;
    if (!state.heldByPace) continue;
    state.heldByPace = false;
    if (!state.heldByOwner)
      (void)curl_easy_pause(state.handle.get(), CURLPAUSE_CONT);
  }
}

Status Connection::step(std::chrono::milliseconds wait,
                        std::vector<Exchange*>* finished) {
  finished->clear();
  CURLM* multi = curl_->multi.get();
  if (!multi) return Status::failed("cannot create a transfer");
  release();
  int running = 0;
  CURLMcode rc = curl_multi_perform(multi, &running);
  if (rc != CURLM_OK) return Status::failed(curl_multi_strerror(rc));
  collect(finished);
  const Clock::time_point stalls = watchStalls(finished);
  stampMirrors(*finished);
  if (!finished->empty() || curl_->started.empty()) return Status();
  // Held back by the speed limit: wake when it lets bytes through again.
  for (Exchange* exchange : curl_->started) {
    if (!exchange->state->heldByPace) continue;
    const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
        pacer_.wait(Pacer::Clock::now()));
    wait = std::min(wait, std::max(pause, std::chrono::milliseconds(1)));
    break;
  }
  // Awake when the next exchange stalls unless more arrives.
  wait = std::min(
      wait, std::max(std::chrono::ceil<milliseconds>(stalls - Clock::now()),
                     milliseconds(0)));
  rc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()),
                       nullptr);
  if (rc != CURLM_OK) return Status::failed(curl_multi_strerror(rc));
  release();
  rc = curl_multi_perform(multi, &running);
  if (rc != CURLM_OK) return Status::failed(curl_multi_strerror(rc));
  collect(finished);
  (void)watchStalls(finished);
  stampMirrors(*finished);
  return Status();
}

Clock::time_point Connection::watchStalls(std::vector<Exchange*>* finished) {
  const Clock::time_point now = Clock::now();
  const milliseconds limit = stallLimit();
  Clock::time_point next = now + limit;
  // Finishing one takes it off the list: go by a copy.
  const std::vector<Exchange*> started = curl_->started;
  for (Exchange* exchange : started) {
    State& state = *exchange->state;
    look(&state, now);
    const Clock::time_point stalls = state.watch.quietSince() + limit;
    if (now < stalls) {
      next = std::min(next, stalls);
      continue;
    }
    cancel(exchange);
    Result& result = exchange->result;
    result = Result();
    result.status = Status::failed(stallText(
        limit, std::chrono::seconds(options_.stallSeconds), lost_.budget()));
    result.transient = true;
    result.quiet = limit;
    finished->push_back(exchange);
  }
  return next;
}

void Connection::resume(Exchange* exchange) {
  State& state = *exchange->state;
  if (!state.heldByOwner) return;
  state.heldByOwner = false;
  if (!state.heldByPace)
    (void)curl_easy_pause(state.handle.get(), CURLPAUSE_CONT);
}

void Connection::wake() {
  if (curl_->multi) (void)curl_multi_wakeup(curl_->multi.get());
}

void Connection::cancel(Exchange* exchange) {
  if (!exchange->state || !exchange->state->multi) return;
  exchange->state->detach();
  auto& started = curl_->started;
  started.erase(std::remove(started.begin(), started.end(), exchange),
                started.end());
}

std::size_t Connection::inFlight() const { return curl_->started.size(); }

// Requests do not wait for a connection to say whether it multiplexes
// (CURLOPT_PIPEWAIT): those made together come after the run's first
// requests, whose connection says so already, and over HTTP/1.1 a request
// that waits may wait for one that is paused.
void Connection::setMultiplex(bool multiplex) {
  if (curl_->multi)
    (void)curl_multi_setopt(curl_->multi.get(), CURLMOPT_PIPELINING,
                            multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
}

Connection::Result Connection::run(const std::string& url, Exchange* exchange) {
  Status status = start(url, exchange);
  if (!status.ok()) {
    exchange->result = Result();
    exchange->result.status = status;
    return exchange->result;
  }
  std::vector<Exchange*> finished;
  for (;;) {
    status = step(std::chrono::milliseconds(1000), &finished);
    if (!status.ok()) {
      cancel(exchange);
      exchange->result = Result();
      exchange->result.status = status;
      return exchange->result;
    }
    if (std::find(finished.begin(), finished.end(), exchange) != finished.end())
      return exchange->result;
  }
}

std::chrono::milliseconds Connection::retryWait(int tries,
                                                long retryAfter) const {
  std::chrono::milliseconds pause = options_.firstRetryWait;
  for (int i = 1; i < tries; ++i) pause *= 2;
  if (retryAfter > 0)
    pause = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(retryAfter), options_.longestRetryAfter);
  return pause;
}

bool Connection::tryAgain(int tries, const Result& result, bool whatever,
                          milliseconds* wait) {
  const Clock::time_point now = Clock::now();
  if (!result.status.ok()) lost_.lose(now - result.quiet, now);
  failedOver_ = false;
  if (mirrors_ && mirrors_->size() > 1 && !result.status.ok() &&
      result.delivery.ok() && (result.elsewhere || result.transient) &&
      failOver(result)) {
    failedOver_ = true;
    *wait = milliseconds(0);
    return true;
  }
  if (tries >= options_.attempts || !result.delivery.ok() ||
      (!whatever && !result.transient))
    return false;
  *wait = retryWait(tries, result.retryAfter);
  // The try after it needs some time left to stall in, however short.
  if (*wait >= lost_.left()) return false;
  lost_.lose(now, now + *wait);
  return true;
}

void Connection::noteFinished(Exchange* exchange) {
  State& state = *exchange->state;
  Result& result = exchange->result;
  // An answer with no body is judged by its head too (a 416's validator).
  if (!state.translated) {
    state.translated = true;
    mirrors_->translate(state.mirror, &exchange->answer);
  }
  const Answer& answer = exchange->answer;
  // A try that went well ends the round through the mirrors.
  if (result.status.ok() && state.mirror == mirrors_->current())
    mirrors_->newRound();
  if (!state.keepsEnd || !result.status.ok() || mirrors_->endHeld() ||
      !answer.hasContentRange || answer.last + 1 != answer.total ||
      state.end.size() != std::min(answer.total, Mirrors::kEndBytes))
    return;
  if (mirrors_->checkEnd) {
    const Status checked = mirrors_->checkEnd(state.end);
    if (!checked.ok()) {
      mirrors_->leave(state.mirror);
      result.status = Status::failed(checked.text());
      result.elsewhere = true;
      return;
    }
  }
  mirrors_->holdEnd(state.mirror, state.url, answer.total, std::move(state.end),
                    answer.validator());
}

void Connection::tellFailover(std::size_t from, const std::string& reason,
                              std::size_t to) const {
  if (!mirrors_->tell) return;
  mirrors_->tell("Mirror " + printable(hostOf(mirrors_->base(from))) +
                 " failed (" + printable(reason) + "); going on from " +
                 printable(hostOf(mirrors_->base(to))));
}

bool Connection::failOver(const Result& result) {
  Mirrors& mirrors = *mirrors_;
  std::size_t from = result.mirror;
  if (from != mirrors.current()) {
    // A mirror drawn from beside the one in use: its ranges go back there.
    if (from < draw_.size() && draw_[from] == Draw::kYes) {
      draw_[from] = Draw::kNo;
      tellFailover(from, result.status.text(), mirrors.current());
    }
    // Or another request moved on from that mirror already.
    return mirrors.usable(mirrors.current());
  }
  mirrors.failed(from);
  // Nor drawn from beside the next one.
  draw_.resize(mirrors.size(), Draw::kUntried);
  draw_[from] = Draw::kNo;
  std::string reason = result.status.text();
  for (;;) {
    const std::size_t to = mirrors.next(from);
    if (to == Mirrors::kNone) break;
    tellFailover(from, reason, to);
    mirrors.moveTo(to);
    if (!mirrors.endHeld() || mirrors.verified(to) || probe(to, &reason))
      return true;
    mirrors.failed(to);
    from = to;
  }
  // Every mirror has failed in this round: the usual tries and waits, made
  // to one that may still serve the archive.
  mirrors.newRound();
  if (!mirrors.usable(from)) {
    const std::size_t to = mirrors.firstUsable();
    if (to != Mirrors::kNone) {
      tellFailover(from, reason, to);
      mirrors.moveTo(to);
    }
  }
  return false;
}

std::size_t Connection::mirrorFor(const std::string& url,
                                  const Exchange& exchange) {
  Mirrors& mirrors = *mirrors_;
  const std::size_t current = mirrors.current();
  if (mirrors.size() < 2 || !mirrors.endHeld() || url != mirrors.archiveUrl() ||
      exchange.range.suffix > 0 ||
      (!exchange.range.ranged && exchange.range.ranges.empty()) ||
      line_.roundTrip < kNearbyRoundTrip)
    return current;
  draw_.resize(mirrors.size(), Draw::kUntried);
  std::vector<std::size_t> inFlight(mirrors.size(), 0);
  std::size_t ranges = 0;
  for (const Exchange* other : curl_->started)
    if (other->state && other->state->url == url) {
      ++inFlight[other->state->mirror];
      ++ranges;
    }
  std::size_t best = current;
  for (std::size_t mirror = 0; mirror < mirrors.size(); ++mirror) {
    if (mirror == current || !mirrors.usable(mirror) ||
        draw_[mirror] == Draw::kNo)
      continue;
    if (draw_[mirror] == Draw::kUntried) {
      // Asked for the end only while no range is in flight: nothing moves
      // the others on meanwhile, and they would seem to stall.
      if (ranges > 0) continue;
      std::string reason;
      const bool same =
          mirrors.verified(mirror) || probe(mirror, &reason, true);
      draw_[mirror] = same ? Draw::kYes : Draw::kNo;
      if (!same) continue;
    }
    if (inFlight[mirror] < inFlight[best]) best = mirror;
  }
  return best;
}

bool Connection::probe(std::size_t mirror, std::string* reason, bool quick) {
  Mirrors& mirrors = *mirrors_;
  const std::string& held = mirrors.endBytes();
  // Its own transfer, as others may be in flight on this connection; made
  // once, and given up soon, when the mirror is only to be drawn from.
  TransferOptions options = options_;
  if (quick) {
    options.attempts = 1;
    options.connectTimeoutSeconds =
        std::min(options.connectTimeoutSeconds, kQuickProbeSeconds);
    options.stallSeconds = std::min(options.stallSeconds, kQuickProbeSeconds);
  }
  Connection alone(options);
  Exchange exchange;
  exchange.range.suffix = held.size();
  std::string got;
  exchange.onBody = [&](const Answer&, const char* data, std::size_t size) {
    if (size > held.size() - got.size()) return Take::stop();
    got.append(data, size);
    return Take::taken();
  };
  const Result result =
      alone.run(mirrors.locate(mirrors.archiveUrl(), mirror), &exchange);
  const Answer& answer = exchange.answer;
  if (!result.status.ok() && !result.stopped) {
    *reason = result.status.text();
    return false;
  }
  const std::uint64_t length =
      answer.hasContentRange ? answer.total : answer.length;
  if (!result.stopped && length == mirrors.archiveLength() && got == held &&
      !answer.validator().empty() &&
      (answer.hasContentRange || got.size() == length)) {
    mirrors.verify(mirror, answer.validator());
    return true;
  }
  if (result.stopped && !answer.hasContentRange)
    *reason = "it ignores byte ranges";
  else if (length == mirrors.archiveLength() && got == held)
    *reason = "it names no validator";
  else
    *reason = "it serves another archive";
  mirrors.leave(mirror);
  return false;
}

milliseconds Connection::stallLimit() const {
  return std::min<milliseconds>(std::chrono::seconds(options_.stallSeconds),
                                lost_.left());
}

Connection::Result Connection::request(const std::string& url,
                                       const Retried& request) {
  milliseconds wait(0);
  for (int tries = 1;; tries += failedOver_ ? 0 : 1) {
    if (tries > 1) std::this_thread::sleep_for(wait);
    Exchange exchange;
    if (!request.start(&exchange.range)) return Result();
    exchange.onBody = request.onBody;
    exchange.progress = request.progress;
    exchange.noCache = request.noCache;
    Result result = run(url, &exchange);
    const After after =
        request.after ? request.after(result) : After::kIfTransient;
    if (after == After::kStop ||
        (after == After::kIfTransient && result.status.ok()) ||
        !tryAgain(tries, result, after == After::kAgain, &wait))
      return result;
  }
}

Status Connection::fetchText(const std::string& url, std::size_t maxBytes,
                             std::string* body) {
  bool tooLarge = false;
  Retried text;
  text.start = [&](RangeRequest*) {
    body->clear();
    tooLarge = false;
    return true;
  };
  text.onBody = [&](const Answer&, const char* data, std::size_t size) {
    if (size > maxBytes - body->size()) {
      tooLarge = true;
      return Take::stop();
    }
    body->append(data, size);
    return Take::taken();
  };
  text.after = [&](const Result&) {
    return tooLarge ? After::kStop : After::kIfTransient;
  };
  text.noCache = true;
  Result result = request(url, text);
  if (tooLarge)
    return Status::refused("the answer is larger than " +
                           std::to_string(maxBytes) + " bytes");
  return result.status;
}

Status transferOptions(TransferOptions* options) {
  *options = TransferOptions();
  const std::string stall = environmentVariable(kStallVariable);
  char* end = nullptr;
  long seconds = std::strtol(stall.c_str(), &end, 10);
  if (!stall.empty() && *end == '\0' && seconds >= 1 &&
      seconds <= kLongestStallSetting)
    options->stallSeconds = seconds;
  const std::string speed = environmentVariable(kSpeedVariable);
  if (speed.empty()) return Status();
  return parseSpeed(speed, &options->maxBytesPerSecond)
      .within(std::string(kSpeedVariable) + " is ignored");
}

Status fetchText(const std::string& url, std::size_t maxBytes,
                 const TransferOptions& options, std::string* body) {
  Connection connection(options);
  return connection.fetchText(url, maxBytes, body);
}

Status writeDownloaded(FILE* file, const char* data, std::size_t size,
                       std::uint64_t* written, std::uint64_t* writtenBack) {
  if (fwrite(data, 1, size, file) != size) {
    std::string error = lastErrorText();
    return Status::failed(error.empty() ? "the file cannot be written" : error);
  }
  *written += size;
  return writeBackEvery(file, *written, writtenBack);
}

Status writeBackEvery(FILE* file, std::uint64_t written,
                      std::uint64_t* writtenBack) {
  // The disk starts on the archive as it is written; it is synced with the
  // unpacked files, in one go, which then has little left to do.
  if (written - *writtenBack < kWritebackBytes) return Status();
  Status status = startWriteback(file, *writtenBack, written - *writtenBack);
  if (status.ok()) *writtenBack = written;
  return status;
}

}  // namespace launcher
