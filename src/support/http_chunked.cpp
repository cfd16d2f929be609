/*
 * Decodes a chunked body with a state machine that keeps its state in ChunkedReader between calls,
 * so a body cut anywhere resumes in the next piece exactly where the last one stopped. read()
 * walks the bytes one at a time, except in chunk data, which it copies as a run. It then reports
 * Done with the bytes the body used, Invalid at the offending byte, or NeedMore. dechunk() runs a
 * single read over a whole body and accepts it only when the body ends on its very last byte.
 */
#include "support/http_chunked.h"

#include <algorithm>

namespace vostrelin {
namespace {

// Any byte that is not a hex digit gives -1, which the Size case takes as the end of the digits.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a chunk extension or a trailer line may hold: the bytes of a field
// value (HTAB, visible ASCII, SP, obs-text).
bool is_line_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

ChunkedReader::Step ChunkedReader::read(std::string_view bytes, std::string* data) {
  if (state_ == State::Invalid) return {Status::Invalid, 0};
  size_t i = 0;
  // The size line has ended: a chunk's data follows, or the trailer.
  auto size_line_ended = [&] {
    state_ = size_ == 0 ? State::TrailerStart : State::Data;
  };
  while (i < bytes.size() && state_ != State::Done && state_ != State::Invalid) {
    if (state_ == State::Data) {
      // The run is bounded by both what the chunk still lacks and what the piece holds; for
      // example, size_ 10 with 4 bytes left in the piece copies 4 and leaves 6 for the next piece.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size_, bytes.size() - i));
      if (data != nullptr) data->append(bytes.substr(i, n));
      i += n;
      size_ -= n;
      if (size_ == 0) state_ = State::DataEnd;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(bytes[i++]);
    switch (state_) {
      case State::Size: {
        int digit = hex_value(c);
        if (digit >= 0) {
          // Sixteen digits at most: no chunk size can overflow.
          if (size_ > (UINT64_MAX >> 4)) {
            state_ = State::Invalid;
            break;
          }
          size_ = size_ << 4 | static_cast<uint64_t>(digit);
          size_digits_ = true;
          break;
        }
        // A size line must begin with a digit, so a ';', white space or line end before any digit
        // makes the body invalid.
        if (!size_digits_) {
          state_ = State::Invalid;
          break;
        }
        // Reset so that the next size line again needs a digit; the byte that ended the digits is
        // then judged as in AfterSize.
        size_digits_ = false;
        [[fallthrough]];
      }
      case State::AfterSize:
        if (c == ' ' || c == '\t') {
          state_ = State::AfterSize;
        } else if (c == ';') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          size_line_ended();
        } else {
          state_ = State::Invalid;
        }
        break;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          size_line_ended();
        } else if (!is_line_char(c)) {
          state_ = State::Invalid;
        }
        break;
      case State::SizeLf:
        if (c == '\n') {
          size_line_ended();
        } else {
          state_ = State::Invalid;
        }
        break;
      // A bare LF after the data falls through and is accepted like CR LF.
      case State::DataEnd:
        if (c == '\r') {
          state_ = State::DataLf;
          break;
        }
        [[fallthrough]];
      case State::DataLf:
        // The next size line starts from size_ zero, which Data left behind.
        state_ = c == '\n' ? State::Size : State::Invalid;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::LastLf;
        } else if (c == '\n') {
          state_ = State::Done;
        } else {
          state_ = is_line_char(c) ? State::Trailer : State::Invalid;
        }
        break;
      case State::Trailer:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n') {
          state_ = State::TrailerStart;
        } else if (!is_line_char(c)) {
          state_ = State::Invalid;
        }
        break;
      case State::TrailerLf:
        state_ = c == '\n' ? State::TrailerStart : State::Invalid;
        break;
      case State::LastLf:
        state_ = c == '\n' ? State::Done : State::Invalid;
        break;
      case State::Data:
      case State::Done:
      case State::Invalid:
        break;
    }
  }
  // i counts the bytes used up to and including the final LF, so whatever follows the body begins
  // at bytes[i].
  if (state_ == State::Done) return {Status::Done, i};
  // The byte just read made it invalid.
  if (state_ == State::Invalid) return {Status::Invalid, i - 1};
  return {Status::NeedMore, bytes.size()};
}

std::optional<std::string> dechunk(std::string_view body) {
  ChunkedReader reader;
  std::string data;
  ChunkedReader::Step step = reader.read(body, &data);
  // Bytes left over after the end mean the text is not exactly one body.
  if (step.status != ChunkedReader::Status::Done || step.used != body.size()) return std::nullopt;
  return data;
}

}  // namespace vostrelin
