// The tools part of an Arduino package index for the tool archives of
// scripts/dist.sh, and its reading back for the check that compares it with
// the archives.
//
//   package_index write OUT NAME VERSION BASE_URL {HOST ARCHIVE SHA256 SIZE}...
//   package_index read FILE
//
// write: OUT gets {"tools": [{"name", "version", "systems": [...]}]}, one
// system per host, its url BASE_URL/ARCHIVE (the archive's file name).
// read: one line per system, "NAME VERSION HOST URL ARCHIVE CHECKSUM SIZE".
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Frees a whole cJSON tree, children included, when its owner goes out of scope, so every early
// return in write_index and read_index releases what was built or parsed.
struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Text from cJSON_Print comes from cJSON's allocator, so it is handed back through cJSON_free.
struct CharDeleter {
  void operator()(char *p) const { cJSON_free(p); }
};

int usage() {
  std::fprintf(stderr,
               "usage: package_index write OUT NAME VERSION BASE_URL {HOST ARCHIVE SHA256 SIZE}...\n"
               "       package_index read FILE\n");
  return 2;
}

// True only for a non-empty string made wholly of allowed characters: "12a" against the digits
// stops the span at 2 of 3, so false.
bool all_of(const char *s, const char *allowed) {
  return *s != '\0' && std::strspn(s, allowed) == std::strlen(s);
}

int write_index(int argc, char **argv) {
  // Program, "write", OUT, NAME, VERSION and BASE_URL take six slots, then whole groups of four,
  // at least one: argc 10 is one host, argc 12 is refused since (12-6)%4 is 2.
  if (argc < 6 || (argc - 6) % 4 != 0 || argc == 6) return usage();
  const char *out = argv[2];
  // Trailing slashes go so the url joins with exactly one: "dl//" and "a.zip" give "dl/a.zip".
  std::string base = argv[5];
  while (!base.empty() && base.back() == '/') base.pop_back();

  Json root(cJSON_CreateObject());
  cJSON *tools = cJSON_AddArrayToObject(root.get(), "tools");
  // Items added to the tree belong to root from then on, so the return on a bad host frees them
  // with it.
  cJSON *tool = cJSON_CreateObject();
  cJSON_AddItemToArray(tools, tool);
  cJSON_AddStringToObject(tool, "name", argv[3]);
  cJSON_AddStringToObject(tool, "version", argv[4]);
  cJSON *systems = cJSON_AddArrayToObject(tool, "systems");
  for (int i = 6; i < argc; i += 4) {
    const char *host = argv[i];
    const char *archive = argv[i + 1];
    const char *sha = argv[i + 2];
    const char *size = argv[i + 3];
    // The archive must be a bare file name because it is appended to the base; one bad host ends
    // the run before OUT is opened, so an existing OUT stays as it was.
    if (std::strchr(archive, '/') != nullptr || std::strlen(sha) != 64 || !all_of(sha, "0123456789abcdef") ||
        !all_of(size, "0123456789")) {
      std::fprintf(stderr, "package_index: %s: want a file name, 64 lower-case hex digits and a decimal size\n",
                   host);
      return 1;
    }
    cJSON *sys = cJSON_CreateObject();
    cJSON_AddItemToArray(systems, sys);
    cJSON_AddStringToObject(sys, "host", host);
    cJSON_AddStringToObject(sys, "url", (base + "/" + archive).c_str());
    cJSON_AddStringToObject(sys, "archiveFileName", archive);
    cJSON_AddStringToObject(sys, "checksum", (std::string("SHA-256:") + sha).c_str());
    // A string, as the index format has it.
    cJSON_AddStringToObject(sys, "size", size);
  }
  // Null when cJSON could not allocate the text; the run then ends with 1 and no message.
  const std::unique_ptr<char, CharDeleter> text(cJSON_Print(root.get()));
  if (!text) return 1;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text.get() << '\n';
  f.close();
  // Checked after close so that a failed final flush counts too.
  if (!f) {
    std::fprintf(stderr, "package_index: %s could not be written\n", out);
    return 1;
  }
  return 0;
}

// Null for a missing member or one of another type, so a numeric "size" counts as lacking.
const char *member(const cJSON *obj, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

int read_index(const char *path) {
  std::ifstream f(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A missing or malformed file leaves root null, and the lookup below then fails, ending in the
  // no-"tools" message.
  Json root(cJSON_Parse(text.c_str()));
  const cJSON *tools = cJSON_GetObjectItemCaseSensitive(root.get(), "tools");
  if (!cJSON_IsArray(tools)) {
    std::fprintf(stderr, "package_index: %s: no \"tools\" array\n", path);
    return 1;
  }
  const cJSON *tool = nullptr;
  cJSON_ArrayForEach(tool, tools) {
    const char *name = member(tool, "name");
    const char *version = member(tool, "version");
    const cJSON *systems = cJSON_GetObjectItemCaseSensitive(tool, "systems");
    if (name == nullptr || version == nullptr || !cJSON_IsArray(systems)) {
      std::fprintf(stderr, "package_index: %s: a tool without name, version or systems\n", path);
      return 1;
    }
    const cJSON *sys = nullptr;
    cJSON_ArrayForEach(sys, systems) {
      // All five are checked before anything is printed, so a system's line comes out whole or the
      // run stops with 1, keeping the lines already printed.
      const char *fields[] = {member(sys, "host"), member(sys, "url"), member(sys, "archiveFileName"),
                              member(sys, "checksum"), member(sys, "size")};
      for (const char *v : fields) {
        if (v == nullptr) {
          std::fprintf(stderr, "package_index: %s: a system of %s lacks a string member\n", path, name);
          return 1;
        }
      }
      std::printf("%s %s %s %s %s %s %s\n", name, version, fields[0], fields[1], fields[2], fields[3], fields[4]);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "write") == 0) return write_index(argc, argv);
  // read takes exactly one file; any other form gets the usage text and exit 2.
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_index(argv[2]);
  return usage();
}
