/*
 * Builds an index of a session file's records, one line at a time, so that a request's records and
 * a row's begin, head and end can be found without rereading the whole file. Request ids are
 * hashed into an open-addressing table of requests. Each request keeps only the place of its
 * newest record; every record stores, as varints in a block arena, how far back its request's
 * previous record lies, both in the arena and in the file. refresh_index extends an index from
 * where it last ended when the file has only grown, and rebuilds it otherwise. IndexCache holds
 * one IndexedFile per path and turns full indexes light when together they pass a memory bound.
 */
#include "inspector/session_index.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace vostrelin::inspector {
namespace {

// Bytes kept from just before the end of what is indexed: a file whose
// bytes there have changed was rewritten, not appended to.
constexpr size_t LAST_BYTES = 64;

// Keeps the low 16 bits of the number.
uint16_t status_of(uint64_t number) { return static_cast<uint16_t>(number); }

// A plain text search, not a parse, so a light index can count requests cheaply; the marker is
// matched with or without one space after the colon.
bool holds_begin_marker(std::string_view line) {
  return line.find("\"t\":\"begin\"") != std::string_view::npos ||
         line.find("\"t\": \"begin\"") != std::string_view::npos;
}

// Any line that is not JSON, or not a readable header, gives the default header rather than a
// failure.
SessionHeaderMeta header_of_record(std::string_view line) {
  std::optional<Json> value = parse_json_line(line);
  return value ? read_session_header(*value).value_or(SessionHeaderMeta{}) : SessionHeaderMeta{};
}

bool is_body(RecordKind kind) {
  return kind == RecordKind::ReqBodyPre || kind == RecordKind::ReqBodyPost || kind == RecordKind::ResBody;
}

// The length fits 32 bits because a longer line than MAX_SESSION_LINE_BYTES is handed over empty.
// Body sizes and the Base64 position are kept only when the body's Base64 was valid.
RecordRef ref_of(const RecordFields& f, std::string_view line, uint64_t offset) {
  RecordRef ref;
  ref.offset = offset;
  ref.length = static_cast<uint32_t>(line.size());
  ref.kind = record_kind(f);
  if (is_body(ref.kind) && f.b64.valid) {
    ref.bytes = static_cast<uint32_t>(f.b64.bytes);
    ref.in_place = f.b64.in_place;
    ref.b64_at = ref.in_place ? static_cast<uint32_t>(f.b64.at) : 0;
  }
  return ref;
}

// Request ids are the service's text: they are told apart by a keyed hash
// of 64 bits, its key drawn once per process, so that no choice of ids
// makes two requests one.
struct IdKey {
  uint64_t k0 = 0, k1 = 0;
};

// Drawn on first use; the initialisation of a function-local static runs once even with several
// threads. If std::random_device throws, the key falls back to the steady clock.
const IdKey& id_key() {
  static const IdKey key = [] {
    IdKey k;
    try {
      std::random_device random;
      k.k0 = (uint64_t{random()} << 32) ^ random();
      k.k1 = (uint64_t{random()} << 32) ^ random();
    } catch (const std::exception&) {
      k.k0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k.k1 = ~k.k0;
    }
    return k;
  }();
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3.
uint64_t id_hash(std::string_view id) {
  const IdKey& key = id_key();
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0, v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0, v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Each 8-byte word is read little-endian: the loop below puts the word's first byte in the low
  // bits of m.
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const size_t n = id.size();
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = m << 8 | p[at + static_cast<size_t>(i)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word carries the id's length, modulo 256, in its top byte and the up to seven
  // leftover bytes below it; for "abc" it is 3 << 56 | 'a' | 'b' << 8 | 'c' << 16.
  uint64_t last = uint64_t{n} << 56;
  for (size_t i = 0; at + i < n; ++i) last |= uint64_t{p[at + i]} << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Unsigned LEB128.
size_t put_varint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  // Seven bits per byte, lowest first, the high bit set on every byte but the last: 300 becomes
  // 0xAC 0x02, and a 64-bit value takes at most ten bytes.
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// Advances p past the value. It reads until a byte below 0x80, so p must point at bytes that
// put_varint wrote.
uint64_t get_varint(const uint8_t*& p) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *p++;
    value |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return value;
  }
}

// A record in the arena: a byte of flags, the kind in its low four bits,
// then varints: the distance back to the request's previous record in the
// arena (0 for its first), the distance back to it in the file unless the
// record follows it line after line (for its first record, the offset),
// the line's length and, for a body record, its bytes and where its Base64
// starts when it can be read in place.
constexpr uint8_t IN_PLACE = 1 << 4;
// The kind takes the low four bits, so every RecordKind must be below 16.
constexpr uint8_t ADJACENT = 1 << 5;
constexpr uint8_t BEFORE_ROW = 1 << 6;
constexpr uint8_t HAS_BYTES = 1 << 7;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the bytes just before the indexed end are still those indexed.
Result<bool> unchanged_before_end(const IndexedFile& file, const SessionBytes& bytes) {
  // Nothing is kept while nothing is indexed, so there is nothing to compare.
  if (file.last_bytes.empty()) return true;
  std::string now(file.last_bytes.size(), '\0');
  // last_bytes holds at most end bytes, so this offset is never before the start of the file. A
  // short read counts as changed.
  Result<size_t> n = bytes.read_at(file.end - now.size(), now.data(), now.size());
  if (!n) return std::move(n).error();
  return *n == now.size() && now == file.last_bytes;
}

}  // namespace

RecordKind record_kind(const RecordFields& f) {
  if (!f.t) return RecordKind::Other;
  const std::string& t = *f.t;
  // Only "pre" and "post" pick a kind; any other value makes the record Other.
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

RequestLine request_line_of(std::string_view head) {
  size_t start = 0;
  // Empty lines before the request line are passed over, as the head
  // reader passes them over.
  while (start < head.size() && (head[start] == '\r' || head[start] == '\n')) ++start;
  // When no LF follows, npos - start is larger than what is left, and substr takes the rest of the
  // head.
  std::string_view line = head.substr(start, head.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  RequestLine out;
  size_t space = line.find(' ');
  // Without a space the whole line is the method and the target stays empty; "GET  /a HTTP/1.1"
  // gives "GET" and "/a", since the extra spaces are skipped.
  out.method = line.substr(0, space);
  if (space == std::string_view::npos) return out;
  size_t target = line.find_first_not_of(' ', space);
  if (target == std::string_view::npos) return out;
  out.target = line.substr(target, line.find(' ', target) - target);
  return out;
}

uint64_t SessionIndex::RecordArena::next_place() {
  // A new block is begun whenever the last one could not take a record of MAX_RECORD bytes, so
  // that no record crosses two blocks. Blocks after the first are reserved whole at once.
  if (blocks_.empty() || blocks_.back().size() + MAX_RECORD > BLOCK) {
    blocks_.emplace_back();
    if (blocks_.size() > 1) blocks_.back().reserve(BLOCK);
  }
  // A place is the block's index times BLOCK plus the position within it; with BLOCK at 65536, the
  // tenth byte of the third block is 131082. put must follow this call, since it writes into the
  // last block.
  return (blocks_.size() - 1) * BLOCK + blocks_.back().size();
}

void SessionIndex::RecordArena::put(const uint8_t* bytes, size_t n) {
  std::vector<uint8_t>& block = blocks_.back();
  // The first block grows as it fills, never past a block.
  if (block.size() + n > block.capacity()) block.reserve(std::min(BLOCK, std::max<size_t>(256, 2 * block.capacity())));
  block.insert(block.end(), bytes, bytes + n);
}

size_t SessionIndex::RecordArena::memory() const {
  // Counts reserved capacity, not bytes used, for the block list and for every block.
  size_t n = blocks_.capacity() * sizeof(std::vector<uint8_t>);
  for (const std::vector<uint8_t>& b : blocks_) n += b.capacity();
  return n;
}

SessionIndex::SessionIndex(bool full) : full_(full) {}

// Keeps only what summary reads; full_ is false, so later add_line calls only note the first line
// and count begin markers.
std::shared_ptr<SessionIndex> SessionIndex::light_copy() const {
  auto light = std::make_shared<SessionIndex>(false);
  light->seen_first_ = seen_first_;
  light->first_line_header_ = first_line_header_;
  light->begin_markers_ = begin_markers_;
  return light;
}

// The record's file offset is not stored; walk_back works it out from the newer record.
SessionIndex::Stored SessionIndex::decode(uint64_t place) const {
  const uint8_t* p = arena_.at(place);
  Stored s;
  uint8_t flags = *p++;
  s.ref.kind = static_cast<RecordKind>(flags & 0x0F);
  s.adjacent = (flags & ADJACENT) != 0;
  s.before_row = (flags & BEFORE_ROW) != 0;
  s.back = get_varint(p);
  if (!s.adjacent) s.delta = get_varint(p);
  s.ref.length = static_cast<uint32_t>(get_varint(p));
  if ((flags & HAS_BYTES) != 0) {
    s.ref.bytes = static_cast<uint32_t>(get_varint(p));
    if ((flags & IN_PLACE) != 0) {
      s.ref.in_place = true;
      s.ref.b64_at = static_cast<uint32_t>(get_varint(p));
    }
  }
  return s;
}

template <class Visit>
void SessionIndex::walk_back(const Request& r, Visit visit) const {
  // Only the newest record's offset is held, in last_offset; each older offset is found from the
  // one after it.
  uint64_t place = r.last();
  Stored s = decode(place);
  s.ref.offset = r.last_offset;
  for (;;) {
    if (!visit(static_cast<const Stored&>(s))) return;
    if (s.back == 0) return;
    place -= s.back;
    Stored previous = decode(place);
    // An adjacent record began right after the previous line and its LF: with a previous line of
    // 49 bytes and a current record at 150, the previous lies at 150 - 49 - 1 = 100.
    previous.ref.offset = s.adjacent ? s.ref.offset - previous.ref.length - 1 : s.ref.offset - s.delta;
    s = previous;
  }
}

uint32_t SessionIndex::find(uint64_t hash) const {
  // Slots hold a request's number plus one, and 0 marks an empty slot; the table's size is a power
  // of two, so the mask picks a slot. Requests are matched by hash alone.
  if (table_.empty()) return NO_REQUEST;
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask; table_[i] != 0; i = (i + 1) & mask) {
    if (requests_[table_[i] - 1].hash == hash) return table_[i] - 1;
  }
  return NO_REQUEST;
}

void SessionIndex::grow_table() {
  // Every request is inserted again into a table twice as large, 64 slots at the least, with
  // linear probing.
  std::vector<uint32_t> larger(std::max<size_t>(64, table_.size() * 2), 0);
  const size_t mask = larger.size() - 1;
  for (size_t r = 0; r < requests_.size(); ++r) {
    size_t i = requests_[r].hash & mask;
    while (larger[i] != 0) i = (i + 1) & mask;
    larger[i] = static_cast<uint32_t>(r + 1);
  }
  table_.swap(larger);
}

uint32_t SessionIndex::add_request(uint64_t hash) {
  // Grows before the load would pass three quarters: a 64-slot table takes 48 requests, and adding
  // the 49th, (48 + 1) * 4 = 196 > 192, doubles it. The empty table grows to 64 on the first
  // request.
  if ((requests_.size() + 1) * 4 > table_.size() * 3) grow_table();
  auto number = static_cast<uint32_t>(requests_.size());
  Request r;
  r.hash = hash;
  requests_.push_back(r);
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = number + 1;
  return number;
}

void SessionIndex::add_line(std::string_view line, uint64_t offset) {
  if (!seen_first_) {
    seen_first_ = true;
    // The first line is read as a header in light and full indexes alike.
    first_line_header_ = read_session_header(line).value_or(SessionHeaderMeta{});
  }
  if (holds_begin_marker(line)) ++begin_markers_;
  // Empty lines, including lines too long to read, are never records.
  if (!full_ || line.empty()) return;

  RecordFields f = read_record_fields(line);
  if (!f.object) return;
  if (f.t && *f.t == "session") header_ = header_of_record(line);
  // The index numbers requests, records and rows in 32 bits.
  if (!f.req || requests_.size() >= NO_REQUEST - 1) return;

  uint64_t hash = id_hash(*f.req);
  uint32_t number = find(hash);
  const bool first = number == NO_REQUEST;
  if (first) number = add_request(hash);
  Request& r = requests_[number];
  // has_row and status are copied out here and written back with r.set at the end, together with
  // the new place.
  bool has_row = r.has_row();
  uint16_t status = r.status();

  RecordRef ref = ref_of(f, line, offset);
  uint8_t record[RecordArena::MAX_RECORD];
  uint8_t flags = static_cast<uint8_t>(ref.kind);
  size_t n = 1;
  uint64_t back_place = 0;
  if (!first) {
    back_place = r.last();
    uint32_t previous_length = decode(back_place).ref.length;
    // A line whose CR was removed is shorter than its bytes in the file, so it is never taken for
    // adjacent and stores its distance instead.
    if (offset == r.last_offset + previous_length + 1) flags |= ADJACENT;
  }
  // An end record that comes before the request has a row is marked so that row_records passes
  // over it.
  if (ref.kind == RecordKind::End && !has_row) flags |= BEFORE_ROW;
  if (is_body(ref.kind) && f.b64.valid) {
    flags |= HAS_BYTES;
    if (ref.in_place) flags |= IN_PLACE;
  }
  // A record never straddles two blocks, so its place, and the distance
  // back from it, are known only once the arena has room for the longest.
  const uint64_t place = arena_.next_place();
  record[0] = flags;
  // The first record of a request stores 0 as its arena distance, which ends walk_back, and its
  // own offset as its file distance.
  n += put_varint(record + n, first ? 0 : place - back_place);
  if ((flags & ADJACENT) == 0) n += put_varint(record + n, first ? offset : offset - r.last_offset);
  n += put_varint(record + n, ref.length);
  if ((flags & HAS_BYTES) != 0) {
    n += put_varint(record + n, ref.bytes);
    if ((flags & IN_PLACE) != 0) n += put_varint(record + n, ref.b64_at);
  }
  arena_.put(record, n);

  if (f.t) {
    const std::string& type = *f.t;
    // A begin with an empty id never makes a row.
    if (type == "begin" && !f.req->empty()) {
      // Rows keep the place of each id's first begin record.
      if (!has_row) {
        rows_.push_back(number);
        has_row = true;
      }
    } else if (type == "res_headers" && has_row) {
      status = status_of(f.status);
    } else if (type == "end" && has_row && status == 0) {
      status = status_of(f.status);
    }
  }
  r.last_offset = offset;
  r.set(place, has_row, status);
}

FileSummary SessionIndex::summary(const std::optional<LineAt>& tail) const {
  // The unfinished tail is not in the index, so it is counted here for each call, and only added
  // to the index once its LF arrives.
  FileSummary s{first_line_header_, begin_markers_};
  if (tail) {
    if (!seen_first_) s.first_line_header = read_session_header(tail->text).value_or(SessionHeaderMeta{});
    if (holds_begin_marker(tail->text)) ++s.requests;
  }
  return s;
}

RowRecords SessionIndex::row_records(size_t row) const {
  const Request& r = requests_[rows_[row]];
  RowRecords out;
  out.status = r.status();
  // The walk runs from newest to oldest, so each of the three holds the newest record of its kind,
  // and it stops once all three are found.
  bool begin = false, end = false, head = false;
  walk_back(r, [&](const Stored& s) {
    if (s.ref.kind == RecordKind::Begin && !begin) {
      out.begin = s.ref;
      begin = true;
    } else if (s.ref.kind == RecordKind::End && !s.before_row && !end) {
      out.end = s.ref;
      end = true;
    } else if (s.ref.kind == RecordKind::ReqHeadersPre && !head) {
      out.head = s.ref;
      head = true;
    }
    return !(begin && end && head);
  });
  return out;
}

TailChange SessionIndex::tail_change(const std::optional<LineAt>& tail) const {
  TailChange change;
  // Reports how an unfinished last line would change the listing, without taking it into the
  // index.
  if (!tail || tail->text.empty()) return change;
  RecordFields f = read_record_fields(tail->text);
  if (!f.object || !f.t) return change;
  const std::string& t = *f.t;
  if (t == "session") {
    change.header = header_of_record(tail->text);
    return change;
  }
  uint32_t number = f.req ? find(id_hash(*f.req)) : NO_REQUEST;
  bool has_row = number != NO_REQUEST && requests_[number].has_row();
  bool begins = t == "begin" && f.req && !f.req->empty();
  if (!begins && !((t == "res_headers" || t == "end") && has_row)) return change;
  // A begin for a new id would be a new row at the end; an id that has a row is looked up in
  // rows_, one by one.
  change.row = rows_.size();
  if (has_row) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i] == number) {
        change.row = i;
        break;
      }
    }
  }
  change.fields = std::move(f);
  return change;
}

std::vector<RecordRef> SessionIndex::records_of(std::string_view request_id,
                                                const std::optional<LineAt>& tail) const {
  std::vector<RecordRef> records;
  // Records are walked newest first, and reversed into file order.
  uint32_t number = find(id_hash(request_id));
  if (number != NO_REQUEST) {
    walk_back(requests_[number], [&](const Stored& s) {
      records.push_back(s.ref);
      return true;
    });
    std::reverse(records.begin(), records.end());
  }
  if (tail && !tail->text.empty()) {
    RecordFields f = read_record_fields(tail->text);
    // The tail is matched by the id's text, not by its hash.
    if (f.object && f.req && *f.req == request_id) records.push_back(ref_of(f, tail->text, tail->offset));
  }
  return records;
}

size_t SessionIndex::memory() const {
  return sizeof(*this) + arena_.memory() + requests_.memory() + rows_.memory() +
         table_.capacity() * sizeof(uint32_t);
}

Result<Refreshed> refresh_index(IndexedFile& file, const SessionBytes& bytes, const FileState& now, bool full,
                                IndexUse* use) {
  // A rebuild is needed when a full index is wanted but only a light one is held, when the path
  // now names another file, when the file is shorter than what was indexed, or when its size is
  // unchanged but its modification time has moved.
  bool rebuild = (full && !file.index->full()) || now.device != file.state.device ||
                 now.inode != file.state.inode || now.size < file.end ||
                 (now.size == file.state.size && !same_time(now.modified, file.state.modified));
  if (!rebuild) {
    // Otherwise the file is taken to have grown, unless the bytes kept from before the indexed end
    // now differ.
    Result<bool> unchanged = unchanged_before_end(file, bytes);
    if (!unchanged) return std::move(unchanged).error();
    rebuild = !*unchanged;
  }
  IndexUse how = IndexUse::Reused;
  if (rebuild) {
    // A page that still reads the index it replaces keeps that one.
    file.index = std::make_shared<SessionIndex>(full || file.index->full());
    file.end = 0;
    file.last_bytes.clear();
    file.utf8 = true;
    how = IndexUse::Built;
  }
  // Whatever happens below, the next read compares with this state.
  file.state = now;
  // A complete line that failed the UTF-8 check keeps failing every refresh until the file is
  // rebuilt.
  if (!file.utf8) return not_utf8_error();

  Refreshed out;
  const uint64_t before = file.end;
  SessionIndex& index = *file.index;
  // Reading starts at the indexed end; complete lines go into the index and the unfinished one is
  // copied, as its bytes are gone once the scan returns.
  Result<LinesRead> read = scan_lines(bytes, file.end, true, [&](const LineAt& line) {
    if (line.complete) {
      index.add_line(line.text, line.offset);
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
  // Lines before one that failed the check stay indexed, and the end moves past them.
  file.end = read->complete_end;
  if (!read->utf8) {
    // A line that has its LF stays as it is; an unfinished one may yet be
    // completed.
    if (!read->unfinished_not_utf8) file.utf8 = false;
    return not_utf8_error();
  }
  if (file.end > before && how == IndexUse::Reused) how = IndexUse::Extended;

  if (file.end != before || rebuild) {
    // Keeps up to LAST_BYTES bytes ending at the new end, for the next unchanged_before_end; at
    // end 10 only those 10 are kept.
    size_t keep = static_cast<size_t>(std::min<uint64_t>(LAST_BYTES, file.end));
    file.last_bytes.assign(keep, '\0');
    Result<size_t> n = bytes.read_at(file.end - keep, file.last_bytes.data(), keep);
    if (!n || *n != keep) {
      file.state = FileState{};
      if (!n) return std::move(n).error();
    }
  }
  // A light index counts as holding nothing, so trim only ever weighs full ones.
  file.kept_bytes = index.full() ? index.memory() : 0;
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
  // Each use takes a fresh tick of the clock, so the entry used last is never the oldest.
  entry.used = ++clock_;
  std::shared_ptr<IndexedFile> found = entry.file;
  // The shared pointer is taken before the oldest entry is dropped, so callers still holding that
  // entry's IndexedFile keep it.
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
  // Drops only entries that lie directly in prefix and are not listed: with prefix "/s/",
  // "/s/a.jsonl" can go but "/s/sub/a.jsonl" never does.
  std::erase_if(files_, [&](const auto& entry) {
    return entry.first.starts_with(prefix) && entry.first.find('/', prefix.size()) == std::string::npos &&
           !listed.contains(entry.first);
  });
}

void IndexCache::trim() {
  std::lock_guard lock(mutex_);
  // Only full indexes are counted, through kept_bytes as refresh_index last set it.
  std::vector<Entry*> full;
  size_t held = 0;
  for (auto& [path, entry] : files_) {
    size_t bytes = entry.file->kept_bytes;
    if (bytes == 0) continue;
    full.push_back(&entry);
    held += bytes;
  }
  const size_t bound = max_index_bytes;
  if (held <= bound) return;
  // Most recently used first; that one is always kept, and each other one only while the kept
  // total stays within the bound.
  std::sort(full.begin(), full.end(), [](const Entry* a, const Entry* b) { return a->used > b->used; });
  size_t kept = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    IndexedFile& f = *full[i]->file;
    size_t bytes = f.kept_bytes;
    // A smaller index later on can still fit: with a bound of 100 and sizes 60, 50, 30, the 60 and
    // the 30 stay full and the 50 is made light.
    if (i == 0 || kept + bytes <= bound) {
      kept += bytes;
      continue;
    }
    // One in use is made light by a later trim.
    std::unique_lock file_lock(f.mutex, std::try_to_lock);
    // A file whose mutex is held is skipped and still counted as kept.
    if (!file_lock) {
      kept += bytes;
      continue;
    }
    f.index = f.index->light_copy();
    f.kept_bytes = 0;
  }
}

}  // namespace vostrelin::inspector
