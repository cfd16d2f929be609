/*
 * Parses an HTTP/1.x request head incrementally. HttpHeadReader keeps its position and the offsets
 * of the method, the target and the current field in members, so read() can be called again with
 * the same buffer grown by more bytes and go on at pos_. Fields are stored in the caller's slots
 * as views into bytes, so the bytes already read must stay in place and unchanged while the head
 * is in use. head() builds the result from the stored offsets, and parse_request_head does read
 * and head in one pass over a buffer. The free helpers compare names, trim and split field values,
 * and parse Content-Length.
 */
#include "support/http_head.h"

#include <algorithm>

namespace vostrelin {
namespace {

// tchar of the HTTP grammar: the characters of method tokens and field
// names.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Visible ASCII or obs-text.
bool is_target_char(unsigned char c) { return (c > 0x20 && c < 0x7F) || c >= 0x80; }

// HTAB and every byte from SP upward except DEL, so obs-text bytes of 0x80 and above are accepted.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded, by adding 32; bytes of 0x80 and above are compared as they
    // are.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_field_value(std::string_view value) {
  size_t first = value.find_first_not_of(" \t");
  // An empty or all-blank value trims to an empty view; otherwise a last non-blank byte exists,
  // since the first one does.
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") + 1 - first);
}

void append_list_items(std::string_view value, std::vector<std::string_view>& items) {
  for (;;) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes the rest. Empty items, as in "a,,b" or after a
    // trailing comma, are skipped.
    std::string_view item = trim_field_value(value.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::optional<uint64_t> content_length_value(std::string_view value) {
  // Leading zeros are refused, so "0" is the only value that may begin with 0, and "007" gives
  // nothing.
  if (value.empty() || (value[0] == '0' && value.size() > 1)) return std::nullopt;
  uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // This checks that n * 10 + digit stays within UINT64_MAX before computing it; that holds
    // exactly when n <= (UINT64_MAX - digit) / 10.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string_view> find_header(std::span<const HttpHeaderField> headers,
                                            std::string_view name) {
  for (const HttpHeaderField& h : headers) {
    // The first matching field wins; the values of a repeated field after the first are not seen.
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpRequestHead parse_request_head(std::string_view bytes, std::span<HttpHeaderField> slots) {
  // The slot count is the reader's capacity: a head with more fields than that becomes Invalid
  // with out_of_slots set.
  HttpHeadReader reader(slots.size());
  reader.read(bytes, slots);
  return reader.head(bytes, slots);
}

HttpHeadStatus HttpHeadReader::read(std::string_view bytes, std::span<HttpHeaderField> slots) {
  using S = HttpHeadStatus;
  constexpr std::string_view PREFIX = "HTTP/1.";
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // i is an absolute index into bytes, starting where the previous call stopped.
  size_t i = pos_;
  // Stops at byte i with the verdict.
  auto stop = [&](S status) {
    // For Complete, pos_ points just past the final LF; for Invalid, it points at the offending
    // byte.
    pos_ = i;
    part_ = Part::Done;
    status_ = status;
    return status;
  };
  while (i < n && part_ != Part::Done) {
    unsigned char c = at(i);
    switch (part_) {
      case Part::LineStart:
        // Empty lines before the request line are tolerated.
        if (c == '\r') {
          part_ = Part::LeadingCr;
        } else if (c != '\n') {
          if (!is_token_char(c)) return stop(S::Invalid);
          method_start_ = i;
          part_ = Part::Method;
        }
        ++i;
        break;
      case Part::LeadingCr:
        if (c != '\n') return stop(S::Invalid);
        part_ = Part::LineStart;
        ++i;
        break;
      case Part::Method:
        while (i < n && is_token_char(at(i))) ++i;
        // Running out of bytes inside a token leaves the part unchanged; pos_ then keeps i, so the
        // next call continues the same token.
        if (i == n) break;
        if (at(i) != ' ') return stop(S::Invalid);
        method_end_ = i;
        method_read_ = true;
        part_ = Part::BeforeTarget;
        break;
      case Part::BeforeTarget:
        while (i < n && at(i) == ' ') ++i;
        if (i == n) break;
        target_start_ = i;
        part_ = Part::Target;
        break;
      case Part::Target:
        // Never empty: its first byte is not a space.
        while (i < n && is_target_char(at(i))) ++i;
        if (i == n) break;
        if (at(i) != ' ') return stop(S::Invalid);
        target_end_ = i;
        target_read_ = true;
        part_ = Part::BeforeVersion;
        break;
      case Part::BeforeVersion:
        while (i < n && at(i) == ' ') ++i;
        if (i == n) break;
        matched_ = 0;
        part_ = Part::Version;
        break;
      case Part::Version:
        // The prefix "HTTP/1." is matched one byte per step, with matched_ counting the progress,
        // so a piece that ends inside it resumes correctly; after "HTT", matched_ is 3.
        if (c != static_cast<unsigned char>(PREFIX[matched_])) return stop(S::Invalid);
        ++i;
        if (static_cast<size_t>(++matched_) == PREFIX.size()) part_ = Part::Minor;
        break;
      case Part::Minor:
        if (c < '0' || c > '9') return stop(S::Invalid);
        // Only one digit is taken, so "HTTP/1.10" fails at AfterMinor on its '0'.
        minor_ = c - '0';
        part_ = Part::AfterMinor;
        ++i;
        break;
      case Part::AfterMinor:
        if (c != '\r' && c != '\n') return stop(S::Invalid);
        part_ = c == '\r' ? Part::LineCr : Part::FieldStart;
        ++i;
        break;
      case Part::LineCr:
        if (c != '\n') return stop(S::Invalid);
        part_ = Part::FieldStart;
        ++i;
        break;
      case Part::FieldStart:
        // The blank line, or a header line.
        if (c == '\r') {
          part_ = Part::EndCr;
          ++i;
          break;
        }
        if (c == '\n') {
          ++i;
          return stop(S::Complete);
        }
        // fields_ counts each finished field line; once it reaches the capacity, any further field
        // line makes the head Invalid.
        if (fields_ == slot_count_) {
          out_of_slots_ = true;
          return stop(S::Invalid);
        }
        name_start_ = i;
        part_ = Part::Name;
        break;
      case Part::Name:
        while (i < n && is_token_char(at(i))) ++i;
        if (i == n) break;
        if (at(i) != ':' || i == name_start_) return stop(S::Invalid);
        name_end_ = i;
        part_ = Part::BeforeValue;
        ++i;
        break;
      case Part::BeforeValue:
        while (i < n && (at(i) == ' ' || at(i) == '\t')) ++i;
        if (i == n) break;
        // value_end_ starts at value_start_, so a value that is all blanks has length zero.
        value_start_ = value_end_ = i;
        part_ = Part::Value;
        break;
      case Part::Value:
        while (i < n && is_value_char(at(i))) {
          // Trailing white space is not part of the value.
          if (at(i) != ' ' && at(i) != '\t') value_end_ = i + 1;
          ++i;
        }
        if (i == n) break;
        c = at(i);
        if (c != '\r' && c != '\n') return stop(S::Invalid);
        // Storing only while a slot is free means a slots span shorter than the reader's capacity
        // is never written past its end.
        if (fields_ < slots.size()) {
          slots[fields_] = HttpHeaderField{bytes.substr(name_start_, name_end_ - name_start_),
                                           bytes.substr(value_start_, value_end_ - value_start_)};
        }
        ++fields_;
        part_ = c == '\r' ? Part::LineCr : Part::FieldStart;
        ++i;
        break;
      case Part::EndCr:
        if (c != '\n') return stop(S::Invalid);
        ++i;
        return stop(S::Complete);
      case Part::Done:
        break;
    }
  }
  // With no verdict yet, the position is saved for the next call; a reader that has stopped keeps
  // its stop position.
  if (part_ != Part::Done) pos_ = i;
  // Once Done, later calls skip the loop and return the stored verdict.
  return status_;
}

HttpRequestHead HttpHeadReader::head(std::string_view bytes, std::span<HttpHeaderField> slots) const {
  HttpRequestHead head;
  head.status = status_;
  // length is the size of the head in bytes only when the head is Complete; otherwise it is 0.
  head.length = status_ == HttpHeadStatus::Complete ? pos_ : 0;
  if (method_read_) head.method = bytes.substr(method_start_, method_end_ - method_start_);
  if (target_read_) head.target = bytes.substr(target_start_, target_end_ - target_start_);
  head.minor_version = minor_;
  // fields_ can count more fields than slots holds, so only the stored ones are exposed.
  head.headers = slots.first(std::min(fields_, slots.size()));
  head.out_of_slots = out_of_slots_;
  return head;
}

}  // namespace vostrelin
