/*
 * Reads the sketch's validation file into the shared preparation context, then decides whether
 * customised models are installed and from which folder. readValidationFile fills
 * g_prep.validationLines and, through takeTaskLines, each task's model name and mode.
 * selectAndPlaceModels reads those fields, maps each task's model name to a file name through
 * ModelTable, and checks every .nb entry of the chosen folder before installing any.
 * readValidationFile must run first, because selectAndPlaceModels reads the task fields it sets.
 */
#include "modelprep/selection.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <vector>

#include "modelprep/dir.h"
#include "modelprep/fd.h"
#include "modelprep/paths.h"
#include "modelprep/placement.h"
#include "modelprep/report.h"
#include "modelprep/text.h"

namespace modelprep {

namespace {

// Folds case byte by byte through unsigned char, so bytes above 127 never reach tolower as
// negative values; model names then match whatever their case.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Depth-first search that returns the first entry, in listing order and at any depth, whose name
// ends with suffix; an empty string means none was found or dir could not be listed. Entries typed
// as links or unknown are descended into as well, since the entry alone does not tell whether they
// are folders.
std::string searchBelow(const std::string &dir, std::string_view suffix, std::set<DirId> &seen) {
  DirId id;
  auto entries = listDirectory(dir + "/", &id);
  if (!entries) return {};
  // A directory reached again through a link was searched already (or is
  // being searched): going in again would only loop.
  if (!seen.insert(id).second) return {};
  for (const DirEntry &entry : *entries) {
    std::string full = dir + "/" + entry.name;
    // The name is tested before any descent, so a folder whose name ends with suffix is returned
    // itself rather than searched; that is how the library example's folder is found.
    if (entry.name.ends_with(suffix)) return full;
    bool mayBeDir = entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN;
    if (!mayBeDir) continue;
    std::string found = searchBelow(full, suffix, seen);
    if (!found.empty()) return found;
  }
  return {};
}

constexpr std::string_view kCustomizedMismatch = "Customized model mismatch. Please rename your model.";
constexpr std::string_view kNoCustomModel =
    "Model (.nb file) missing or customized model name mismatch. Please include your customized "
    "model in sketch folder or rename your model if it is already in sketch folder.";

void tellNoCustomModelFolder(const std::string &loc, const std::string &customModelDir,
                             const std::string &libraryDir) {
  std::string line = "[Warning] Customized models were asked for but none was installed: the sketch location " +
                     loc;
  // The folder is empty when the sketch location has no slash and so no parent folder, or when the
  // library search matched nothing.
  if (customModelDir.empty()) {
    line += " gives no customized-model folder";
  } else {
    line += " gives the folder " + customModelDir + ", which cannot be listed";
  }
  line += ". Models are taken from the sketch's own folder when its location contains \"modified\" or is \"Temp\", "
          "otherwise from the library example whose name ends with \"" +
          baseNameOf(loc) + "\" below " + libraryDir;
  printLine(stderr, line);
}

}  // namespace

void readValidationFile() {
  PrepContext &ctx = g_prep;
  // mkdir's result is not checked; if the folder is still missing, the open below fails and the
  // function returns without reading anything.
  struct stat st {};
  if (stat(ctx.miscDir.c_str(), &st) != 0) mkdir(ctx.miscDir.c_str(), 0700);
  ctx.validationFile = ctx.miscDir + "ino_validation.txt";

  UniqueFd fd = openRegularFile(ctx.validationFile);
  // A missing or non-regular file returns before takeTaskLines, so the task fields keep whatever
  // they held.
  if (!fd) return;

  // Only the first lines are kept; the rest of a long file is never read.
  std::size_t line = 0;
  char buf[4096];
  while (line < ctx.validationLines.size()) {
    ssize_t got = read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried; end of file or any other error stops reading with the lines
    // gathered so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line = takeValidationBytes(ctx.validationLines, line, std::string_view(buf, static_cast<std::size_t>(got)));
  }
  takeTaskLines(ctx);
}

// Appends bytes to the current line and moves on at each newline, returning the line the next
// chunk continues, so a line cut between two reads is joined. With three lines, "ab\ncd\nef\nx"
// fills "ab", "cd", "ef" and stops at index 3 with 'x' unread. A '\r' stays part of its line.
std::size_t takeValidationBytes(std::vector<std::string> &lines, std::size_t line, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && line < lines.size(); ++i) {
    if (bytes[i] == '\n')
      ++line;
    else
      lines[line] += bytes[i];
  }
  return line;
}

void takeTaskLines(PrepContext &ctx) {
  for (std::size_t k = 0; k < kTaskCount; ++k) {
    ctx.taskModel[k] = ctx.validationLines[2 + k];
    ctx.taskMode[k] = ctx.validationLines[9 + k];
  }
}

// An unknown name yields the file name "NA", which the task then expects to find in the folder.
std::string modelFileFor(std::string_view name) {
  const std::string wanted = lowered(name);
  for (const ModelTableRow &row : ModelTable)
    if (lowered(row.modelName) == wanted) return std::string(row.modelFile);
  return "NA";
}

void checkSketchLocation(const std::string &loc) {
  // A location naming an .ino file is not treated as a folder, so no listing is tried; an
  // unlistable folder only prints a message.
  if (contains(loc, ".ino")) return;
  if (!listDirectory(loc)) printLine(stdout, "[311] Unable to open directory: " + loc);
}

// Keeps the trailing slash: "/a/b/c.ino" gives "/a/b/", and a path with no slash gives "".
std::string parentDirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string baseNameOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string findEntryEndingWith(const std::string &dir, std::string_view suffix) {
  std::set<DirId> seen;
  return searchBelow(dir, suffix, seen);
}

void selectAndPlaceModels(const std::string &loc) {
  const PrepContext &ctx = g_prep;
  checkSketchLocation(loc);

  bool customised = false;
  for (const std::string &mode : ctx.taskMode) customised = customised || mode == "CUSTOMIZED";
  if (!customised) {
    restoreDefaultModels();
    return;
  }
  // Customised models are only placed for the LoadFromFlash source; any other source returns here
  // without restoring the defaults either.
  if (ctx.modelSource != "LoadFromFlash") return;

  const std::string customModelDir = (loc == "Temp" || contains(loc, "modified"))
                                         ? parentDirOf(loc)
                                         : findEntryEndingWith(ctx.libraryDir, baseNameOf(loc));
  auto entries = listDirectory(customModelDir);
  if (!entries) {
    // Nothing is installed and the build goes on; without a word the user
    // would take the default model on the board for the customised one.
    tellNoCustomModelFolder(loc, customModelDir, ctx.libraryDir);
    return;
  }

  std::array<std::string, kTaskCount> expected;
  for (std::size_t k = 0; k < kTaskCount; ++k) expected[k] = modelFileFor(ctx.taskModel[k]);

  // Every candidate is checked before the first is installed, so that a
  // wrong name or an unreadable file leaves the whole set as it was.
  std::vector<std::string> candidates;
  for (const DirEntry &entry : *entries) {
    // Only names containing ".nb" anywhere are considered. Any such entry that is not one of the
    // expected files stops the whole selection through fail.
    if (!contains(entry.name, ".nb")) continue;
    bool selected = false;
    for (const std::string &file : expected) selected = selected || entry.name == file;
    if (!selected) fail(kCustomizedMismatch);
    candidates.push_back(entry.name);
  }
  if (candidates.empty()) fail(kNoCustomModel);
  // Two passes: nothing is installed unless every candidate passes checkInstallable.
  for (const std::string &file : candidates) checkInstallable(file, customModelDir);
  for (const std::string &file : candidates) installCustomModel(file, customModelDir);
}

}  // namespace modelprep
