/*
 * Provides the test helpers: temporary folders and working-directory changes undone on
 * destruction, whole-file reads and writes that throw on failure, a process runner, and two
 * formatters for failure messages. run_process builds argv and the environment before forking,
 * wires three pipes onto descriptors 0 to 2 in the child, polls both output pipes until they close
 * or the deadline passes, and reaps the child last.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tidewrite-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
  // std::string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor; the same
  // holds in ~ScopedCwd.
  fs::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const fs::path &dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

std::vector<uint8_t> read_file(const fs::path &path) {
  // One sized read: flash stores and images run to 132 MiB.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Opening with ate puts the position at the end, so tellg gives the size; an empty file yields
  // an empty vector.
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!in) throw std::runtime_error("short read of " + path.string());
  return data;
}

std::string read_text(const fs::path &path) {
  auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

void write_file(const fs::path &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path &path, const std::string &text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts) {
  ProcessResult res;
  // Close-on-exec keeps every pipe end out of the program; the dup2 copies on 0 to 2 do not carry
  // the flag, so only those survive exec.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, err_r{err_pipe[0]}, err_w{err_pipe[1]};
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};

  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls happen in between fork and exec.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // Any key named in opts.env drops the inherited entry; a value then adds it back with the new
  // text, and nullopt leaves it unset.
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (opts.env.count(key)) continue;
    env_store.push_back(kv);
  }
  for (const auto &[k, v] : opts.env)
    if (v) env_store.push_back(k + "=" + *v);
  std::vector<char *> envp;
  for (auto &s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string cwd = opts.cwd.string();

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The program starts with the stop signals at their defaults, however
    // the test itself was started (a shell's background job ignores SIGINT).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &dfl, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    dup2(in_r.fd, 0);
    dup2(out_w.fd, 1);
    dup2(opts.stderr_fd >= 0 ? opts.stderr_fd : err_w.fd, 2);
    // Status 126 reports a working directory that could not be entered, and 127 an exec that
    // failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (opts.on_start) opts.on_start(pid);
  // The parent closes its copies of the child's ends; otherwise the output pipes would never reach
  // end of file and the loop would run to the deadline.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // Standard input is written in one call before any output is drained, then closed so the program
  // sees end of file.
  if (!opts.stdin_data.empty()) {
    ssize_t ignored = write(in_w.fd, opts.stdin_data.data(), opts.stdin_data.size());
    (void)ignored;
  }
  in_w.reset();

  // The deadline counts from before the fork, so the time spent writing standard input uses up
  // part of it.
  auto deadline = start + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // The added millisecond rounds up: 0.4 ms left truncates to 0 and would make poll return at
    // once, but with it poll waits 1 ms.
    int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    // poll ignores entries with a negative descriptor, so a closed stream is no longer watched.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 (end of file) or an error marks that stream closed; a hang-up without data
      // also lands here.
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(got));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  int wstatus = 0;
  // After a timeout this reaps the killed child, whose status then becomes -9.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(wstatus))
    res.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    res.status = -WTERMSIG(wstatus);
  return res;
}

std::string escaped(const std::string &bytes) {
  std::ostringstream os;
  for (unsigned char c : bytes) {
    if (c == '\n')
      os << "\\n";
    else if (c == '\r')
      os << "\\r";
    else if (c == '\t')
      os << "\\t";
    else if (c == '\\')
      os << "\\\\";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      os << hex;
    } else
      os << c;
  }
  return os.str();
}

// Each line is matched without its newline and must fit the pattern whole; a last line with no
// newline is always kept.
std::string without_progress_lines(const std::string &err) {
  static const std::regex progress(
      "connecting to .* at 115200 baud"
      "|(upload|flash loader|dump|nand write) \\d+/\\d+ (bytes|pages|blocks) \\d+%( [0-9.]+ [A-Za-z/]+ (\\d+:)?\\d+:\\d\\d( left)?"
      "| [0-9.]+ [A-Za-z/]+ in (\\d+:)?\\d+:\\d\\d)?"
      "|erase: (waiting for the board, up to|done in) (\\d+:)?\\d+:\\d\\d");
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    const size_t nl = err.find('\n', at);
    // end includes the newline, so every kept line keeps its own terminator.
    const size_t end = nl == std::string::npos ? err.size() : nl + 1;
    const std::string line = err.substr(at, (nl == std::string::npos ? err.size() : nl) - at);
    if (nl == std::string::npos || !std::regex_match(line, progress)) kept += err.substr(at, end - at);
    at = end;
  }
  return kept;
}

}  // namespace testsupport
