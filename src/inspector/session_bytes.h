// The bytes of a session file as the reader takes them: a file opened for
// reading (or text in memory, for the text readers), read at any offset,
// and cut into lines by one rule wherever reading starts.
//
// A line is what lies before an LF, less one CR right before it; a last
// piece without LF is a line too, the empty piece after a final LF is not.
// A line longer than MAX_SESSION_LINE_BYTES is handed over as the empty
// line, which no reader takes for a record, and its bytes are never held
// whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "inspector/session_file_writer.h"
#include "support/error.h"

namespace vostrelin::inspector {

// The longest line read, LF not counted. The recorder cuts bodies into
// pieces (RECORD_PIECE_BYTES), so its longest line stays far below this;
// a longer one is broken or planted.
inline constexpr size_t MAX_SESSION_LINE_BYTES = size_t{32} << 20;

// Files are read this many bytes at a time.
inline constexpr size_t SESSION_READ_BYTES = 256 * 1024;

// What tells one state of a file from another: a file that keeps its
// identity and only grows has had lines added and nothing else changed.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  timespec modified{};
};

// Opens a session file for reading. Fails with the system's error; a
// symbolic link is not followed (the recorder never makes one, and one
// planted among the session files must not show a file from elsewhere), and
// a device, pipe or socket fails with "not a regular file" (it could block
// or never end). A directory opens, and fails at its first read.
Result<SessionFile> open_session_file(const std::string& path, FileState& state);

struct SessionBytes {
  int fd = -1;            // read with pread when open
  std::string_view text;  // else these bytes
  // Counts every byte read, when given.
  uint64_t* bytes_read = nullptr;

  // Up to n bytes at offset; fewer only at the end.
  Result<size_t> read_at(uint64_t offset, char* out, size_t n) const;
};

// One line, where it lies in the file, and whether an LF ends it.
struct LineAt {
  std::string_view text;
  uint64_t offset = 0;
  bool complete = true;
};

struct LinesRead {
  uint64_t complete_end = 0;  // just after the last LF read (or `from`)
  bool utf8 = true;           // every line handed over was valid UTF-8
  bool unfinished_not_utf8 = false;  // the line that was not had no LF
};

// Hands over the lines from offset `from` (the start of a line) to the end
// of the bytes. With check_utf8 it stops at the first line that is not
// valid UTF-8, which it does not hand over, and says so; the bytes of a
// line too long to be read are not checked.
Result<LinesRead> scan_lines(const SessionBytes& bytes, uint64_t from, bool check_utf8,
                             const std::function<void(const LineAt&)>& on_line);

// The lines of text, unchecked.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& on_line);

// The lines of a file. Fails as open_session_file fails, with the system's
// error when a read fails, and with "stream did not contain valid UTF-8"
// when the content is not UTF-8; lines may already have been handed over
// then.
Result<void> for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& on_line);

Error not_utf8_error();

}  // namespace vostrelin::inspector
