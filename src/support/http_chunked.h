// A reader for request bodies in the chunked transfer coding. It takes the
// body as it arrives, in pieces of any size, and says where it ends (the
// bytes after that belong to whatever follows it), that it needs more, or
// that the bytes can never become a chunked body; asked to, it hands out
// the data of the chunks as it reads them.
//
// Lines end with CR LF or a bare LF, as in request heads. Chunk extensions
// and trailer fields are read past and dropped: the data is all a reader
// of the decoded body gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelin {

class ChunkedReader {
 public:
  enum class Status { NeedMore, Done, Invalid };
  struct Step {
    Status status = Status::NeedMore;
    // Done: the bytes of this piece that end the body; the rest follows
    // it. Invalid: the bytes of this piece before the one that cannot be
    // part of a chunked body. NeedMore: the whole piece.
    size_t used = 0;
  };

  // Reads the next piece of the body; the data of its chunks is appended
  // to *data when data is given. Once Done or Invalid, every later piece
  // gets the same answer and is not read.
  Step read(std::string_view bytes, std::string* data = nullptr);

 private:
  enum class State {
    Size,          // the hexadecimal size of a chunk
    AfterSize,     // white space after the size
    Extension,     // ";" and what follows, to the line end
    SizeLf,        // the LF after a CR ending the size line
    Data,          // the chunk's data
    DataEnd,       // the line end after the data
    DataLf,        // the LF after its CR
    TrailerStart,  // a trailer line begins, or the empty line that ends all
    Trailer,       // inside a trailer line
    TrailerLf,     // the LF after a CR ending a trailer line
    LastLf,        // the LF after the CR of the empty last line
    Done,
    Invalid,
  };

  State state_ = State::Size;
  uint64_t size_ = 0;        // Size: the digits read so far; Data: what is left
  bool size_digits_ = false;  // Size: at least one digit read
};

// The data of a whole chunked body, or nothing when body is not exactly
// one.
std::optional<std::string> dechunk(std::string_view body);

}  // namespace vostrelin
