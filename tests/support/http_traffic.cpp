/*
 * Helpers for both ends of HTTP tunnel tests. collect files client frames per request id into
 * Answers until the wanted ids close. read_request and response play a local HTTP service. The
 * rest build frames and rule JSON, digest bodies and keep trace lines.
 */
#include "support/http_traffic.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace vostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the first Content-Length counts, matched in any case. Its value runs to the end of its
// line: stoull skips the leading space, stops at a trailing CR, and throws when no digits follow.
std::optional<size_t> content_length(std::string_view head) {
  std::string lower = lowered(head);
  size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 16 characters of "\ncontent-length:".
  at += 16;
  size_t end = lower.find('\n', at);
  std::string value = lower.substr(at, end - at);
  return static_cast<size_t>(std::stoull(value));
}

// Just past the blank line that ends the head at the start of bytes (lines
// end with CR LF or a bare LF), or npos while it has not come.
size_t head_end(std::string_view bytes) {
  // Example: in "GET / HTTP/1.1\r\n\r\nx" the first LF is at 15. From 16 the next LF is at 17,
  // after a lone CR, so it returns 18, the offset of "x".
  for (size_t start = 0;;) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return lf;
    if (lf == start || (lf == start + 1 && bytes[start] == '\r')) return lf + 1;
    start = lf + 1;
  }
}

}  // namespace

// Frames for any id are filed, wanted or not. The loop returns false when the deadline passes or
// next() yields nothing.
bool collect(ClientFrames& frames, Answers& answers, const std::vector<std::string>& ids, size_t pongs,
             std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  auto done = [&] {
    if (answers.pongs < pongs) return false;
    for (const std::string& id : ids) {
      auto it = answers.by_id.find(id);
      if (it == answers.by_id.end() || !it->second.closed) return false;
    }
    return true;
  };
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::optional<ClientFrame> frame = frames.next(left);
    if (!frame) return false;
    if (frame->tag == "PONG") {
      ++answers.pongs;
      continue;
    }
    // operator[] makes the entry on the first frame for an id. Any frame after the close, even a
    // second HTPC, sets after_close.
    Answer& answer = answers.by_id[frame->id];
    if (answer.closed) answer.after_close = true;
    if (frame->tag == "HTPC") {
      answer.closed = true;
    } else {
      answer.bytes += frame->payload;
      ++answer.frames;
    }
  }
  return true;
}

std::string open_frame(std::string_view id) { return "HTPO." + std::string(id); }
std::string close_frame(std::string_view id) { return "HTPC." + std::string(id); }

std::optional<LocalRequest> read_request(FakeConnection& connection, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string bytes;
  size_t end = std::string::npos;
  std::optional<size_t> length;
  for (;;) {
    if (end == std::string::npos) {
      end = head_end(bytes);
      if (end != std::string::npos) length = content_length(std::string_view(bytes).substr(0, end));
    }
    // No Content-Length means no body. With end 18 and length 5 it waits for 23 bytes.
    if (end != std::string::npos && bytes.size() >= end + length.value_or(0)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> more = connection.read_some(left);
    if (!more || more->empty()) return std::nullopt;
    bytes += *more;
  }
  LocalRequest request;
  request.head = bytes.substr(0, end);
  request.body = bytes.substr(end);
  return request;
}

std::string response(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

uint64_t digest(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string rule(const char* type, const char* data, const char* action, const std::string& from,
                 const std::string& to, bool upgrade) {
  nlohmann::json j = {{"type", type}, {"dataType", data}, {"action", action}, {"from", from}, {"to", to},
                      {"applyToWebsocketUpgrade", upgrade}};
  return j.dump();
}

// The length prefix counts the JSON's bytes, so "{}" gives "RULE.2.{}".
std::string rule_frame(const std::string& json) { return "RULE." + std::to_string(json.size()) + "." + json; }

std::string trace_lines(const std::string& out) {
  std::string lines;
  size_t start = 0;
  // A last line with no newline is dropped. Only lines holding a tab are kept, each with its
  // newline.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = out.substr(start, end + 1 - start);
    if (line.find('\t') != std::string::npos) lines += line;
    start = end + 1;
  }
  return lines;
}

}  // namespace vostrelin::test
