/*
 * Starts the program under test as a child with an explicit environment, captures its standard
 * output and error through pipes, and adds helpers for temporary directories and files. Process
 * forks in its constructor; pump is the one place that reads the pipes and reaps the child, and
 * wait, wait_for and drain call it in loops with short budgets. Sanitizer options come from the
 * runner's environment, with suppressions files copied where another user can read them.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vostrelin::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vostrelin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every directory writable again so a test that took permissions away
  // does not leave its tree behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so symlinks are skipped to keep chmod from changing targets
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // Errors go to ec rather than being thrown, since a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves f failed, so this one check covers both the open and the write.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string rather than an error.
  s << f.rdbuf();
  return s.str();
}

std::string file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  // The mask keeps setuid, setgid and sticky bits; a regular file with mode 0100644 prints as
  // "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string install_program(const std::string& dir) {
  std::string target = dir + "/vostrelin";
  std::filesystem::copy_file(VOSTRELIN_TEST_PROGRAM, target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

namespace {

// options with each "suppressions=<path>" pointing at a copy of that file in
// dir. Options are separated by ":", as the suites write them.
std::string with_copied_suppressions(const std::string& name, const std::string& options, const TempDir& dir) {
  constexpr std::string_view KEY = "suppressions=";
  std::string out;
  size_t start = 0;
  // Trace with name "ASAN_OPTIONS" and options "a=1:suppressions=/s": option 0 "a=1" is kept,
  // option 1 is copied to dir/ASAN_OPTIONS-1, giving "a=1:suppressions=<dir>/ASAN_OPTIONS-1". The
  // loop ends when start passes size; an empty or trailing empty option is carried through
  // unchanged.
  for (unsigned n = 0; start <= options.size(); ++n) {
    size_t end = options.find(':', start);
    if (end == std::string::npos) end = options.size();
    std::string option = options.substr(start, end - start);
    // A bare "suppressions=" with nothing after it is left as it is.
    if (option.rfind(KEY, 0) == 0 && option.size() > KEY.size()) {
      const std::string copy = dir / (name + "-" + std::to_string(n));
      std::filesystem::copy_file(option.substr(KEY.size()), copy);
      ::chmod(copy.c_str(), 0644);
      option = std::string(KEY) + copy;
    }
    // The separator is added before every option but the first, so the count of colons is kept.
    if (start > 0) out += ':';
    out += option;
    start = end + 1;
  }
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, Env env, std::string cwd, int user, int stdout_fd) {
  std::vector<std::string> env_strings;
  // env replaces the environment entirely; only the five variables below are taken from the
  // runner.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // A sanitized program reports where the sanitized suite asks its own
  // reports to go, and takes the suite's longer window for judging the
  // local services while the tunnel waits.
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "VOSTRELIN_TEST_STALL_MS"}) {
    const char* value = std::getenv(name);
    // A value the test set itself in env wins, and the variable is not added twice.
    if (value == nullptr || env.count(name) != 0) continue;
    std::string options = value;
    if (user >= 0 && options.find("suppressions=") != std::string::npos) {
      // Created once per Process and opened to 0755 so the other user can enter it; it is removed
      // with the object.
      if (!shared_files_) {
        shared_files_.emplace();
        ::chmod(shared_files_->path().c_str(), 0755);
      }
      options = with_copied_suppressions(name, options, *shared_files_);
    }
    env_strings.push_back(std::string(name) + "=" + options);
  }

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps pipe ends out of the executed program; dup2 clears that flag on the copies at
  // 1 and 2, so only those survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(stdout_fd >= 0 ? stdout_fd : out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // The test runner may have changed signal dispositions; start clean.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Supplementary groups go first and the group is set before the user, since after setuid the
    // child could no longer change its group. Exit codes 125, 126 and 127 mark a failed switch,
    // chdir and exec.
    if (user >= 0) {
      const auto id = static_cast<uid_t>(user);
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(125);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0] != nullptr ? args[0] : "", args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  // poll ignores a negative descriptor, so an out_fd_ of -1 is never read.
  if (stdout_fd >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  err_fd_ = err_pipe[0];
}

Process::~Process() {
  // A running child is killed and reaped so none is left behind; only pump sets exited_.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!exited_) ::kill(pid_, sig);
}

// Reads what is available for at most budget, and reaps the process once
// both pipes are closed.
void Process::pump(std::chrono::milliseconds budget) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(budget.count()));
  if (n > 0) {
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read of up to 64 KiB per ready pipe per call; a hangup with nothing left reads zero
      // and closes that pipe.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  if (!exited_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // exit(3) gives 3; a kill by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
}

void Process::drain() {
  // Zero-wait pumps repeat until one takes in nothing new, at most 64 rounds, so a program writing
  // without pause cannot keep the call going forever.
  for (int i = 0; i < 64; ++i) {
    size_t before = out_.size() + err_.size();
    pump(std::chrono::milliseconds(0));
    if (out_.size() + err_.size() == before) return;
  }
}

bool Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pump(10ms);
    // Output written just before the exit is still in the pipes.
    if (exited_ && out_fd_ < 0 && err_fd_ < 0) return true;
    if (exited_) {
      // A child of the program may hold the pipes open; do not wait on it.
      for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(5ms);
      return true;
    }
  }
  // After the deadline, still reports an exit that the last pump saw.
  return exited_;
}

bool Process::wait_for(const std::string& stream, std::string_view needle,
                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // stream is out_ or err_ itself, so text appended by pump shows on the next check; once the
    // child is reaped and both pipes are closed nothing more can arrive.
    if (stream.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (exited_ && out_fd_ < 0 && err_fd_ < 0) return false;
    pump(10ms);
  }
}

bool Process::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

bool Process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" occurs twice in "aaa". An empty needle
  // counts text.size() + 1.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

RunResult run_program(std::vector<std::string> argv, Env env, std::chrono::milliseconds timeout,
                      std::string cwd) {
  Process p(std::move(argv), std::move(env), std::move(cwd));
  RunResult r;
  // On a time-out the child is killed and given 2 s more to be reaped; if that fails too, status
  // stays -1. Output taken in so far is returned either way.
  if (!p.wait(timeout)) {
    r.timed_out = true;
    p.signal(SIGKILL);
    p.wait(2s);
  }
  r.status = p.status();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace vostrelin::test
