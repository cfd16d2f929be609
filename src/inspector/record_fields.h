// The members of one session-file line that the reader uses.
//
// The recorder writes each record as one flat object of strings and
// numbers, most of it a Base64 text that may run to hundreds of kilobytes.
// Such lines are read by a scanner of their own, which checks the Base64
// text in place instead of building a tree with a copy of it. Any line the
// scanner is not sure of (nested values, too many members, bytes it does
// not expect) goes through the JSON parser instead; both read a line alike,
// and a line that is no JSON value for the parser is none for the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelin::inspector {

struct Base64Member {
  bool present = false;  // a "b64" member that is a JSON string
  bool valid = false;    // ... whose text is canonical Base64
  uint64_t bytes = 0;    // what it decodes to, when valid
  // Where the text lies in the line, when it holds no escapes (as every
  // text the recorder writes): the bytes can then be decoded straight from
  // the file. Otherwise `text` holds it, unescaped.
  bool in_place = false;
  size_t at = 0;
  size_t length = 0;
  std::string text;
};

struct RecordFields {
  bool parsed = false;  // the line is one JSON value
  bool object = false;  // ... and an object; every field below needs one
  std::optional<std::string> t;    // "t", when a string
  std::optional<std::string> req;  // "req", when a string
  // Text members: the string, or empty when absent or of another type.
  std::string kind;
  std::string ts;
  std::string method;
  std::string path;
  // Number members: a non-negative integer that fits 64 bits, else 0.
  uint64_t status = 0;
  uint64_t total = 0;
  Base64Member b64;
};

// The fields of one line (without its LF). Any line, however broken, gives
// a result; a line that does not parse gives parsed = false.
RecordFields read_record_fields(std::string_view line);

// The same through the JSON parser alone, for comparison with the scanner.
RecordFields read_record_fields_parsed(std::string_view line);

}  // namespace vostrelin::inspector
