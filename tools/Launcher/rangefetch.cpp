#include "rangefetch.h"

#include <algorithm>
#include <thread>

#include "answer.h"
#include "multipart.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;
using Take = Connection::Take;

constexpr std::chrono::milliseconds kLongestStep{1000};

// The ranges cut in stripes of `lanes.stripe` bytes, each of at most
// `lanes.maxRanges` ranges; when `alone`, a range is not cut.
std::vector<std::vector<ByteRange>> cutStripes(
    const std::vector<ByteRange>& ranges, const Lanes& lanes, bool alone) {
  std::vector<std::vector<ByteRange>> stripes;
  std::uint64_t inStripe = 0;
  for (ByteRange range : ranges) {
    for (;;) {
      if (stripes.empty() || inStripe >= lanes.stripe ||
          stripes.back().size() >= lanes.maxRanges) {
        stripes.emplace_back();
        inStripe = 0;
      }
      const std::uint64_t room = lanes.stripe - inStripe;
      if (alone || range.size() <= room) {
        stripes.back().push_back(range);
        inStripe += range.size();
        break;
      }
      stripes.back().push_back({range.first, range.first + room - 1});
      inStripe = lanes.stripe;
      range.first += room;
    }
  }
  return stripes;
}

}  // namespace

// One request in flight, or finished and still holding bytes that wait for
// those before them.
struct RangeFetch::Request {
  Connection::Exchange exchange;
  std::vector<ByteRange> ranges;  // asked, ascending
  // Asked too, but not sent by a server that sends the first range only.
  std::vector<ByteRange> unsent;
  int tries = 1;
  std::size_t at = 0;      // the range whose bytes arrive now
  std::uint64_t next = 0;  // its next byte to arrive
  bool judged = false;
  std::unique_ptr<MultipartReader> parts;
  // What its answer turned out to be: kAsAsked while it goes as asked;
  // kWhole (the archive changed), kOdd (not what was asked) or kIgnored
  // (several ranges not taken) once it is stopped for it.
  Reply reply = Reply::kAsAsked;
  // A failure to hand on bytes that came in a part, for take() to stop the
  // request with as the multipart reader returns.
  Status undelivered;
  bool running = false;
  bool paused = false;  // holds all it may
  // Bytes that arrived before those they wait for, in order.
  struct Held {
    std::uint64_t offset;
    std::string bytes;
    std::size_t taken = 0;  // handed on from the front
  };
  std::deque<Held> held;
  std::uint64_t heldBytes = 0;

  bool complete() const { return at >= ranges.size(); }
  // What it has yet to fetch of the ranges it was sent.
  std::vector<ByteRange> rest() const {
    std::vector<ByteRange> left;
    for (std::size_t i = at; i < ranges.size(); ++i)
      left.push_back(i == at ? ByteRange{next, ranges[i].last} : ranges[i]);
    return left;
  }
};

RangeFetch::RangeFetch(Connection* connection, std::string url,
                       ArchiveIdentity identity, Lanes lanes, Deliver deliver,
                       Received received, Reconsider reconsider)
    : connection_(connection),
      url_(std::move(url)),
      identity_(std::move(identity)),
      lanes_(lanes),
      deliver_(std::move(deliver)),
      received_(std::move(received)),
      reconsider_(std::move(reconsider)) {}

RangeFetch::~RangeFetch() { stopAll(); }

Fetched RangeFetch::run(std::vector<ByteRange> ranges) {
  pending_.assign(ranges.begin(), ranges.end());
  connection_->setMultiplex(lanes_.multiplex);
  deal(std::move(ranges));
  std::vector<Connection::Exchange*> done;
  while (!over_ && !pending_.empty()) {
    if (!startDue()) break;
    const std::chrono::milliseconds wait = stepWait();
    if (connection_->inFlight() == 0) {
      // Nothing can come any more: the bytes asked for did not.
      if (queue_.empty()) {
        result_ = Fetched::planEnds();
        break;
      }
      std::this_thread::sleep_for(wait);
      continue;
    }
    Status stepped = connection_->step(wait, &done);
    if (!stepped.ok()) {
      result_ = Fetched::transferFailed(stepped);
      break;
    }
    finishedAll(done);
    if (over_) break;
    peakHeld_ = std::max(peakHeld_, heldBytes());
    drain();
    resumeRoomy();
  }
  stopAll();
  connection_->setMultiplex(true);
  return result_;
}

// How long a step may wait: until the next request waiting to be made is
// due, and no longer than kLongestStep.
std::chrono::milliseconds RangeFetch::stepWait() const {
  std::chrono::milliseconds wait = kLongestStep;
  if (!queue_.empty()) {
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(
        queue_.front().notBefore - Clock::now());
    wait = std::clamp(due, std::chrono::milliseconds(1), wait);
  }
  return wait;
}

// Hands the exchanges that a step finished to their requests, until one of
// them ends the fetch.
void RangeFetch::finishedAll(const std::vector<Connection::Exchange*>& done) {
  for (Connection::Exchange* exchange : done) {
    // A request that was stopped meanwhile is not looked at again.
    auto owner = std::find_if(
        requests_in_.begin(), requests_in_.end(),
        [exchange](const std::unique_ptr<Request>& request) {
          return request->running && &request->exchange == exchange;
        });
    if (owner != requests_in_.end()) finished(owner->get());
    if (over_) break;
  }
}

// Lays the ranges out as requests. Several ranges a request: the bytes are
// cut in stripes, dealt in turn to the requests of a round, so that the
// requests in flight move through the archive side by side and the bytes
// each holds for those before them stay few. One range a request: each
// range, cut to what a request may hold, is a request.
void RangeFetch::deal(std::vector<ByteRange> ranges) {
  queue_.clear();
  const Clock::time_point now = Clock::now();
  // One request at a time holds nothing: nothing is cut for it.
  const bool alone = lanes_.requests <= 1;
  if (lanes_.maxRanges <= 1) return dealOneEach(ranges, alone, now);
  dealRounds(cutStripes(ranges, lanes_, alone), now);
}

// One range a request, each cut to what a request may hold unless `alone`.
void RangeFetch::dealOneEach(const std::vector<ByteRange>& ranges, bool alone,
                             Clock::time_point now) {
  for (ByteRange range : ranges) {
    while (!alone && range.size() > lanes_.held) {
      const ByteRange cut{range.first, range.first + lanes_.held - 1};
      queue_.push_back({{cut}, 1, now});
      range.first = cut.last + 1;
    }
    queue_.push_back({{range}, 1, now});
  }
}

// The stripes dealt in turn to the requests of a round; a round ends
// where the next stripe would give a request more ranges than it may ask.
void RangeFetch::dealRounds(const std::vector<std::vector<ByteRange>>& stripes,
                            Clock::time_point now) {
  const std::size_t n = lanes_.requests;
  std::vector<Planned> round(n);
  std::size_t turn = 0;
  auto endRound = [&] {
    for (Planned& planned : round)
      if (!planned.ranges.empty()) {
        planned.notBefore = now;
        queue_.push_back(std::move(planned));
      }
    round.assign(n, Planned());
    turn = 0;
  };
  for (const std::vector<ByteRange>& stripe : stripes) {
    if (round[turn % n].ranges.size() + stripe.size() > lanes_.maxRanges)
      endRound();
    std::vector<ByteRange>& to = round[turn % n].ranges;
    to.insert(to.end(), stripe.begin(), stripe.end());
    ++turn;
  }
  endRound();
}

// The ranges of the requests not yet made, in order.
std::vector<ByteRange> RangeFetch::undealt() {
  std::vector<ByteRange> ranges;
  for (const Planned& planned : queue_)
    ranges.insert(ranges.end(), planned.ranges.begin(), planned.ranges.end());
  queue_.clear();
  std::sort(
      ranges.begin(), ranges.end(),
      [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  return ranges;
}

// The server answers one range per request: from now on each request asks
// for one, `back` (what a request asked for and did not get) among them;
// or, when the caller finds that quicker on this line, the rest of the
// archive comes as one run.
bool RangeFetch::oneRangeFromNowOn(std::vector<ByteRange> back) {
  lanes_.maxRanges = 1;
  std::vector<ByteRange> ranges = undealt();
  ranges.insert(ranges.end(), back.begin(), back.end());
  std::sort(
      ranges.begin(), ranges.end(),
      [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::uint64_t bytes = 0;
  for (const ByteRange& range : pending_) bytes += range.size();
  if (!pending_.empty() && reconsider_ &&
      reconsider_({pending_.front().first, pending_.back().last}, bytes,
                  pending_.size())) {
    // What is in flight or held is fetched again as part of the run.
    stopAll();
    const ByteRange run{pending_.front().first, pending_.back().last};
    pending_.assign(1, run);
    deal({run});
    return true;
  }
  deal(std::move(ranges));
  return false;
}

// Starts the requests that are due while there is a free lane and room to
// hold what they bring; the request with the next byte to hand on always
// has room. False when a request cannot be started.
bool RangeFetch::startDue() {
  while (!queue_.empty() && connection_->inFlight() < lanes_.requests &&
         queue_.front().notBefore <= Clock::now()) {
    if (!roomFor(queue_.front())) break;
    std::unique_ptr<Request> request = requestFor(std::move(queue_.front()));
    queue_.pop_front();
    Status started = connection_->start(url_, &request->exchange);
    if (!started.ok()) {
      result_ = Fetched::transferFailed(started);
      over_ = true;
      return false;
    }
    request->running = true;
    requests_in_.push_back(std::move(request));
    ++requests_;
  }
  return true;
}

// Whether there is room to hold what `planned` may bring before the bytes
// it waits for.
bool RangeFetch::roomFor(const Planned& planned) const {
  const bool next = !pending_.empty() &&
                    planned.ranges.front().first <= pending_.front().first;
  // Every request in flight may come to hold `held` (and a piece over);
  // what those that are over hold counts as it is.
  std::uint64_t overHold = 0;
  for (const auto& request : requests_in_)
    if (!request->running) overHold += request->heldBytes;
  return next || overHold + (connection_->inFlight() + 1) * lanes_.held <=
                     lanes_.requests * lanes_.held;
}

// The request that asks for `planned`'s ranges, with If-Range on the
// archive's validator, its body taken by take().
std::unique_ptr<RangeFetch::Request> RangeFetch::requestFor(Planned planned) {
  auto request = std::make_unique<Request>();
  request->ranges = std::move(planned.ranges);
  request->tries = planned.tries;
  request->next = request->ranges.front().first;
  RangeRequest& asked = request->exchange.range;
  if (request->ranges.size() == 1) {
    asked.ranged = true;
    asked.first = request->ranges.front().first;
    asked.last = request->ranges.front().last;
  } else {
    asked.ranges = request->ranges;
  }
  asked.ifRange = identity_.validator;
  Request* raw = request.get();
  request->exchange.onBody = [this, raw](const Answer& answer, const char* data,
                                         std::size_t size) {
    return take(raw, answer, data, size);
  };
  return request;
}

// A piece of a request's body.
Take RangeFetch::take(Request* request, const Answer& answer, const char* data,
                      std::size_t size) {
  if (!request->judged) {
    request->judged = true;
    if (!judge(request, answer)) return Take::stop();
  }
  if (request->heldBytes >= lanes_.held) {
    // The bytes it waits for may have come meanwhile: the loop looks at
    // once, not when the next byte arrives, which may be never if every
    // request waits.
    request->paused = true;
    connection_->wake();
    return Take::pause();
  }
  if (!request->parts) return arrive(request, data, size);
  switch (request->parts->feed(data, size)) {
    case MultipartReader::Result::kMore:
      return Take::taken();
    case MultipartReader::Result::kMalformed:
      // What follows the last part asked for is not read: the answer ends
      // there, whatever it runs on with.
      if (!request->complete()) request->reply = Reply::kOdd;
      return Take::stop();
    case MultipartReader::Result::kStopped:
      break;
  }
  if (request->undelivered.ok()) return Take::stop();
  return Take::failed(std::move(request->undelivered));
}

// Judges the answer by its head; false stops the request.
bool RangeFetch::judge(Request* request, const Answer& answer) {
  const ByteRange& first = request->ranges.front();
  const bool several = request->ranges.size() > 1;
  const Asked asked = several
                          ? Asked::ranges(first.first, first.last,
                                          identity_.total, identity_.validator)
                          : Asked::piece(first.first, first.last,
                                         identity_.total, identity_.validator);
  const Reply reply = judgeAnswer(asked, answer);
  switch (reply) {
    case Reply::kAsAsked:
      break;
    case Reply::kFirstOnly:
      request->unsent.assign(request->ranges.begin() + 1,
                             request->ranges.end());
      request->ranges.resize(1);
      return true;
    case Reply::kIgnored:
    case Reply::kRefused:  // either way, one range a request from now on
      request->reply = Reply::kIgnored;
      return false;
    case Reply::kWhole:
    case Reply::kOdd:
      request->reply = reply;
      return false;
    case Reply::kFailed:  // the request's result says why
      return false;
  }
  if (!several) return true;
  return readParts(request, answer);
}

// Reads the multipart answer to a request of several ranges as its parts
// arrive; false, which stops the request, when it names no boundary.
bool RangeFetch::readParts(Request* request, const Answer& answer) {
  const std::string boundary = multipartBoundary(answer.contentType);
  if (boundary.empty()) {
    request->reply = Reply::kOdd;
    return false;
  }
  // Each part must be the next range asked for, whole. A part after the
  // last one asked for is not read: the answer ends before it.
  request->parts = std::make_unique<MultipartReader>(
      boundary,
      [this, request](const MultipartReader::Part& part) {
        if (request->complete()) return false;
        const bool asked =
            request->next == request->ranges[request->at].first &&
            part.first == request->ranges[request->at].first &&
            part.last == request->ranges[request->at].last &&
            part.total == identity_.total;
        if (!asked) request->reply = Reply::kOdd;
        return asked;
      },
      [this, request](const char* data, std::size_t size) {
        Take taken = arrive(request, data, size);
        request->undelivered = taken.failure();
        return taken.kind() == Take::Kind::kTaken;
      });
  return true;
}

// Bytes of the request's ranges as they come: handed on at once when they
// are the next, held otherwise.
Take RangeFetch::arrive(Request* request, const char* data, std::size_t size) {
  while (size > 0) {
    // Bytes past the last range asked for are not taken, nor waited for:
    // the answer ends with that range.
    if (request->complete()) return Take::stop();
    const ByteRange& range = request->ranges[request->at];
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, range.last + 1 - request->next));
    if (request->held.empty() && !pending_.empty() &&
        pending_.front().first == request->next) {
      Status delivered = deliver_(request->next, data, n);
      if (!delivered.ok()) return Take::failed(std::move(delivered));
      pending_.front().first += n;
      if (pending_.front().first > pending_.front().last) pending_.pop_front();
    } else {
      auto& held = request->held;
      if (!held.empty() &&
          held.back().offset + held.back().bytes.size() == request->next)
        held.back().bytes.append(data, n);
      else
        held.push_back({request->next, std::string(data, n)});
      request->heldBytes += n;
    }
    if (received_) received_(n);
    request->next += n;
    data += n;
    size -= n;
    if (request->next > range.last && ++request->at < request->ranges.size())
      request->next = request->ranges[request->at].first;
  }
  return Take::taken();
}

// A request is over, however it went.
void RangeFetch::finished(Request* request) {
  request->running = false;
  request->paused = false;
  const Connection::Result& result = request->exchange.result;
  // An answer that is not 2xx brings no body to judge it by: its head is
  // judged here, since a cache refuses several ranges with a 416.
  const long answered = request->exchange.answer.status;
  if (!request->judged && !result.status.ok() &&
      (answered < 200 || answered > 299)) {
    request->judged = true;
    (void)judge(request, request->exchange.answer);
  }
  if (!result.delivery.ok()) {
    result_ = Fetched::deliveryFailed(result.delivery);
    over_ = true;
    return;
  }
  if (request->reply == Reply::kIgnored) {
    oneRangeFromNowOn(request->ranges);
    return;
  }
  if (request->reply != Reply::kAsAsked) {
    result_ = Fetched::planEnds();
    over_ = true;
    return;
  }
  if (!request->unsent.empty()) {
    std::vector<ByteRange> unsent;
    unsent.swap(request->unsent);
    if (oneRangeFromNowOn(std::move(unsent))) return;  // the rest is one run
  }
  if (request->complete()) return;
  if (request->parts && request->parts->finished())
    fewerParts(request);
  else
    brokeOff(request);
}

// A multipart answer closed after its first parts, each whole and the
// range asked for there: the server answers no more ranges a request
// (lighttpd: ten), and says nothing of those it dropped. From now on no
// request asks for more; those it dropped are asked again.
void RangeFetch::fewerParts(Request* request) {
  const std::size_t answered = request->at;  // a closing before any is none
  if (answered <= 1) {
    (void)oneRangeFromNowOn(request->rest());
    return;
  }
  lanes_.maxRanges = std::min(lanes_.maxRanges, answered);
  std::vector<ByteRange> ranges = undealt();
  const std::vector<ByteRange> rest = request->rest();
  ranges.insert(ranges.end(), rest.begin(), rest.end());
  std::sort(
      ranges.begin(), ranges.end(),
      [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  deal(std::move(ranges));
}

// A request ended before the end of its ranges: asked again for the rest,
// when another try may be made; the fetch ends otherwise.
void RangeFetch::brokeOff(Request* request) {
  const Connection::Result& result = request->exchange.result;
  if (result.status.ok()) {  // a body shorter than its ranges is none
    result_ = Fetched::planEnds();
    over_ = true;
    return;
  }
  std::chrono::milliseconds wait;
  if (!connection_->tryAgain(request->tries, result, false, &wait)) {
    result_ = Fetched::transferFailed(result.status);
    over_ = true;
    return;
  }
  retry(request, wait);
}

// Asks again for what a request that broke off did not bring, once `wait`
// has passed; ahead of what comes after it.
void RangeFetch::retry(Request* request, std::chrono::milliseconds wait) {
  Planned again{request->rest(),
                request->tries + (connection_->failedOver() ? 0 : 1),
                Clock::now() + wait};
  auto at = std::find_if(
      queue_.begin(), queue_.end(), [&again](const Planned& planned) {
        return planned.ranges.front().first > again.ranges.front().first;
      });
  queue_.insert(at, std::move(again));
}

// Hands on the held bytes that are next, and lets go of the requests that
// are over and hold nothing.
void RangeFetch::drain() {
  for (bool moved = true; moved && !pending_.empty();) {
    moved = false;
    for (auto& request : requests_in_) {
      auto& held = request->held;
      while (!held.empty() && !pending_.empty() &&
             held.front().offset + held.front().taken ==
                 pending_.front().first) {
        Request::Held& front = held.front();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            front.bytes.size() - front.taken, pending_.front().size()));
        Status delivered = deliver_(pending_.front().first,
                                    front.bytes.data() + front.taken, n);
        if (!delivered.ok()) {
          result_ = Fetched::deliveryFailed(std::move(delivered));
          over_ = true;
          return;
        }
        front.taken += n;
        request->heldBytes -= n;
        pending_.front().first += n;
        if (pending_.front().first > pending_.front().last)
          pending_.pop_front();
        if (front.taken == front.bytes.size()) held.pop_front();
        moved = true;
      }
    }
  }
  requests_in_.remove_if([](const std::unique_ptr<Request>& request) {
    return !request->running && request->held.empty();
  });
}

// Lets the requests that waited for room go on.
void RangeFetch::resumeRoomy() {
  for (auto& request : requests_in_) {
    if (!request->paused || request->heldBytes >= lanes_.held) continue;
    request->paused = false;
    connection_->resume(&request->exchange);
  }
}

// Stops every request and drops what they hold; they go at the next
// drain().
void RangeFetch::stopAll() {
  for (auto& request : requests_in_) {
    if (request->running) connection_->cancel(&request->exchange);
    request->running = request->paused = false;
    request->held.clear();
    request->heldBytes = 0;
  }
}

std::uint64_t RangeFetch::heldBytes() const {
  std::uint64_t bytes = 0;
  for (const auto& request : requests_in_) bytes += request->heldBytes;
  return bytes;
}

}  // namespace launcher
