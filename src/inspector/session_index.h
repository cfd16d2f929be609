// Where each request's records lie in a session file, found in one pass and
// kept while the file only grows.
//
// A session file of a busy tunnel holds gigabytes, nearly all of it bodies.
// Reading it whole for every page made a request page cost seconds and,
// with the bodies held, hundreds of megabytes. The index keeps the session
// page's rows and, for each request, the place and size of every record
// that names it; a request page then reads those records only, and of a
// body only the part it shows. When the file has grown, the index reads
// the new lines alone; when it has been replaced or rewritten, the index is
// built anew.
//
// Only lines that end in LF are indexed: the last line of a file being
// written may still grow, so it is read afresh each time and never kept.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "inspector/record_fields.h"
#include "inspector/session_bytes.h"
#include "inspector/session_header_meta.h"

namespace vostrelin::inspector {

// One row of a session page.
struct RequestSummary {
  std::string id;
  std::string started;
  std::string ended;
  std::string method;
  std::string path;
  uint64_t total = 0;
  uint16_t status = 0;  // 0: no status known

  bool operator==(const RequestSummary&) const = default;
};

// A session page's data: the header and the requests in the order of their
// first begin record.
struct SessionContent {
  SessionHeaderMeta header;
  std::vector<RequestSummary> requests;
};

// What a record is to the request page.
enum class RecordKind : uint8_t {
  Other,  // names the request, and adds nothing to its page
  Begin,
  ReqHeadersPre,
  ReqHeadersPost,
  ReqBodyPre,
  ReqBodyPost,
  ResHeaders,
  ResBody,
  End,
  // The recorder left out the rest of a body from here on.
  ReqBodyPreCut,
  ReqBodyPostCut,
  ResBodyCut,
};

RecordKind record_kind(const RecordFields& fields);

// Where one record lies, and for a record of bytes how many it holds.
struct RecordRef {
  uint64_t offset = 0;  // of the line's first byte
  uint32_t length = 0;  // of the line, its LF (and a CR before it) not counted
  uint32_t bytes = 0;   // what its "b64" decodes to; 0 when it is not Base64
  uint32_t request = 0;  // the index's number for the request it names
  // Where the Base64 text starts in the line, when it can be read from
  // there; its length follows from `bytes`.
  uint16_t b64_at = 0;
  bool in_place = false;
  RecordKind kind = RecordKind::Other;
};

// A session page's data as the index keeps it: the rows are made one at a
// time, so that a session of many requests is never held twice.
struct SessionView {
  SessionHeaderMeta header;
  size_t count = 0;
  // Fills `row` with request `index` (0 is the one whose begin came first).
  std::function<void(size_t index, RequestSummary& row)> row;
};

// An index row for the list of sessions: the header read from the first
// line and the number of lines holding a begin marker.
struct FileSummary {
  SessionHeaderMeta first_line_header;
  uint64_t requests = 0;
};

class SessionIndex {
 public:
  // A light index holds the list's row only; a full one the requests too.
  explicit SessionIndex(bool full) : full_(full) {}

  bool full() const { return full_; }
  // Keeps the list's row and drops the rest.
  void make_light();

  // Takes in the next line that ends in LF, which starts at offset.
  void add_line(std::string_view line, uint64_t offset);

  // The results with the file's unfinished last line, if any, taken in too.
  FileSummary summary(const std::optional<LineAt>& tail) const;
  // Full only: the session page's data, handed to `use` while it lasts.
  void with_view(const std::optional<LineAt>& tail, const std::function<void(const SessionView&)>& use) const;
  SessionContent content(const std::optional<LineAt>& tail) const;
  // The records that name the request, in file order.
  std::vector<RecordRef> records_of(std::string_view request_id, const std::optional<LineAt>& tail) const;

 private:
  // A row's texts lie one after another in texts_; a text that grows is
  // written anew at its end.
  enum RowText { ID, STARTED, ENDED, METHOD, PATH, ROW_TEXTS };
  struct Row {
    std::array<uint32_t, ROW_TEXTS> at{};
    std::array<uint32_t, ROW_TEXTS> length{};
    uint64_t total = 0;
    uint16_t status = 0;
  };
  struct Request {
    uint32_t row = NO_ROW;  // in rows_, once a begin record has named it
    uint32_t first = 0;     // its records lie among records_[first, last)
    uint32_t last = 0;
  };
  static constexpr uint32_t NO_ROW = UINT32_MAX;

  void set_text(Row& row, RowText which, std::string_view text);
  void fill(const Row& row, RequestSummary& out) const;
  const Request* find(const std::string& id) const;

  bool full_;
  bool seen_first_ = false;
  SessionHeaderMeta first_line_header_;
  uint64_t begin_markers_ = 0;

  SessionHeaderMeta header_;  // of the last "session" record
  std::string texts_;
  std::vector<Row> rows_;
  std::vector<Request> requests_;
  std::unordered_map<std::string, uint32_t> ids_;  // request id to its place in requests_
  std::vector<RecordRef> records_;                 // those that name a request, in file order
};

// How a read found the index of its file.
enum class IndexUse { Built, Extended, Reused };

// Bytes read and the index's use, for the bench and the tests.
struct ReadStats {
  uint64_t bytes_read = 0;
  IndexUse index = IndexUse::Built;
};

// The index of one file as kept between reads.
struct IndexedFile {
  std::mutex mutex;
  SessionIndex index{false};
  FileState state;         // as last read
  uint64_t end = 0;        // every line up to here is in the index
  std::string last_bytes;  // the bytes just before end
  bool utf8 = true;        // false once an indexed line was not UTF-8
  std::atomic<bool> kept_full{false};
};

// Brings the index of a file, open as bytes and found in `now`, up to date
// with it (built anew when full is asked of a light one), and gives the
// file's unfinished last line. Called with file.mutex held. Fails when a
// read fails, and with "stream did not contain valid UTF-8".
struct Refreshed {
  std::optional<std::string> tail_text;
  uint64_t tail_offset = 0;

  // The unfinished last line, valid while this lives where it is.
  std::optional<LineAt> tail() const {
    if (!tail_text) return std::nullopt;
    return LineAt{*tail_text, tail_offset, false};
  }
};
Result<Refreshed> refresh_index(IndexedFile& file, const SessionBytes& bytes, const FileState& now, bool full,
                                IndexUse* use);

// The indexes of the session files read so far, one per path. A few full
// ones are kept, the most recently used; the rest keep their list rows only.
class IndexCache {
 public:
  static IndexCache& process();

  std::shared_ptr<IndexedFile> file(const std::string& path);
  // Forgets the files whose paths start with prefix (a directory and its
  // "/") and are not among those listed there now.
  void forget_unlisted(const std::string& prefix, const std::unordered_set<std::string>& listed);
  // Makes the least recently used full indexes light, so that at most
  // MAX_FULL_INDEXES stay full. Call with no file's mutex held.
  void trim();

  static constexpr size_t MAX_FULL_INDEXES = 4;
  static constexpr size_t MAX_FILES = 1024;

 private:
  struct Entry {
    std::shared_ptr<IndexedFile> file;
    uint64_t used = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> files_;
  uint64_t clock_ = 0;
};

}  // namespace vostrelin::inspector
