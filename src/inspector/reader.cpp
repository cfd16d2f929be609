#include "inspector/reader.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "support/base64.h"
#include "support/http_head.h"
#include "support/paths.h"
#include "support/text.h"

namespace vostrelin::inspector {
namespace {

// Bodies are decoded and compared this many bytes at a time (a whole
// number of Base64 groups).
constexpr size_t BODY_CHUNK = 48 * 1024;

Error changed_while_read() { return Error("session file changed while it was read"); }

struct Dir {
  DIR* dir = nullptr;
  ~Dir() {
    if (dir != nullptr) ::closedir(dir);
  }
};

Result<std::string> read_line(const SessionBytes& bytes, const RecordRef& ref) {
  std::string line(ref.length, '\0');
  Result<size_t> n = bytes.read_at(ref.offset, line.data(), line.size());
  if (!n) return std::move(n).error();
  if (*n != line.size()) return changed_while_read();
  return line;
}

// The bytes of a record's "b64" member; empty when it is absent, no string
// or not valid Base64.
std::string decoded(std::string_view line, const RecordFields& f) {
  if (!f.b64.valid) return {};
  std::string out;
  append_base64_decoded(out, f.b64.in_place ? line.substr(f.b64.at, f.b64.length) : std::string_view(f.b64.text));
  return out;
}

// Whether a begin record's path lacks what the request line held: it is
// empty when the head could not be read as far as its target, and holds
// U+FFFD where the target's bytes were not UTF-8.
bool path_lost(std::string_view path) { return path.empty() || path.find("\xEF\xBF\xBD") != std::string_view::npos; }

// Method and path from the request line of the head as it came, where the
// begin record lost them.
void take_request_line(std::string_view head, std::string& method, std::string& path) {
  RequestLine line = request_line_of(head);
  if (!line.target.empty()) path = std::string(line.target);
  if (method.empty()) method = std::string(line.method);
}

// The body length a head declares: its Content-Length, when every such
// line reads as the same number and no Transfer-Encoding is given.
std::optional<uint64_t> declared_length(std::string_view head) {
  std::optional<uint64_t> length;
  size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    size_t end = head.find('\n', start + 1);
    std::string_view line = head.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (ascii_iequals(name, "transfer-encoding")) return std::nullopt;
    if (!ascii_iequals(name, "content-length")) continue;
    std::optional<uint64_t> value = parse_unsigned(trim_unicode_whitespace(line.substr(colon + 1)), UINT64_MAX);
    if (!value || (length && *length != *value)) return std::nullopt;
    length = value;
  }
  return length;
}

// The lines that refs name, read with as few reads as lie near each other.
constexpr uint64_t LINE_GAP = 4096;
constexpr uint64_t LINES_READ = 256 * 1024;

Result<std::vector<std::string>> read_lines(const SessionBytes& bytes, const std::vector<RecordRef>& refs) {
  std::vector<size_t> order(refs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return refs[a].offset < refs[b].offset; });
  std::vector<std::string> texts(refs.size());
  std::string buffer;
  for (size_t i = 0; i < order.size();) {
    const uint64_t start = refs[order[i]].offset;
    uint64_t end = start + refs[order[i]].length;
    size_t j = i + 1;
    for (; j < order.size(); ++j) {
      const RecordRef& r = refs[order[j]];
      uint64_t reach = std::max(end, r.offset + r.length);
      if (r.offset > end + LINE_GAP || reach - start > LINES_READ) break;
      end = reach;
    }
    buffer.resize(static_cast<size_t>(end - start));
    Result<size_t> got = bytes.read_at(start, buffer.data(), buffer.size());
    if (!got) return std::move(got).error();
    if (*got != buffer.size()) return changed_while_read();
    for (size_t k = i; k < j; ++k) {
      const RecordRef& r = refs[order[k]];
      texts[order[k]].assign(buffer, static_cast<size_t>(r.offset - start), r.length);
    }
    i = j;
  }
  return texts;
}

// Reads one body, piece after piece, decoding as it goes: only what is
// asked for is read, and at most one piece that cannot be read in place is
// held whole.
class BodyReader {
 public:
  BodyReader(const SessionBytes& bytes, const std::vector<RecordRef>& pieces) : bytes_(bytes), pieces_(pieces) {}

  // Appends the next n bytes of the body to out (fewer only at its end).
  Result<void> read(std::string& out, uint64_t n) {
    while (n > 0 && next_piece()) {
      const RecordRef& p = pieces_[piece_];
      size_t take = static_cast<size_t>(std::min<uint64_t>({n, p.bytes - at_, BODY_CHUNK}));
      if (p.in_place) {
        // Whole groups around the bytes wanted; groups are 3 bytes.
        uint64_t first_group = at_ / 3;
        uint64_t end_group = (at_ + take + 2) / 3;
        std::string groups(static_cast<size_t>((end_group - first_group) * 4), '\0');
        Result<size_t> got = bytes_.read_at(p.offset + p.b64_at + first_group * 4, groups.data(), groups.size());
        if (!got) return std::move(got).error();
        std::string piece;
        if (*got != groups.size() || !append_base64_decoded(piece, groups)) return changed_while_read();
        size_t skip = static_cast<size_t>(at_ - first_group * 3);
        if (piece.size() < skip + take) return changed_while_read();
        out.append(piece, skip, take);
      } else {
        if (!held_) {
          Result<std::string> line = read_line(bytes_, p);
          if (!line) return std::move(line).error();
          held_ = decoded(*line, read_record_fields(*line));
          if (held_->size() != p.bytes) return changed_while_read();
        }
        out.append(*held_, static_cast<size_t>(at_), take);
      }
      at_ += take;
      n -= take;
    }
    return {};
  }

  // Whether the reader stands at the start of a piece that lies in place,
  // and how many bytes that piece holds.
  std::optional<uint32_t> whole_piece_in_place() {
    if (!next_piece() || at_ != 0 || !pieces_[piece_].in_place) return std::nullopt;
    return pieces_[piece_].bytes;
  }
  const RecordRef& piece() const { return pieces_[piece_]; }
  void skip_piece() {
    at_ = pieces_[piece_].bytes;
    next_piece();
  }

 private:
  // Moves past finished (and empty) pieces; false at the end of the body.
  bool next_piece() {
    while (piece_ < pieces_.size() && at_ >= pieces_[piece_].bytes) {
      ++piece_;
      at_ = 0;
      held_.reset();
    }
    return piece_ < pieces_.size();
  }

  const SessionBytes& bytes_;
  const std::vector<RecordRef>& pieces_;
  size_t piece_ = 0;
  uint64_t at_ = 0;  // bytes of the piece already read
  std::optional<std::string> held_;
};

// Whether two pieces in place hold the same bytes: pieces of one length
// that are canonical Base64 hold the same bytes exactly when their texts
// are the same, which is compared without decoding.
Result<bool> same_text(const SessionBytes& bytes, const RecordRef& a, const RecordRef& b) {
  if (a.bytes != b.bytes) return false;
  const uint64_t length = (uint64_t{a.bytes} + 2) / 3 * 4;
  std::string x, y;
  for (uint64_t at = 0; at < length; at += BODY_CHUNK) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(BODY_CHUNK, length - at));
    x.resize(n);
    y.resize(n);
    Result<size_t> got_x = bytes.read_at(a.offset + a.b64_at + at, x.data(), n);
    if (!got_x) return std::move(got_x).error();
    Result<size_t> got_y = bytes.read_at(b.offset + b.b64_at + at, y.data(), n);
    if (!got_y) return std::move(got_y).error();
    if (*got_x != n || *got_y != n) return changed_while_read();
    if (x != y) return false;
  }
  return true;
}

// Whether the first n bytes of two bodies are the same.
Result<bool> same_start(const SessionBytes& bytes, const std::vector<RecordRef>& a_pieces,
                        const std::vector<RecordRef>& b_pieces, uint64_t n) {
  BodyReader a(bytes, a_pieces), b(bytes, b_pieces);
  std::string x, y;
  while (n > 0) {
    std::optional<uint32_t> whole_a = a.whole_piece_in_place();
    std::optional<uint32_t> whole_b = b.whole_piece_in_place();
    if (whole_a && whole_b && *whole_a == *whole_b && *whole_a <= n) {
      Result<bool> same = same_text(bytes, a.piece(), b.piece());
      if (!same || !*same) return same;
      a.skip_piece();
      b.skip_piece();
      n -= *whole_a;
      continue;
    }
    uint64_t step = std::min<uint64_t>(n, BODY_CHUNK);
    x.clear();
    y.clear();
    if (Result<void> r = a.read(x, step); !r) return std::move(r).error();
    if (Result<void> r = b.read(y, step); !r) return std::move(r).error();
    if (x.size() != step || y.size() != step) return changed_while_read();
    if (x != y) return false;
    n -= step;
  }
  return true;
}

// One body of the request: its pieces up to a cut, if any.
struct BodyPieces {
  std::vector<RecordRef> pieces;
  uint64_t size = 0;
  bool cut = false;

  void add(const RecordRef& piece) {
    // Pieces after a cut would leave a gap: the body ends at the cut.
    if (cut) return;
    pieces.push_back(piece);
    size += piece.bytes;
  }
};

Result<RecordedBody> recorded_body(const SessionBytes& bytes, const BodyPieces& body, std::optional<uint64_t> whole) {
  RecordedBody out;
  out.size = body.size;
  out.cut = body.cut;
  if (whole && *whole > body.size) out.whole = whole;
  BodyReader reader(bytes, body.pieces);
  if (Result<void> r = reader.read(out.shown, std::min<uint64_t>(body.size, BODY_SHOWN_BYTES)); !r) {
    return std::move(r).error();
  }
  return out;
}

// What the rules did, from heads that are the same: a difference in the
// bodies' recorded bytes, or in the size of a body recorded whole, is one;
// sameness needs both bodies whole.
Result<RulesEffect> compare_bodies(const SessionBytes& bytes, const BodyPieces& pre, const BodyPieces& post) {
  if ((!pre.cut && post.size > pre.size) || (!post.cut && pre.size > post.size)) return RulesEffect::Changed;
  Result<bool> same = same_start(bytes, pre.pieces, post.pieces, std::min(pre.size, post.size));
  if (!same) return std::move(same).error();
  if (!*same) return RulesEffect::Changed;
  return pre.cut || post.cut ? RulesEffect::Uncertain : RulesEffect::None;
}

// A request page's data from the records that name the request.
Result<std::optional<RequestDetail>> assemble_detail(const SessionBytes& bytes, std::string_view request_id,
                                                     const std::vector<RecordRef>& records) {
  if (records.empty()) return std::optional<RequestDetail>();
  RequestDetail d;
  BodyPieces pre, post, response;
  // A request went to the local server when something of it after the
  // rules was recorded.
  bool pre_head = false, post_head = false, ended = false;
  for (const RecordRef& ref : records) {
    switch (ref.kind) {
      case RecordKind::ReqBodyPre: pre.add(ref); continue;
      case RecordKind::ReqBodyPost: post.add(ref); continue;
      case RecordKind::ResBody: response.add(ref); continue;
      case RecordKind::ReqBodyPreCut: pre.cut = true; continue;
      case RecordKind::ReqBodyPostCut: post.cut = true; continue;
      case RecordKind::ResBodyCut: response.cut = true; continue;
      case RecordKind::Other: continue;
      default: break;
    }
    Result<std::string> line = read_line(bytes, ref);
    if (!line) return std::move(line).error();
    RecordFields f = read_record_fields(*line);
    switch (ref.kind) {
      case RecordKind::Begin:
        d.id = std::string(request_id);
        d.started = std::move(f.ts);
        d.method = std::move(f.method);
        d.path = std::move(f.path);
        break;
      case RecordKind::ReqHeadersPre:
        d.req_headers_pre = decoded(*line, f);
        pre_head = true;
        break;
      case RecordKind::ReqHeadersPost:
        d.req_headers_post = decoded(*line, f);
        post_head = true;
        break;
      case RecordKind::ResHeaders:
        d.status = static_cast<uint16_t>(f.status);
        d.res_headers = decoded(*line, f);
        break;
      case RecordKind::End:
        d.ended = std::move(f.ts);
        d.total = f.total;
        ended = true;
        if (d.status == 0) d.status = static_cast<uint16_t>(f.status);
        break;
      default: break;
    }
  }
  if (path_lost(d.path) && pre_head) take_request_line(d.req_headers_pre, d.method, d.path);
  // The response's body is what its end record counts past its head; until
  // it ends, what its head declares, where it has a body at all.
  std::optional<uint64_t> response_whole;
  if (ended && d.total >= d.res_headers.size()) {
    response_whole = d.total - d.res_headers.size();
  } else if (!ended && d.method != "HEAD" && d.status != 204 && d.status != 304) {
    response_whole = declared_length(d.res_headers);
  }
  const std::optional<uint64_t> wholes[] = {declared_length(d.req_headers_pre), declared_length(d.req_headers_post),
                                            response_whole};
  size_t which = 0;
  for (auto [body, out] : {std::pair{&pre, &d.req_body_pre}, std::pair{&post, &d.req_body_post},
                           std::pair{&response, &d.res_body}}) {
    Result<RecordedBody> read = recorded_body(bytes, *body, wholes[which++]);
    if (!read) return std::move(read).error();
    *out = std::move(*read);
  }
  if (!post_head && post.pieces.empty() && !post.cut) {
    d.rules = RulesEffect::NotSent;
  } else if (d.req_headers_pre != d.req_headers_post) {
    d.rules = RulesEffect::Changed;
  } else {
    Result<RulesEffect> effect = compare_bodies(bytes, pre, post);
    if (!effect) return std::move(effect).error();
    d.rules = *effect;
  }
  return std::optional<RequestDetail>(std::move(d));
}

// An index over text in memory, built whole.
struct TextIndex {
  explicit TextIndex(std::string_view text) : index(std::make_shared<SessionIndex>(true)) {
    bytes.text = text;
    (void)scan_lines(bytes, 0, false, [&](const LineAt& line) {
      if (line.complete) {
        index->add_line(line.text, line.offset);
      } else {
        // The line's bytes last only as long as the call.
        tail_text = std::string(line.text);
        tail = LineAt{tail_text, line.offset, false};
      }
    });
  }
  // The tail points into tail_text.
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  SessionBytes bytes;
  std::shared_ptr<SessionIndex> index;
  std::string tail_text;
  std::optional<LineAt> tail;
};

// What a row is made of, as the last line being written changes it.
void apply_tail(RequestSummary& row, const RecordFields& f) {
  const std::string& t = *f.t;
  if (t == "begin") {
    row.id = *f.req;
    row.started = f.ts;
    row.method = f.method;
    row.path = f.path;
  } else if (t == "end") {
    row.ended = f.ts;
    row.total = f.total;
    if (row.status == 0) row.status = static_cast<uint16_t>(f.status);
  } else {
    row.status = static_cast<uint16_t>(f.status);
  }
}

// The text after the last "." of a file name, when there is one that is not
// the name's first character.
std::optional<std::pair<std::string_view, std::string_view>> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair(name.substr(0, dot), name.substr(dot + 1));
}

// A session file opened and its index brought up to date, with the index's
// lock held for as long as this lives.
struct OpenedFile {
  SessionFile fd;
  SessionBytes bytes;
  std::shared_ptr<IndexedFile> indexed;
  std::unique_lock<std::mutex> lock;
  Refreshed refreshed;
};

Result<void> open_indexed(const std::string& path, bool full, ReadStats* stats, OpenedFile& opened) {
  FileState state;
  Result<SessionFile> fd = open_session_file(path, state);
  if (!fd) return std::move(fd).error();
  opened.fd = std::move(*fd);
  opened.bytes.fd = opened.fd.fd();
  if (stats != nullptr) opened.bytes.bytes_read = &stats->bytes_read;
  opened.indexed = IndexCache::process().file(path);
  opened.lock = std::unique_lock(opened.indexed->mutex);
  const uint64_t before = stats != nullptr ? stats->bytes_read : 0;
  Result<Refreshed> refreshed =
      refresh_index(*opened.indexed, opened.bytes, state, full, stats != nullptr ? &stats->index : nullptr);
  if (stats != nullptr) stats->index_bytes_read = stats->bytes_read - before;
  if (!refreshed) return std::move(refreshed).error();
  opened.refreshed = std::move(*refreshed);
  return {};
}

// Runs f on the blocking pool; an exception there (memory exhausted, say)
// becomes an error instead of escaping into the connection task. The job
// borrows what it reads from the caller's frame, which waits for it.
template <class T, class F>
awaitable<Result<T>> blocking_job(F f) {
  auto guarded = [&f]() -> Result<T> {
    try {
      return f();
    } catch (const std::exception&) {
      return Error("background task failed");
    }
  };
  co_return co_await run_blocking(guarded);
}

}  // namespace

// The file (or text) a session page reads, and the index it was opened
// with. The index is read under its file's lock: while it is the file's
// own, a later read may add to it; once replaced, it is the page's alone.
struct SessionPage::State {
  SessionFile fd;
  SessionBytes bytes;
  std::shared_ptr<IndexedFile> file;  // none for text in memory
  std::shared_ptr<SessionIndex> index;
  size_t indexed_rows = 0;
  size_t count = 0;
  SessionHeaderMeta header;
  TailChange tail;
};

SessionPage::SessionPage(std::unique_ptr<State> state) : state_(std::move(state)) {}
SessionPage::~SessionPage() = default;
const SessionHeaderMeta& SessionPage::header() const { return state_->header; }
size_t SessionPage::count() const { return state_->count; }

namespace {

// The lines of one batch of rows, at most this many bytes of them (and
// always one row's, however long).
constexpr uint64_t ROW_LINES_BUDGET = 4 << 20;

// Every row of the page, for the readers that hand the session over whole.
Result<SessionContent> whole_session(const SessionPage& page) {
  SessionContent content;
  content.header = page.header();
  content.requests.resize(page.count());
  std::vector<RequestSummary> rows;
  for (size_t end = page.count(); end > 0;) {
    Result<size_t> n = page.rows_before(end, SIZE_MAX, rows);
    if (!n) return std::move(n).error();
    end -= *n;
    std::move(rows.begin(), rows.end(), content.requests.begin() + static_cast<long>(end));
  }
  return content;
}

std::unique_ptr<SessionPage::State> page_state(std::shared_ptr<SessionIndex> index, const std::optional<LineAt>& tail) {
  auto state = std::make_unique<SessionPage::State>();
  state->indexed_rows = index->row_count();
  state->tail = index->tail_change(tail);
  state->header = state->tail.header.value_or(index->header());
  state->count = state->indexed_rows + (state->tail.row == state->indexed_rows ? 1 : 0);
  state->index = std::move(index);
  return state;
}

}  // namespace

Result<size_t> SessionPage::rows_before(size_t end, size_t most, std::vector<RequestSummary>& out) const {
  const State& s = *state_;
  out.clear();
  end = std::min(end, s.count);
  if (end == 0 || most == 0) return size_t{0};
  // Where the rows' records lie, newest first, as many as the budget takes.
  std::vector<RowRecords> found;
  {
    std::unique_lock<std::mutex> lock;
    if (s.file) lock = std::unique_lock(s.file->mutex);
    uint64_t lines = 0;
    for (size_t row = end; row-- > 0 && found.size() < most;) {
      RowRecords r = row < s.indexed_rows ? s.index->row_records(row) : RowRecords{};
      uint64_t length = uint64_t{r.begin.length} + (r.end ? r.end->length : 0);
      if (!found.empty() && lines + length > ROW_LINES_BUDGET) break;
      lines += length;
      found.push_back(std::move(r));
    }
  }
  std::reverse(found.begin(), found.end());
  const size_t from = end - found.size();

  std::vector<RecordRef> wanted;
  for (size_t k = 0; k < found.size(); ++k) {
    if (from + k >= s.indexed_rows) continue;
    wanted.push_back(found[k].begin);
    if (found[k].end) wanted.push_back(*found[k].end);
  }
  Result<std::vector<std::string>> lines = read_lines(s.bytes, wanted);
  if (!lines) return std::move(lines).error();
  out.resize(found.size());
  size_t next = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    RequestSummary& row = out[k];
    if (from + k < s.indexed_rows) {
      RecordFields begin = read_record_fields((*lines)[next++]);
      row.id = begin.req.value_or(std::string());
      row.started = std::move(begin.ts);
      row.method = std::move(begin.method);
      row.path = std::move(begin.path);
      if (found[k].end) {
        RecordFields f = read_record_fields((*lines)[next++]);
        row.ended = std::move(f.ts);
        row.total = f.total;
      }
      row.status = found[k].status;
    }
    if (s.tail.row == from + k) apply_tail(row, s.tail.fields);
    // Rare: read one head at a time.
    if (path_lost(row.path) && found[k].head) {
      Result<std::vector<std::string>> head = read_lines(s.bytes, {*found[k].head});
      if (!head) return std::move(head).error();
      const std::string& line = head->front();
      take_request_line(decoded(line, read_record_fields(line)), row.method, row.path);
    }
  }
  return found.size();
}

SessionContent read_session(std::string_view text) {
  TextIndex indexed(text);
  std::unique_ptr<SessionPage::State> state = page_state(indexed.index, indexed.tail);
  state->bytes = indexed.bytes;
  Result<SessionContent> content = whole_session(SessionPage(std::move(state)));
  // Text in memory is never short of what its index found.
  return content ? std::move(*content) : SessionContent{};
}

std::optional<RequestDetail> read_request_detail(std::string_view text, std::string_view request_id) {
  TextIndex indexed(text);
  Result<std::optional<RequestDetail>> detail =
      assemble_detail(indexed.bytes, request_id, indexed.index->records_of(request_id, indexed.tail));
  // Text in memory is never short of what its index found.
  return detail ? std::move(*detail) : std::nullopt;
}

Result<std::unique_ptr<SessionPage>> open_session_page_now(const std::string& path, ReadStats* stats) {
  std::unique_ptr<SessionPage::State> state;
  {
    OpenedFile opened;
    if (Result<void> r = open_indexed(path, true, stats, opened); !r) return std::move(r).error();
    state = page_state(opened.indexed->index, opened.refreshed.tail());
    state->fd = std::move(opened.fd);
    state->bytes = opened.bytes;
    state->file = opened.indexed;
  }
  IndexCache::process().trim();
  return std::make_unique<SessionPage>(std::move(state));
}

Result<SessionContent> load_session_now(const std::string& path, ReadStats* stats) {
  Result<std::unique_ptr<SessionPage>> page = open_session_page_now(path, stats);
  if (!page) return std::move(page).error();
  return whole_session(**page);
}

Result<std::optional<RequestDetail>> load_request_detail_now(const std::string& path, std::string_view request_id,
                                                             ReadStats* stats) {
  OpenedFile opened;
  if (Result<void> r = open_indexed(path, true, stats, opened); !r) return std::move(r).error();
  std::vector<RecordRef> records = opened.indexed->index->records_of(request_id, opened.refreshed.tail());
  opened.lock.unlock();
  IndexCache::process().trim();
  // The records are read from the file opened for the index, so they are
  // the ones it found even if the file is replaced meanwhile.
  return assemble_detail(opened.bytes, request_id, records);
}

Result<std::vector<SessionSummary>> list_sessions_now(const std::string& sessions_dir) {
  std::vector<SessionSummary> sessions;
  std::unordered_set<std::string> listed;
  Dir dir{::opendir(sessions_dir.c_str())};
  if (dir.dir == nullptr) return sessions;

  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.dir);
    if (entry == nullptr) {
      if (errno != 0) return errno_error(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto parts = split_extension(name);
    if (!parts || parts->second != "jsonl") continue;
    if (!is_valid_utf8(parts->first)) continue;

    SessionSummary row;
    row.id = std::string(parts->first);
    std::string path = join_path(sessions_dir, name);
    listed.insert(path);
    OpenedFile opened;
    // Unreadable or not UTF-8: the row stays, with nothing known about it.
    if (open_indexed(path, false, nullptr, opened).ok()) {
      FileSummary s = opened.indexed->index->summary(opened.refreshed.tail());
      row.ts = std::move(s.first_line_header.ts);
      row.proto = std::move(s.first_line_header.proto);
      row.hostname = std::move(s.first_line_header.hostname);
      row.remote_url = std::move(s.first_line_header.remote_url);
      row.requests = s.requests;
    }
    sessions.push_back(std::move(row));
  }

  // What was kept of files deleted since goes with them.
  IndexCache::process().forget_unlisted(join_path(sessions_dir, ""), listed);
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.id > b.id; });
  return sessions;
}

awaitable<Result<std::vector<SessionSummary>>> list_sessions(std::string sessions_dir) {
  co_return co_await blocking_job<std::vector<SessionSummary>>(
      [&sessions_dir] { return list_sessions_now(sessions_dir); });
}

awaitable<Result<SessionContent>> load_session(std::string path) {
  co_return co_await blocking_job<SessionContent>([&path] { return load_session_now(path); });
}

awaitable<Result<std::unique_ptr<SessionPage>>> open_session_page(std::string path) {
  co_return co_await blocking_job<std::unique_ptr<SessionPage>>([&path] { return open_session_page_now(path); });
}

awaitable<Result<size_t>> read_rows_before(const SessionPage& page, size_t end, size_t most,
                                          std::vector<RequestSummary>& out) {
  co_return co_await blocking_job<size_t>([&] { return page.rows_before(end, most, out); });
}

awaitable<Result<std::optional<RequestDetail>>> load_request_detail(std::string path, std::string request_id) {
  co_return co_await blocking_job<std::optional<RequestDetail>>(
      [&path, &request_id] { return load_request_detail_now(path, request_id); });
}

}  // namespace vostrelin::inspector
