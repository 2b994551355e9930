// HTTP(S) transfers from the update server, with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lanes.h"
#include "mirrors.h"
#include "pace.h"
#include "stall.h"
#include "status.h"

namespace launcher {

struct TransferOptions {
  // Longest wait for the connection to be made.
  long connectTimeoutSeconds = 15;
  // A try of a transfer has stalled, and is given up, when less than
  // kStallBytes (headers and body) arrive within this long. There is no
  // limit on the total time of one that keeps moving.
  long stallSeconds = 30;
  // A transfer that fails in a way that may pass (a stall, a timeout, a
  // dropped connection, HTTP 408, 429, 500, 502, 503 or 504) is made up to
  // this many times in all, waiting `firstRetryWait` before the second,
  // twice that before the third, and so on; or as long as the server's
  // Retry-After says, but never longer than `longestRetryAfter`. All the
  // requests of a run together lose at most lossBudget() (stall.h) to stalls
  // and to those waits: a wait that does not fit in what is left is not
  // made, and a try may stall for no longer than what is left.
  int attempts = 3;
  std::chrono::milliseconds firstRetryWait{1000};
  std::chrono::milliseconds longestRetryAfter{10000};
  // All transfers together receive at most this many bytes a second; 0 for
  // no limit.
  std::uint64_t maxBytesPerSecond = 0;
};

// The options a run uses: the defaults, with the stall limit taken from the
// environment variable LAUNCHER_STALL_SECONDS when it holds a whole number
// from 1 to 3600, and the speed limit from LAUNCHER_MAX_SPEED (pace.h:
// parseSpeed). A setting that cannot be read is left at its default, and
// the refusal returned says why.
Status transferOptions(TransferOptions* options);

// Called as a download goes on; `total` is 0 while the size is unknown.
using ProgressFunction =
    std::function<void(std::uint64_t received, std::uint64_t total)>;

// Follows a download as it writes its file, strictly in order. A try that
// fails and is made again starts from the first byte: begin() comes first
// in every try.
class DownloadWatcher {
 public:
  virtual ~DownloadWatcher() = default;
  // The download writes `path` anew; nothing of it counts yet.
  virtual void begin(const std::string& path) = 0;
  // The file's first `size` bytes are written and can be read back.
  virtual void written(std::uint64_t size) = 0;
  // Nothing more is written: the file may go, and is not read any more.
  virtual void stop() = 0;
};

// What a server answered to a request.
struct Answer {
  long status = 0;
  // A 206's Content-Range: bytes first..last of total.
  bool hasContentRange = false;
  std::uint64_t first = 0, last = 0, total = 0;
  // A 416's Content-Range: bytes */total, the length of what the server
  // has (in `total`).
  bool hasUnsatisfiedRange = false;
  bool multipart = false;   // multipart/byteranges: not one range
  std::string contentType;  // as sent
  bool hasLength = false;   // Content-Length
  std::uint64_t length = 0;
  std::string etag;          // a strong one only; a weak one is no promise
  std::string lastModified;  // as sent
  // What makes a later request safe to continue this one: the strong ETag,
  // or else Last-Modified; "" for none.
  const std::string& validator() const {
    return etag.empty() ? lastModified : etag;
  }
};

// Bytes first to last of a resource, inclusive.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  std::uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteRange& other) const {
    return first == other.first && last == other.last;
  }
};

// Which bytes a request asks for: all of them, the last `suffix`, first to
// last (inclusive), or, when `ranges` is not empty, those ranges in one
// request; with If-Range `ifRange` when it is not empty.
struct RangeRequest {
  std::uint64_t suffix = 0;
  bool ranged = false;
  std::uint64_t first = 0, last = 0;
  std::vector<ByteRange> ranges;
  std::string ifRange;
};

// Every request of a run goes through one of these, so that the requests
// share the connections to the server while they stay open, and the speed
// limit holds for all of them together. Requests run one at a time
// (request(), fetchText()) or several together (start(), step()).
class Connection {
 public:
  explicit Connection(const TransferOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const TransferOptions& options() const { return options_; }

  // As fetchText() below, over this connection.
  Status fetchText(const std::string& url, std::size_t maxBytes,
                   std::string* body);

  // What a body function makes of a piece of the body: takes it; lets the
  // request wait (only one run with others: the same piece comes again
  // after resume()); or stops the request, with the failure to deliver the
  // bytes (a write that failed), which the request's result then carries,
  // or without one (an answer that its caller judged not to be what it
  // asked for, and keeps its own verdict of).
  class Take {
   public:
    enum class Kind { kTaken, kPause, kStop };
    static Take taken() { return Take(Kind::kTaken, Status()); }
    static Take pause() { return Take(Kind::kPause, Status()); }
    static Take stop() { return Take(Kind::kStop, Status()); }
    static Take failed(Status failure) {
      return Take(Kind::kStop, std::move(failure));
    }
    Kind kind() const { return kind_; }
    const Status& failure() const { return failure_; }

   private:
    Take(Kind kind, Status failure)
        : kind_(kind), failure_(std::move(failure)) {}
    Kind kind_;
    Status failure_;
  };
  // Gets the body of a 2xx answer, as it arrives, with the answer's
  // headers.
  using BodyFunction = std::function<Take(const Answer& answer,
                                          const char* data, std::size_t size)>;
  struct Result {
    Status status;           // libcurl's reason, or "HTTP <status>"
    bool transient = false;  // another try may pass (options.attempts)
    long retryAfter = 0;     // seconds the server asked to wait, 0 for none
    bool stopped = false;    // the body function stopped it
    // The failure the body function stopped it with (Take::failed): the
    // bytes could not be delivered. A try so stopped is not made again.
    Status delivery;
    // For a try that failed: how long it had brought less than kStallBytes
    // when it ended, which the run counts as lost.
    std::chrono::milliseconds quiet{0};
    // The mirror it was made to (setMirrors), and whether another mirror
    // may pass where it failed: the connection failed (refused, reset, a
    // stall), or the server answered 5xx, 408 or 429.
    std::size_t mirror = 0;
    bool elsewhere = false;
  };
  // What comes after a try of a retried request.
  enum class After {
    kStop,         // the request is over, however the try went
    kIfTransient,  // another try when this one failed in a way that may pass
    kAgain,        // another try, whatever the reason this one failed
  };
  // A request that is made again as the options say, each try set up anew
  // by its caller.
  struct Retried {
    // Sets up the next try: what it asks for. False ends the request
    // without making the try (the caller knows why).
    std::function<bool(RangeRequest* range)> start;
    BodyFunction onBody;
    ProgressFunction progress;
    // Judges a try once it is over; kIfTransient when empty.
    std::function<After(const Result& result)> after;
    // Asks every cache on the way to check with the server first
    // (Cache-Control: no-cache, and Pragma: no-cache for HTTP/1.0 caches):
    // for what changes under the same address, the version text.
    bool noCache = false;
  };
  // Makes `request`'s tries, waiting before every try but the first as the
  // options say (firstRetryWait, doubled for each try made, or the server's
  // Retry-After up to longestRetryAfter), until a try succeeds, `after`
  // says to stop, or tryAgain() says no. Returns the last try's result;
  // that of no try (ok) when `start` ended the request. With no other
  // request in flight.
  Result request(const std::string& url, const Retried& request);

  // The one rule for another try, of request() and of the callers of
  // start() alike: whether the try that ended as `result`, the `tries`-th
  // of its request, is made again, and *wait, how long to wait before it.
  // With mirrors, one that failed where another may pass (`elsewhere`, or
  // in a way that may pass) is left at once for the next that has not
  // failed since a try last went well: yes, with no wait, and failedOver()
  // tells that this try does not count. Once every mirror has failed, or
  // without mirrors: yes when it failed in a way that may pass (or failed
  // at all, with `whatever`), fewer than options().attempts tries are made,
  // and the wait fits in what the run may still lose. Counts what the try
  // lost (its `quiet`) and the wait as lost.
  bool tryAgain(int tries, const Result& result, bool whatever,
                std::chrono::milliseconds* wait);
  // Whether the last tryAgain() that said yes moved on to another mirror:
  // the try after it is not counted as one of options().attempts.
  bool failedOver() const { return failedOver_; }

  // Sends every request whose address is built on mirrors->first() to the
  // mirror in use instead, and moves on to another when one fails
  // (tryAgain). With more than one mirror, the first answer to a request
  // for the end of a resource (RangeRequest::suffix) makes its end the
  // archive's (Mirrors::holdEnd), unless Mirrors::checkEnd refuses it,
  // which fails the try and leaves that mirror for the run. The archive is
  // then gone on with only from a mirror whose end agrees, asked for the
  // same end before the first request to it; one whose end does not is
  // left for the run. Each failover is told to mirrors->tell. `mirrors`
  // must outlive the connection; null for none.
  void setMirrors(Mirrors* mirrors) { mirrors_ = mirrors; }
  // How long a try may now bring less than kStallBytes before it has
  // stalled: the stall limit, or what the run may still lose when that is
  // less.
  std::chrono::milliseconds stallLimit() const;

  // One GET, made once, run together with others. The connection owns
  // `state` while the exchange is started and not finished or cancelled.
  struct Exchange {
    Exchange();
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    RangeRequest range;
    bool noCache = false;  // as Retried::noCache
    BodyFunction onBody;
    ProgressFunction progress;
    // Set when it is finished: how it went, and its answer's head. A non-2xx
    // answer is cut off at its first byte.
    Result result;
    Answer answer;

    struct State;
    std::unique_ptr<State> state;
  };
  // Starts `exchange`, which must outlive it until step() says it finished
  // or it is cancelled. One that stalls (stallLimit()) is finished by step()
  // as a failure that may pass; while its body function or the speed limit
  // holds it back, it cannot stall.
  Status start(const std::string& url, Exchange* exchange);
  // Moves the started exchanges on, waiting at most `wait` for something
  // to happen; *finished gets those that finished meanwhile. Fails only
  // when libcurl cannot go on at all.
  Status step(std::chrono::milliseconds wait, std::vector<Exchange*>* finished);
  // Lets an exchange that its body function paused go on.
  void resume(Exchange* exchange);
  // Makes the step() under way return as soon as it can; for a body
  // function that pauses.
  void wake();
  // Ends a started exchange before it finishes.
  void cancel(Exchange* exchange);
  // How many exchanges are started and not yet finished.
  std::size_t inFlight() const;
  // Whether requests made together share one connection where the server
  // speaks HTTP/2 (the default), or each take a connection of their own,
  // whose window then adds to the others'.
  void setMultiplex(bool multiplex);

  LineSeen line() const {
    LineSeen line = line_;
    line.cap = options_.maxBytesPerSecond;
    return line;
  }

  // How long to wait before the try after try number `tries` (firstRetryWait,
  // doubled for each try made, or the server's Retry-After up to
  // longestRetryAfter).
  std::chrono::milliseconds retryWait(int tries, long retryAfter) const;

 private:
  struct Curl;
  int receiveBufferUnderCap() const;
  // Takes the finished exchanges off libcurl's list.
  void collect(std::vector<Exchange*>* finished);
  // Resumes the exchanges that the speed limit held back, as it allows.
  void release();
  // Tells the exchanges' watches what they received, and finishes those
  // that stalled; returns when the next of the others stalls unless more
  // arrives.
  std::chrono::steady_clock::time_point watchStalls(
      std::vector<Exchange*>* finished);
  // Runs one exchange alone to its end.
  Result run(const std::string& url, Exchange* exchange);
  // What the finished `exchange` tells of the mirrors: its answer's
  // validator translated, a try that went well ends the round through them,
  // and the archive's end that it brought held, as setMirrors() says.
  void noteFinished(Exchange* exchange);
  // Moves on from the mirror that `result` failed on to the next that may
  // serve the archive, telling the player; false when every mirror has
  // failed in this round.
  bool failOver(const Result& result);
  // Whether `mirror` serves the archive whose end is held, asked for that
  // end; learns its validator. Else *reason says why not, and a mirror
  // that serves another archive is left for the run. `quick`: one try,
  // given up after kQuickProbeSeconds without a connection or bytes.
  bool probe(std::size_t mirror, std::string* reason, bool quick = false);
  static constexpr long kQuickProbeSeconds = 2;
  void tellFailover(std::size_t from, const std::string& reason,
                    std::size_t to) const;
  // The mirror that an exchange for `url` is made to: the one in use, or,
  // for a range of the archive on a far line once its end is held, the
  // mirror serving the archive with the fewest of its ranges in flight, so
  // that the lines of two mirrors add up. A mirror is asked for the end
  // before the first range it is given; one that fails a range is drawn
  // from no more in the run (it is still one to fail over to).
  std::size_t mirrorFor(const std::string& url, const Exchange& exchange);

  TransferOptions options_;
  std::unique_ptr<Curl> curl_;
  Pacer pacer_;
  LineSeen line_;
  LostTime lost_{std::chrono::milliseconds(0)};
  Mirrors* mirrors_ = nullptr;
  bool failedOver_ = false;
  // Per mirror, whether ranges may be drawn from it besides the one in
  // use: not asked yet, yes, or no. A mirror that failed as the one in use
  // is drawn from no more either.
  enum class Draw { kUntried, kYes, kNo };
  std::vector<Draw> draw_;
};

// GETs `url`, the version text, into *body, with Retried::noCache: a cache
// on the way may not answer from what it kept, which may be an older
// release's text. Fails with a short reason (libcurl's text, "HTTP 404",
// ...) when the transfer fails, the status is not 2xx, or the body would
// exceed `maxBytes`. Both calls make a transfer again as `options` say.
Status fetchText(const std::string& url, std::size_t maxBytes,
                 const TransferOptions& options, std::string* body);

// Writes a piece of a download to `file` (with no stdio buffer in front),
// starting writeback on the disk every few megabytes; *written counts the
// bytes, *writtenBack those handed to writeback so far.
Status writeDownloaded(FILE* file, const char* data, std::size_t size,
                       std::uint64_t* written, std::uint64_t* writtenBack);
// Starts writeback on the disk of the bytes of `file` from *writtenBack to
// `written` once they are a few megabytes, and moves *writtenBack on.
Status writeBackEvery(FILE* file, std::uint64_t written,
                      std::uint64_t* writtenBack);

}  // namespace launcher
