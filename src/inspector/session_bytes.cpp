#include "inspector/session_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "support/text.h"

namespace vostrelin::inspector {

Error not_utf8_error() { return Error("stream did not contain valid UTF-8"); }

Result<SessionFile> open_session_file(const std::string& path, FileState& state) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it means
  // nothing for the regular files that are read.
  SessionFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.fd() < 0) return errno_error(errno);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error("not a regular file");
  state = FileState{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), st.st_mtim};
  return file;
}

Result<size_t> SessionBytes::read_at(uint64_t offset, char* out, size_t n) const {
  size_t got = 0;
  if (fd < 0) {
    if (offset < text.size()) {
      got = std::min<uint64_t>(n, text.size() - offset);
      std::memcpy(out, text.data() + offset, got);
    }
  } else {
    while (got < n) {
      ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
  }
  if (bytes_read != nullptr) *bytes_read += got;
  return got;
}

namespace {

// Hands over one line once it has passed the UTF-8 check, if asked for;
// false, with the result saying so, when it fails.
bool hand_over(const LineAt& line, bool check_utf8, LinesRead& result,
               const std::function<void(const LineAt&)>& on_line) {
  if (check_utf8 && !is_valid_utf8(line.text)) {
    result.utf8 = false;
    result.unfinished_not_utf8 = !line.complete;
    return false;
  }
  on_line(line);
  return true;
}

// The line rules over text in memory, without a copy.
LinesRead scan_text(std::string_view text, uint64_t from, bool check_utf8,
                    const std::function<void(const LineAt&)>& on_line) {
  LinesRead result{from, true};
  size_t start = static_cast<size_t>(std::min<uint64_t>(from, text.size()));
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      std::string_view last = text.substr(start);
      if (last.size() > MAX_SESSION_LINE_BYTES) last = {};
      hand_over(LineAt{last, start, false}, check_utf8, result, on_line);
      return result;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.size() > MAX_SESSION_LINE_BYTES) line = {};
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!hand_over(LineAt{line, start, true}, check_utf8, result, on_line)) return result;
    start = lf + 1;
    result.complete_end = start;
  }
  return result;
}

// Bytes read and not yet handed over as lines. Not a string: growing one
// fills it with zeros first, which for every read of a large file costs as
// much as the read.
class PendingBytes {
 public:
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view(size_t from, size_t n) const { return std::string_view(data_.get() + from, n); }

  // Room for n more bytes after the held ones.
  char* room(size_t n) {
    if (size_ + n > capacity_) {
      size_t capacity = std::max(size_ + n, capacity_ * 2);
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void grow(size_t n) { size_ += n; }
  void drop_front(size_t n) {
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= std::min(n, size_);
  }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

Result<LinesRead> scan_lines(const SessionBytes& bytes, uint64_t from, bool check_utf8,
                             const std::function<void(const LineAt&)>& on_line) {
  if (bytes.fd < 0) {
    if (bytes.bytes_read != nullptr && from < bytes.text.size()) *bytes.bytes_read += bytes.text.size() - from;
    return scan_text(bytes.text, from, check_utf8, on_line);
  }
  LinesRead result{from, true};
  PendingBytes pending;          // bytes after the last LF seen
  uint64_t pending_at = from;    // where pending's first byte lies in the file
  uint64_t line_at = from;       // where the line being read starts
  size_t scanned = 0;            // bytes of pending known to hold no LF
  bool too_long = false;         // the line's first bytes were dropped: it is over the limit
  // Reads start small, so that a small file costs a small buffer.
  size_t chunk = 16 * 1024;
  for (uint64_t offset = from;;) {
    Result<size_t> n = bytes.read_at(offset, pending.room(chunk), chunk);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    pending.grow(*n);
    offset += *n;
    chunk = std::min(chunk * 2, SESSION_READ_BYTES);

    size_t start = 0;
    for (;;) {
      const char* lf_at = static_cast<const char*>(std::memchr(pending.data() + scanned, '\n', pending.size() - scanned));
      if (lf_at == nullptr) break;
      size_t lf = static_cast<size_t>(lf_at - pending.data());
      std::string_view line = pending.view(start, lf - start);
      if (too_long || line.size() > MAX_SESSION_LINE_BYTES) {
        too_long = false;
        line = {};
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      // LF never occurs inside a multi-byte sequence, so checking each line
      // checks the whole file.
      if (!hand_over(LineAt{line, line_at, true}, check_utf8, result, on_line)) return result;
      start = lf + 1;
      scanned = start;
      line_at = pending_at + start;
      result.complete_end = line_at;
    }
    pending.drop_front(start);
    pending_at += start;
    if (pending.size() > MAX_SESSION_LINE_BYTES) {
      too_long = true;
      pending_at += pending.size();
      pending.clear();
    }
    scanned = pending.size();
  }
  if (too_long || pending.size() > MAX_SESSION_LINE_BYTES) {
    on_line(LineAt{{}, line_at, false});
  } else if (pending.size() > 0) {
    hand_over(LineAt{pending.view(0, pending.size()), line_at, false}, check_utf8, result, on_line);
  }
  return result;
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line) {
  SessionBytes bytes;
  bytes.text = text;
  // Reading text in memory never fails.
  (void)scan_lines(bytes, 0, false, [&](const LineAt& line) { on_line(line.text); });
}

Result<void> for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& on_line) {
  FileState state;
  Result<SessionFile> file = open_session_file(path, state);
  if (!file) return std::move(file).error();
  SessionBytes bytes;
  bytes.fd = file->fd();
  Result<LinesRead> read = scan_lines(bytes, 0, true, [&](const LineAt& line) { on_line(line.text); });
  if (!read) return std::move(read).error();
  if (!read->utf8) return not_utf8_error();
  return {};
}

}  // namespace vostrelin::inspector
