// The update by ranges: of the new archive, only what the installed
// release's archive does not hold alike is downloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "answer.h"
#include "fetchcontext.h"
#include "partial.h"
#include "plan.h"
#include "platform.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// Fetches the archive into the context's target: first its end, where its
// central directory is; then the plan, which copies from the installed
// archive (options.keptArchive) what it holds alike; then the rest by
// ranges with If-Range on the end's validator, after the first `keptBytes`
// that an earlier run kept of the archive `keptIdentity`. `out` gets one
// line when anything is reused. Where the server or the archive does not
// allow a plan (the end answered by the whole archive, no validator, an
// unreadable directory, a changed archive, an answer not asked for), it
// hands over to the plain download of the whole archive (WholeDownload).
// On success the target is complete and closed.
class RangedUpdate {
 public:
  RangedUpdate(FetchContext* context, std::ostream& out)
      : context_(context),
        out_(out),
        target_(&context->target),
        failedWrite_(context->failedWrite) {}
  RangedUpdate(const RangedUpdate&) = delete;
  RangedUpdate& operator=(const RangedUpdate&) = delete;

  Status run(std::uint64_t keptBytes, const ArchiveIdentity& keptIdentity);

 private:
  // How a request of the plan ended.
  enum class Outcome {
    kDone,      // as asked
    kWhole,     // the whole archive came instead: the download is over
    kPlanEnds,  // an answer that was not asked for: one plain download
    kFailed,    // the status says why
  };
  // Where the bytes of a range go.
  using ByteFunction = std::function<Status(const char*, std::size_t)>;
  // A range of the archive being fetched.
  struct Range {
    std::uint64_t next, last;  // the next byte to come, the last one
    const ByteFunction& to;
    bool judged = false;  // the answer of this try
    Reply reply = Reply::kAsAsked;
  };
  // The end of the archive, asked for first.
  struct Tail {
    std::string bytes;
    enum class Mode { kUnknown, kEnd, kWhole, kOdd } mode = Mode::kUnknown;
  };

  std::uint64_t endToAsk() const;
  Status byPlan(std::string tail, std::uint64_t keptBytes);
  Status beginAppend();
  Status endAppend();
  Status openTarget(std::uint64_t keptBytes);
  Status closeAssembled(std::uint64_t reused);
  Status plainDownload(std::uint64_t keep, const ArchiveIdentity& known);
  Outcome fetchTail(Tail* tail, Status* status);
  bool takeTail(Tail* tail, const Answer& got, const char* data,
                std::size_t size);
  Status writeSmallArchive(const std::string& bytes);
  Outcome fetchRange(std::uint64_t first, std::uint64_t last,
                     const ByteFunction& to, Status* status);
  bool takeRange(Range* range, const Answer& got, const char* data,
                 std::size_t size);
  Status plan(std::string tail, std::vector<Piece>* pieces, std::string* memory,
              std::uint64_t* memoryOffset);
  std::uint64_t announce(const std::vector<Piece>& pieces,
                         std::uint64_t keptBytes, std::uint64_t inPlace);
  Status assemble(const std::vector<Piece>& pieces, const std::string& memory,
                  std::uint64_t memoryOffset, Outcome* outcome);
  bool wholeIsQuicker(const std::vector<Piece>& pieces, std::uint64_t keptBytes,
                      std::uint64_t memoryOffset);
  bool restWhole(const ByteRange& run, std::uint64_t bytes, std::size_t count);
  Status copy(std::uint64_t from, std::uint64_t length);
  void beginArrival(const std::vector<Piece>& pieces);
  void tellArrival(bool always);

  FetchContext* context_;
  std::ostream& out_;
  ArchiveIdentity identity_;  // of the archive the plan is for
  FileHandle kept_;           // the installed archive, while it is copied from
  // The new archive's central directory, which the plan was made from.
  std::optional<ArchiveIndex> planned_;
  // The file the plan writes: the context's target, or, appended to in
  // place, the installed archive (`appended_`, from its first appendedTo_
  // bytes on).
  PartialDownload* target_;
  std::string failedWrite_;
  std::unique_ptr<PartialDownload> appended_;
  std::uint64_t appendedTo_ = 0;
  // Told how far the archive has got, when staging runs behind the plan.
  Arrival* arrival_ = nullptr;
  std::uint64_t told_ = 0;
  std::uint64_t tailBytes_ = 0;  // the end asked for first
};

}  // namespace launcher
