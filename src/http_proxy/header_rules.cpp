// Header rules and Content-Length. A head is read with the head reader's
// line ends, CR LF or a bare LF, so that every line the local service may
// take for a header line is one the rules see. It is cut where its last
// blank line begins: the text before is split into lines, each keeping the
// line end that comes before it; the rest (the last line's end, the blank
// line and what follows) is kept as the tail. Joining the lines again with
// their own line ends and adding the tail gives the head back byte for
// byte, so a head no rule touches leaves unchanged. Names are ASCII and
// compared as bytes; values keep whatever bytes they hold.
#include "http_proxy/header_rules.h"

#include <algorithm>

#include "support/output.h"
#include "support/text.h"

namespace vostrelin::http_proxy {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LF = "\n";
constexpr std::string_view CONTENT_LENGTH = "content-length";
constexpr std::string_view TRANSFER_ENCODING = "transfer-encoding";

struct HeadLine {
  std::string text;
  // The line end before the line, as it came; new lines get CR LF. The
  // first line written goes without one.
  std::string_view end_before = CRLF;
};

struct HeadLines {
  std::vector<HeadLine> lines;
  std::string_view tail;
};

// text split at every LF; a CR right before an LF belongs to the line end.
std::vector<HeadLine> split_lines(std::string_view text) {
  std::vector<HeadLine> lines;
  std::string_view end_before = CRLF;
  for (;;) {
    size_t at = text.find('\n');
    if (at == std::string_view::npos) {
      lines.push_back({std::string(text), end_before});
      return lines;
    }
    bool cr = at > 0 && text[at - 1] == '\r';
    lines.push_back({std::string(text.substr(0, cr ? at - 1 : at)), end_before});
    end_before = cr ? CRLF : LF;
    text.remove_prefix(at + 1);
  }
}

// Where the line end before the head's last blank line begins, or npos
// when there is no blank line after a line end.
size_t tail_start(std::string_view head) {
  size_t lf = head.rfind('\n');
  while (lf != std::string_view::npos && lf > 0) {
    size_t before = head.rfind('\n', lf - 1);
    if (before == std::string_view::npos) return std::string_view::npos;
    size_t blank = lf - before - 1;
    if (blank == 0 || (blank == 1 && head[before + 1] == '\r')) {
      return before > 0 && head[before - 1] == '\r' ? before - 1 : before;
    }
    lf = before;
  }
  return std::string_view::npos;
}

HeadLines split_head(std::string_view head) {
  size_t end = tail_start(head);
  if (end == std::string_view::npos) return {split_lines(head), {}};
  return {split_lines(head.substr(0, end)), head.substr(end)};
}

std::string join_head(const HeadLines& head) {
  size_t size = head.tail.size();
  for (const HeadLine& line : head.lines) size += line.text.size() + line.end_before.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < head.lines.size(); ++i) {
    if (i > 0) out += head.lines[i].end_before;
    out += head.lines[i].text;
  }
  out += head.tail;
  return out;
}

// Whether the line, lowered in ASCII, begins with the name lowered in ASCII
// and a colon right after it.
bool line_has_key(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(line[i]) != ascii_lower(name[i])) return false;
  }
  return true;
}

// The header name a rule acts on, in lower case: for CREATE the part of the
// new line before its first colon, trimmed; otherwise `from` itself.
std::string rule_header_name(const Rule& rule) {
  if (rule.action == RuleAction::CREATE) {
    std::string_view to = rule.to;
    return ascii_lowered(trim_unicode_whitespace(to.substr(0, to.find(':'))));
  }
  return ascii_lowered(rule.from);
}

bool is_protected_upgrade_header(std::string_view name) {
  return std::find(PROTECTED_UPGRADE_HEADERS.begin(), PROTECTED_UPGRADE_HEADERS.end(), name) !=
         PROTECTED_UPGRADE_HEADERS.end();
}

void apply_rule(const Rule& rule, std::vector<HeadLine>& lines) {
  switch (rule.action) {
    case RuleAction::CREATE:
      lines.push_back({rule.to});
      break;
    case RuleAction::DELETE:
      std::erase_if(lines, [&](const HeadLine& line) { return line_has_key(line.text, rule.from); });
      break;
    case RuleAction::UPDATE:
      for (HeadLine& line : lines) {
        if (line_has_key(line.text, rule.from)) line.text = rule.from + ": " + rule.to;
      }
      break;
  }
}

}  // namespace

HeaderRewrite rewrite_header_lines(std::string_view head, std::span<const Rule> rules,
                                   bool is_websocket_upgrade) {
  HeaderRewrite out;
  HeadLines split = split_head(head);
  for (const Rule& rule : rules) {
    if (rule.type != RuleType::HEADER) continue;
    if (is_websocket_upgrade) {
      if (!rule.applyToWebsocketUpgrade) continue;
      std::string name = rule_header_name(rule);
      if (is_protected_upgrade_header(name)) {
        out.warnings.push_back("rule skipped for websocket upgrade: '" + name +
                               "' is a protected header\n");
        continue;
      }
    }
    apply_rule(rule, split.lines);
  }
  out.head = join_head(split);
  return out;
}

std::string apply_header_rules(std::string_view head, std::span<const Rule> rules,
                               bool is_websocket_upgrade) {
  HeaderRewrite rewrite = rewrite_header_lines(head, rules, is_websocket_upgrade);
  for (const std::string& warning : rewrite.warnings) write_stderr(warning);
  return std::move(rewrite.head);
}

std::string remove_header(std::string_view head, std::string_view name) {
  HeadLines split = split_head(head);
  std::erase_if(split.lines, [&](const HeadLine& line) { return line_has_key(line.text, name); });
  return join_head(split);
}

std::string set_content_length(std::string head, size_t length) {
  HeadLines split = split_head(head);
  std::string line = "Content-Length: " + std::to_string(length);
  bool set = false;
  std::erase_if(split.lines, [&](HeadLine& l) {
    if (line_has_key(l.text, TRANSFER_ENCODING)) return true;
    if (!line_has_key(l.text, CONTENT_LENGTH)) return false;
    if (set) return true;
    l.text = line;
    set = true;
    return false;
  });
  if (!set) split.lines.push_back({std::move(line)});
  return join_head(split);
}

}  // namespace vostrelin::http_proxy
