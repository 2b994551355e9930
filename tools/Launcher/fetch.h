// Fetching a release's archive: only what changed, when the server serves
// byte ranges and the installed release's archive is there to copy from,
// and going on with a download that an earlier try or run did not finish.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "arrival.h"
#include "status.h"
#include "transfer.h"
#include "zipreader.h"

namespace launcher {

class AppendedArchive;

// What the update does at the fetch's turns; each may be empty.
struct FetchHooks {
  // Told once the archive's central directory is read and the plan made
  // from it begins to write the archive in order, when staging runs behind
  // the download (plan.h: chooseRoute): `archivePath` is where (partialPath,
  // or installedArchive when appended to), `index` the new archive's
  // directory, `installed` the installed archive's (empty when none was
  // read), `total` the archive's length. What it returns, unless null, is
  // told how far the archive has got on disk, and it may have taken both
  // directories (the report's are then left empty); it is stopped when the
  // plan ends without the archive it was made for. With this set, a
  // download with nothing to copy from asks for the end first too.
  std::function<Arrival*(const std::string& archivePath, ArchiveIndex* index,
                         std::optional<ArchiveIndex>* installed,
                         std::uint64_t total)>
      planned;
  // Told once, before the download writes its first byte: how many bytes
  // of the archive it will write, and the new archive's central directory
  // with the installed one's when it read them first (null when not). A
  // failure ends the download there, returned as it is, with nothing
  // written.
  std::function<Status(std::uint64_t archiveBytes, const ArchiveIndex* index,
                       const ArchiveIndex* installed)>
      beforeWriting;
};

struct FetchOptions {
  std::string url;               // of the new archive
  std::string installedArchive;  // the installed release's, "" for none
  // Where the archive is written, and kept when the download ends early,
  // beside its state (`partialPath`.state: the archive's length and
  // validator). Never the name of a finished archive.
  std::string partialPath;
  bool useRanges = true;  // false: one plain download of the whole archive
  // Asked for first: the end of the archive, where its central directory is
  // (that of a few thousand entries fits; a larger one takes a request more).
  std::uint64_t tailBytes = 256 << 10;
  // Pieces to fetch that lie closer than this are fetched as one.
  std::uint64_t mergeGap = 64 << 10;
  // Set: when the new archive is the installed one with bytes added after
  // it (plan.h: planAppend), those bytes are fetched onto the end of
  // installedArchive in place, through this object (begun here; cut back
  // here when the plan ends, else left to its owner), not into
  // partialPath.
  AppendedArchive* append = nullptr;
  FetchHooks hooks;
};

struct FetchReport {
  std::uint64_t total = 0;       // the archive's length
  std::uint64_t reused = 0;      // copied from the installed archive
  std::uint64_t kept = 0;        // kept from a download an earlier run began
  std::uint64_t downloaded = 0;  // received in this run
  // The installed archive's length when the new archive was appended to it
  // in place (FetchOptions::append): the archive is installedArchive then,
  // not partialPath. 0 otherwise.
  std::uint64_t appendedTo = 0;
  // Not downloaded whole in this run: worth downloading whole once more
  // when it fails to verify or to unpack.
  bool assembled() const { return reused > 0 || kept > 0; }
  // The central directories that the update by ranges read, for staging to
  // take instead of reading them again: the new archive's, when the file
  // was assembled by the plan made from it (not when the plan ended in a
  // plain download), and the installed archive's, as it read it. Both are
  // left empty, though there, when FetchHooks::planned took them.
  std::optional<ArchiveIndex> archive, installed;
};

// Fetches the archive at options.url into options.partialPath.
//
// Without an installed archive to copy from, the archive is downloaded
// whole, going on after what an earlier run kept. Otherwise the first
// request asks for the end of the archive. A server that answers
// it with the whole archive (200) ignores ranges: that answer is the
// download. Otherwise the new central directory is compared with the one
// of the installed archive: the compressed data of every entry that the
// installed archive holds alike (name below the top folder, method, flags,
// CRC-32 and sizes) is copied from it, and the rest is fetched by ranges,
// each made with If-Range on the first answer's strong ETag (or its
// Last-Modified). The archive is written strictly in order, every byte also
// handed to `watcher`. A server that changed the archive meanwhile (200)
// sends the whole new one; any other surprise (no validator, a multipart
// answer, a wrong Content-Range) ends the plan for one plain download.
//
// A download that ends early keeps what arrived; the next try, in this run
// or the next, goes on from there when the server's archive still has the
// same length and validator. `out` gets one line when anything is reused
// ("Reusing 215.3 MB of the installed archive, downloading 11.9 MB");
// `progress` follows the bytes downloaded. On success the file is complete
// and closed, not synced (committing syncs it with the staged files).
Status fetchArchive(Connection* connection, const FetchOptions& options,
                    std::ostream& out, const ProgressFunction& progress,
                    DownloadWatcher* watcher, FetchReport* report);

// Removes a kept download and its state.
void discardPartial(const std::string& partialPath);

}  // namespace launcher
