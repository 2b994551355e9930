// The update by ranges: of the new archive, only what the installed
// release's archive does not hold alike is downloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "answer.h"
#include "fetchcontext.h"
#include "fetched.h"
#include "partial.h"
#include "plan.h"
#include "platform.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// Fetches the archive into the context's target: first its end, where its
// central directory is; then the plan, which copies from the installed
// archive (options.installedArchive) what it holds alike; then the rest by
// ranges with If-Range on the end's validator, after the first `keptBytes`
// that an earlier run kept of the archive `keptIdentity`. Which of these
// it takes, and when it hands over to the plain download of the whole
// archive (WholeDownload), the route says (plan.h: chooseRoute), from
// `facts` (what was known before the end was asked for) and what it
// learns. `out` gets one line when anything is reused. On success the
// target is complete and closed.
class RangedUpdate {
 public:
  RangedUpdate(FetchContext* context, const RouteFacts& facts,
               std::ostream& out)
      : context_(context), facts_(facts), out_(out) {}
  RangedUpdate(const RangedUpdate&) = delete;
  RangedUpdate& operator=(const RangedUpdate&) = delete;

  Status run(std::uint64_t keptBytes, const ArchiveIdentity& keptIdentity);

 private:
  // Where the bytes of a range go.
  using ByteFunction = std::function<Status(const char*, std::size_t)>;
  // The end of the archive, asked for first.
  struct Tail {
    std::string bytes;
    bool judged = false;            // the answer of this try
    Reply reply = Reply::kAsAsked;  // kWhole: the answer is the download
    std::uint64_t asked = 0;        // the bytes of its Content-Range
    Status download;                // kWhole: how that download went
  };
  // The plan made from the end: the pieces of the new archive, the bytes
  // of its end in memory from `memoryOffset` on, and, when it is the
  // installed archive with bytes added, that archive's length.
  struct Plan {
    std::vector<Piece> pieces;
    std::string memory;
    std::uint64_t memoryOffset = 0;
    std::uint64_t appendsTo = 0;
  };

  std::uint64_t endToAsk() const;
  Fetched fetchTail(Tail* tail);
  Connection::Take takeTail(Tail* tail, const Answer& got, const char* data,
                            std::size_t size);
  Status writeSmallArchive(const std::string& bytes);
  Fetched fetchRange(std::uint64_t first, std::uint64_t last,
                     const ByteFunction& to);
  Status byPlan(std::string tail, std::uint64_t keptBytes);
  Status makePlan(std::string tail, Plan* plan);
  Status fetchHead(std::uint64_t from, Plan* plan);
  Status planFromDirectories(Plan* plan);
  void takeWholeRun(Plan* plan, std::uint64_t keptBytes);
  Fetched writePlanned(const Plan& plan, const Route& route,
                       std::uint64_t keptBytes);
  Status prepareTarget(const Plan& plan, const Route& route,
                       std::uint64_t* keptBytes);
  std::uint64_t announce(const std::vector<Piece>& pieces,
                         std::uint64_t keptBytes, std::uint64_t inPlace);
  Status openTarget(std::uint64_t keptBytes);
  Fetched assemble(const Plan& plan);
  Status fillTo(const Plan& plan, std::uint64_t offset, std::size_t* next);
  Status closeAssembled(std::uint64_t reused);
  Status planEnded();
  bool restWhole(const ByteRange& run, std::uint64_t bytes, std::size_t count);
  Status copy(std::uint64_t from, std::uint64_t length);
  void beginArrival(bool stageBehind);
  void tellArrival(bool always);
  void stopArrival();
  Status plainDownload(std::uint64_t keep, const ArchiveIdentity& known);

  FetchContext* context_;
  RouteFacts facts_;
  std::ostream& out_;
  ArchiveIdentity identity_;  // of the archive the plan is for
  // The installed archive, read once the update begins: its file, while
  // copied from, its directory with its segment tables (the plan's), its
  // length, and whether it could be read.
  FileHandle installed_;
  InstalledArchive installedArchive_;
  std::uint64_t installedLength_ = 0;
  bool installedRead_ = false;
  // The new archive's central directory, which the plan was made from.
  std::optional<ArchiveIndex> planned_;
  // The file the plan writes: the context's target, or, appended to in
  // place, the installed archive (options.append's file, from its first
  // appendedTo_ bytes on).
  PartialDownload* target_ = nullptr;
  std::string failedWrite_;
  std::uint64_t appendedTo_ = 0;
  // Told how far the archive has got, when staging runs behind the plan.
  Arrival* arrival_ = nullptr;
  std::uint64_t told_ = 0;
  std::uint64_t tailBytes_ = 0;  // the end asked for first
  std::uint64_t reused_ = 0;     // copied from the installed archive
};

}  // namespace launcher
