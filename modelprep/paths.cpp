/*
 * Works out where the board package, its single SDK version folder, its libraries and common
 * models, the build options file and the sketch are for one run of the model step, and stores them
 * in the shared g_prep. preparePaths fills that context in order, each path built from the one
 * before it. readSketchLocation then reads, through g_prep, the options file that preparePaths has
 * just found. A listing or read failure that leaves no usable path ends in fail, with a reason for
 * the user.
 */
#include "modelprep/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modelprep/dir.h"
#include "modelprep/fd.h"
#include "modelprep/report.h"
#include "modelprep/text.h"

namespace modelprep {

// Shared with the rest of the step. readSketchLocation reads buildOptionsFile and buildDir from
// here, so preparePaths must set them first.
PrepContext g_prep;

namespace {

// The listing's own type, or for file systems that do not fill it in, the
// type of the entry itself (links not followed).
bool isRegularFile(const std::string &dir, const DirEntry &entry) {
  // Only DT_UNKNOWN falls back to lstat. Since links are not followed, a symlink to a regular file
  // does not count as one.
  if (entry.type != DT_UNKNOWN) return entry.type == DT_REG;
  struct stat st {};
  return lstat((dir + "/" + entry.name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string findSdkVersionDir(const std::string &dir) {
  auto entries = listDirectory(dir);
  if (!entries) {
    // The fixed line names no folder; the one after it does.
    const std::string why = std::strerror(errno);
    printLine(stderr, "[Error] Failed to open directory.");
    fail("[Error] The board package folder " + dir + " cannot be listed: " + why +
         " (is the board package installed?)");
  }
  // The folder may hold at most one entry. The names are sorted so the message lists them in a
  // fixed order, e.g. "1.0, 2.0".
  if (entries->size() > 1) {
    std::vector<std::string> sorted;
    for (const DirEntry &e : *entries) sorted.push_back(e.name);
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string &name : sorted) names += (names.empty() ? "" : ", ") + name;
    printLine(stderr, "[Error] Lirafen directory only allows 1 SDK!!! Please check again.");
    fail("[Error] " + dir + " holds " + names + "; leave only the SDK version folder");
  }
  // An empty folder yields an empty version name rather than an error.
  return entries->empty() ? std::string() : entries->back().name;
}

std::string prefixThrough(std::string_view text, std::string_view key) {
  std::size_t pos = text.find(key);
  // With text "/a/portable/b" and key "portable" this gives "/a/portable". Without the key, the
  // whole text comes back.
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, pos + key.size()));
}

std::string findFileContaining(const std::string &dir, std::string_view first,
                               std::string_view second) {
  auto entries = listDirectory(dir);
  if (!entries) return {};
  for (const DirEntry &entry : *entries) {
    // The first entry in listing order that has both parts anywhere in its name wins, e.g.
    // "build.options.json". An unlistable folder gives the same empty result as no match.
    if (contains(entry.name, first) && contains(entry.name, second) && isRegularFile(dir, entry))
      return dir + "/" + entry.name;
  }
  return {};
}

JsonTree readJsonFile(const std::string &path, std::string *why) {
  std::string content;
  std::string reason;
  // A directory or a pipe named like the options file is no options file.
  UniqueFd fd = openRegularFile(path, &reason);
  char buf[65536];
  // A failed open leaves fd empty and reason set, so the loop is skipped. EINTR retries, and end
  // of file or any other error ends the read.
  while (fd) {
    ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) reason = std::strerror(errno);
    if (got <= 0) break;
    content.append(buf, static_cast<std::size_t>(got));
  }
  if (!reason.empty()) {
    printLine(stderr, "Error opening file: " + path);
    if (why) *why = "cannot read " + path + ": " + reason;
    return nullptr;
  }
  // Empty or malformed content parses to a null tree, which is returned as such with why filled
  // in.
  JsonTree tree(cJSON_Parse(content.c_str()));
  if (!tree) {
    printLine(stderr, "Error parsing JSON in file: " + path);
    if (why) *why = path + " is not valid JSON";
  }
  return tree;
}

std::string doubleBackslashes(std::string_view text) {
  std::string out;
  // Each byte at most doubles, so one reservation covers the output; e.g. C:\a becomes C:\\a.
  out.reserve(text.size() * 2);
  for (char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

std::optional<std::string> sketchLocationIn(const cJSON *tree) {
  const cJSON *member = cJSON_IsObject(tree) ? cJSON_GetObjectItem(tree, "sketchLocation") : nullptr;
  // A non-object tree, a missing member or a non-string value all give no location.
  if (!cJSON_IsString(member) || member->valuestring == nullptr) return std::nullopt;
  return doubleBackslashes(member->valuestring);
}

std::string readSketchLocation() {
  const std::string &path = g_prep.buildOptionsFile;
  std::string why;
  JsonTree tree = readJsonFile(path, &why);
  if (tree) {
    if (auto location = sketchLocationIn(tree.get())) return *location;
    why = "no string member \"sketchLocation\" in " + path;
  } else if (path.empty()) {
    why = "no build options file (a regular file whose name contains \"build\" and \".json\") in " +
          g_prep.buildDir;
  }
  fail("[Error] Sketch location unknown: " + why);
}

std::optional<std::string> packageBaseFor(std::string_view platformDir, const char *home) {
  // A platform path containing "portable" wins over HOME, e.g. "/opt/ide/portable/x" gives
  // "/opt/ide/portable".
  if (contains(platformDir, "portable")) return prefixThrough(platformDir, "portable");
  if (home == nullptr) return std::nullopt;
  return std::string(home) + "/.arduino15/";
}

void preparePaths(std::string buildDir, std::string platformDir, std::string modelSource) {
  PrepContext &ctx = g_prep;
  ctx.buildDir = std::move(buildDir);
  ctx.platformDir = std::move(platformDir);
  ctx.modelSource = std::move(modelSource);

  auto base = packageBaseFor(ctx.platformDir, std::getenv("HOME"));
  if (!base)
    fail("[Error] Package root unknown: HOME is not set and the platform path " + ctx.platformDir +
         " does not contain \"portable\".");
  // The later paths are built from packageRoot and the version found under it, so this order must
  // stay.
  ctx.packageRoot = *base + "/packages/vantrel/hardware/Lirafen/";
  ctx.sdkVersion = findSdkVersionDir(ctx.packageRoot);
  ctx.libraryDir = ctx.packageRoot + ctx.sdkVersion + "/libraries/";
  ctx.commonModelDir = ctx.packageRoot + ctx.sdkVersion + "/variants/common_nn_models/";
  ctx.miscDir = ctx.platformDir + "/misc/";
  // Must be set before readSketchLocation, which reads it from g_prep.
  ctx.buildOptionsFile = findFileContaining(ctx.buildDir, ".json", "build");
  ctx.sketchLocation = readSketchLocation();
}

}  // namespace modelprep
