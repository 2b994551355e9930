#include "wholedownload.h"

namespace launcher {

using After = Connection::After;

Status WholeDownload::run(std::uint64_t keep, const ArchiveIdentity& known) {
  keep_ = keep;
  known_ = known;
  Connection::Retried download;
  download.start = [this](RangeRequest* range) { return start(range); };
  download.onBody = [this](const Answer& got, const char* data,
                           std::size_t size) { return take(got, data, size); };
  download.after = [this](const Connection::Result& result) {
    return after(result);
  };
  return finish(context_->connection->request(context_->options.url, download));
}

bool WholeDownload::start(RangeRequest* range) {
  judged_ = otherBytes_ = whole_ = false;
  context_->progressDone = 0;
  context_->toDownload = known_.total > keep_ ? known_.total - keep_ : 0;
  notOpened_ = context_->target.open(keep_).within(context_->failedWrite);
  if (!notOpened_.ok()) return false;
  context_->report->kept = keep_;
  // Every byte arrived before the try broke off: nothing to ask for.
  if (keep_ > 0 && keep_ >= known_.total) return false;
  if (keep_ > 0) {
    range->ranged = true;
    range->first = keep_;
    range->last = known_.total - 1;
    range->ifRange = known_.validator;
  }
  return true;
}

Connection::Take WholeDownload::take(const Answer& got, const char* data,
                                     std::size_t size) {
  if (!judged_) {
    judged_ = true;
    Connection::Take judged = judge(got);
    if (judged.kind() != Connection::Take::Kind::kTaken) return judged;
  }
  // Bytes past the archive's length, where it is known, are not taken:
  // the answer ends with its last byte.
  const std::uint64_t written = context_->target.written();
  const std::uint64_t left =
      known_.total > written ? known_.total - written : 0;
  if (known_.total > 0 && size > left) {
    whole_ = true;
    size = static_cast<std::size_t>(left);
  }
  Status taken = context_->take(data, size);
  if (!taken.ok()) return Connection::Take::failed(std::move(taken));
  return whole_ ? Connection::Take::stop() : Connection::Take::taken();
}

// The first piece of an answer: whether its bytes are those asked for, the
// whole archive (maybe another than the one kept), or other bytes.
Connection::Take WholeDownload::judge(const Answer& got) {
  using Take = Connection::Take;
  const Reply reply =
      judgeAnswer(Asked::archive(keep_, known_.total, known_.validator), got);
  if (reply != Reply::kOdd && !told_ && got.hasLength &&
      context_->options.hooks.beforeWriting) {
    told_ = true;
    Status fits =
        context_->options.hooks.beforeWriting(got.length, nullptr, nullptr);
    if (!fits.ok()) return Take::failed(std::move(fits));
  }
  switch (reply) {
    case Reply::kAsAsked:
      return Take::taken();
    case Reply::kWhole: {
      Status restarted = restart(got);
      if (!restarted.ok()) return Take::failed(std::move(restarted));
      return Take::taken();
    }
    case Reply::kOdd:
    // Not asked for several ranges, and a body is a 2xx's: none of these
    // comes.
    case Reply::kFirstOnly:
    case Reply::kIgnored:
    case Reply::kRefused:
    case Reply::kFailed:
      break;
  }
  otherBytes_ = true;
  return Take::stop();
}

// The answer is the whole archive: the download begins anew with it.
Status WholeDownload::restart(const Answer& got) {
  keep_ = 0;
  PartialDownload& target = context_->target;
  target.forgetState();
  Status restarted = target.open(0);
  if (!restarted.ok()) return restarted.within(context_->failedWrite);
  context_->report->kept = 0;
  known_ = ArchiveIdentity{got.hasLength ? got.length : 0, got.validator()};
  context_->toDownload = known_.total;
  context_->progressDone = 0;
  if (known_.known()) (void)target.writeState(known_);
  return Status();
}

After WholeDownload::after(const Connection::Result& result) {
  if (!result.delivery.ok() || whole_ || (result.status.ok() && !otherBytes_))
    return After::kStop;
  if (otherBytes_) {
    // Not the rest of the kept download: it goes, and the archive comes
    // whole in the next try.
    context_->target.discard();
    keep_ = 0;
    known_ = ArchiveIdentity();
    return After::kAgain;
  }
  // Go on from what arrived, where the server can say it is the same.
  const bool closed = context_->target.close().ok();
  keep_ = known_.known() && closed ? context_->target.written() : 0;
  return After::kIfTransient;
}

Status WholeDownload::finish(const Connection::Result& result) {
  PartialDownload& target = context_->target;
  if (!notOpened_.ok()) return notOpened_;
  const Status& failed = result.delivery;
  if (otherBytes_ && failed.ok())
    return Status::failed("the server sent other bytes than those asked for")
        .within(context_->failedDownload);
  if (failed.ok() && (result.status.ok() || whole_)) {
    context_->report->total = target.written();
    return target.close().within(context_->failedWrite);
  }
  (void)target.close();
  // What arrived is kept only where a later try can tell that it is part
  // of the same archive.
  if (!known_.known()) target.discard();
  return failed.ok() ? result.status.within(context_->failedDownload) : failed;
}

}  // namespace launcher
