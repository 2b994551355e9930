// Fetching ranges of the archive with several requests in flight together:
// as HTTP/2 streams on one connection where the server speaks it, else over
// a few connections; several ranges in one request where the server answers
// them as multipart/byteranges. The bytes are handed on strictly in offset
// order, those that arrive early held in memory within a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fetched.h"
#include "lanes.h"
#include "partial.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

class RangeFetch {
 public:
  // Takes bytes of the archive at `offset`, in offset order; a failure
  // ends the fetch with it.
  using Deliver =
      std::function<Status(std::uint64_t offset, const char*, std::size_t)>;
  // Told of every byte as it arrives, held or not.
  using Received = std::function<void(std::size_t size)>;
  // Told when the server turns out to answer one range per request, with
  // the bytes and the ranges still to fetch: true to fetch `run` instead,
  // the rest of the archive from the next byte to the last range's end.
  using Reconsider = std::function<bool(
      const ByteRange& run, std::uint64_t bytes, std::size_t ranges)>;

  RangeFetch(Connection* connection, std::string url, ArchiveIdentity identity,
             Lanes lanes, Deliver deliver, Received received,
             Reconsider reconsider);
  ~RangeFetch();
  RangeFetch(const RangeFetch&) = delete;
  RangeFetch& operator=(const RangeFetch&) = delete;

  // Fetches `ranges` (ascending, not overlapping, within the archive) with
  // If-Range on the archive's validator. The plan ends at a 200 (the archive
  // changed, or the server ignores ranges), an answer not asked for or a
  // body that ends early; a failure of `deliver` is a delivery's, one of a
  // request (after its tries) the transfer's. A multipart answer of only
  // the first ranges asked, each whole, is taken, and the rest asked again,
  // at most that many ranges a request from then on. An answer that runs
  // on past the ranges asked is stopped there, as if it ended.
  Fetched run(std::vector<ByteRange> ranges);

  // Requests made, and the most ranges a request asks for: 1 when the
  // server answered one range per request, fewer than the lanes said when
  // it answered fewer parts than asked.
  std::size_t requests() const { return requests_; }
  bool oneRangeEach() const { return lanes_.maxRanges == 1; }
  std::size_t maxRanges() const { return lanes_.maxRanges; }
  // The most bytes held at once, waiting for those before them.
  std::uint64_t peakHeld() const { return peakHeld_; }

 private:
  struct Request;
  // A request to make: its ranges, its try, and not before when.
  struct Planned {
    std::vector<ByteRange> ranges;
    int tries = 1;
    std::chrono::steady_clock::time_point notBefore;
  };

  std::chrono::milliseconds stepWait() const;
  void finishedAll(const std::vector<Connection::Exchange*>& done);
  void deal(std::vector<ByteRange> ranges);
  void dealOneEach(const std::vector<ByteRange>& ranges, bool alone,
                   std::chrono::steady_clock::time_point now);
  void dealRounds(const std::vector<std::vector<ByteRange>>& stripes,
                  std::chrono::steady_clock::time_point now);
  std::vector<ByteRange> undealt();
  bool oneRangeFromNowOn(std::vector<ByteRange> back);
  bool startDue();
  bool roomFor(const Planned& planned) const;
  std::unique_ptr<Request> requestFor(Planned planned);
  Connection::Take take(Request* request, const Answer& answer,
                        const char* data, std::size_t size);
  bool judge(Request* request, const Answer& answer);
  bool readParts(Request* request, const Answer& answer);
  Connection::Take arrive(Request* request, const char* data, std::size_t size);
  void finished(Request* request);
  void fewerParts(Request* request);
  void brokeOff(Request* request);
  void retry(Request* request, std::chrono::milliseconds wait);
  void drain();
  void resumeRoomy();
  void stopAll();
  std::uint64_t heldBytes() const;

  Connection* connection_;
  const std::string url_;
  const ArchiveIdentity identity_;
  Lanes lanes_;
  Deliver deliver_;
  Received received_;
  Reconsider reconsider_;
  // The ranges not yet handed on, in order; the first one's first byte is
  // the next to hand on.
  std::deque<ByteRange> pending_;
  std::deque<Planned> queue_;
  std::list<std::unique_ptr<Request>> requests_in_;
  std::size_t requests_ = 0;
  std::uint64_t peakHeld_ = 0;
  Fetched result_;
  bool over_ = false;
};

}  // namespace launcher
