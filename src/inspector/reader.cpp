#include "inspector/reader.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "support/base64.h"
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

Result<RecordedBody> recorded_body(const SessionBytes& bytes, const BodyPieces& body) {
  RecordedBody out;
  out.size = body.size;
  out.cut = body.cut;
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
      case RecordKind::ReqHeadersPre: d.req_headers_pre = decoded(*line, f); break;
      case RecordKind::ReqHeadersPost: d.req_headers_post = decoded(*line, f); break;
      case RecordKind::ResHeaders:
        d.status = static_cast<uint16_t>(f.status);
        d.res_headers = decoded(*line, f);
        break;
      case RecordKind::End:
        d.ended = std::move(f.ts);
        d.total = f.total;
        if (d.status == 0) d.status = static_cast<uint16_t>(f.status);
        break;
      default: break;
    }
  }
  for (auto [body, out] : {std::pair{&pre, &d.req_body_pre}, std::pair{&post, &d.req_body_post},
                           std::pair{&response, &d.res_body}}) {
    Result<RecordedBody> read = recorded_body(bytes, *body);
    if (!read) return std::move(read).error();
    *out = std::move(*read);
  }
  if (d.req_headers_pre != d.req_headers_post) {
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
  explicit TextIndex(std::string_view text) : index(true) {
    bytes.text = text;
    (void)scan_lines(bytes, 0, false, [&](const LineAt& line) {
      if (line.complete) {
        index.add_line(line.text, line.offset);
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
  SessionIndex index;
  std::string tail_text;
  std::optional<LineAt> tail;
};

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
  Result<Refreshed> refreshed =
      refresh_index(*opened.indexed, opened.bytes, state, full, stats != nullptr ? &stats->index : nullptr);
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

SessionContent read_session(std::string_view text) {
  TextIndex indexed(text);
  return indexed.index.content(indexed.tail);
}

std::optional<RequestDetail> read_request_detail(std::string_view text, std::string_view request_id) {
  TextIndex indexed(text);
  Result<std::optional<RequestDetail>> detail =
      assemble_detail(indexed.bytes, request_id, indexed.index.records_of(request_id, indexed.tail));
  // Text in memory is never short of what its index found.
  return detail ? std::move(*detail) : std::nullopt;
}

namespace {

Result<void> with_session_now(const std::string& path, ReadStats* stats,
                              const std::function<void(const SessionView&)>& use) {
  {
    OpenedFile opened;
    if (Result<void> r = open_indexed(path, true, stats, opened); !r) return std::move(r).error();
    opened.indexed->index.with_view(opened.refreshed.tail(), use);
  }
  IndexCache::process().trim();
  return {};
}

}  // namespace

Result<SessionContent> load_session_now(const std::string& path, ReadStats* stats) {
  SessionContent content;
  Result<void> read = with_session_now(path, stats, [&content](const SessionView& view) {
    content.header = view.header;
    content.requests.resize(view.count);
    for (size_t i = 0; i < view.count; ++i) view.row(i, content.requests[i]);
  });
  if (!read) return std::move(read).error();
  return content;
}

Result<std::optional<RequestDetail>> load_request_detail_now(const std::string& path, std::string_view request_id,
                                                             ReadStats* stats) {
  OpenedFile opened;
  if (Result<void> r = open_indexed(path, true, stats, opened); !r) return std::move(r).error();
  std::vector<RecordRef> records = opened.indexed->index.records_of(request_id, opened.refreshed.tail());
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
      FileSummary s = opened.indexed->index.summary(opened.refreshed.tail());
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

awaitable<Result<void>> with_session(std::string path, std::function<void(const SessionView&)> use) {
  co_return co_await blocking_job<void>([&path, &use]() -> Result<void> { return with_session_now(path, nullptr, use); });
}

awaitable<Result<std::optional<RequestDetail>>> load_request_detail(std::string path, std::string request_id) {
  co_return co_await blocking_job<std::optional<RequestDetail>>(
      [&path, &request_id] { return load_request_detail_now(path, request_id); });
}

}  // namespace vostrelin::inspector
