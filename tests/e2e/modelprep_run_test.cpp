// Whole runs of modelprep on real temporary package trees: exit status, the
// exact bytes on both output streams, and every file of the model
// directories afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::escaped;
using testsupport::read_text;
using testsupport::run_process;
using testsupport::TempDir;
using testsupport::write_text;

// Modification times set on the files whose dates name the backups (the
// runs use TZ=UTC, so these are noon of the dates written beside them).
constexpr std::time_t kDefaultTime = 1709640000;  // 2024-03-05
// The date of the folders that hold customised models. TEST_P gives it to every folder in
// customDirs, and it is the date the expected Cbackup names carry.
constexpr std::time_t kCustomTime = 1737374400;   // 2025-01-20
// The default date of putFile. None of the expected backup names carries it, so a fixture file
// that is only placed, never meant to date a backup, cannot make an expected name come out right.
constexpr std::time_t kOtherTime = 1739534400;    // 2025-02-14

// Every default model that makePackage installs. Each holds "default:" plus its own name, so an
// expected backup or restored model shows which file its bytes came from.
const std::vector<std::string> kModelFiles{
    "yolov3_tiny.nb",         "yolov4_tiny.nb",
    "yolov7_tiny.nb",         "mobilefacenet_int8.nb",
    "mobilefacenet_int16.nb", "scrfd_500m_bnkps_576x320_u8.nb",
    "scrfd_500m_bnkps_640x640_u8.nb", "yamnet_fp16.nb",
    "img_class_cnn.nb"};

// Access and modification time both become the given second. AT_SYMLINK_NOFOLLOW dates a link
// itself rather than its target. The ASSERT ends only this helper, so callers go on after a
// failure, and gtest still records it.
void setMtime(const fs::path &path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  // The search resumes just past the inserted text, so a replacement that contains the pattern is
  // not expanded again and the loop ends.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Names of a directory in the order the system lists them, which is the
// order the program sees.
std::vector<std::string> listingOrder(const fs::path &dir) {
  std::vector<std::string> names;
  // directory_iterator gives entries unsorted, in the system's own order. Scenarios use this order
  // to decide which entry the program meets first, without assuming alphabetical order.
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// A package tree below a fake HOME, a build folder, a platform folder with
// its validation file, and a sketch copied from a library example.
struct Tree {
  TempDir tmp;
  // Members are initialised in declaration order, so each path may use the ones declared above it.
  // tmp must come first because every path is built from t.
  std::string t = tmp.path().string();
  std::string home = t + "/home";
  // As the program spells them: the doubled slashes are part of the paths.
  std::string root = home + "/.arduino15//packages/vantrel/hardware/Lirafen/";
  // root ends with "/", so every path built on it keeps the program's own spelling. The error
  // texts expect these doubled separators, for example "common_nn_models//yolov4_tiny.nb".
  std::string common = root + "4.0.9/variants/common_nn_models/";
  std::string lib = root + "4.0.9/libraries/";
  std::string build = t + "/build";
  std::string platform = t + "/platform";
  // lib already ends with "/", so this path holds "libraries//NNObjectDetection". It is expanded
  // as {EX} in expected messages, where the same spelling must appear.
  std::string example = lib + "/NNObjectDetection/examples/ObjectDetectionLoop";
  std::string sketch = t + "/Arduino/ObjectDetectionLoop";
  // A variable mapped to nullopt is left out of the child's environment. The no_home scenario
  // removes HOME this way.
  std::map<std::string, std::optional<std::string>> env{{"HOME", home}, {"TZ", "UTC"}};
  // These are the build folder, the platform folder and the model source. Scenarios pop, push or
  // replace entries to test the argument count, the portable platform path and a source other than
  // LoadFromFlash.
  std::vector<std::string> args{build, platform, "LoadFromFlash"};
  std::vector<std::string> watched{common};        // folders whose files are compared
  std::vector<std::string> customDirs;             // dated after preparation

  // The default tree has every default model, empty build, example and sketch folders, build
  // options that point at the sketch, and a validation file that selects yolov4_tiny with no
  // customised mode.
  Tree() {
    // The trailing "/" of base and the leading "/" added in makePackage give
    // ".arduino15//packages", the same spelling as root.
    makePackage(home + "/.arduino15/");
    fs::create_directories(build);
    fs::create_directories(example);
    fs::create_directories(sketch);
    // The extra member "other" stands beside sketchLocation, so every successful scenario also
    // shows that an unrelated member is tolerated.
    writeBuildOptions(R"({"sketchLocation": ")" + sketch + R"(", "other": 1})");
    validation({"yolov4_tiny", "NA", "NA", "NA", "NA"}, {"", "", "", "", ""});
  }

  // A package below `base` with every default model; returns its model folder.
  std::string makePackage(const std::string &base) {
    std::string dir = base + "/packages/vantrel/hardware/Lirafen/4.0.9/variants/common_nn_models/";
    fs::create_directories(dir);
    // The libraries folder exists even when empty, so the library search always has a folder to
    // list.
    fs::create_directories(base + "/packages/vantrel/hardware/Lirafen/4.0.9/libraries");
    // Each default model is dated kDefaultTime. That date is the one a Dbackup made from it
    // carries.
    for (const auto &file : kModelFiles) putFile(dir + file, "default:" + file, kDefaultTime);
    return dir;
  }

  void putFile(const std::string &path, const std::string &content, std::time_t when = kOtherTime) {
    // Parents are created first, so a path such as "yolov4_tiny.nb/inside" turns a model name into
    // a folder.
    fs::create_directories(fs::path(path).parent_path());
    write_text(path, content);
    setMtime(path, when);
  }

  // A customised model in `dir`; the folder's date is set once everything is in place.
  void custom(const std::string &dir, const std::string &file, const std::string &content = "") {
    // An empty content argument falls back to "custom:" plus the file name, so this helper cannot
    // create an empty model file.
    putFile(dir + "/" + file, content.empty() ? "custom:" + file : content);
    // The folder is recorded once per file, so it may appear more than once. Its date is set in
    // TEST_P after prepare, because adding any later file to the folder would reset the folder's
    // modification time.
    customDirs.push_back(dir);
  }

  void writeBuildOptions(const std::string &json, const std::string &name = "build.options.json") {
    write_text(build + "/" + name, json);
  }

  void validation(const std::vector<std::string> &models, const std::vector<std::string> &modes,
                  const std::string &eol = "\n") {
    // The layout is one header line, "models:", one line per model, a blank line, "modes:", one
    // line per mode, then "end". Entry i of modes belongs to entry i of models. For example
    // {"CUSTOMIZED","","","",""} makes only the first task customised.
    std::string text = "// generated" + eol + "models:" + eol;
    for (const auto &m : models) text += m + eol;
    text += "" + eol + "modes:" + eol;
    for (const auto &m : modes) text += m + eol;
    text += "end" + eol;
    // The misc folder is created again on each call, so a scenario that removed it can still write
    // a new file.
    fs::create_directories(platform + "/misc");
    write_text(platform + "/misc/ino_validation.txt", text);
  }

  void customised(const std::string &objectDetectionModel = "yolov4_tiny") {
    // Only the first task becomes customised. The name that task selects can be changed, as the
    // mixed-case scenario does, while the other four tasks stay "NA".
    validation({objectDetectionModel, "NA", "NA", "NA", "NA"}, {"CUSTOMIZED", "", "", "", ""});
  }

  // Placeholders are replaced in expected stdout, stderr and change paths. Because the values come
  // from this tree, a scenario that repoints common also changes what {CM} means.
  std::string expand(std::string text) const {
    replaceAll(text, "{EX}", example);
    replaceAll(text, "{CM}", common);
    replaceAll(text, "{LIB}", lib);
    replaceAll(text, "{ROOT}", root);
    replaceAll(text, "{BUILD}", build);
    replaceAll(text, "{HOME}", home);
    replaceAll(text, "{T}", t);
    return text;
  }
};

// Every regular file below the watched folders (links not followed), by
// normalised path: a leftover temporary file or a stray copy shows up here.
std::map<std::string, std::string> snapshot(const std::vector<std::string> &dirs) {
  std::map<std::string, std::string> files;
  for (const auto &dir : dirs) {
    // A watched folder that prepare removed, such as common when the SDK version folder is
    // deleted, adds nothing instead of throwing.
    if (!fs::exists(dir)) continue;
    // recursive_directory_iterator does not descend into linked folders by default.
    // is_regular_file follows links, so the symlink test is what keeps links to files out.
    for (const auto &entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && !entry.is_symlink())
        files[fs::path(entry.path()).lexically_normal().string()] = read_text(entry.path());
  }
  return files;
}

struct Scenario {
  std::string name;
  std::function<void(Tree &)> prepare;
  // This is the expected exit status of the program.
  int status;
  std::string out;  // placeholders {T} {HOME} {ROOT} {CM} {LIB} {EX} {BUILD}
  std::string err;
  // A changes entry can only add or overwrite a file. The expected snapshot starts from the
  // snapshot taken before the run, so any file the run deletes makes the comparison fail.
  std::map<std::string, std::string> changes;  // path (with placeholders) -> content afterwards
  // An optional check of the tree, run after the file comparison, for facts the snapshot cannot
  // see, such as folder permissions.
  std::function<void(Tree &)> verify = nullptr;
};

std::string backupName(const char *kind, const char *date, const std::string &file) {
  // For example, ("Cbackup", "D", "m.nb") gives "Cbackup_D_m.nb", the name form the program uses
  // for its backups.
  return std::string(kind) + "_" + date + "_" + file;
}

const char kUsageLine[] = "usage: modelprep BUILD_DIR PLATFORM_DIR MODEL_SOURCE\n";
// {T} and {LIB} inside this text are expanded per tree. Two scenarios share this message, the
// unmatched sketch name and the looping links.
const char kNoCustomFolder[] =
    "[Warning] Customized models were asked for but none was installed: the sketch location {T}/Arduino/MySketch "
    "gives no customized-model folder. Models are taken from the sketch's own folder when its location contains "
    "\"modified\" or is \"Temp\", otherwise from the library example whose name ends with \"MySketch\" below {LIB}\n";
const char kMismatch[] = "Customized model mismatch. Please rename your model.\n";
const char kNoCandidate[] =
    "Model (.nb file) missing or customized model name mismatch. Please include your customized "
    "model in sketch folder or rename your model if it is already in sketch folder.\n";

std::vector<Scenario> scenarios() {
  // Each prepare step edits the default Tree before any folder is dated or any snapshot is taken.
  return {
      // Command line and package root.
      {"two_arguments", [](Tree &t) { t.args.pop_back(); }, 1, "", kUsageLine, {}},
      {"four_arguments", [](Tree &t) { t.args.push_back("extra"); }, 1, "", kUsageLine, {}},
      {"no_home_and_no_portable_marker",
       [](Tree &t) { t.env["HOME"] = std::nullopt; },
       1,
       "",
       "[Error] Package root unknown: HOME is not set and the platform path {T}/platform does not "
       "contain \"portable\".\n",
       {}},
      {"portable_root_is_path_through_marker",
       [](Tree &t) {
         // HOME points at an empty folder: only the portable tree can satisfy the run.
         t.env["HOME"] = t.t + "/emptyhome";
         // HOME exists but holds no package, so the restore can only come from the portable tree.
         fs::create_directories(t.t + "/emptyhome");
         // common is repointed, so {CM} and the default models now mean the portable package. It
         // is added to watched, so its changes are compared along with the home package.
         t.common = t.makePackage(t.t + "/ide/portable");
         t.watched.push_back(t.common);
         // The platform path contains "portable". The package root is then taken from this path
         // rather than from HOME.
         t.args[1] = t.t + "/ide/portable/packages/vantrel/hardware/Lirafen/4.0.9";
         fs::create_directories(t.args[1] + "/misc");
         // The validation file is copied into the new platform folder, because the program reads
         // it from the platform argument.
         fs::copy_file(t.platform + "/misc/ino_validation.txt", t.args[1] + "/misc/ino_validation.txt");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       0,
       "",
       "",
       {{"{T}/ide/portable/packages/vantrel/hardware/Lirafen/4.0.9/variants/common_nn_models/"
         "yolov4_tiny.nb",
         "saved:yolov4"}}},
      {"portable_marker_is_a_plain_substring",
       [](Tree &t) {
         // The expected root is the platform path cut just after the first "portable", here
         // {T}/portable, even though the path goes on with "user/x".
         t.common = t.makePackage(t.t + "/portable");
         t.watched.push_back(t.common);
         t.args[1] = t.t + "/portableuser/x";
         fs::create_directories(t.t + "/portableuser/x/misc");
         fs::copy_file(t.platform + "/misc/ino_validation.txt", t.t + "/portableuser/x/misc/ino_validation.txt");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
         // The same backup below HOME must stay unused.
         t.putFile(t.watched[0] + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "home:yolov4");
       },
       0,
       "",
       "",
       {{"{T}/portable/packages/vantrel/hardware/Lirafen/4.0.9/variants/common_nn_models/yolov4_tiny.nb",
         "saved:yolov4"}}},
      {"package_root_missing",
       [](Tree &t) { fs::remove_all(t.home + "/.arduino15"); },
       1, "",
       "[Error] Failed to open directory.\n"
       "[Error] The board package folder {ROOT} cannot be listed: No such file or directory (is the board package "
       "installed?)\n",
       {}},
      {"two_sdk_versions",
       [](Tree &t) { fs::create_directories(t.root + "4.1.0"); },
       1, "",
       "[Error] Lirafen directory only allows 1 SDK!!! Please check again.\n"
       "[Error] {ROOT} holds 4.0.9, 4.1.0; leave only the SDK version folder\n",
       {}},
      {"sdk_version_and_stray_file",
       [](Tree &t) { t.putFile(t.root + "notes.txt", "x"); },
       1, "",
       "[Error] Lirafen directory only allows 1 SDK!!! Please check again.\n"
       "[Error] {ROOT} holds 4.0.9, notes.txt; leave only the SDK version folder\n",
       {}},
      {"no_sdk_version_default_mode",
       [](Tree &t) {
         fs::remove_all(t.root + "4.0.9");
         // Only the bare root can be compared now. Default mode with nothing to restore succeeds
         // and changes nothing.
         t.watched = {t.root};
       },
       0, "", "", {}},
      {"no_sdk_version_paths_lack_version",
       [](Tree &t) {
         fs::remove_all(t.root + "4.0.9");
         t.watched = {t.root};
         t.customised();
         t.custom(t.t + "/sketch_modified", "yolov4_tiny.nb");
         // The sketch location contains "modified", so customised mode looks in this folder. The
         // expected error shows a model path built with an empty version: "Lirafen//variants".
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/sketch_modified/sketch.ino"})");
       },
       1,
       "",
       "opendir() error: No such file or directory\n"
       "[Error] Failed to open dir at: {HOME}/.arduino15//packages/vantrel/hardware/Lirafen//variants/"
       "common_nn_models/\n",
       {}},

      // Build options file and the sketch location.
      {"build_options_name_needs_build",
       [](Tree &t) {
         // The new name lacks "build", so no file in the build folder qualifies.
         fs::rename(t.build + "/build.options.json", t.build + "/options.json");
       },
       1,
       "",
       "Error opening file: \n"
       "[Error] Sketch location unknown: no build options file (a regular file whose name contains "
       "\"build\" and \".json\") in {BUILD}\n",
       {}},
      {"build_options_symlink_not_taken",
       [](Tree &t) {
         fs::rename(t.build + "/build.options.json", t.t + "/real.json");
         // The name qualifies, but the entry is a link, not a regular file, so it is not taken.
         fs::create_symlink(t.t + "/real.json", t.build + "/build.options.json");
       },
       1,
       "",
       "Error opening file: \n"
       "[Error] Sketch location unknown: no build options file (a regular file whose name contains "
       "\"build\" and \".json\") in {BUILD}\n",
       {}},
      {"build_options_not_json",
       [](Tree &t) { t.writeBuildOptions(R"({"sketchLocation": )"); },
       1,
       "",
       "Error parsing JSON in file: {BUILD}/build.options.json\n"
       "[Error] Sketch location unknown: {BUILD}/build.options.json is not valid JSON\n",
       {}},
      {"sketch_location_not_a_string",
       [](Tree &t) { t.writeBuildOptions(R"({"sketchLocation": 5})"); },
       1,
       "",
       "[Error] Sketch location unknown: no string member \"sketchLocation\" in "
       "{BUILD}/build.options.json\n",
       {}},
      {"sketch_location_top_level_not_object",
       [](Tree &t) { t.writeBuildOptions(R"(["sketchLocation"])"); },
       1,
       "",
       "[Error] Sketch location unknown: no string member \"sketchLocation\" in "
       "{BUILD}/build.options.json\n",
       {}},
      {"member_name_in_capitals_and_unlisted_location",
       [](Tree &t) { t.writeBuildOptions(R"({"SKETCHLOCATION": ")" + t.t + R"(/nowhere"})"); },
       0, "[311] Unable to open directory: {T}/nowhere\n", "", {}},
      {"backslashes_doubled",
       [](Tree &t) { t.writeBuildOptions(R"({"sketchLocation": "C:\\Users\\me\\Det"})"); },
       0, R"([311] Unable to open directory: C:\\Users\\me\\Det)" "\n", "", {}},
      {"first_build_options_file_in_listing_order",
       [](Tree &t) {
         // A second qualifying file is added. Each file is then rewritten according to listing
         // order, so the first file listed always points at /nowhere/first, whichever name the
         // system lists first.
         t.writeBuildOptions("{}", "build.b.json");
         auto order = listingOrder(t.build);
         for (const auto &name : order) {
           bool first = name == order.front();
           t.writeBuildOptions(std::string(R"({"sketchLocation": ")") + (first ? "/nowhere/first" : "/nowhere/second") +
                                   R"("})",
                               name);
         }
       },
       0, "[311] Unable to open directory: /nowhere/first\n", "", {}},

      // Default mode: restoration from the "Dbackup" copies.
      {"restore_backups_of_selected_families",
       [](Tree &t) {
         // Tasks one, two and five select yolov4_tiny, scrfd320p and img_class. The other two are
         // "NA".
         t.validation({"yolov4_tiny", "scrfd320p", "NA", "NA", "img_class"}, {"", "", "", "", ""});
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
         // Same family as the selected scrfd320p: restored under its own name.
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "scrfd_500m_bnkps_640x640_u8.nb"), "saved:scrfd640");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "img_class_cnn.nb"), "saved:img");
         // Another family of the same task, and a task without a model: left alone.
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov7_tiny.nb"), "saved:yolov7");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yamnet_fp16.nb"), "saved:yamnet");
         // A Cbackup is the user's copy, not a default backup, so even a Cbackup of a selected
         // family would stay unused.
         t.putFile(t.common + backupName("Cbackup", "2024-03-05", "yolov3_tiny.nb"), "user:yolov3");
       },
       0,
       "",
       "",
       {{"{CM}yolov4_tiny.nb", "saved:yolov4"},
        {"{CM}scrfd_500m_bnkps_640x640_u8.nb", "saved:scrfd640"},
        {"{CM}img_class_cnn.nb", "saved:img"}}},
      {"backup_without_family_word_restores_nothing",
       [](Tree &t) {
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
         // A name that starts with "Dbackup_" but names no family makes the whole run fail with a
         // mismatch, and the valid yolov4 backup beside it is not restored either.
         t.putFile(t.common + "Dbackup_notes.txt", "notes");
       },
       1, "", kMismatch, {}},
      {"no_validation_file_leaves_backups_alone",
       [](Tree &t) {
         fs::remove_all(t.platform + "/misc");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       0,
       "",
       "",
       {},
       [](Tree &t) {
         // The run recreates the misc folder with owner-only permissions. The stat must succeed,
         // so a folder that was not recreated fails here.
         struct stat st {};
         ASSERT_EQ(stat((t.platform + "/misc").c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0700u);
       }},
      {"backup_name_ending_at_family_gives_no_file",
       [](Tree &t) {
         t.putFile(t.common + "Dbackup_2024-03-05_yolov4", "a");
         // Both names end at the family word or just after it, leaving no model file name. The run
         // succeeds and restores nothing.
         t.putFile(t.common + "Dbackup_2024-03-05_yolov4_", "b");
       },
       0, "", "", {}},
      {"validation_file_that_is_a_pipe_is_not_waited_on",
       [](Tree &t) {
         fs::remove(t.platform + "/misc/ino_validation.txt");
         // A FIFO would block an opening reader until a writer appears. The 20 s timeout of the
         // run catches a wait.
         ASSERT_EQ(mkfifo((t.platform + "/misc/ino_validation.txt").c_str(), 0600), 0);
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       // Read as missing: no model selected, so the backup stays unused.
       0, "", "", {}},
      {"crlf_validation_stays_in_default_mode",
       [](Tree &t) {
         // "CUSTOMIZED\r" is not the mode word, so the run stays in default mode, restores the
         // backup and ignores the example's model.
         t.validation({"yolov4_tiny", "NA", "NA", "NA", "NA"}, {"CUSTOMIZED", "", "", "", ""}, "\r\n");
         t.custom(t.example, "yolov4_tiny.nb");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       // The model line "yolov4_tiny\r" still names the family yolov4.
       0, "", "", {{"{CM}yolov4_tiny.nb", "saved:yolov4"}}},
      {"lower_case_mode_is_default",
       [](Tree &t) {
         // Only the exact capitals select customised mode.
         t.validation({"yolov4_tiny", "NA", "NA", "NA", "NA"}, {"customized", "", "", "", ""});
         t.custom(t.example, "yolov4_tiny.nb");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       0, "", "", {{"{CM}yolov4_tiny.nb", "saved:yolov4"}}},
      {"restore_onto_directory_fails_loudly",
       [](Tree &t) {
         fs::remove(t.common + "yolov4_tiny.nb");
         // The model path becomes a folder that holds a file. The restore then fails, and the run
         // exits with status 1 instead of going on.
         t.putFile(t.common + "yolov4_tiny.nb/inside", "x");
         t.putFile(t.common + backupName("Dbackup", "2024-03-05", "yolov4_tiny.nb"), "saved:yolov4");
       },
       1,
       "",
       "[Error] Failed to copy {CM}/Dbackup_2024-03-05_yolov4_tiny.nb to {CM}/yolov4_tiny.nb: Is a "
       "directory\n",
       {}},

      // Customised mode.
      {"first_installation",
       [](Tree &t) {
         t.customised();
         // This expects three new files: a Dbackup of the default model, dated from that model, a
         // Cbackup of the custom model, dated from its folder, and the model itself replaced.
         t.custom(t.example, "yolov4_tiny.nb");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}yolov4_tiny.nb", "custom:yolov4_tiny.nb"}}},
      {"second_installation_keeps_first_default_backup",
       [](Tree &t) {
         t.customised();
         // An older Dbackup already exists. The expected changes list no new Dbackup, so the run
         // must keep this one and not back up the current model as a default.
         t.putFile(t.common + "Dbackup_2023-06-01_yolov4_tiny.nb", "original default");
         // This Cbackup has the same name the new one will get, so it is overwritten with the
         // newer content.
         t.putFile(t.common + "Cbackup_2025-01-20_yolov4_tiny.nb", "older custom");
         t.putFile(t.common + "yolov4_tiny.nb", "older custom");
         t.custom(t.example, "yolov4_tiny.nb", "newer custom");
       },
       0,
       "",
       "",
       {{"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "newer custom"}, {"{CM}yolov4_tiny.nb", "newer custom"}}},
      {"other_model_source_changes_nothing",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // Only LoadFromFlash installs customised models. Any other source leaves everything as it
         // was.
         t.args[2] = "LoadFromSD";
       },
       0, "", "", {}},
      {"mismatching_candidate_installs_nothing",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // One candidate matches the selection and one does not. The mismatch fails the run before
         // anything is installed.
         t.custom(t.example, "yolov3_tiny.nb");
       },
       1, "", kMismatch, {}},
      {"no_candidate",
       [](Tree &t) {
         t.customised();
         // The folder holds no .nb file, so there is no candidate at all.
         t.custom(t.example, "readme.txt");
       },
       1, "", kNoCandidate, {}},
      {"missing_default_model",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // With the default model gone there is nothing to back up, so nothing is installed.
         fs::remove(t.common + "yolov4_tiny.nb");
       },
       1,
       "",
       "[Error][424] Default model "
       "{HOME}/.arduino15//packages/vantrel/hardware/Lirafen/4.0.9/variants/common_nn_models//yolov4_tiny.nb"
       " does not exist. Please check "
       "{HOME}/.arduino15//packages/vantrel/hardware/Lirafen/4.0.9/variants/common_nn_models//yolov4_tiny.nb"
       " again.\n",
       {}},
      {"unreadable_customised_model_changes_nothing",
       [](Tree &t) {
         t.validation({"yolov4_tiny", "scrfd640", "NA", "NA", "NA"}, {"CUSTOMIZED", "CUSTOMIZED", "", "", ""});
         t.custom(t.example, "scrfd_500m_bnkps_640x640_u8.nb");
         // This is a dangling link. The expected snapshot is unchanged, including for scrfd, whose
         // own model was present.
         fs::create_symlink(t.t + "/gone.nb", t.example + "/yolov4_tiny.nb");
       },
       1,
       "",
       "[Error] Failed to copy {EX}/yolov4_tiny.nb to {CM}/yolov4_tiny.nb: No such file or directory\n",
       {}},
      {"customised_model_that_is_a_pipe_is_refused",
       [](Tree &t) {
         t.customised();
         fs::create_directories(t.example);
         // The candidate has the model's name but is a FIFO. It is refused by type instead of
         // being opened.
         ASSERT_EQ(mkfifo((t.example + "/yolov4_tiny.nb").c_str(), 0600), 0);
       },
       1,
       "",
       "[Error] Failed to copy {EX}/yolov4_tiny.nb to {CM}/yolov4_tiny.nb: not a regular file\n",
       {}},
      {"unwritable_backup_destination_leaves_model",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // The older default backup keeps the Dbackup step from touching anything.
         t.putFile(t.common + "Dbackup_2023-06-01_yolov4_tiny.nb", "original default");
         // The Cbackup destination is a folder. The copy to it fails, and the model itself must
         // stay as it was.
         t.putFile(t.common + "Cbackup_2025-01-20_yolov4_tiny.nb/inside", "x");
       },
       1,
       "",
       "[Error] Failed to copy {EX}/yolov4_tiny.nb to {CM}/Cbackup_2025-01-20_yolov4_tiny.nb: Is a "
       "directory\n",
       {}},
      {"modified_location_uses_its_folder",
       [](Tree &t) {
         t.customised();
         t.custom(t.t + "/sketch_modified", "yolov4_tiny.nb", "from modified");
         t.custom(t.example, "yolov4_tiny.nb");
         // The location names a file inside the folder, and models are taken from that folder, not
         // from the library example that also holds one.
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/sketch_modified/sketch.ino"})");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "from modified"},
        {"{CM}yolov4_tiny.nb", "from modified"}}},
      {"temp_is_an_equality_test",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         fs::create_directories(t.t + "/Temp/ObjectDetectionLoop");
         // "Temp" is only a parent folder here, not the whole location, so the example is used.
         // The Temp sketch folder holds no model, so a success shows which folder was read.
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Temp/ObjectDetectionLoop"})");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}yolov4_tiny.nb", "custom:yolov4_tiny.nb"}}},
      {"library_entry_tested_before_its_subtree",
       [](Tree &t) {
         t.customised();
         fs::remove_all(t.lib + "NNObjectDetection");
         // The library folder itself ends with the sketch's name.
         t.custom(t.lib + "DetectionLoop", "yolov4_tiny.nb", "library root");
         t.custom(t.lib + "DetectionLoop/examples/DetectionLoop", "yolov4_tiny.nb", "example");
         fs::create_directories(t.t + "/Arduino/DetectionLoop");
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Arduino/DetectionLoop"})");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "library root"},
        {"{CM}yolov4_tiny.nb", "library root"}}},
      {"library_search_is_depth_first",
       [](Tree &t) {
         t.customised();
         fs::remove_all(t.lib + "NNObjectDetection");
         fs::create_directories(t.lib + "LibA");
         fs::create_directories(t.lib + "LibB");
         // The two libraries are ordered by the system's listing, so the test does not depend on
         // which name comes first.
         auto order = listingOrder(t.lib);
         // Deep below the first library, shallow below the second: a
         // breadth-first search would take the second.
         t.custom(t.lib + order[0] + "/examples/Det", "yolov4_tiny.nb", "deep in first");
         t.custom(t.lib + order[1] + "/Det", "yolov4_tiny.nb", "shallow in second");
         fs::create_directories(t.t + "/Arduino/Det");
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Arduino/Det"})");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "deep in first"},
        {"{CM}yolov4_tiny.nb", "deep in first"}}},
      {"library_without_match_installs_nothing",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         fs::create_directories(t.t + "/Arduino/MySketch");
         // No entry below the libraries ends with "MySketch", so the run succeeds with the warning
         // and installs nothing.
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Arduino/MySketch"})");
       },
       // As before nothing is installed and the build goes on, but not in silence.
       0, "", kNoCustomFolder, {}},
      {"library_entry_that_is_no_folder_installs_nothing",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // The name matches, but the entry is a regular file. The warning names it as a folder
         // that cannot be listed.
         t.putFile(t.lib + "MySketch", "a file, not a folder");
         fs::create_directories(t.t + "/Arduino/MySketch");
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Arduino/MySketch"})");
       },
       0, "",
       "[Warning] Customized models were asked for but none was installed: the sketch location {T}/Arduino/MySketch "
       "gives the folder {LIB}/MySketch, which cannot be listed. Models are taken from the sketch's own folder when "
       "its location contains \"modified\" or is \"Temp\", otherwise from the library example whose name ends with "
       "\"MySketch\" below {LIB}\n",
       {}},
      {"library_links_in_a_loop_end_the_search",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // Two links back up the tree: followed blindly they make the search
         // exponential in the depth of the path.
         fs::create_directory_symlink(t.lib, t.lib + "NNObjectDetection/up1");
         fs::create_directory_symlink(t.lib, t.lib + "NNObjectDetection/up2");
         fs::create_directories(t.t + "/Arduino/MySketch");
         // The search must end within the run's 20 s timeout and give the same warning as a plain
         // miss.
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.t + R"(/Arduino/MySketch"})");
       },
       // As before nothing is installed and the build goes on, but not in silence.
       0, "", kNoCustomFolder, {}},
      {"location_ending_in_slash_takes_first_library",
       [](Tree &t) {
         t.customised();
         t.custom(t.example, "yolov4_tiny.nb");
         // A trailing "/" leaves an empty last name. Every name ends with the empty string, so the
         // first library matches, and that library folder holds no .nb file.
         t.writeBuildOptions(R"({"sketchLocation": ")" + t.sketch + R"(/"})");
       },
       // The library folder itself holds no model.
       1, "", kNoCandidate, {}},
      {"model_name_in_mixed_case",
       [](Tree &t) {
         // The selection is in mixed case, while the model file and the expected names stay in
         // lower case.
         t.customised("YOLOv4_Tiny");
         t.custom(t.example, "yolov4_tiny.nb");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}yolov4_tiny.nb", "custom:yolov4_tiny.nb"}}},
      {"selected_model_of_default_task_installed_too",
       [](Tree &t) {
         // The second task selects scrfd640 without a customised mode. Its model in the same
         // folder is still installed, with both of its backups.
         t.validation({"yolov4_tiny", "scrfd640", "NA", "NA", "NA"}, {"CUSTOMIZED", "", "", "", ""});
         t.custom(t.example, "yolov4_tiny.nb");
         t.custom(t.example, "scrfd_500m_bnkps_640x640_u8.nb");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}Dbackup_2024-03-05_scrfd_500m_bnkps_640x640_u8.nb", "default:scrfd_500m_bnkps_640x640_u8.nb"},
        {"{CM}Cbackup_2025-01-20_scrfd_500m_bnkps_640x640_u8.nb", "custom:scrfd_500m_bnkps_640x640_u8.nb"},
        {"{CM}scrfd_500m_bnkps_640x640_u8.nb", "custom:scrfd_500m_bnkps_640x640_u8.nb"}}},
      {"long_validation_file",
       [](Tree &t) {
         // There are no section headers. A one-MiB first line and blank lines stand where the
         // headers would be, so the model and mode lines keep their usual positions. Filler
         // follows "CUSTOMIZED".
         std::string text = std::string(1 << 20, 'x') + "\n\nyolov4_tiny\nNA\nNA\nNA\nNA\n\n\nCUSTOMIZED\n";
         for (int i = 0; i < 300; ++i) text += "filler line " + std::to_string(i) + "\n";
         write_text(t.platform + "/misc/ino_validation.txt", text);
         t.custom(t.example, "yolov4_tiny.nb");
       },
       0,
       "",
       "",
       {{"{CM}Dbackup_2024-03-05_yolov4_tiny.nb", "default:yolov4_tiny.nb"},
        {"{CM}Cbackup_2025-01-20_yolov4_tiny.nb", "custom:yolov4_tiny.nb"},
        {"{CM}yolov4_tiny.nb", "custom:yolov4_tiny.nb"}}},
  };
}

// gtest prints a parameter through this, so failures show the scenario name instead of the
// struct's bytes.
void PrintTo(const Scenario &sc, std::ostream *os) { *os << sc.name; }

class ModelprepRun : public testing::TestWithParam<Scenario> {};

TEST_P(ModelprepRun, Scenario) {
  const Scenario &sc = GetParam();
  // Each scenario gets a fresh temporary tree, so no scenario sees another's files.
  Tree tree;
  sc.prepare(tree);
  // Folders are dated after prepare, because prepare's own writes into them would reset the
  // modification time.
  for (const auto &dir : tree.customDirs) setMtime(dir, kCustomTime);
  // This snapshot is the baseline. Everything the run may change must appear in sc.changes.
  auto before = snapshot(tree.watched);

  std::vector<std::string> argv{MODELPREP_BIN};
  argv.insert(argv.end(), tree.args.begin(), tree.args.end());
  testsupport::ProcessOptions opts;
  opts.env = tree.env;
  // Relative paths in the run are resolved against the tree's root.
  opts.cwd = tree.t;
  // A run that blocks, for example on a FIFO or on links that loop, is stopped and reported as
  // timed out instead of hanging the suite.
  opts.timeout = std::chrono::seconds(20);
  auto res = run_process(argv, opts);

  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, sc.status);
  // Both sides are escaped, so control characters such as "\r" are visible when the texts differ.
  EXPECT_EQ(escaped(res.out), escaped(tree.expand(sc.out)));
  EXPECT_EQ(escaped(res.err), escaped(tree.expand(sc.err)));

  auto expected = before;
  for (const auto &[path, content] : sc.changes)
    expected[fs::path(tree.expand(path)).lexically_normal().string()] = content;
  auto after = snapshot(tree.watched);
  // Any file added, changed or removed outside sc.changes fails here, including a leftover
  // temporary file.
  EXPECT_EQ(after, expected);
  if (sc.verify) sc.verify(tree);
}

INSTANTIATE_TEST_SUITE_P(Table, ModelprepRun, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario> &row) { return row.param.name; });

// A model file larger than the copy buffer arrives whole, byte for byte,
// and the installed model keeps the permissions of the file it replaced.
TEST(ModelprepCopy, LargeModelCopiedExactly) {
  Tree tree;
  tree.customised();
  std::string big;
  // The bytes vary over the whole file, so a chunk that is lost, repeated or reordered changes the
  // content.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 131 + i / 7) & 0xFF);
  tree.custom(tree.example, "yolov4_tiny.nb", big);
  // The model being replaced gets mode 0640. The installed file must keep exactly that: owner read
  // and write, group read.
  ASSERT_EQ(chmod((tree.common + "yolov4_tiny.nb").c_str(), 0640), 0);
  // This test is not a table row, so it dates the example folder itself, which is what gives the
  // Cbackup name its date.
  setMtime(tree.example, kCustomTime);

  testsupport::ProcessOptions opts;
  opts.env = tree.env;
  auto res = run_process({MODELPREP_BIN, tree.build, tree.platform, "LoadFromFlash"}, opts);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(read_text(tree.common + "yolov4_tiny.nb"), big);
  EXPECT_EQ(read_text(tree.common + "Cbackup_2025-01-20_yolov4_tiny.nb"), big);
  EXPECT_EQ(fs::status(tree.common + "yolov4_tiny.nb").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The temporary files of modelprep in a folder.
std::vector<std::string> tempFiles(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Only this prefix counts, so model files and backups in the same folder are ignored.
    if (name.starts_with(".modelprep-")) names.push_back(name);
  }
  return names;
}

// A stop signal in the middle of a copy: the temporary file goes, nothing
// else changes, and the run ends by that signal. The copy is the first
// backup of a 1 GiB default model (sparse, so it costs no disk until copied);
// the signal is sent the moment the temporary file appears.
TEST(ModelprepSignals, StopSignalMidCopyRemovesTheTemporaryFile) {
  // Each signal gets a fresh tree, so one run's leftovers cannot hide another's.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Tree tree;
    tree.customised();
    tree.custom(tree.example, "yolov4_tiny.nb");
    const std::string model = tree.common + "yolov4_tiny.nb";
    // truncate extends the file without writing data, and it also changes the modification time,
    // so the date is set again just after.
    ASSERT_EQ(truncate(model.c_str(), off_t{1} << 30), 0);
    setMtime(model, kDefaultTime);
    setMtime(tree.example, kCustomTime);
    // The listing order before the run. After the interrupted run, both the names and their order
    // must match it.
    const std::vector<std::string> before = listingOrder(tree.common);

    // IN_CLOEXEC keeps the descriptor out of the child. IN_NONBLOCK lets read return at once when
    // poll was woken without data.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch is in place before fork, so the creation of the temporary file cannot be missed.
    ASSERT_GE(inotify_add_watch(watch, tree.common.c_str(), IN_CREATE), 0);
    std::vector<std::string> env{"HOME=" + tree.home, "TZ=UTC"};
    std::vector<std::string> args{MODELPREP_BIN, tree.build, tree.platform, "LoadFromFlash"};
    // argv and envp are built before fork, so the child only calls open, dup2, execve and _exit.
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      // The child's output goes to /dev/null. Nothing it prints mixes with the test's own streams.
      dup2(null, 1);
      dup2(null, 2);
      execve(argv[0], argv.data(), envp.data());
      // _exit skips exit handlers, so a failed exec does not run the test process's cleanup in the
      // child.
      _exit(127);
    }
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop polls in 100 ms steps until the first temporary file appears or 20 s pass.
    while (!signalled && std::chrono::steady_clock::now() < deadline) {
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      // The buffer is aligned for inotify_event, so the casts below read correctly aligned
      // records.
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n && !signalled;) {
        const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
        if (ev->len > 0 && std::string(ev->name).starts_with(".modelprep-")) signalled = kill(pid, sig) == 0;
        // Each record is a fixed header followed by len bytes of name, so this steps to the next
        // record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    close(watch);
    // If no temporary file appeared, the child is killed, so waitpid below cannot wait forever.
    if (!signalled) kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped before the signalled assertion, so a failure does not leave a live
    // process behind.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(signalled) << "no temporary file appeared";
    // The run must end by the same signal it received, not by a normal exit status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(tempFiles(tree.common), std::vector<std::string>{});
    // Cut short: the backup never reached its name, the model is as it was.
    EXPECT_EQ(listingOrder(tree.common), before);
    // The 1 GiB default model is still whole.
    EXPECT_EQ(fs::file_size(model), uintmax_t{1} << 30);
  }
}

// At start, temporary files of runs that were killed are removed when their
// process no longer exists; those of live processes, and names that only
// look alike, stay.
TEST(ModelprepSignals, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  // The child exits at once and is reaped, so its id names no running process when modelprep
  // starts.
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(getpid());

  Tree tree;
  // The removed names follow the form ".modelprep-PID-N.tmp", with N a decimal number.
  const std::vector<std::string> removed = {".modelprep-" + d + "-0.tmp", ".modelprep-" + d + "-12.tmp"};
  // Each kept name breaks that form in one place (an empty or signed id, a letter for N, an extra
  // suffix, a missing dot, a missing N), names a live or impossible process, or carries an id too
  // large for a process id.
  const std::vector<std::string> kept = {
      ".modelprep-" + live + "-0.tmp",  // this test is alive
      ".modelprep-1-0.tmp",             // so is process 1
      ".modelprep-0-0.tmp",             // no process has id 0
      ".modelprep--" + d + "-0.tmp",  ".modelprep-" + d + "-x.tmp",   ".modelprep-" + d + "-0.tmp.bak",
      "modelprep-" + d + "-0.tmp",    ".modelprep-" + d + ".tmp",     ".modelprep-99999999999-0.tmp",
  };
  for (const auto &name : removed) tree.putFile(tree.common + name, "partial");
  // All these files go into the default model folder, which is where modelprep looks for its
  // leftovers.
  for (const auto &name : kept) tree.putFile(tree.common + name, "other");

  testsupport::ProcessOptions opts;
  opts.env = tree.env;
  // A plain default-mode run. The leftovers are cleaned up at start whatever mode follows.
  const auto res = run_process({MODELPREP_BIN, tree.build, tree.platform, "LoadFromFlash"}, opts);
  ASSERT_EQ(res.status, 0) << res.err;
  for (const auto &name : removed) EXPECT_FALSE(fs::exists(tree.common + name)) << name;
  for (const auto &name : kept) EXPECT_TRUE(fs::exists(tree.common + name)) << name;
}

}  // namespace
