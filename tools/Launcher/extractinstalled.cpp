#include "extractinstalled.h"

#include "files.h"
#include "release.h"

namespace launcher {
namespace {

// Every folder on the way to `rest` (a path below the top folder), each
// with a final "/", and `rest` itself when it is a folder.
template <typename Visit>
void forFoldersOf(const std::string& rest, Visit visit) {
  for (size_t slash = rest.find('/'); slash != std::string::npos;
       slash = rest.find('/', slash + 1))
    if (slash > 0) visit(rest.substr(0, slash + 1));
}

}  // namespace

void InstalledListing::list(const ArchiveIndex& index) {
  TopFolder top;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const ArchiveEntry& archived = index.entries[i];
    std::string rest;
    if (top.place(index.name(archived), &rest) != TopFolder::Place::kInside ||
        rest.empty())
      continue;
    forFoldersOf(rest, [this](const std::string& folder) {
      folders_.emplace(folder, false);
    });
    if (rest.back() == '/') continue;
    File& entry = files_[rest];
    entry.size = archived.size;
    entry.hasCrc = true;
    entry.crc = archived.crc;
    entry.entry = i;
  }
}

void InstalledListing::markInNew(const std::string& rest) {
  if (files_.empty() && folders_.empty()) return;
  const bool isFolder = !rest.empty() && rest.back() == '/';
  auto file = files_.find(isFolder ? rest.substr(0, rest.size() - 1) : rest);
  if (file != files_.end()) file->second.inNew = true;
  forFoldersOf(rest, [this](const std::string& folder) {
    auto listed = folders_.find(folder);
    if (listed != folders_.end()) listed->second = true;
  });
  auto folder = folders_.find(rest + "/");
  if (folder != folders_.end()) folder->second = true;
}

bool InstalledListing::records(const std::string& rest, std::uint64_t size,
                               std::uint32_t crc) const {
  auto listed = files_.find(rest);
  return listed != files_.end() && listed->second.hasCrc &&
         listed->second.size == size && listed->second.crc == crc;
}

const ArchiveEntry* InstalledListing::entryOf(std::string_view rest,
                                              const ArchiveIndex& index) const {
  auto listed = files_.find(rest);
  if (listed == files_.end() || listed->second.entry >= index.entries.size())
    return nullptr;
  return &index.entries[listed->second.entry];
}

void InstalledListing::removeDropped(const std::string& clientDir,
                                     StagedRelease* staged) const {
  for (const auto& [rest, entry] : files_) {
    if (entry.inNew) continue;
    Change change{Change::Kind::kRemove, clientDir + "/" + rest, 0,
                  ownNameBits()};
    // Kept in the client folder itself, not in a folder that may go too.
    change.spareFolder = clientDir + "/";
    staged->changes.push_back(change);
  }
  for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
    if (folder->second) continue;
    std::string path = clientDir + "/" + folder->first;
    path.pop_back();
    staged->changes.push_back(Change{Change::Kind::kRemoveFolder, path});
  }
}

}  // namespace launcher
