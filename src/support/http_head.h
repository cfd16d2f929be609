// A tokenizer for HTTP/1.x request heads. It takes the bytes received so far
// and says whether they hold a complete head (and how long it is), need more
// bytes, or can never become a valid head. Nothing is copied: the method,
// target and header fields are views into the caller's bytes, and the header
// fields go into slots the caller provides, so the caller also sets the limit
// on header lines (one line more than there are slots makes the head
// invalid).
//
// Accepted: empty lines before the request line; any method token; runs of
// spaces between the parts of the request line; only "HTTP/1." followed by
// one digit as the version; lines ended by CRLF or a bare LF; obs-text
// (bytes 0x80 and above) in the target and in field values. Refused: control
// characters (HTAB allowed in values), a CR not followed by LF, white space
// between a field name and its colon, and folded (continued) field lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vostrelin {

// Header slots a request head of the tunnel is parsed with: a head with
// more header lines than this never parses.
inline constexpr size_t REQUEST_HEAD_SLOTS = 64;

struct HttpHeaderField {
  std::string_view name;
  std::string_view value;  // without leading and trailing SP / HTAB
};

enum class HttpHeadStatus { Complete, Partial, Invalid };

struct HttpRequestHead {
  HttpHeadStatus status = HttpHeadStatus::Partial;
  // Bytes of the head, its blank line included; set when Complete.
  size_t length = 0;
  // Each part is set once the tokenizer has read it whole, also when the
  // head as a whole turns out partial or invalid later on.
  std::optional<std::string_view> method;
  std::optional<std::string_view> target;
  int minor_version = -1;
  std::span<HttpHeaderField> headers;  // the slots filled, in order
  // Invalid because one header line more began than there are slots.
  bool out_of_slots = false;
};

HttpRequestHead parse_request_head(std::string_view bytes, std::span<HttpHeaderField> slots);

// The same tokenizer for a head that arrives in pieces: each read goes on
// where the last one stopped, so a head costs time in proportion to its
// bytes however it is cut. Each call is handed all the head's bytes so far:
// those of the last call, unchanged, and any that came since.
class HttpHeadReader {
 public:
  // A head with more header lines than `slot_count` is invalid.
  explicit HttpHeadReader(size_t slot_count = REQUEST_HEAD_SLOTS) : slot_count_(slot_count) {}

  // Reads the bytes past those read before. The fields of the header lines
  // it reads whole go into slots when slots are given, as views into
  // these bytes; the caller gives them with every call or with none.
  HttpHeadStatus read(std::string_view bytes, std::span<HttpHeaderField> slots = {});
  // What has been read of bytes, the bytes of the last call: the parts
  // as parse_request_head reports them, the fields those of slots.
  HttpRequestHead head(std::string_view bytes, std::span<HttpHeaderField> slots = {}) const;

 private:
  // Where the reading stands: the part of the head the next byte belongs to.
  enum class Part : unsigned char {
    LineStart,      // an empty line before the request line, or its start
    LeadingCr,      // the CR of an empty line before the request line
    Method,
    BeforeTarget,   // spaces after the method
    Target,
    BeforeVersion,  // spaces after the target
    Version,        // "HTTP/1." matched as far as matched_
    Minor,          // the digit of the version
    AfterMinor,     // the line end of the request line
    LineCr,         // the CR of a request or header line
    FieldStart,     // a header line or the blank line begins
    Name,
    BeforeValue,    // white space after the colon
    Value,
    EndCr,          // the CR of the blank line
    Done,           // Complete or Invalid
  };

  size_t slot_count_;
  HttpHeadStatus status_ = HttpHeadStatus::Partial;
  Part part_ = Part::LineStart;
  size_t pos_ = 0;  // the next byte to read
  size_t fields_ = 0;
  bool out_of_slots_ = false;
  int minor_ = -1;
  unsigned char matched_ = 0;
  // Offsets of the method and target (set once read whole), and of the
  // header line being read.
  size_t method_start_ = 0, method_end_ = 0, target_start_ = 0, target_end_ = 0;
  bool method_read_ = false, target_read_ = false;
  size_t name_start_ = 0, name_end_ = 0, value_start_ = 0, value_end_ = 0;
};

// The value of the first field named name (compared without regard to ASCII
// letter case).
std::optional<std::string_view> find_header(std::span<const HttpHeaderField> headers,
                                            std::string_view name);

bool ascii_iequals(std::string_view a, std::string_view b);

// value without the SP and HTAB around it.
std::string_view trim_field_value(std::string_view value);

// Appends the items of a comma-separated header value to items, each
// without the white space around it; empty items are passed over.
void append_list_items(std::string_view value, std::vector<std::string_view>& items);

// The length a Content-Length value (white space around it already gone)
// gives: one or more ASCII digits, no leading zero but in "0" itself, at
// most 2^64-1. Nothing for any other value, which a reader could take for
// another length or none.
std::optional<uint64_t> content_length_value(std::string_view value);

}  // namespace vostrelin
