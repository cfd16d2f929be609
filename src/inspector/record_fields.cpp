/*
 * Pulls a fixed set of members (t, req, kind, ts, method, path, status, total, b64) out of one
 * session line into RecordFields. read_record_fields first runs Scanner, a single pass over a flat
 * object that checks strings, escapes, numbers and UTF-8 the way the JSON parser does. When
 * Scanner is unsure it gives up, and read_record_fields_parsed parses the line into a Json tree
 * instead. Both paths must give the same fields for the same line. A member of the wrong type
 * reads as absent, empty or 0, and a b64 string is measured but never decoded.
 */
#include "inspector/record_fields.h"

#include <cstring>

#include "inspector/session_header_meta.h"
#include "support/base64.h"
#include "support/json_text.h"
#include "support/text.h"

namespace vostrelin::inspector {
namespace {

// More members than this make more values than a line may hold
// (SESSION_LINE_MAX_VALUES counts the object itself too).
constexpr size_t MAX_MEMBERS = SESSION_LINE_MAX_VALUES - 1;

// Other covers every member name that is not stored; its value is still checked, so a malformed
// line still falls back to the parser.
enum class Member { T, Req, Kind, Ts, Method, Path, Status, Total, B64, Other };

Member member_of(std::string_view name) {
  if (name == "t") return Member::T;
  if (name == "req") return Member::Req;
  if (name == "kind") return Member::Kind;
  if (name == "ts") return Member::Ts;
  if (name == "method") return Member::Method;
  if (name == "path") return Member::Path;
  if (name == "status") return Member::Status;
  if (name == "total") return Member::Total;
  if (name == "b64") return Member::B64;
  return Member::Other;
}

// These are the four characters JSON allows as whitespace between tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for anything else. Callers check for that, or rely on escape() having checked the
// digits already.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8. For example, 0xE9 becomes 0xC3 0xA9: the top bits go into 0xC0
// | 3, and the low six bits go into 0x80 | 0x29.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string in the line: its content lies between `begin` and `end` (the
// quotes not included).
struct StringToken {
  size_t begin = 0;
  size_t end = 0;
  // Set when the content holds a backslash. text_of must then unescape it, because the raw slice
  // of the line is not the string's value.
  bool escaped = false;
};

// Reads a line that is one flat object of strings, numbers and literals.
// Gives up (nothing) at anything else, or anything it is not sure the JSON
// parser would take; the caller then asks the parser.
class Scanner {
 public:
  explicit Scanner(std::string_view line) : s_(line) {}

  // Scans the whole line. Any syntax it does not handle returns nothing rather than a partial
  // result, so the caller always gets either a complete answer or the parser's.
  std::optional<RecordFields> scan() {
    RecordFields fields;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (size_t members = 1;; ++members) {
        // Gives up before counting a member past the limit. The parser path then decides what to
        // do with a line holding too many values.
        if (members > MAX_MEMBERS) return std::nullopt;
        std::optional<StringToken> name = string_token();
        // A '}' after a comma also ends up here, so a trailing comma goes to the parser.
        if (!name) return std::nullopt;
        std::string unescaped;
        std::string_view name_text = text_of(*name, unescaped);
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        if (!value(member_of(name_text), fields)) return std::nullopt;
        skip_space();
        if (take(',')) {
          skip_space();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_space();
    // Anything after the closing brace, other than whitespace, makes the line something other than
    // one object.
    if (at_ != s_.size()) return std::nullopt;
    // Both flags are set, just as the parsed path sets them for a line that is a JSON object.
    fields.parsed = true;
    fields.object = true;
    return fields;
  }

 private:
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (at_ < s_.size() && is_space(s_[at_])) ++at_;
  }

  // The text of a string token, unescaped into `scratch` when it must be.
  std::string_view text_of(const StringToken& token, std::string& scratch) const {
    std::string_view raw = s_.substr(token.begin, token.end - token.begin);
    if (!token.escaped) return raw;
    scratch.clear();
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        scratch += raw[i++];
        continue;
      }
      // No bounds checks are needed here: string_token already accepted every escape in this
      // token, so each backslash has its full sequence after it.
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          uint32_t cp = code_unit(raw, i);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // After the high unit, i points at the second backslash. The low unit's digits start
            // two bytes further on, and 4 + 6 skips both units. For example, d83d followed by de00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            uint32_t low = code_unit(raw, i + 2);
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch, cp);
          break;
        }
        default: scratch += e;  // '"', '\\' and '/'
      }
    }
    return scratch;
  }

  // Reads four hex digits without checking them, because escape() has already checked them with
  // hex4.
  static uint32_t code_unit(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(s[at + k]));
    return v;
  }

  // Four hexadecimal digits at `at`, or nothing.
  std::optional<uint32_t> hex4(size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = hex_value(s_[at + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  // A string at the current position, checked as the parser checks it.
  std::optional<StringToken> string_token() {
    // On success, at_ is left just past the closing quote. Running out of line before that quote
    // means the string is unterminated.
    if (!take('"')) return std::nullopt;
    StringToken token;
    token.begin = at_;
    while (at_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        token.end = at_++;
        return token;
      }
      // Raw control characters must be escaped in JSON, so the parser would refuse this line.
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (!escape()) return std::nullopt;
        token.escaped = true;
        continue;
      }
      if (c >= 0x80) {
        size_t n = utf8_length(at_);
        if (n == 0) return std::nullopt;
        at_ += n;
        continue;
      }
      ++at_;
    }
    return std::nullopt;
  }

  // One escape at the current backslash; a lone surrogate is refused, as
  // the parser refuses it.
  bool escape() {
    if (at_ + 1 >= s_.size()) return false;
    char e = s_[at_ + 1];
    // strchr also finds the string's terminating null, so without the second test a backslash
    // followed by a zero byte would count as a valid escape.
    if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
      at_ += 2;
      return true;
    }
    if (e != 'u') return false;
    std::optional<uint32_t> unit = hex4(at_ + 2);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (at_ + 7 >= s_.size() || s_[at_ + 6] != '\\' || s_[at_ + 7] != 'u') return false;
      std::optional<uint32_t> low = hex4(at_ + 8);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      at_ += 12;
      return true;
    }
    at_ += 6;
    return true;
  }

  // The length of a valid UTF-8 sequence at `at` (at most four bytes), or 0.
  size_t utf8_length(size_t at) const {
    // Tries two, three and then four bytes, and returns the first length the shared UTF-8 check
    // accepts. If none is accepted, or the line ends first, it returns 0 and the scan gives up.
    for (size_t n = 2; n <= 4 && at + n <= s_.size(); ++n) {
      if (is_valid_utf8(s_.substr(at, n))) return n;
    }
    return 0;
  }

  // A string value that may be Base64: its closing quote is found at once,
  // and a text between that is canonical Base64 holds no escape, control
  // character or non-ASCII byte, so it needs no other check.
  std::optional<StringToken> base64_token(Base64Member& b64) {
    // This is the fast path: it jumps straight to the next quote. If that quote was escaped, the
    // text before it holds a backslash, which is not canonical Base64, so the slow path below is
    // taken instead.
    if (at_ < s_.size() && s_[at_] == '"') {
      const char* from = s_.data() + at_ + 1;
      const void* quote = std::memchr(from, '"', s_.size() - at_ - 1);
      if (quote != nullptr) {
        size_t end = static_cast<size_t>(static_cast<const char*>(quote) - s_.data());
        std::optional<size_t> bytes = base64_decoded_size(s_.substr(at_ + 1, end - at_ - 1));
        if (bytes) {
          // Stores the member as valid, with its decoded size and the position and length of its
          // text in the line, without copying the text.
          b64 = Base64Member{true, true, *bytes, true, at_ + 1, end - at_ - 1, {}};
          StringToken token{at_ + 1, end, false};
          at_ = end + 1;
          return token;
        }
      }
    }
    // This is the slow path. The string is checked in full, and only escaped text is copied out
    // unescaped; validity is then judged on the unescaped text.
    std::optional<StringToken> token = string_token();
    if (!token) return std::nullopt;
    b64 = Base64Member{};
    b64.present = true;
    if (token->escaped) {
      text_of(*token, b64.text);
    } else {
      b64.in_place = true;
      b64.at = token->begin;
      b64.length = token->end - token->begin;
    }
    std::string_view text = b64.in_place ? s_.substr(b64.at, b64.length) : std::string_view(b64.text);
    std::optional<size_t> bytes = base64_decoded_size(text);
    b64.valid = bytes.has_value();
    b64.bytes = bytes.value_or(0);
    return token;
  }

  // A number; its value when it is a non-negative integer that fits 64
  // bits, else 0.
  std::optional<uint64_t> number() {
    // Follows the JSON number grammar. A leading zero takes no further digits, so "01" stops after
    // the 0 and the scan then fails on the 1.
    bool negative = take('-');
    size_t digits_at = at_;
    if (at_ >= s_.size()) return std::nullopt;
    if (s_[at_] == '0') {
      ++at_;
    } else if (s_[at_] >= '1' && s_[at_] <= '9') {
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    } else {
      return std::nullopt;
    }
    size_t digits_end = at_;
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return std::nullopt;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integer = false;
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return std::nullopt;
    }
    // Negative, fractional and exponent forms all read as 0, like number_member on the parsed
    // path. "-0" is included.
    if (negative || !integer) return uint64_t{0};
    uint64_t v = 0;
    for (size_t i = digits_at; i < digits_end; ++i) {
      uint64_t d = static_cast<uint64_t>(s_[i] - '0');
      // For example, 18446744073709551615 fits, but 18446744073709551616 fails this test at its
      // last digit (1844674407370955161 > 1844674407370955160) and reads as 0.
      if (v > (UINT64_MAX - d) / 10) return uint64_t{0};  // the parser keeps it as a double
      v = v * 10 + d;
    }
    return v;
  }

  bool digits() {
    size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // One member's value, stored in fields when the member is one of those
  // read; the last of repeated members wins, as in the parsed tree.
  bool value(Member member, RecordFields& fields) {
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '"') {
      if (member == Member::B64) return base64_token(fields.b64).has_value();
      std::optional<StringToken> token = string_token();
      if (!token) return false;
      std::string scratch;
      std::string_view text = text_of(*token, scratch);
      switch (member) {
        case Member::T: fields.t = std::string(text); break;
        case Member::Req: fields.req = std::string(text); break;
        case Member::Kind: fields.kind = text; break;
        case Member::Ts: fields.ts = text; break;
        case Member::Method: fields.method = text; break;
        case Member::Path: fields.path = text; break;
        // A string where a number is expected reads as 0, as number_member gives for a non-number.
        case Member::Status: fields.status = 0; break;
        case Member::Total: fields.total = 0; break;
        default: break;
      }
      return true;
    }
    // n stays 0 for true, false and null, so those clear status and total too.
    uint64_t n = 0;
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::optional<uint64_t> read = number();
      if (!read) return false;
      n = *read;
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      // Nested values send the whole line to the parser, even when the member is one that is not
      // stored.
      return false;  // an object, an array, or no value at all
    }
    switch (member) {
      // A non-string value for a string member makes it absent or empty, matching string_member
      // and text_member on the parsed path.
      case Member::T: fields.t.reset(); break;
      case Member::Req: fields.req.reset(); break;
      case Member::Kind: fields.kind.clear(); break;
      case Member::Ts: fields.ts.clear(); break;
      case Member::Method: fields.method.clear(); break;
      case Member::Path: fields.path.clear(); break;
      case Member::Status: fields.status = n; break;
      case Member::Total: fields.total = n; break;
      case Member::B64: fields.b64 = Base64Member{}; break;
      case Member::Other: break;
    }
    return true;
  }

  std::string_view s_;
  // The read position only moves forward; every helper starts from here and leaves it past what it
  // took.
  size_t at_ = 0;
};

// Called only on values already known to be objects.
const Json* find_member(const Json& record, std::string_view name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

std::string text_member(const Json& record, std::string_view name) {
  const Json* m = find_member(record, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<std::string> string_member(const Json& record, std::string_view name) {
  const Json* m = find_member(record, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

uint64_t number_member(const Json& record, std::string_view name) {
  const Json* m = find_member(record, name);
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // A signed integer counts only when it is non-negative. Floats, including integers too large for
  // 64 bits, give 0.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
  return 0;
}

}  // namespace

RecordFields read_record_fields_parsed(std::string_view line) {
  RecordFields fields;
  std::optional<Json> value = parse_json_line(line);
  // When the line is not JSON, every field keeps its default and parsed stays false.
  if (!value) return fields;
  fields.parsed = true;
  if (!value->is_object()) return fields;
  fields.object = true;
  fields.t = string_member(*value, "t");
  fields.req = string_member(*value, "req");
  fields.kind = text_member(*value, "kind");
  fields.ts = text_member(*value, "ts");
  fields.method = text_member(*value, "method");
  fields.path = text_member(*value, "path");
  fields.status = number_member(*value, "status");
  fields.total = number_member(*value, "total");
  // The text is always copied here, never referred to in place, because the parsed string no
  // longer lies in the line.
  if (std::optional<std::string> b64 = string_member(*value, "b64")) {
    fields.b64.present = true;
    fields.b64.text = std::move(*b64);
    std::optional<size_t> bytes = base64_decoded_size(fields.b64.text);
    fields.b64.valid = bytes.has_value();
    fields.b64.bytes = bytes.value_or(0);
  }
  return fields;
}

RecordFields read_record_fields(std::string_view line) {
  // Scanner runs first, and the full parse happens only when Scanner declines the line.
  if (std::optional<RecordFields> scanned = Scanner(line).scan()) return std::move(*scanned);
  return read_record_fields_parsed(line);
}

}  // namespace vostrelin::inspector
