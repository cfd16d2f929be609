#include "inspector/session_file_writer.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/paths.h"

namespace vostrelin::inspector {
namespace {

// The directory that holds path, or nothing for "/" and a bare name.
std::optional<std::string> parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return std::nullopt;
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

SessionFile& SessionFile::operator=(SessionFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SessionFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string session_file_name(time_t start, unsigned attempt) {
  std::string name = format_local_time(start, "%Y-%m-%dT%H-%M-%S");
  if (attempt > 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02u", attempt + 1);
    name += suffix;
  }
  name += ".jsonl";
  return name;
}

Result<void> create_sessions_dir(const std::string& dir) {
  // The missing directories, deepest first; the walk stops at the first
  // one that exists, which must be a directory.
  std::vector<std::string> missing;
  for (std::optional<std::string> at = dir; at; at = parent_of(*at)) {
    struct stat st {};
    if (::stat(at->c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return errno_error(errno);
    missing.push_back(*at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), PRIVATE_DIR_MODE) == 0) {
      // The umask may have taken bits from the owner too; it never adds
      // any for others, so the directory is never more open than this.
      ::chmod(it->c_str(), PRIVATE_DIR_MODE);
      continue;
    }
    // One made meanwhile, by another client process, is fine as it is.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errno_error(err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Result<CreatedSessionFile> create_session_file(const std::string& dir, time_t start) {
  int err = EEXIST;
  for (unsigned attempt = 0; attempt < SESSION_FILE_ATTEMPTS; ++attempt) {
    std::string path = join_path(dir, session_file_name(start, attempt));
    // O_EXCL: an earlier session's journal is never reopened or truncated,
    // and a link planted under the name is not followed.
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, PRIVATE_FILE_MODE);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      // As for the directories: the umask can only have narrowed the mode.
      ::fchmod(fd, PRIVATE_FILE_MODE);
      return CreatedSessionFile{std::move(path), SessionFile(fd)};
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return errno_error(err);
}

Result<void> write_all(const SessionFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return Error("write accepted no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vostrelin::inspector
