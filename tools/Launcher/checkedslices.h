// The slice digests of the installed release's archive, kept from the check
// of its signature, so that a release appended to it is checked by hashing
// only what was added (and the one slice it continues), not by reading the
// installed archive back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "change.h"
#include "signature.h"
#include "status.h"
#include "workingfolder.h"

namespace launcher {

// kSlicesFileName (workingfolder.h), beside the record, is replaced by the
// commit of a signed release, with the rest.

struct CheckedSlices {
  std::uint64_t archiveLength = 0;  // of the archive they are of, whole
  // Of its whole slices (digestwatcher.h), in order, from the first.
  std::vector<Sha512Digest> digests;
};

// The file's bytes: "launcher-slices-v1" and a line feed, the archive's
// length (8 bytes, little-endian), the number of digests (8 bytes), the
// digests, and the SHA-512 of everything before it, so that a damaged file
// is told from a sound one.
std::string encodeCheckedSlices(const CheckedSlices& slices);
// Reads what encodeCheckedSlices wrote, strictly; false for anything else,
// leaving *slices unchanged.
bool decodeCheckedSlices(std::string_view bytes, CheckedSlices* slices);

// The digests beside the record at `recordPath`, when they are of the
// archive at `archivePath` as it is (its length): false when the file is
// missing, damaged, or of another archive. Then the archive is read back
// when it is checked, as any archive is.
bool readCheckedSlices(const std::string& recordPath,
                       const std::string& archivePath, CheckedSlices* slices);

// Writes the file for `slices` under a temporary name beside the record at
// `recordPath` and adds to `staged` the change that moves it into place.
Status stageCheckedSlices(const CheckedSlices& slices,
                          const std::string& recordPath, StagedRelease* staged);

}  // namespace launcher
