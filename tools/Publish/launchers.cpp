#include "launchers.h"

#include <map>

#include "platform.h"
#include "release.h"

namespace launcher {
namespace {

// The launcher at `path` as the item "launcher/<platform>/<its name>", into
// *item. Refused, naming the file, when it is not a file, its name may not
// stand in a release, or it is not a Windows or Linux program (release.h:
// launcherPlatform); fails with the OS's text when it cannot be read.
Status readLauncher(const std::string& path, std::string* platform,
                    Item* item) {
  FileInfo info;
  Status status = fileInfo(path, &info);
  if (!status.ok()) return status.within("Failed to read " + path);
  if (info.kind == FileKind::kFolder)
    return Status::refused(
        cannotPublish("the launcher " + path + " is a folder, not a file"));
  if (info.kind == FileKind::kOther)
    return Status::refused(
        cannotPublish("the launcher " + path + " is a link or a special file"));
  // A missing file is reported in the OS's words, as opening it fails.
  FileHandle file;
  status = openFile(path, "rb", &file);
  if (status.ok() && info.kind == FileKind::kMissing)
    status = Status::failed("it was created while Publish looked at it");
  if (!status.ok()) return status.within("Failed to read file " + path);
  std::string head(kLauncherHeadSize, '\0');
  head.resize(fread(&head[0], 1, head.size(), file.get()));
  if (ferror(file.get()))
    return Status::failed("Failed to read file " + path + ": " +
                          lastErrorText());
  // The file's own name: absolutePath separates names with "/" on every
  // system, Windows' "\" included.
  std::string absolute;
  status = absolutePath(path, &absolute);
  if (!status.ok()) return status.within("Failed to resolve " + path);
  const std::string name = absolute.substr(absolute.rfind('/') + 1);
  status = checkReleaseName(name);
  if (!status.ok())
    return Status::refused(cannotPublish("the name of the launcher " + path +
                                         " " + status.text()));
  status = launcherPlatform(head, platform);
  if (!status.ok())
    return Status::refused(
        cannotPublish("the launcher " + path + " " + status.text()));
  item->name = std::string(kLauncherFolderName) + "/" + *platform + "/" + name;
  item->path = path;
  item->size = info.size;
  // A launcher is a program whatever its bits say: one made runnable by
  // whoever may read it, as files named *.exe are.
  item->mode = info.mode | (info.mode & 0444) >> 2;
  return Status();
}

}  // namespace

// The launchers at `paths`, one for each platform at most, into
// release->launchers in the order of their platforms' names.
Status collectLaunchers(const std::vector<std::string>& paths,
                        Release* release) {
  std::map<std::string, Item> byPlatform;
  for (const std::string& path : paths) {
    std::string platform;
    Item item;
    Status status = readLauncher(path, &platform, &item);
    if (!status.ok()) return status;
    auto [other, isNew] = byPlatform.emplace(platform, item);
    if (!isNew)
      return Status::refused(cannotPublish(
          "the launchers " + other->second.path + " and " + path +
          " are both for " + platform + "; give one for each platform"));
  }
  for (const auto& [platform, launcher] : byPlatform)
    release->launchers.push_back(launcher);
  return Status();
}

}  // namespace launcher
