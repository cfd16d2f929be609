// Text operations on a request head: rewriting its header lines by the
// session's header rules, removing a header and setting its
// Content-Length.
//
// A head is seen as lines ended by CR LF or a bare LF, as the head reader
// reads them. Header names are compared in ASCII lower case, as bytes;
// values keep their bytes, UTF-8 or not. Nothing here keeps state between
// calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.h"

namespace vostrelin::http_proxy {

// Names no rule may touch on a WebSocket upgrade request, in lower case.
inline constexpr std::array<std::string_view, 8> PROTECTED_UPGRADE_HEADERS = {
    "host",
    "upgrade",
    "connection",
    "sec-websocket-key",
    "sec-websocket-accept",
    "sec-websocket-version",
    "sec-websocket-protocol",
    "sec-websocket-extensions",
};

struct HeaderRewrite {
  std::string head;
  // One message per rule refused on an upgrade request, each ending "\n".
  std::vector<std::string> warnings;
};

// The header rules applied in list order to the head; the warnings are
// returned rather than written.
HeaderRewrite rewrite_header_lines(std::string_view head, std::span<const Rule> rules,
                                   bool is_websocket_upgrade);

// rewrite_header_lines with its warnings written to standard error.
std::string apply_header_rules(std::string_view head, std::span<const Rule> rules,
                               bool is_websocket_upgrade);

// The head without its lines for header `name` (matched as a DELETE rule
// matches).
std::string remove_header(std::string_view head, std::string_view name);

// The body's framing made one Content-Length line: the first content-length
// line set to "Content-Length: <length>" (or such a line added after the
// last header line when there is none), every other content-length line
// and every transfer-encoding line removed.
std::string set_content_length(std::string head, size_t length);

}  // namespace vostrelin::http_proxy
