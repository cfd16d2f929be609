#include "inspector/session_index.h"

#include <algorithm>

namespace vostrelin::inspector {
namespace {

// Bytes kept from just before the end of what is indexed: a file whose
// bytes there have changed was rewritten, not appended to.
constexpr size_t LAST_BYTES = 64;

uint16_t status_of(uint64_t number) { return static_cast<uint16_t>(number); }

bool holds_begin_marker(std::string_view line) {
  return line.find("\"t\":\"begin\"") != std::string_view::npos ||
         line.find("\"t\": \"begin\"") != std::string_view::npos;
}

// What each record kind does to a session page's row.
void apply_begin(RequestSummary& row, const std::string& req, const RecordFields& f) {
  row.id = req;
  row.started = f.ts;
  row.method = f.method;
  row.path = f.path;
}

void apply_res_headers(RequestSummary& row, const RecordFields& f) { row.status = status_of(f.status); }

void apply_end(RequestSummary& row, const RecordFields& f) {
  row.ended = f.ts;
  row.total = f.total;
  if (row.status == 0) row.status = status_of(f.status);
}

SessionHeaderMeta header_of_record(std::string_view line) {
  std::optional<Json> value = parse_json_line(line);
  return value ? read_session_header(*value).value_or(SessionHeaderMeta{}) : SessionHeaderMeta{};
}

RecordRef ref_of(const RecordFields& f, std::string_view line, uint64_t offset, uint32_t request) {
  RecordRef ref;
  ref.offset = offset;
  ref.length = static_cast<uint32_t>(line.size());
  ref.request = request;
  ref.kind = record_kind(f);
  if (f.b64.valid) {
    ref.bytes = static_cast<uint32_t>(f.b64.bytes);
    // Base64 that starts far into a line is decoded from the line read whole.
    ref.in_place = f.b64.in_place && f.b64.at <= UINT16_MAX;
    ref.b64_at = ref.in_place ? static_cast<uint16_t>(f.b64.at) : 0;
  }
  return ref;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the bytes just before the indexed end are still those indexed.
Result<bool> unchanged_before_end(const IndexedFile& file, const SessionBytes& bytes) {
  if (file.last_bytes.empty()) return true;
  std::string now(file.last_bytes.size(), '\0');
  Result<size_t> n = bytes.read_at(file.end - now.size(), now.data(), now.size());
  if (!n) return std::move(n).error();
  return *n == now.size() && now == file.last_bytes;
}

}  // namespace

RecordKind record_kind(const RecordFields& f) {
  if (!f.t) return RecordKind::Other;
  const std::string& t = *f.t;
  auto by_kind = [&f](RecordKind pre, RecordKind post) {
    return f.kind == "pre" ? pre : f.kind == "post" ? post : RecordKind::Other;
  };
  if (t == "begin") return RecordKind::Begin;
  if (t == "req_headers") return by_kind(RecordKind::ReqHeadersPre, RecordKind::ReqHeadersPost);
  if (t == "req_body") return by_kind(RecordKind::ReqBodyPre, RecordKind::ReqBodyPost);
  if (t == "res_headers") return RecordKind::ResHeaders;
  if (t == "res_body") return RecordKind::ResBody;
  if (t == "end") return RecordKind::End;
  if (t == "req_body_cut") return by_kind(RecordKind::ReqBodyPreCut, RecordKind::ReqBodyPostCut);
  if (t == "res_body_cut") return RecordKind::ResBodyCut;
  return RecordKind::Other;
}

void SessionIndex::make_light() {
  full_ = false;
  header_ = SessionHeaderMeta{};
  std::string().swap(texts_);
  std::vector<Row>().swap(rows_);
  std::vector<Request>().swap(requests_);
  std::unordered_map<std::string, uint32_t>().swap(ids_);
  std::vector<RecordRef>().swap(records_);
}

void SessionIndex::set_text(Row& row, RowText which, std::string_view text) {
  if (text.size() > row.length[which]) {
    row.at[which] = static_cast<uint32_t>(texts_.size());
    texts_ += text;
  } else {
    texts_.replace(row.at[which], text.size(), text);
  }
  row.length[which] = static_cast<uint32_t>(text.size());
}

void SessionIndex::fill(const Row& row, RequestSummary& out) const {
  auto text = [&](RowText which) { return std::string_view(texts_).substr(row.at[which], row.length[which]); };
  out.id = text(ID);
  out.started = text(STARTED);
  out.ended = text(ENDED);
  out.method = text(METHOD);
  out.path = text(PATH);
  out.total = row.total;
  out.status = row.status;
}

const SessionIndex::Request* SessionIndex::find(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : &requests_[it->second];
}

void SessionIndex::add_line(std::string_view line, uint64_t offset) {
  if (!seen_first_) {
    seen_first_ = true;
    first_line_header_ = read_session_header(line).value_or(SessionHeaderMeta{});
  }
  if (holds_begin_marker(line)) ++begin_markers_;
  if (!full_ || line.empty()) return;

  RecordFields f = read_record_fields(line);
  if (!f.object) return;
  if (f.t && *f.t == "session") header_ = header_of_record(line);
  if (!f.req) return;

  auto [it, added] = ids_.try_emplace(*f.req, static_cast<uint32_t>(requests_.size()));
  if (added) requests_.push_back(Request{NO_ROW, static_cast<uint32_t>(records_.size()), 0});
  Request& r = requests_[it->second];
  r.last = static_cast<uint32_t>(records_.size() + 1);
  records_.push_back(ref_of(f, line, offset, it->second));
  if (!f.t) return;

  const std::string& t = *f.t;
  if (t == "begin" && !f.req->empty()) {
    // Rows keep the place of each id's first begin record.
    if (r.row == NO_ROW) {
      r.row = static_cast<uint32_t>(rows_.size());
      rows_.emplace_back();
    }
    Row& row = rows_[r.row];
    set_text(row, ID, *f.req);
    set_text(row, STARTED, f.ts);
    set_text(row, METHOD, f.method);
    set_text(row, PATH, f.path);
  } else if (t == "res_headers" && r.row != NO_ROW) {
    rows_[r.row].status = status_of(f.status);
  } else if (t == "end" && r.row != NO_ROW) {
    Row& row = rows_[r.row];
    set_text(row, ENDED, f.ts);
    row.total = f.total;
    if (row.status == 0) row.status = status_of(f.status);
  }
}

FileSummary SessionIndex::summary(const std::optional<LineAt>& tail) const {
  FileSummary s{first_line_header_, begin_markers_};
  if (tail) {
    if (!seen_first_) s.first_line_header = read_session_header(tail->text).value_or(SessionHeaderMeta{});
    if (holds_begin_marker(tail->text)) ++s.requests;
  }
  return s;
}

void SessionIndex::with_view(const std::optional<LineAt>& tail,
                             const std::function<void(const SessionView&)>& use) const {
  SessionView view;
  view.header = header_;
  view.count = rows_.size();
  // The row the unfinished last line changes or adds, if any.
  std::optional<RequestSummary> changed;
  size_t changed_at = 0;
  std::optional<RecordFields> f;
  if (tail && !tail->text.empty()) f = read_record_fields(tail->text);
  if (f && f->object && f->t) {
    const std::string& t = *f->t;
    std::string req = f->req.value_or(std::string());
    const Request* r = find(req);
    uint32_t row = r != nullptr ? r->row : NO_ROW;
    if (t == "session") {
      view.header = header_of_record(tail->text);
    } else if ((t == "begin" && !req.empty()) || ((t == "res_headers" || t == "end") && row != NO_ROW)) {
      changed.emplace();
      if (row != NO_ROW) {
        fill(rows_[row], *changed);
        changed_at = row;
      } else {
        changed_at = view.count++;
      }
      if (t == "begin") apply_begin(*changed, req, *f);
      else if (t == "end") apply_end(*changed, *f);
      else apply_res_headers(*changed, *f);
    }
  }
  view.row = [&](size_t index, RequestSummary& out) {
    if (changed && index == changed_at) out = *changed;
    else fill(rows_[index], out);
  };
  use(view);
}

SessionContent SessionIndex::content(const std::optional<LineAt>& tail) const {
  SessionContent content;
  with_view(tail, [&content](const SessionView& view) {
    content.header = view.header;
    content.requests.resize(view.count);
    for (size_t i = 0; i < view.count; ++i) view.row(i, content.requests[i]);
  });
  return content;
}

std::vector<RecordRef> SessionIndex::records_of(std::string_view request_id,
                                                const std::optional<LineAt>& tail) const {
  std::vector<RecordRef> records;
  std::string id(request_id);
  auto it = ids_.find(id);
  if (it != ids_.end()) {
    const Request& r = requests_[it->second];
    for (uint32_t i = r.first; i < r.last; ++i) {
      if (records_[i].request == it->second) records.push_back(records_[i]);
    }
  }
  if (tail && !tail->text.empty()) {
    RecordFields f = read_record_fields(tail->text);
    if (f.object && f.req && *f.req == request_id) records.push_back(ref_of(f, tail->text, tail->offset, 0));
  }
  return records;
}

Result<Refreshed> refresh_index(IndexedFile& file, const SessionBytes& bytes, const FileState& now, bool full,
                                IndexUse* use) {
  bool rebuild = (full && !file.index.full()) || now.device != file.state.device || now.inode != file.state.inode ||
                 now.size < file.end || (now.size == file.state.size && !same_time(now.modified, file.state.modified));
  if (!rebuild) {
    Result<bool> unchanged = unchanged_before_end(file, bytes);
    if (!unchanged) return std::move(unchanged).error();
    rebuild = !*unchanged;
  }
  IndexUse how = IndexUse::Reused;
  if (rebuild) {
    file.index = SessionIndex(full || file.index.full());
    file.end = 0;
    file.last_bytes.clear();
    file.utf8 = true;
    how = IndexUse::Built;
  }
  // Whatever happens below, the next read compares with this state.
  file.state = now;
  if (!file.utf8) return not_utf8_error();

  Refreshed out;
  const uint64_t before = file.end;
  Result<LinesRead> read = scan_lines(bytes, file.end, true, [&](const LineAt& line) {
    if (line.complete) {
      file.index.add_line(line.text, line.offset);
    } else {
      out.tail_text = std::string(line.text);
      out.tail_offset = line.offset;
    }
  });
  if (!read) {
    // Lines may have been taken in past the end now recorded: start over.
    file.state = FileState{};
    return std::move(read).error();
  }
  file.end = read->complete_end;
  if (!read->utf8) {
    // A line that has its LF stays as it is; an unfinished one may yet be
    // completed.
    if (!read->unfinished_not_utf8) file.utf8 = false;
    return not_utf8_error();
  }
  if (file.end > before && how == IndexUse::Reused) how = IndexUse::Extended;

  if (file.end != before || rebuild) {
    size_t keep = static_cast<size_t>(std::min<uint64_t>(LAST_BYTES, file.end));
    file.last_bytes.assign(keep, '\0');
    Result<size_t> n = bytes.read_at(file.end - keep, file.last_bytes.data(), keep);
    if (!n || *n != keep) {
      file.state = FileState{};
      if (!n) return std::move(n).error();
    }
  }
  file.kept_full = file.index.full();
  if (use != nullptr) *use = how;
  return out;
}

IndexCache& IndexCache::process() {
  // Never destroyed: connection tasks may still use it while the process
  // ends.
  static IndexCache* cache = new IndexCache;
  return *cache;
}

std::shared_ptr<IndexedFile> IndexCache::file(const std::string& path) {
  std::lock_guard lock(mutex_);
  Entry& entry = files_[path];
  if (!entry.file) entry.file = std::make_shared<IndexedFile>();
  entry.used = ++clock_;
  std::shared_ptr<IndexedFile> found = entry.file;
  if (files_.size() > MAX_FILES) {
    // Whoever still reads the oldest keeps it until done.
    auto oldest = std::min_element(files_.begin(), files_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    files_.erase(oldest);
  }
  return found;
}

void IndexCache::forget_unlisted(const std::string& prefix, const std::unordered_set<std::string>& listed) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const auto& entry) {
    return entry.first.starts_with(prefix) && entry.first.find('/', prefix.size()) == std::string::npos &&
           !listed.contains(entry.first);
  });
}

void IndexCache::trim() {
  std::lock_guard lock(mutex_);
  std::vector<Entry*> full;
  for (auto& [path, entry] : files_) {
    if (entry.file->kept_full) full.push_back(&entry);
  }
  if (full.size() <= MAX_FULL_INDEXES) return;
  std::sort(full.begin(), full.end(), [](const Entry* a, const Entry* b) { return a->used > b->used; });
  for (size_t i = MAX_FULL_INDEXES; i < full.size(); ++i) {
    IndexedFile& f = *full[i]->file;
    // One in use is made light by a later trim.
    std::unique_lock file_lock(f.mutex, std::try_to_lock);
    if (!file_lock) continue;
    f.index.make_light();
    f.kept_full = false;
  }
}

}  // namespace vostrelin::inspector
