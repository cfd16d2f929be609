// Fuzz target for the header rules and the Content-Length helpers: a head
// and up to four rules of any kind, on a plain request and on a WebSocket
// upgrade.
//
// A head no rule touches (no HEADER rules) comes back byte for byte;
// apply_header_rules gives the head rewrite_header_lines gives; warnings
// come only for an upgrade; after a DELETE rule alone no header line (lines
// ended by CR LF or a bare LF, up to the last blank line) has its name;
// set_content_length leaves a head exactly one content-length line, with
// the length, and no transfer-encoding line among its header lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http_proxy/header_rules.h"

namespace {

using namespace vostrelin;

// The lines before the last blank line (or all, without one), split at
// LF, a CR before the LF dropped.
std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = head.find('\n');
    pieces.push_back(head.substr(0, at));
    if (at == std::string_view::npos) break;
    head.remove_prefix(at + 1);
  }
  // Only pieces ended by an LF are lines; the first line is never the
  // blank line that ends a head.
  size_t count = pieces.size();
  for (size_t i = pieces.size() - 1; i-- > 1;) {
    if (pieces[i].empty() || pieces[i] == "\r") {
      count = i;
      break;
    }
  }
  pieces.resize(count);
  for (std::string_view& line : pieces) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return pieces;
}

bool has_key(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(line[i]) != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<Rule> rules(fdp.ConsumeIntegralInRange<size_t>(0, 4));
  bool any_header_rule = false;
  for (Rule& r : rules) {
    r.type = fdp.ConsumeIntegralInRange(0, 4) == 0 ? RuleType::BODY : RuleType::HEADER;
    r.action = static_cast<RuleAction>(fdp.ConsumeIntegralInRange(0, 2));
    r.from = fdp.ConsumeRandomLengthString(32);
    r.to = fdp.ConsumeRandomLengthString(32);
    r.applyToWebsocketUpgrade = fdp.ConsumeBool();
    any_header_rule = any_header_rule || r.type == RuleType::HEADER;
  }
  uint64_t length = fdp.ConsumeIntegral<uint64_t>();
  std::string head = fdp.ConsumeRemainingBytesAsString();

  for (bool upgrade : {false, true}) {
    http_proxy::HeaderRewrite rewrite = http_proxy::rewrite_header_lines(head, rules, upgrade);
    if (!upgrade) {
      FUZZ_CHECK(rewrite.warnings.empty());
      FUZZ_CHECK(http_proxy::apply_header_rules(head, rules, false) == rewrite.head);
    }
    if (!any_header_rule) FUZZ_CHECK(rewrite.head == head && rewrite.warnings.empty());
    for (const std::string& w : rewrite.warnings) FUZZ_CHECK(!w.empty() && w.back() == '\n');
  }

  if (rules.size() == 1 && rules[0].type == RuleType::HEADER && rules[0].action == RuleAction::DELETE &&
      rules[0].from.find('\n') == std::string::npos) {
    std::string out = http_proxy::rewrite_header_lines(head, rules, false).head;
    for (std::string_view line : header_lines(out)) FUZZ_CHECK(!has_key(line, rules[0].from));
  }

  // A head as the client passes it ends with its blank line.
  if (head.ends_with("\n\n") || head.ends_with("\n\r\n")) {
    std::string with_length = http_proxy::set_content_length(head, length);
    size_t lengths = 0;
    for (std::string_view line : header_lines(with_length)) {
      FUZZ_CHECK(!has_key(line, "transfer-encoding"));
      if (has_key(line, "content-length")) {
        ++lengths;
        FUZZ_CHECK(line == "Content-Length: " + std::to_string(length));
      }
    }
    FUZZ_CHECK(lengths == 1);
  }
  return 0;
}
