// The plain download of the whole archive, going on after what an earlier
// try or run kept of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "answer.h"
#include "fetchcontext.h"
#include "partial.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

// Downloads the archive into the context's target, after its first `keep`
// bytes when they are there for the archive `known`; a server whose archive
// is another sends it whole, and the download begins anew with it. A try
// that breaks off goes on from its last byte when the answer named a
// validator; what arrived stays only where a later try can tell that it is
// part of the same archive. An answer that runs on past the archive's
// length, known from the answer or the kept state, is stopped at its last
// byte, as if it ended there. On success the target is complete and closed.
class WholeDownload {
 public:
  explicit WholeDownload(FetchContext* context) : context_(context) {}
  WholeDownload(const WholeDownload&) = delete;
  WholeDownload& operator=(const WholeDownload&) = delete;

  Status run(std::uint64_t keep, const ArchiveIdentity& known);

  // The steps of run, as the callbacks of one retried request and its
  // result, for a request that turns out to be this download when its
  // first answer is the whole archive: a download from the start of an
  // archive not yet known.
  bool start(RangeRequest* range);
  Connection::Take take(const Answer& got, const char* data, std::size_t size);
  Connection::After after(const Connection::Result& result);
  Status finish(const Connection::Result& result);

 private:
  Connection::Take judge(const Answer& got);
  Status restart(const Answer& got);

  FetchContext* context_;
  std::uint64_t keep_ = 0;
  ArchiveIdentity known_;
  bool judged_ = false;      // the answer of this try
  bool otherBytes_ = false;  // the answer was not the rest asked for
  // The answer ran on past the archive's last byte, and was stopped there.
  bool whole_ = false;
  Status notOpened_;   // why the try could not open the file
  bool told_ = false;  // FetchHooks::beforeWriting was called
};

}  // namespace launcher
