// Where each request's records lie in a session file, found in one pass and
// kept while the file only grows.
//
// A session file of a busy tunnel holds gigabytes, nearly all of it bodies,
// and may hold hundreds of thousands of requests. Reading it whole for
// every page made a request page cost seconds and, with the bodies held,
// hundreds of megabytes; keeping every request's texts made the index of
// such a session a hundred megabytes by itself. The index keeps, for each
// request, where its records lie (packed, a few bytes a record), its status
// and its row on the session page, and nothing of their texts: a page reads
// the records it shows from the file. When the file has grown, the index
// reads the new lines alone; when it has been replaced or rewritten, the
// index is built anew.
//
// Only lines that end in LF are indexed: the last line of a file being
// written may still grow, so it is read afresh each time and never kept.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One row of a session page. Method and path are the bytes recorded, which
// need not be UTF-8 (see request_target).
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

// Where one record lies, and for a record of body bytes how many it holds.
struct RecordRef {
  uint64_t offset = 0;  // of the line's first byte
  uint32_t length = 0;  // of the line, its LF (and a CR before it) not counted
  uint32_t bytes = 0;   // body records: what its "b64" decodes to; else 0
  // Body records: where the Base64 text starts in the line, when it can be
  // read from there; its length follows from `bytes`.
  uint32_t b64_at = 0;
  bool in_place = false;
  RecordKind kind = RecordKind::Other;
};

// The records a session page's row is read from: the request's last begin
// record, its last end record after its first begin, and its last request
// head as it came (read when the begin record holds no readable path).
struct RowRecords {
  RecordRef begin;
  std::optional<RecordRef> end;
  std::optional<RecordRef> head;
  uint16_t status = 0;
};

// What the file's unfinished last line does to the session page: it may
// replace the header, change a row or add one.
struct TailChange {
  std::optional<SessionHeaderMeta> header;
  static constexpr size_t NO_ROW = SIZE_MAX;
  size_t row = NO_ROW;  // the row it changes; count() when it adds one
  RecordFields fields;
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
  explicit SessionIndex(bool full);

  bool full() const { return full_; }
  // A light index with this one's list row.
  std::shared_ptr<SessionIndex> light_copy() const;

  // Takes in the next line that ends in LF, which starts at offset.
  void add_line(std::string_view line, uint64_t offset);

  // The results with the file's unfinished last line, if any, taken in too.
  FileSummary summary(const std::optional<LineAt>& tail) const;

  // Full only. The session page: its header (of the last "session" record
  // indexed), its rows in the order of each request's first begin record,
  // and what the unfinished last line changes.
  const SessionHeaderMeta& header() const { return header_; }
  size_t row_count() const { return rows_.size(); }
  RowRecords row_records(size_t row) const;
  TailChange tail_change(const std::optional<LineAt>& tail) const;

  // The records that name the request, in file order.
  std::vector<RecordRef> records_of(std::string_view request_id, const std::optional<LineAt>& tail) const;

  // Bytes held, for the bound on all indexes kept.
  size_t memory() const;

 private:
  // Values in blocks of 64 KiB: a large index grows by a block at a time,
  // never by copying all it holds into a buffer twice its size.
  template <class T>
  class Blocks {
   public:
    static constexpr size_t PER_BLOCK = 65536 / sizeof(T);
    size_t size() const { return size_; }
    T& operator[](size_t i) { return blocks_[i / PER_BLOCK][i % PER_BLOCK]; }
    const T& operator[](size_t i) const { return blocks_[i / PER_BLOCK][i % PER_BLOCK]; }
    void push_back(const T& value) {
      if (blocks_.empty() || blocks_.back().size() == PER_BLOCK) {
        blocks_.emplace_back();
        // The first block grows as it fills, never past a block: a small
        // session's index stays small.
        if (blocks_.size() > 1) blocks_.back().reserve(PER_BLOCK);
      }
      std::vector<T>& block = blocks_.back();
      if (block.size() == block.capacity()) block.reserve(std::min(PER_BLOCK, std::max<size_t>(16, 2 * block.capacity())));
      block.push_back(value);
      ++size_;
    }
    size_t memory() const {
      size_t n = blocks_.capacity() * sizeof(std::vector<T>);
      for (const std::vector<T>& b : blocks_) n += b.capacity() * sizeof(T);
      return n;
    }

   private:
    std::vector<std::vector<T>> blocks_;
    size_t size_ = 0;
  };

  // The records, one after another in file order, each a few bytes (see
  // session_index.cpp); a record's place is its number in the blocks.
  class RecordArena {
   public:
    static constexpr size_t BLOCK = 65536;
    static constexpr size_t MAX_RECORD = 48;
    // Where the next record goes: a block is begun when the last one has
    // no room for MAX_RECORD bytes more.
    uint64_t next_place();
    // Appends a record of at most MAX_RECORD bytes at next_place().
    void put(const uint8_t* bytes, size_t n);
    const uint8_t* at(uint64_t place) const { return blocks_[place / BLOCK].data() + place % BLOCK; }
    size_t memory() const;

   private:
    std::vector<std::vector<uint8_t>> blocks_;
  };

  struct Request {
    uint64_t hash = 0;         // of its id
    uint64_t last_offset = 0;  // of its last record in the file
    // The place of its last record in the arena (the low 47 bits), whether
    // it has a row (bit 47) and its status (the high 16 bits).
    uint64_t packed = 0;

    uint64_t last() const { return packed & LAST_MASK; }
    bool has_row() const { return (packed >> 47 & 1) != 0; }
    uint16_t status() const { return static_cast<uint16_t>(packed >> 48); }
    void set(uint64_t last, bool row, uint16_t status) {
      packed = (last & LAST_MASK) | (uint64_t{row} << 47) | (uint64_t{status} << 48);
    }
    static constexpr uint64_t LAST_MASK = (uint64_t{1} << 47) - 1;
  };
  static constexpr uint32_t NO_REQUEST = UINT32_MAX;

  // One record as the arena holds it, read back with its place.
  struct Stored {
    RecordRef ref;
    uint64_t back = 0;    // arena distance to the request's previous record; 0 for its first
    uint64_t delta = 0;   // file distance to it, when not adjacent
    bool adjacent = false;
    bool before_row = false;  // an end record that came before the request's first begin
  };
  Stored decode(uint64_t place) const;
  // Calls visit(stored) for the request's records from its last back to
  // its first, each with its offset filled in, until visit returns false.
  template <class Visit>
  void walk_back(const Request& r, Visit visit) const;

  uint32_t find(uint64_t hash) const;
  uint32_t add_request(uint64_t hash);
  void grow_table();

  bool full_;
  bool seen_first_ = false;
  SessionHeaderMeta first_line_header_;
  uint64_t begin_markers_ = 0;

  SessionHeaderMeta header_;  // of the last "session" record
  RecordArena arena_;
  Blocks<Request> requests_;
  Blocks<uint32_t> rows_;  // the request of each row
  // Open addressing by the id's hash: each slot the request's number plus
  // one, 0 when free; never more than three quarters full.
  std::vector<uint32_t> table_;
};

// The request line's method and target in a request head as recorded: the
// first line that is not empty, its text up to the first space, and after
// the spaces that follow, up to the next space or the line's end. Either
// is empty when the line does not hold it.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};
RequestLine request_line_of(std::string_view head);

// How a read found the index of its file.
enum class IndexUse { Built, Extended, Reused };

// Bytes read (in all, and to bring the index up to date) and the index's
// use, for the bench and the tests.
struct ReadStats {
  uint64_t bytes_read = 0;
  uint64_t index_bytes_read = 0;
  IndexUse index = IndexUse::Built;
};

// The index of one file as kept between reads. The mutex guards the index
// and what it holds; an index that a page still reads when it is replaced
// (the file rewritten, or the index made light) stays with that page.
struct IndexedFile {
  std::mutex mutex;
  std::shared_ptr<SessionIndex> index = std::make_shared<SessionIndex>(false);
  FileState state;         // as last read
  uint64_t end = 0;        // every line up to here is in the index
  std::string last_bytes;  // the bytes just before end
  bool utf8 = true;        // false once an indexed line was not UTF-8
  // What the index holds when it is full, 0 when it is light.
  std::atomic<size_t> kept_bytes{0};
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

// The indexes of the session files read so far, one per path. Full ones
// are kept, the most recently used first, while they hold MAX_INDEX_BYTES
// together; the rest keep their list rows only.
class IndexCache {
 public:
  static IndexCache& process();

  std::shared_ptr<IndexedFile> file(const std::string& path);
  // Forgets the files whose paths start with prefix (a directory and its
  // "/") and are not among those listed there now.
  void forget_unlisted(const std::string& prefix, const std::unordered_set<std::string>& listed);
  // Makes the least recently used full indexes light until those left
  // full hold at most the bound (the most recently used one stays full
  // whatever it holds). Call with no file's mutex held.
  void trim();

  // Some 900,000 requests of small records.
  static constexpr size_t MAX_INDEX_BYTES = size_t{64} << 20;
  static constexpr size_t MAX_FILES = 1024;
  // The bound trim keeps to; the tests lower it.
  std::atomic<size_t> max_index_bytes{MAX_INDEX_BYTES};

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
