/*
 * Checks header rewriting of HTTP request heads, handled as raw bytes. rewrite_header_lines takes
 * a head, the rule list and whether the request is a WebSocket upgrade, and returns the new head
 * plus warnings; apply_header_rules must give the same head. Rules run in list order over lines
 * ended by CRLF or a bare LF, and rules that are not HEADER rules are skipped. set_content_length
 * is checked on its own: it leaves a head whose framing is a single Content-Length line.
 */
#include "http_proxy/header_rules.h"

#include <gtest/gtest.h>

namespace vostrelin::http_proxy {
namespace {

// A HEADER rule with PLAIN data. The last argument is the flag that lets a rule apply to an
// upgrade at all: on an upgrade, rules without it are passed over.
Rule header(RuleAction action, std::string from, std::string to, bool upgrade = false) {
  return {RuleType::HEADER, RuleDataType::PLAIN, action, std::move(from), std::move(to), upgrade};
}

const RuleAction CREATE = RuleAction::CREATE;
const RuleAction DELETE = RuleAction::DELETE;
const RuleAction UPDATE = RuleAction::UPDATE;

// The exact text of one refused rule's warning, a whole line with its own line feed. The name
// arrives trimmed and lowered.
std::string warning(std::string_view name) {
  return "rule skipped for websocket upgrade: '" + std::string(name) + "' is a protected header\n";
}

TEST(HeaderRules, RewriteTable) {
  // Each case gives a head, its rules and the upgrade flag, and expects an exact head and an exact
  // list of warnings.
  struct Case {
    const char* name;
    std::string head;
    std::vector<Rule> rules;
    bool upgrade;
    std::string expected;
    // Warnings follow rule order, one per refused rule. In the rewritten-names case, DELETE
    // connection lacks the flag and is passed over silently. UPDATE on "upgrade " neither warns
    // nor matches, because the blank sits between the name and the colon.
    std::vector<std::string> warnings;
  };
  // get has no blank line yet, so cases can put header lines between it and end.
  const std::string get = "GET / HTTP/1.1\r\nHost: example\r\n";
  const std::string end = "\r\n";
  const std::string plain = get + end;
  // The Host, Upgrade, Connection and Sec-WebSocket-Key lines here are all protected names, so
  // flagged rules that touch them are refused on an upgrade.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: k\r\n\r\n";
  const Case cases[] = {
      {"no header rules", plain,
       {{RuleType::BODY, RuleDataType::PLAIN, CREATE, "Host", "X: 1", true}}, false, plain, {}},
      {"rules that match nothing", plain,
       {header(DELETE, "X-None", ""), header(UPDATE, "X-None", "1")}, false, plain, {}},
      {"update every letter case", get + "x-token: 1\r\nX-TOKEN:2\r\n" + end,
       {header(UPDATE, "X-Token", "abc")}, false,
       get + "X-Token: abc\r\nX-Token: abc\r\n" + end, {}},
      {"update keeps the rule's letter case and adds one blank", get + "X-A:  1\r\n" + end,
       {header(UPDATE, "x-A", "")}, false, get + "x-A: \r\n" + end, {}},
      {"update without a line adds nothing", plain, {header(UPDATE, "X-Token", "abc")}, false,
       plain, {}},
      {"delete needs the colon right after the name",
       get + "Accept: text/html\r\nAccept-Encoding: gzip\r\nAccept : text/html\r\n" + end,
       {header(DELETE, "accept", "")}, false,
       get + "Accept-Encoding: gzip\r\nAccept : text/html\r\n" + end, {}},
      {"delete of a name prefix removes nothing", get + "Content-Length: 5\r\n" + end,
       {header(DELETE, "Content", "")}, false, get + "Content-Length: 5\r\n" + end, {}},
      {"delete with a leading blank matches nothing", plain, {header(DELETE, " host", "")}, false,
       plain, {}},
      {"two identical creates", plain, {header(CREATE, "", "X-A: 1"), header(CREATE, "", "X-A: 1")},
       false, get + "X-A: 1\r\nX-A: 1\r\n" + end, {}},
      {"create then delete", plain, {header(CREATE, "", "X-A: 1"), header(DELETE, "x-a", "")}, false,
       plain, {}},
      {"create keeps an existing header of that name", plain, {header(CREATE, "", "Host: other")},
       false, get + "Host: other\r\n" + end, {}},
      {"create on a bare request line", "GET / HTTP/1.1\r\n\r\n", {header(CREATE, "", "X-A: 1")},
       false, "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", {}},
      {"create without an end of head", "GET / HTTP/1.1", {header(CREATE, "", "X-A: 1")}, false,
       "GET / HTTP/1.1\r\nX-A: 1", {}},
      {"create goes before the last end of head", "GET / HTTP/1.1\r\n\r\nA: 1\r\n\r\n",
       {header(CREATE, "", "X-A: 1")}, false, "GET / HTTP/1.1\r\n\r\nA: 1\r\nX-A: 1\r\n\r\n", {}},
      {"create is verbatim", plain, {header(CREATE, "", "no colon\r\nX-B: 2")}, false,
       get + "no colon\r\nX-B: 2\r\n" + end, {}},
      // Lines end as the head reader ends them, so no line the local
      // service may read as a header escapes the rules.
      {"a bare line feed ends a line", get + "A: 1\nB: 2\r\n" + end,
       {header(DELETE, "B", ""), header(UPDATE, "a", "3")}, false, get + "a: 3\r\n" + end, {}},
      {"bare line feeds throughout", "GET / HTTP/1.1\nX-Internal-Admin: 1\nHost: x\n\n",
       {header(DELETE, "x-internal-admin", ""), header(CREATE, "", "X-From-Tunnel: yes")}, false,
       "GET / HTTP/1.1\nHost: x\r\nX-From-Tunnel: yes\n\n", {}},
      {"empty lines before the request line", "\r\n\nGET / HTTP/1.1\r\nX-Internal-Admin: 1\r\n\r\n",
       {header(DELETE, "X-Internal-Admin", ""), header(CREATE, "", "X-A: 1")}, false,
       "\r\n\nGET / HTTP/1.1\r\nX-A: 1\r\n\r\n", {}},
      {"the request line is matched like a header line",
       "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", {header(DELETE, "GET http", "")}, false,
       "Host: x\r\n\r\n", {}},
      {"the tail after the end of head is kept", plain + "body", {header(CREATE, "", "X: 1")}, false,
       get + "X: 1\r\n" + end + "body", {}},
      {"non-header rules in between", plain,
       {header(CREATE, "", "X-A: 1"), {RuleType::BODY, RuleDataType::JSON, DELETE, "x-a", "", false},
        header(UPDATE, "x-a", "2")},
       false, get + "x-a: 2\r\n" + end, {}},

      // WebSocket upgrades
      {"upgrade: a rule without the flag is passed over silently", upgrade,
       {header(DELETE, "Host", ""), header(CREATE, "", "X-A: 1")}, true, upgrade, {}},
      {"upgrade: a protected name is refused with a warning", upgrade,
       {header(DELETE, "Host", "", true)}, true, upgrade, {warning("host")}},
      {"upgrade: the name is lowered for the warning", upgrade,
       {header(UPDATE, "SEC-WEBSOCKET-KEY", "x", true)}, true, upgrade,
       {warning("sec-websocket-key")}},
      {"upgrade: a created name is trimmed and lowered", upgrade,
       {header(CREATE, "", "Upgrade : h2c", true), header(CREATE, "", "  Upgrade: h2c", true),
        header(CREATE, "", "\xC2\xA0" "Connection\xE3\x80\x80: x", true)},
       true, upgrade, {warning("upgrade"), warning("upgrade"), warning("connection")}},
      {"upgrade: other names are rewritten", upgrade,
       {header(CREATE, "", "X-Debug: 1", true), header(DELETE, "connection", "", false),
        header(UPDATE, "upgrade ", "x", true)},
       true,
       "GET /ws HTTP/1.1\r\nHost: example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: k\r\nX-Debug: 1\r\n\r\n",
       {}},
      {"not an upgrade: protected names are ordinary", upgrade,
       {header(DELETE, "Host", ""), header(UPDATE, "upgrade", "h2c", true)}, false,
       "GET /ws HTTP/1.1\r\nupgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n",
       {}},

      // Bytes that are not UTF-8 (obs-text) are matched and kept as bytes.
      {"not UTF-8", "GET /caf\xE9 HTTP/1.1\r\nX-Pad: caf\xE9\r\nX-Internal-Admin: 1\r\nX-N\xE9: 1\r\n\r\n",
       {header(DELETE, "X-Internal-Admin", ""), header(CREATE, "", "X-From-Tunnel: yes"),
        header(UPDATE, "x-pad", "\xFF")},
       false, "GET /caf\xE9 HTTP/1.1\r\nx-pad: \xFF\r\nX-N\xE9: 1\r\nX-From-Tunnel: yes\r\n\r\n", {}},
      {"not UTF-8, upgrade", "GET /\xFF HTTP/1.1\r\nHost: x\r\n\r\n",
       {header(CREATE, "", "X-A: 1"), header(DELETE, "host", "", true), header(CREATE, "", "X-B: \xFF", true)},
       true, "GET /\xFF HTTP/1.1\r\nHost: x\r\nX-B: \xFF\r\n\r\n", {warning("host")}},
  };
  // Both entry points run on every case. apply_header_rules returns only a head, and it must equal
  // the one rewrite_header_lines gives.
  for (const Case& c : cases) {
    HeaderRewrite r = rewrite_header_lines(c.head, c.rules, c.upgrade);
    EXPECT_EQ(r.head, c.expected) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(apply_header_rules(c.head, c.rules, c.upgrade), c.expected) << c.name;
  }
}

// For each protected name, a flagged DELETE on an upgrade leaves the head as it was and gives one
// warning, while the same rule off an upgrade removes the line. warning(name) is built from the
// listed name, so this holds only if each listed name is already lower case.
TEST(HeaderRules, ProtectedNames) {
  for (std::string_view name : PROTECTED_UPGRADE_HEADERS) {
    std::string head = "GET / HTTP/1.1\r\n" + std::string(name) + ": v\r\n\r\n";
    HeaderRewrite refused = rewrite_header_lines(head, {{header(DELETE, std::string(name), "", true)}}, true);
    EXPECT_EQ(refused.head, head) << name;
    EXPECT_EQ(refused.warnings, std::vector<std::string>{warning(name)}) << name;
    HeaderRewrite applied = rewrite_header_lines(head, {{header(DELETE, std::string(name), "", true)}}, false);
    EXPECT_EQ(applied.head, "GET / HTTP/1.1\r\n\r\n") << name;
  }
  // Only these eight.
  HeaderRewrite other = rewrite_header_lines("GET / HTTP/1.1\r\n\r\n",
                                             {{header(CREATE, "", "Sec-WebSocket-Other: 1", true)}}, true);
  // A name that only shares the Sec-WebSocket- prefix is not protected, so no warning appears.
  EXPECT_TRUE(other.warnings.empty());
}

// The first Content-Length line, matched ignoring case, is replaced by "Content-Length:" and the
// decimal size. Any other Content-Length line and every Transfer-Encoding line are dropped. If
// there was no Content-Length line, the new line goes in before the end of head. For example,
// transfer-encoding, Content-Length, X, content-length and TRANSFER-ENCODING become
// Content-Length: 9 followed by X: 1.
TEST(ContentLength, Set) {
  struct Case {
    std::string head;
    // The size is written in full decimal; SIZE_MAX gives the 20 digits shown, which assumes a
    // 64-bit size_t.
    size_t length;
    std::string expected;
  } cases[] = {
      // The head's framing becomes this one line.
      {"POST / HTTP/1.1\r\ncontent-length: 3\r\nContent-Length: 3\r\n\r\n", 10,
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: x\r\n\r\n", 7,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n"},
      {"POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\nContent-Length: 3\r\nX: 1\r\ncontent-length: 3\r\n"
       "TRANSFER-ENCODING: chunked\r\n\r\n",
       9, "POST / HTTP/1.1\r\nContent-Length: 9\r\nX: 1\r\n\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 10,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 0, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", SIZE_MAX,
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      // Not a content-length line (the head reader refuses such a head).
      {"POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\n", 5,
       "POST / HTTP/1.1\r\nContent-Length : 3\r\nContent-Length: 5\r\n\r\n"},
      {"POST / HTTP/1.1", 5, "POST / HTTP/1.1\r\nContent-Length: 5"},
      {"POST /\xFF HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 5,
       "POST /\xFF HTTP/1.1\r\nContent-Length: 5\r\n\r\n"},
      {"POST / HTTP/1.1\nHost: x\n\n", 5, "POST / HTTP/1.1\nHost: x\r\nContent-Length: 5\n\n"},
  };
  // The expected strings are exact, line endings included. A head ended by bare line feeds gets
  // CRLF before the new line and keeps its own \n\n end.
  for (const Case& c : cases) {
    std::string out = set_content_length(c.head, c.length);
    EXPECT_EQ(out, c.expected) << c.head;
  }
}

}  // namespace
}  // namespace vostrelin::http_proxy
