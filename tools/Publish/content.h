// What a release holds, as Publish's checks found it: its folders and files
// in archive order, which the writers write and the report counts, and the
// form of a refusal, which every check gives the operator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// The operator's message for a release refused because of `why`.
inline std::string cannotPublish(const std::string& why) {
  return "Cannot publish: " + why;
}

// One folder or file of the release.
struct Item {
  std::string name;  // in the archive; a folder's ends in "/"
  std::string path;  // on disk
  bool isFolder = false;
  std::uint64_t size = 0;
  unsigned mode = 0;
};

// What a release holds, as the checks found it.
struct Release {
  std::string version;
  Item top;                 // the client folder, as the archive's top folder
  std::vector<Item> items;  // below it, in archive order
  // Below the reserved folder, in archive order: after every item.
  std::vector<Item> launchers;
  // The mirrors it lists (release.h: kMirrorsEntryName, mirrorsText's
  // form), the entry after the launchers; "" for none.
  std::string mirrors;

  std::uint64_t files() const {
    return static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(),
                      [](const Item& item) { return !item.isFolder; }));
  }
  std::uint64_t bytes() const {
    std::uint64_t sum = 0;
    for (const Item& item : items) sum += item.size;
    return sum;
  }
};

// The top folder, every item and every launcher of `release`, in archive
// order: the launchers last, so that launchers which take the top folder
// from the first entry find the client's.
inline std::vector<const Item*> everyEntry(const Release& release) {
  std::vector<const Item*> entries = {&release.top};
  for (const Item& item : release.items) entries.push_back(&item);
  for (const Item& item : release.launchers) entries.push_back(&item);
  return entries;
}

}  // namespace launcher
