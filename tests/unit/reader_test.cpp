// Reading session files back: listing, session pages and request details,
// with the broken, torn and out-of-order files a growing journal can hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "inspector/reader.h"
#include "inspector/record_fields.h"
#include "inspector/record_lines.h"
#include "support/base64.h"
#include "support/process.h"
#include "support/runtime_fixture.h"

namespace vostrelin::inspector {

// Failures show what differs.
void PrintTo(const RecordedBody& b, std::ostream* os) {
  *os << "{shown " << testing::PrintToString(b.shown.substr(0, 64)) << ", size " << b.size << (b.cut ? ", cut" : "")
      << (b.whole ? ", whole " + std::to_string(*b.whole) : "") << "}";
}

// Prints every field of a request page, handing each of the three bodies to the RecordedBody
// printer, so a failing comparison of two details shows which head, body or count differs.
void PrintTo(const RequestDetail& d, std::ostream* os) {
  *os << "{id " << d.id << ", " << d.started << " to " << d.ended << ", " << testing::PrintToString(d.method) << " "
      << testing::PrintToString(d.path) << ", heads " << testing::PrintToString(d.req_headers_pre) << " / "
      << testing::PrintToString(d.req_headers_post) << " / " << testing::PrintToString(d.res_headers) << ", bodies ";
  // The three bodies print back to back in the order before the rules, after the rules, then the
  // response, with no separator between them.
  PrintTo(d.req_body_pre, os);
  PrintTo(d.req_body_post, os);
  PrintTo(d.res_body, os);
  *os << ", rules " << static_cast<int>(d.rules) << ", total " << d.total << ", status " << d.status << "}";
}

namespace {

using namespace test;

// A short name for the support library's Base64 encoder, used to build the b64 members that the
// recorder's body and head records carry.
std::string b64(std::string_view bytes) { return base64_encode(bytes); }

// A complete session record. The tests expect its ts, proto, hostname and remote_url as the four
// SessionHeaderMeta fields, in that order; local_port is not among them.
const std::string HEADER =
    R"({"t":"session","ts":"2025-03-14T09:26:53+03:00","proto":"HTTP","hostname":"demo","local_port":8080,"remote_url":"https://x.example"})";

// Pastes the four values into the JSON text as they are, without escaping, so callers pass only
// text that needs no JSON escape inside a string.
std::string begin(std::string_view req, std::string_view ts, std::string_view method, std::string_view path) {
  return R"({"t":"begin","req":")" + std::string(req) + R"(","ts":")" + std::string(ts) + R"(","method":")" +
         std::string(method) + R"(","path":")" + std::string(path) + "\"}";
}

// The rest is pasted right after the closing quote of req, so it must be empty or start with a
// comma: record("end", "1", R"(,"status":200)") gives {"t":"end","req":"1","status":200}.
std::string record(std::string_view t, std::string_view req, std::string_view rest) {
  return R"({"t":")" + std::string(t) + R"(","req":")" + std::string(req) + "\"" + std::string(rest) + "}";
}

// Each line gets its own LF, the last one included, so a file of lines always ends in LF and an
// empty list gives an empty text.
std::string file(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A body recorded in full: the size is the count of the bytes given, it is not cut, and no larger
// whole size is known.
RecordedBody whole(std::string bytes) {
  uint64_t size = bytes.size();
  return RecordedBody{std::move(bytes), size, false, std::nullopt};
}

// A body the recorder cut short after these bytes.
RecordedBody cut_after(std::string bytes) {
  // The same as a whole body of these bytes, except that the cut flag is set; the size stays the
  // number of bytes kept.
  RecordedBody body = whole(std::move(bytes));
  body.cut = true;
  return body;
}

// An empty kind leaves the kind member out entirely, as the response head and body records in
// these tests have none.
std::string b64_record(std::string_view t, std::string_view req, std::string_view kind, std::string_view bytes) {
  std::string rest = kind.empty() ? "" : R"(,"kind":")" + std::string(kind) + "\"";
  return record(t, req, rest + R"(,"b64":")" + b64(bytes) + "\"");
}

// Reduces rows to their ids, so a test can check which requests a page lists and in what order
// with one comparison.
std::vector<std::string> ids(const std::vector<RequestSummary>& rows) {
  std::vector<std::string> out;
  for (const RequestSummary& r : rows) out.push_back(r.id);
  return out;
}

// --- session pages ---------------------------------------------------------

TEST(ReadSession, HeaderAndRequestsInFirstBeginOrder) {
  // Request 5 begins, gets a response head and an end, and begins again after request 3 has begun,
  // so the test can check both row order and what a repeated begin overwrites.
  std::string text = file({
      HEADER,
      begin("5", "t1", "GET", "/a"),
      record("res_headers", "5", R"(,"status":404,"b64":"")"),
      begin("3", "t2", "POST", "/b"),
      record("end", "5", R"(,"status":200,"total":12,"ts":"t3")"),
      begin("5", "t4", "PUT", "/c"),
  });
  // The test expects read_session to keep the session record's fields as the page header, separate
  // from the request rows.
  SessionContent s = read_session(text);
  EXPECT_EQ(s.header, (SessionHeaderMeta{"2025-03-14T09:26:53+03:00", "HTTP", "demo", "https://x.example"}));
  // Rows follow the first begin of each id: 5 stays ahead of 3 even though its second begin comes
  // last.
  ASSERT_EQ(ids(s.requests), (std::vector<std::string>{"5", "3"}));
  // The second begin of 5 replaces what a begin gives and keeps the rest.
  EXPECT_EQ(s.requests[0], (RequestSummary{"5", "t4", "t3", "PUT", "/c", 12, 404}));
  // Request 3 has no end and no response head, so its ended stays empty and its total and status
  // stay zero.
  EXPECT_EQ(s.requests[1], (RequestSummary{"3", "t2", "", "POST", "/b", 0, 0}));
}

// The status of a request depends on which records carry it and whether each value is a usable
// unsigned integer. Each case is read through both the session page and the request page, and the
// two must agree.
TEST(ReadSession, StatusRules) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    uint16_t status;
  } cases[] = {
      {"response head wins over end", {record("res_headers", "1", R"(,"status":404)"),
                                       record("end", "1", R"(,"status":200)")}, 404},
      {"end alone", {record("end", "1", R"(,"status":200)")}, 200},
      {"end without status", {record("end", "1", "")}, 0},
      {"later response head replaces", {record("res_headers", "1", R"(,"status":404)"),
                                        record("res_headers", "1", R"(,"status":201)")}, 201},
      {"response head without status resets", {record("res_headers", "1", R"(,"status":404)"),
                                                record("res_headers", "1", "")}, 0},
      {"low 16 bits", {record("end", "1", R"(,"status":65736)")}, 200},
      {"fraction", {record("end", "1", R"(,"status":200.5)")}, 0},
      {"whole double", {record("end", "1", R"(,"status":200.0)")}, 0},
      {"negative", {record("end", "1", R"(,"status":-1)")}, 0},
      {"string", {record("end", "1", R"(,"status":"200")")}, 0},
      {"beyond 64 bits", {record("end", "1", R"(,"status":18446744073709551816)")}, 0},
  };
  // A begin record comes first in every case, so the request exists and the status alone decides
  // the outcome.
  for (const Case& c : cases) {
    std::string text = begin("1", "t", "GET", "/") + "\n";
    for (const std::string& r : c.records) text += r + "\n";
    SessionContent s = read_session(text);
    ASSERT_EQ(s.requests.size(), 1u) << c.name;
    EXPECT_EQ(s.requests[0].status, c.status) << c.name;
    // The request page must give the same status as the row, so the two readers cannot drift apart
    // on these rules.
    std::optional<RequestDetail> d = read_request_detail(text, "1");
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, c.status) << c.name;
  }
}

// Only lines that parse as objects with a string t and a non-empty string req count. Every other
// line is passed over, and the lines around it still read.
TEST(ReadSession, ToleratesBrokenAndForeignLines) {
  std::string text = "not json\n"
                     "\n"
                     "\r\n"
                     "[1,2]\n"
                     "{\"t\":5,\"req\":\"9\"}\n"
                     "{\"t\":\"mystery\",\"req\":\"1\"}\n" +
                     record("end", "1", R"(,"status":500,"total":3,"ts":"early")") + "\n" +  // before its begin
                     begin("1", "t1", "GET", "/x") + "\r\n" +
                     R"({"t":"begin","req":"","ts":"t"})" + "\n" +                         // no id
                     R"({"t":"begin","req":2,"ts":"t"})" + "\n" +                          // id no string
                     R"({"t":"begin","req":"7","ts":1,"method":null,"path":["/"]})" + "\n" +  // wrong types
                     record("end", "1", R"(,"total":-5,"ts":7)") + "\n" +
                     begin("10", "t10", "GET", "/nul") + std::string(1, '\0') + "{}\n" +  // NUL and more after a record
                     R"({"t":"begin","req":"8","ts":"t","meth)";  // torn last line
  // The end of request 1 that comes before its begin is applied, but a later end of 1 with no
  // usable status, total or ts leaves the row with those fields empty, so that later end replaces
  // rather than merges.
  SessionContent s = read_session(text);
  // No line is a session record, so the header stays empty even though other lines around it are
  // broken.
  EXPECT_EQ(s.header, SessionHeaderMeta{});
  // Request 7's begin has a ts, method and path of the wrong types, yet it still makes a row; the
  // torn last line for request 8 makes none.
  ASSERT_EQ(ids(s.requests), (std::vector<std::string>{"1", "7"}));
  EXPECT_EQ(s.requests[0], (RequestSummary{"1", "t1", "", "GET", "/x", 0, 0}));
  // The fields of the wrong type are read as absent, not as errors, and the row shows them empty.
  EXPECT_EQ(s.requests[1], (RequestSummary{"7", "", "", "", "", 0, 0}));
  // A NUL byte and more text after a complete object make the whole line unreadable, so request 10
  // is not found at all.
  EXPECT_EQ(read_request_detail(text, "10"), std::nullopt);
}

// A request the client refused may be recorded without a path (its head
// was not read as far as the target) or with U+FFFD for the target's bytes
// that were not UTF-8: its row and page take method and path from the
// request line as it came, which the request's head records.
TEST(ReadSession, LostPathsComeFromTheRequestLine) {
  // Each case gives the begin record's method and path, the raw head as it came, and what the row
  // and page should show.
  struct Case {
    const char* name;
    std::string method, path;  // of the begin record
    std::string head;          // as it came
    std::string method_shown, path_shown;
  } cases[] = {
      {"a control byte in the target", "GET", "", "GET /\x1b[2J HTTP/1.1\r\n\r\n", "GET", "/\x1b[2J"},
      {"a target not UTF-8", "GET", "/caf\xEF\xBF\xBD", "GET /caf\xe9 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/caf\xe9"},
      {"a method not a token", "", "", "G\xffT /x HTTP/1.1\r\n\r\n", "G\xffT", "/x"},
      {"no target at all", "", "", "HELLO\r\n\r\n", "HELLO", ""},
      {"empty lines before the request line", "", "", "\r\n\nGET  /a  HTTP/1.1\r\n\r\n", "GET", "/a"},
      {"a path that is whole", "GET", "/ok", "GET /other HTTP/1.1\r\n\r\n", "GET", "/ok"},
      {"no head recorded", "GET", "", "", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request follows, so the test also checks that a head recovered for request 1 never
    // changes request 2's row.
    std::string text = begin("1", "t", c.method, c.path) + "\n" + begin("2", "t", "GET", "/next") + "\n";
    // The case with no head records none, and the begin record's values stand as they are.
    if (!c.head.empty()) text += b64_record("req_headers", "1", "pre", c.head) + "\n";
    // The expectations: leading empty lines and runs of spaces in the request line are skipped, a
    // begin path that is non-empty and has no U+FFFD is kept over the head's target, and a line
    // with no target gives an empty path.
    SessionContent s = read_session(text);
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[0].method, c.method_shown);
    EXPECT_EQ(s.requests[0].path, c.path_shown);
    EXPECT_EQ(s.requests[1].path, "/next");
    // The request page must recover the same method and path as the session row does.
    std::optional<RequestDetail> d = read_request_detail(text, "1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->method, c.method_shown);
    EXPECT_EQ(d->path, c.path_shown);
  }
}

// When a file holds several session records, the header comes from the last one only, even where
// that record has fewer fields than an earlier one.
TEST(ReadSession, LastSessionRecordWins) {
  std::string text = file({HEADER, R"({"t":"session","ts":"x"})"});
  EXPECT_EQ(read_session(text).header, (SessionHeaderMeta{"x", "", "", ""}));
  // Also when it cannot be read.
  text = file({HEADER, R"({"t":"session","ts":null})"});
  // The last session record's ts is null and not a string, and the test expects the whole header
  // empty, not the earlier record's values kept.
  EXPECT_EQ(read_session(text).header, SessionHeaderMeta{});
  // A session record with a name twice, parsed into a value, keeps the last.
  text = file({R"({"t":"session","ts":"a","ts":"b"})"});
  // The record names ts twice; the second value, b, is the one the header keeps.
  EXPECT_EQ(read_session(text).header.ts, "b");
}

// for_each_line splits on LF. A CR is removed only when it comes right before an LF. A final line
// without LF is still passed on, and a text ending in LF yields no extra empty line.
TEST(ReadSession, LineEnds) {
  std::vector<std::string> got;
  // Clears and refills the vector on each call, so each expectation sees only the lines of its own
  // text.
  auto collect = [&](std::string_view text) {
    got.clear();
    for_each_line(text, [&](std::string_view l) { got.emplace_back(l); });
    return got;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(collect(""), V{});
  EXPECT_EQ(collect("a"), V{"a"});
  EXPECT_EQ(collect("a\n"), V{"a"});
  EXPECT_EQ(collect("a\r\nb\r"), (V{"a", "b\r"}));
  // In "a\r\r\n\n" only the CR before the LF is dropped, giving "a\r", and the lone LF after it
  // gives an empty line.
  EXPECT_EQ(collect("a\r\r\n\n"), (V{"a\r", ""}));
  // A CR that is not followed by an LF stays inside the line.
  EXPECT_EQ(collect("x\ry\n"), V{"x\ry"});
}

// --- record fields ---------------------------------------------------------

// The scanner that reads the recorder's lines in place reads every line as
// the JSON parser does: the same fields, and no line the parser refuses.
TEST(RecordFields, ScannerReadsLinesAsTheParser) {
  // 3000 bytes of 0xfe encode to 4000 Base64 characters, a body line long enough to check in-place
  // reading.
  const std::string body = b64(std::string(3000, '\xfe'));
  // Each line is read by both the in-place scanner and the JSON parser. The lines cover spacing,
  // escapes, repeated members, number edge cases, nesting, trailing text, raw control and UTF-8
  // bytes, and things that are not objects.
  const std::string lines[] = {
      R"({"t":"res_body","req":"1","b64":")" + body + "\"}",
      R"({"t":"req_body","req":"1","kind":"pre","b64":"YWJj"})",
      R"( {"b64" : "YQ==" , "t":"res_body" ,"req":"1"} )",
      R"({"t":"res_body","req":"1","b64":"\u0059WJj"})",       // an escape in the Base64 text
      R"({"t":"res_body","req":"1","b64":"YWJ"})",              // not Base64
      R"({"t":"res_body","req":"1","b64":"YWJj","b64":7})",     // the last of repeated members wins
      R"({"t":"begin","t":"end","req":"1","status":200,"total":18446744073709551615})",
      R"({"t":"end","req":"1","status":18446744073709551616,"total":-0})",
      R"({"t":"end","req":"1","status":2e2,"total":1.0})",
      R"({"t":"begin","req":"\u0031","path":"/\ud83d\ude00\n\"\\\/","method":"\u00e9"})",
      R"({"t":"begin","req":"1","path":"/\ud83d"})",            // a lone surrogate
      R"({"t":"begin","req":"1","path":"/\udc00x"})",
      R"({"t":"begin","req":"1","path":"/\x"})",
      R"({"t":"begin","req":null,"ts":true,"method":false,"kind":5})",
      R"({"\u0074":"begin","req":"1"})",                        // an escaped member name
      R"({"t":"begin","req":"1","x":{"y":[1,2]}})",               // nested: read by the parser
      R"({"t":"begin","req":"1",})",
      R"({"t":"begin","req":"1"} x)",
      R"({"t":"begin","req":"1"}{})",
      R"({"t":"begin" "req":"1"})",
      R"({"t":"begin","req":01})",
      R"({"t":"begin","req":1.})",
      R"({"t":"begin","req":-})",
      R"({"t":"begin","req":tru})",
      R"({"t":"begin","req":"1)",
      R"({"t":"beg)" "\x01" R"(in"})",                             // a raw control character
      "{\"t\":\"begin\",\"path\":\"/\xd0\xb6\"}",                 // UTF-8 in a string
      "{\"t\":\"begin\",\"path\":\"/\xd0\"}",                      // a cut UTF-8 sequence
      "{\"t\":\"begin\",\"path\":\"/\xed\xa0\x80\"}",              // a surrogate in UTF-8
      "\xef\xbb\xbf{\"t\":\"begin\"}",                                // a byte-order mark
      std::string("{\"t\":\"begin\"}\0", 13),
      "{}",
      "[]",
      "\"text\"",
      "",
      "\r",
  };
  // Every field must match, including whether the line parsed at all, so the scanner can never
  // accept a line that the parser rejects.
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    RecordFields scanned = read_record_fields(line);
    RecordFields parsed = read_record_fields_parsed(line);
    EXPECT_EQ(scanned.parsed, parsed.parsed);
    EXPECT_EQ(scanned.object, parsed.object);
    EXPECT_EQ(scanned.t, parsed.t);
    EXPECT_EQ(scanned.req, parsed.req);
    EXPECT_EQ(scanned.kind, parsed.kind);
    EXPECT_EQ(scanned.ts, parsed.ts);
    EXPECT_EQ(scanned.method, parsed.method);
    EXPECT_EQ(scanned.path, parsed.path);
    EXPECT_EQ(scanned.status, parsed.status);
    EXPECT_EQ(scanned.total, parsed.total);
    EXPECT_EQ(scanned.b64.present, parsed.b64.present);
    EXPECT_EQ(scanned.b64.valid, parsed.b64.valid);
    EXPECT_EQ(scanned.b64.bytes, parsed.b64.bytes);
    // A Base64 member is either kept as an offset and length into the line or copied into text,
    // for example when it held an escape. This lambda gets its characters either way, so the
    // comparison does not depend on how each reader stored them.
    auto text = [&line](const Base64Member& m) {
      return m.in_place ? line.substr(m.at, m.length) : m.text;
    };
    EXPECT_EQ(text(scanned.b64), text(parsed.b64));
  }
  // The recorder's body lines are read in place.
  RecordFields big = read_record_fields(lines[0]);
  // Plain Base64 with no escapes is left in the line, not copied, and its decoded length is still
  // counted: 3000 bytes.
  EXPECT_TRUE(big.b64.in_place && big.b64.valid);
  EXPECT_EQ(big.b64.bytes, 3000u);
}

// --- request details -------------------------------------------------------

TEST(ReadRequestDetail, CollectsEveryRecordOfTheRequest) {
  // Request 2's records are interleaved with request 1's, so the page must pick out 1's records by
  // id and ignore 2's body.
  std::string text = file({
      HEADER,
      begin("1", "2025-01-01T00:00:00+00:00", "POST", "/api"),
      begin("2", "t", "GET", "/other"),
      record("req_headers", "1", R"(,"kind":"pre","b64":")" + b64("PRE1") + "\""),
      record("req_headers", "1", R"(,"kind":"pre","b64":")" + b64("PRE2") + "\""),
      record("req_headers", "1", R"(,"kind":"post","b64":")" + b64("POST") + "\""),
      record("req_headers", "1", R"(,"kind":"PRE","b64":")" + b64("dropped") + "\""),
      record("req_body", "1", R"(,"kind":"pre","b64":")" + b64("abc") + "\""),
      record("req_body", "2", R"(,"kind":"pre","b64":")" + b64("zzz") + "\""),
      record("req_body", "1", R"(,"kind":"pre","b64":")" + b64("def") + "\""),
      record("req_body", "1", R"(,"kind":"post","b64":")" + b64("ABC") + "\""),
      record("req_body", "1", R"(,"kind":"PRE","b64":")" + b64("dropped") + "\""),
      record("res_headers", "1", R"(,"status":201,"b64":")" + b64("HTTP/1.1 201 Created\r\n\r\n") + "\""),
      record("res_body", "1", R"(,"b64":")" + b64("he") + "\""),
      record("res_body", "1", R"(,"b64":")" + b64("llo") + "\""),
      record("end", "1", R"(,"status":500,"total":29,"ts":"2025-01-01T00:00:01+00:00")"),
  });
  std::optional<RequestDetail> d = read_request_detail(text, "1");
  ASSERT_TRUE(d);
  RequestDetail want;
  want.id = "1";
  want.started = "2025-01-01T00:00:00+00:00";
  want.ended = "2025-01-01T00:00:01+00:00";
  want.method = "POST";
  want.path = "/api";
  // Heads are not joined: the second pre head replaces the first. The kind "PRE" matches neither
  // kind, so that record changes nothing.
  want.req_headers_pre = "PRE2";
  want.req_headers_post = "POST";
  // Body pieces of one kind are joined in order, abc then def, while the "zzz" of request 2
  // between them is skipped.
  want.req_body_pre = whole("abcdef");
  want.req_body_post = whole("ABC");
  want.res_headers = "HTTP/1.1 201 Created\r\n\r\n";
  want.res_body = whole("hello");
  // The heads and bodies before and after the rules differ, so the request counts as changed.
  want.rules = RulesEffect::Changed;
  // The total and the end time come from the end record, which is the only record that carries
  // them.
  want.total = 29;
  // The response head's status, 201, wins over the 500 in the end record, as in the status rules
  // above.
  want.status = 201;
  EXPECT_EQ(*d, want);
}

// Any record whose req matches the id makes the request found, even with no begin record; without
// a begin the id, method and path stay empty.
TEST(ReadRequestDetail, FoundOrNot) {
  std::string only_body = file({record("res_body", "4", R"(,"b64":")" + b64("x") + "\"")});
  std::optional<RequestDetail> d = read_request_detail(only_body, "4");
  ASSERT_TRUE(d);
  // id is filled from a begin record, so a request known only from its body has an empty id.
  EXPECT_EQ(d->id, "");
  EXPECT_EQ(d->method, "");
  EXPECT_EQ(d->res_body, whole("x"));

  // A record of an unknown kind, or with a "t" that is no string, still
  // makes the request found.
  EXPECT_TRUE(read_request_detail(file({R"({"t":"odd","req":"4"})"}), "4"));
  // A record with no t at all still counts for finding the request.
  EXPECT_TRUE(read_request_detail(file({R"({"req":"4"})"}), "4"));

  std::string numbers = file({R"({"t":"begin","req":7,"ts":"t"})"});
  // Ids match only as exact strings: the number 7 and the string "07" both fail to match "7".
  EXPECT_FALSE(read_request_detail(numbers, "7"));
  EXPECT_FALSE(read_request_detail(file({begin("07", "t", "GET", "/")}), "7"));
  // An empty text has no records, so no request is found.
  EXPECT_FALSE(read_request_detail("", "1"));
  // The end record before the begin record still counts.
  std::optional<RequestDetail> early =
      read_request_detail(file({record("end", "1", R"(,"total":9,"ts":"e")"), begin("1", "s", "GET", "/")}), "1");
  // The end record is applied even though it comes first, and the later begin still fills the
  // start time.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->ended, "e");
  EXPECT_EQ(early->total, 9u);
  EXPECT_EQ(early->started, "s");
}

// A record whose b64 is not valid Base64, or is not a string, adds no bytes. For a head it
// replaces what came before with nothing; for a body the bytes already joined stay.
TEST(ReadRequestDetail, InvalidBase64GivesNoBytes) {
  std::string text = file({
      record("req_headers", "1", R"(,"kind":"pre","b64":")" + b64("HEAD") + "\""),
      record("req_headers", "1", R"(,"kind":"pre","b64":"TWF=")"),  // trailing bits
      record("req_body", "1", R"(,"kind":"pre","b64":")" + b64("ab") + "\""),
      record("req_body", "1", R"(,"kind":"pre","b64":"YWJj\n")"),
      record("req_body", "1", R"(,"kind":"pre","b64":5)"),
      record("res_headers", "1", R"(,"status":200)"),
  });
  // Here "TWF=" and the escaped newline after "YWJj" are invalid, and 5 is not a string.
  std::optional<RequestDetail> d = read_request_detail(text, "1");
  ASSERT_TRUE(d);
  // The invalid second head wipes out the valid HEAD before it, leaving the pre head empty.
  EXPECT_EQ(d->req_headers_pre, "");
  // The two invalid body pieces add nothing, and ab stays whole.
  EXPECT_EQ(d->req_body_pre, whole("ab"));
  // A response head record with no b64 gives an empty head, but its status still applies.
  EXPECT_EQ(d->res_headers, "");
  EXPECT_EQ(d->status, 200);
}

// Writes a session with the recorder's own line writers, using quotes, backslashes, control bytes,
// non-UTF-8 bytes and the largest total, and checks that the readers give every value back
// unchanged.
TEST(ReadRequestDetail, ReadsBackWhatTheRecorderWrites) {
  const std::string head("GET /\xff HTTP/1.1\r\nX: \x01\"\\\r\n\r\n");
  const std::string body("\0\x80\xfe binary", 10);
  std::string text = session_line("2025-03-14T09:26:53.5+03:00", "HTTP", "my \"host\"", 8080, "https://u/\x7f") +
                     begin_line("0042", "2025-03-14T09:26:54+03:00", "PATCH", "/p?q=\"<&>\"\\\n") +
                     req_headers_line("0042", "pre", head) + req_headers_line("0042", "post", head + "Y") +
                     req_body_line("0042", "pre", body) + req_body_line("0042", "post", body) +
                     req_body_line("0042", "post", body) + res_headers_line("0042", 0, "") +
                     res_body_line("0042", body) + end_line("0042", 0, 18446744073709551615ull, "2025-03-14T09:26:55Z");

  // read_session_header is given only the first line, the session record, and must unescape the
  // hostname and keep the 0x7f byte in the URL.
  EXPECT_EQ(read_session_header(std::string_view(text).substr(0, text.find('\n'))),
            (SessionHeaderMeta{"2025-03-14T09:26:53.5+03:00", "HTTP", "my \"host\"", "https://u/\x7f"}));
  SessionContent s = read_session(text);
  EXPECT_EQ(s.header.hostname, "my \"host\"");
  ASSERT_EQ(s.requests.size(), 1u);
  // The total keeps the full 64-bit maximum, and status 0 from both the response head and the end
  // shows as 0.
  EXPECT_EQ(s.requests[0], (RequestSummary{"0042", "2025-03-14T09:26:54+03:00", "2025-03-14T09:26:55Z", "PATCH",
                                           "/p?q=\"<&>\"\\\n", 18446744073709551615ull, 0}));

  std::optional<RequestDetail> d = read_request_detail(text, "0042");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->req_headers_pre, head);
  EXPECT_EQ(d->req_headers_post, head + "Y");
  EXPECT_EQ(d->req_body_pre, whole(body));
  // The post body is written twice, so the page joins both pieces.
  EXPECT_EQ(d->req_body_post, whole(body + body));
  // The post head has an extra Y, so the rules changed the request even though the pre and post
  // bodies hold the same bytes.
  EXPECT_EQ(d->rules, RulesEffect::Changed);
  EXPECT_EQ(d->res_headers, "");
  // The end record counts far more than was recorded.
  RecordedBody response = whole(body);
  // The end record's total is larger than the recorded body and the response head is empty, so the
  // body's whole size comes from the end record.
  response.whole = 18446744073709551615ull;
  EXPECT_EQ(d->res_body, response);
  // "42" is not "0042": leading zeros are part of the id.
  EXPECT_FALSE(read_request_detail(text, "42"));
}

// A request of which nothing after the rules was recorded never went to
// the local server: the client answered it itself, or has not sent it yet.
TEST(ReadRequestDetail, RequestsNotSentHaveNoVersionAfterTheRules) {
  // A request's effect is NotSent when no post head and no post body were recorded, whatever
  // response or end it has; one post record of either kind makes it None when it equals the pre
  // version.
  const std::string head = "GET /\x1b HTTP/1.1\r\n\r\n";
  const std::string refused = file({begin("1", "t", "GET", ""), b64_record("req_headers", "1", "pre", head),
                                    record("res_headers", "1", R"(,"status":400,"b64":"")"),
                                    record("end", "1", R"(,"status":400,"total":0,"ts":"e")")});
  const std::string waiting = file({begin("1", "t", "POST", "/up"), b64_record("req_headers", "1", "pre", head),
                                    b64_record("req_body", "1", "pre", "part")});
  const std::string sent = file({begin("1", "t", "POST", "/up"), b64_record("req_headers", "1", "pre", head),
                                 b64_record("req_headers", "1", "post", head)});
  // This file has no head at all: a post body alone is enough for the request to count as sent.
  const std::string body_sent = file({b64_record("req_body", "1", "pre", "a"), b64_record("req_body", "1", "post", "a")});
  EXPECT_EQ(read_request_detail(refused, "1")->rules, RulesEffect::NotSent);
  EXPECT_EQ(read_request_detail(waiting, "1")->rules, RulesEffect::NotSent);
  EXPECT_EQ(read_request_detail(sent, "1")->rules, RulesEffect::None);
  EXPECT_EQ(read_request_detail(body_sent, "1")->rules, RulesEffect::None);
}

// A body's whole size, where a head's Content-Length or the response's end
// record tells it and it is more than was recorded.
TEST(ReadRequestDetail, WholeSizesFromHeadsAndTheEnd) {
  const std::string response_head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";  // 40 bytes
  // Builds a request head with Host and the given header lines before the blank line that ends it,
  // so a case can place or omit Content-Length.
  auto request = [](std::string_view lines) { return "POST /up HTTP/1.1\r\nHost: h\r\n" + std::string(lines) + "\r\n"; };
  // Each case gives the whole sizes expected for the pre, post and response bodies; an empty
  // optional means no whole size is claimed.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::optional<uint64_t> pre, post, response;
  } cases[] = {
      {"an upload cut short",
       {b64_record("req_headers", "1", "pre", request("Content-Length: 100000000\r\n")),
        b64_record("req_body", "1", "pre", "abc"), R"({"t":"req_body_cut","req":"1","kind":"pre"})"},
       100000000, {}, {}},
      {"recorded whole", {b64_record("req_headers", "1", "pre", request("Content-Length: 3\r\n")),
                          b64_record("req_body", "1", "pre", "abc")}, {}, {}, {}},
      {"more recorded than declared: requests that followed on the connection",
       {b64_record("req_headers", "1", "pre", request("Content-Length: 1\r\n")), b64_record("req_body", "1", "pre", "abc")},
       {}, {}, {}},
      {"the same length twice", {b64_record("req_headers", "1", "pre", request("content-length: 9\r\nContent-Length:  9\r\n"))},
       9, {}, {}},
      {"lengths that differ", {b64_record("req_headers", "1", "pre", request("Content-Length: 9\r\nContent-Length: 8\r\n"))},
       {}, {}, {}},
      {"chunked", {b64_record("req_headers", "1", "pre", request("Transfer-Encoding: chunked\r\nContent-Length: 9\r\n"))},
       {}, {}, {}},
      {"a line after the head's end is no header",
       {b64_record("req_headers", "1", "pre", request("") + "Content-Length: 9\r\n")}, {}, {}, {}},
      {"the rules' length after them",
       {b64_record("req_headers", "1", "pre", request("Content-Length: 2\r\n")),
        b64_record("req_headers", "1", "post", request("Content-Length: 7\r\n")), b64_record("req_body", "1", "post", "ab")},
       2, 7, {}},
      {"a response of which nothing was kept",
       {record("res_headers", "1", R"(,"status":200,"b64":")" + b64(response_head) + "\""),
        R"({"t":"res_body_cut","req":"1"})", record("end", "1", R"(,"status":200,"total":1048616)")},
       {}, {}, 1048576},
      {"a response still coming", {record("res_headers", "1", R"(,"status":200,"b64":")" + b64(response_head) + "\""),
                                   b64_record("res_body", "1", "", "0123456789")}, {}, {}, 500},
      {"once it has ended, its end counts, not its head",
       {record("res_headers", "1", R"(,"status":200,"b64":")" + b64(response_head) + "\""),
        b64_record("res_body", "1", "", "0123456789"), record("end", "1", R"(,"status":200,"total":50)")},
       {}, {}, {}},
  };
  // Each case starts with a begin for POST, so the HEAD rule below does not apply here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = begin("1", "t", "POST", "/up") + "\n";
    for (const std::string& r : c.records) text += r + "\n";
    std::optional<RequestDetail> d = read_request_detail(text, "1");
    ASSERT_TRUE(d);
    // From the cases: a single Content-Length gives the whole size only when it is more than the
    // bytes recorded. Two equal values in any letter case and spacing count as one, two different
    // values or chunked give none, and a line after the blank line is not a header.
    EXPECT_EQ(d->req_body_pre.whole, c.pre);
    EXPECT_EQ(d->req_body_post.whole, c.post);
    // After an end, the response's whole size is the end total minus the head's length: 1048616 -
    // 40 = 1048576; 50 - 40 = 10 equals the recorded 10 bytes, so none is claimed. Before an end,
    // the head's Content-Length of 500 is used.
    EXPECT_EQ(d->res_body.whole, c.response);
  }
  // An answer to HEAD declares the length of a body it does not carry.
  std::string head_request = file({begin("1", "t", "HEAD", "/"),
                                   record("res_headers", "1", R"(,"status":200,"b64":")" + b64(response_head) + "\"")});
  // For a HEAD request the response's Content-Length describes no body, so no whole size is taken
  // from it.
  EXPECT_EQ(read_request_detail(head_request, "1")->res_body.whole, std::nullopt);
}

// Where the recorder cut a body short the page says so, and a difference
// between the request before and after the rules is claimed only where the
// recorded bytes show one. Pieces after a cut are not joined to the body,
// which would hide the gap.
TEST(ReadRequestDetail, CutBodiesAreMarkedAndNeverTakenForChanges) {
  // A cut mark is a separate record of type req_body_cut whose kind is pre or post, matched
  // exactly.
  const std::string pre_cut = R"({"t":"req_body_cut","req":"1","kind":"pre"})";
  const std::string post_cut = R"({"t":"req_body_cut","req":"1","kind":"post"})";
  auto pre = [](std::string_view bytes) { return b64_record("req_body", "1", "pre", bytes); };
  auto post = [](std::string_view bytes) { return b64_record("req_body", "1", "post", bytes); };
  // Each case lists body records after equal pre and post heads, so only the bodies decide the
  // effect.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    RecordedBody pre, post;
    RulesEffect rules;
  } cases[] = {
      {"both whole and the same", {pre("ab"), post("ab"), pre("cd"), post("cd")}, whole("abcd"), whole("abcd"),
       RulesEffect::None},
      {"both whole, one longer", {pre("ab"), post("abc")}, whole("ab"), whole("abc"), RulesEffect::Changed},
      {"pre cut, the rest left out, what was kept the same",
       {pre("ab"), post("ab"), pre_cut, pre("cd"), post("cd")}, cut_after("ab"), whole("abcd"), RulesEffect::Uncertain},
      {"pre cut, what was kept differs", {pre("ab"), post("ax"), pre_cut, post("cd")}, cut_after("ab"),
       whole("axcd"), RulesEffect::Changed},
      {"post cut past the whole pre", {pre("ab"), post("abc"), post_cut}, whole("ab"), cut_after("abc"),
       RulesEffect::Changed},
      {"post cut within the whole pre", {pre("abc"), post("ab"), post_cut}, whole("abc"), cut_after("ab"),
       RulesEffect::Uncertain},
      {"both cut", {pre("ab"), pre_cut, post("abc"), post_cut}, cut_after("ab"), cut_after("abc"),
       RulesEffect::Uncertain},
      {"cut before any byte", {pre_cut, post_cut}, cut_after(""), cut_after(""), RulesEffect::Uncertain},
      {"a mark of another kind is read as no mark",
       {pre("ab"), post("ab"), R"({"t":"req_body_cut","req":"1","kind":"PRE"})"}, whole("ab"), whole("ab"),
       RulesEffect::None},
  };
  // The expected effects: whole bodies compare exactly. A cut body whose kept bytes differ from
  // the other body, or are longer than the other whole body, is Changed. A cut body whose kept
  // bytes are a prefix of the other is Uncertain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = begin("1", "t", "POST", "/") + "\n" + b64_record("req_headers", "1", "pre", "H") + "\n" +
                       b64_record("req_headers", "1", "post", "H") + "\n";
    for (const std::string& r : c.records) text += r + "\n";
    std::optional<RequestDetail> d = read_request_detail(text, "1");
    ASSERT_TRUE(d);
    // For a cut body, the pieces recorded after the cut mark are left out, so the kept bytes end
    // at the mark.
    EXPECT_EQ(d->req_body_pre, c.pre);
    EXPECT_EQ(d->req_body_post, c.post);
    EXPECT_EQ(d->rules, c.rules);
    // Only request body cut marks appear here, so the response body must never be marked cut.
    EXPECT_FALSE(d->res_body.cut);
  }
  std::optional<RequestDetail> response =
      read_request_detail(file({b64_record("res_body", "1", "", "he"), R"({"t":"res_body_cut","req":"1"})",
                                b64_record("res_body", "1", "", "llo")}),
                          "1");
  ASSERT_TRUE(response);
  // "llo" comes after the response's cut mark and is not joined, so the body is "he", marked cut.
  EXPECT_EQ(response->res_body, cut_after("he"));
  // The session page's row is whole: only bodies are ever left out.
  EXPECT_EQ(read_session(file({begin("1", "t", "GET", "/"), R"({"t":"res_body_cut","req":"1"})",
                              record("end", "1", R"(,"status":200,"total":5,"ts":"e")")}))
                .requests[0],
            (RequestSummary{"1", "t", "e", "GET", "/", 5, 200}));
}

// Bodies are compared whole, also past the part a page shows, however the
// recorder cut them into pieces.
TEST(ReadRequestDetail, BodiesAreComparedBeyondWhatIsShown) {
  // Three times the shown size plus 7, filled with a repeating pattern of 23 letters, so the
  // bodies run well past the part a page shows.
  std::string body(3 * BODY_SHOWN_BYTES + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::string last_differs = body;
  // Only the last byte differs, far beyond the shown part, so a comparison of shown bytes alone
  // would miss it.
  last_differs.back() = '!';
  // Pieces of one size: compared as Base64 text; of sizes that differ:
  // compared as bytes.
  auto pieces = [](const std::string& kind, const std::string& bytes, size_t size) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += size) {
      out += b64_record("req_body", "1", kind, bytes.substr(at, size)) + "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string post;
    size_t pre_piece, post_piece;
    RulesEffect rules;
  } cases[] = {
      {"the same, pieces alike", body, 65536, 65536, RulesEffect::None},
      {"the same, pieces apart", body, 65536, 100000, RulesEffect::None},
      {"last byte, pieces alike", last_differs, 65536, 65536, RulesEffect::Changed},
      {"last byte, pieces apart", last_differs, 262144, 32768, RulesEffect::Changed},
  };
  // The pre body is always cut into pre_piece pieces and the post body into post_piece pieces, so
  // some cases compare pieces that line up and others pieces that do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = pieces("pre", body, c.pre_piece) + pieces("post", c.post, c.post_piece);
    std::optional<RequestDetail> d = read_request_detail(text, "1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rules, c.rules);
    // The size counts every recorded byte, while shown keeps only the first BODY_SHOWN_BYTES.
    EXPECT_EQ(d->req_body_pre.size, body.size());
    EXPECT_EQ(d->req_body_pre.shown, body.substr(0, BODY_SHOWN_BYTES));
    EXPECT_EQ(d->req_body_post.shown, c.post.substr(0, BODY_SHOWN_BYTES));
  }
}

// --- files -----------------------------------------------------------------

class SessionFiles : public RuntimeTest {
 protected:
  // Writes a file into this test's temporary directory and returns its full path.
  std::string put(const std::string& name, std::string_view content) {
    std::string path = dir / name;
    write_file(path, content);
    return path;
  }

  // Opens the file in append mode to add bytes at its end, the way a growing journal gets new
  // lines.
  static void append_file(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // Runs the asynchronous listing to completion. On an error it records a failure and returns no
  // rows, so later checks still run.
  std::vector<SessionSummary> list() {
    Result<std::vector<SessionSummary>> r = run(list_sessions(dir.path()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<SessionSummary>{};
  }

  static std::vector<std::string> ids_of(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const SessionSummary& r : rows) out.push_back(r.id);
    return out;
  }

  // A fresh temporary directory for each test, holding the session files it writes.
  TempDir dir;
};

// Only names ending in lowercase .jsonl with a non-empty, valid UTF-8 stem are listed. They are in
// descending byte order of the stem, which puts the later time-named file first; "..jsonl" gives
// the stem ".".
TEST_F(SessionFiles, ListingKeepsJsonlFilesNewestFirst) {
  for (const char* name : {"a.jsonl", "b.JSONL", ".jsonl", "notes.txt", "2024-01-01T10-00-00.jsonl",
                           "2024-01-02T09-00-00.jsonl", "my session.jsonl", "x.jsonl.bak", "x.", "..jsonl",
                           "\xff.jsonl", "ab.jsonl"}) {
    put(name, HEADER + "\n");
  }
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"my session", "ab", "a", "2024-01-02T09-00-00",
                                                      "2024-01-01T10-00-00", "."}));
}

// The header is read from the first line alone, and begin markers are counted as text, including
// in lines that do not parse and in a last line still being written.
TEST_F(SessionFiles, ListingReadsHeaderAndCountsBeginMarkers) {
  put("1-full.jsonl", file({HEADER, begin("1", "t", "GET", "/"), begin("1", "t", "GET", "/"),
                            begin("1", "t", "GET", "/"), R"({"t": "begin","req":"2"})",
                            R"(not json, both markers: "t":"begin" "t": "begin")"}) +
                          R"({"t":"begin","req":"3","ts":")");  // still being written
  // The session record is not on the first line, so these two rows get empty headers.
  put("2-not-json.jsonl", file({"garbage", HEADER}));
  put("3-empty-first.jsonl", file({"", HEADER}));
  // Its first line is a begin, so the row takes that begin's ts as its time and counts one marker.
  put("4-begin-first.jsonl", file({begin("1", "T0", "GET", "/")}));
  put("5-empty.jsonl", "");
  // The file holds a byte that is not UTF-8, and the expected row has an empty header and zero
  // markers even though its first line is a valid header.
  put("6-not-utf8.jsonl", file({HEADER, begin("1", "t", "GET", "/\xff")}));
  put("7-crlf.jsonl", HEADER + "\r\n" + begin("1", "t", "GET", "/") + "\r\n");
  // A directory, a FIFO and a symbolic link with the .jsonl suffix are still listed, each with an
  // empty header and no markers.
  std::filesystem::create_directory(dir / "8-directory.jsonl");
  ASSERT_EQ(::mkfifo((dir / "9-fifo.jsonl").c_str(), 0600), 0);
  // A link to a session file elsewhere is not followed.
  TempDir elsewhere;
  write_file(elsewhere / "secret.jsonl", file({HEADER, begin("1", "t", "GET", "/")}));
  std::filesystem::create_symlink(elsewhere / "secret.jsonl", dir / "10-link.jsonl");

  const SessionHeaderMeta h{"2025-03-14T09:26:53+03:00", "HTTP", "demo", "https://x.example"};
  // Builds a listing row from an id, a header's four fields and a marker count.
  auto row = [](std::string id, const SessionHeaderMeta& m, uint64_t n) {
    return SessionSummary{std::move(id), m.ts, m.proto, m.hostname, m.remote_url, n};
  };
  // Rows follow descending byte order of the names: "10-link" comes after "2-not-json" and before
  // "1-full", because the second byte '0' is greater than '-' and less than '-' of nothing else
  // here.
  std::vector<SessionSummary> want = {
      row("9-fifo", {}, 0),
      row("8-directory", {}, 0),
      row("7-crlf", h, 1),
      row("6-not-utf8", {}, 0),
      row("5-empty", {}, 0),
      row("4-begin-first", {"T0", "", "", ""}, 1),
      row("3-empty-first", {}, 0),
      row("2-not-json", {}, 0),
      row("10-link", {}, 0),
      row("1-full", h, 6),
  };
  EXPECT_EQ(list(), want);
}

// A directory that does not exist and a path that is a regular file both list as an empty result,
// not as errors.
TEST_F(SessionFiles, MissingDirectoryListsNothing) {
  Result<std::vector<SessionSummary>> r = run(list_sessions(dir / "nope"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  put("file", "x");
  r = run(list_sessions(dir / "file"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// The file ends with a torn end record for request 2. Loading from disk must give the same header,
// rows and request page as the in-memory readers, and the torn line adds nothing.
TEST_F(SessionFiles, LoadingMatchesTheTextReaders) {
  std::string text = file({HEADER, begin("1", "t", "GET", "/a"), begin("2", "t", "GET", "/b"),
                           record("res_body", "2", R"(,"b64":")" + b64("body") + "\"")}) +
                     "{\"t\":\"end\",\"req\":\"2\",\"sta";
  std::string path = put("s.jsonl", text);
  Result<SessionContent> s = run(load_session(path));
  ASSERT_TRUE(s.ok());
  SessionContent expected = read_session(text);
  EXPECT_EQ(s->header, expected.header);
  EXPECT_EQ(s->requests, expected.requests);
  EXPECT_EQ(s->requests.size(), 2u);

  // Loading one request's page from the file must equal read_request_detail on the same text.
  Result<std::optional<RequestDetail>> d = run(load_request_detail(path, "2"));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ(**d, *read_request_detail(text, "2"));
  // An id with no records is not an error: the load succeeds with an empty result.
  Result<std::optional<RequestDetail>> none = run(load_request_detail(path, "3"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SessionFiles, LinesAcrossReadPieces) {
  // A body line longer than one read, and a CR LF split between two reads.
  std::string big(200000, 'x');
  std::string line1 = record("res_body", "1", R"(,"b64":")" + b64(big) + "\"");
  // With SESSION_READ_BYTES - 1 spaces, the CR is the last byte of the first read and its LF the
  // first byte of the next, so the CR LF is split between reads.
  std::string pad = std::string(SESSION_READ_BYTES - 1, ' ');  // the CR lands on the last byte of the first read
  // The big body line also spans more than one read, and the last line ends in CR LF.
  std::string text = pad + "\r\n" + line1 + "\n" + begin("1", "t", "GET", "/") + "\r\n";
  std::string path = put("big.jsonl", text);
  Result<std::optional<RequestDetail>> d = run(load_request_detail(path, "1"));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->res_body, whole(big));
  EXPECT_EQ((*d)->method, "GET");

  std::vector<std::string> lines;
  // for_each_file_line must join a line across reads and drop a CR whose LF came in the next read.
  ASSERT_TRUE(for_each_file_line(path, [&](std::string_view l) { lines.emplace_back(l); }).ok());
  ASSERT_EQ(lines.size(), 3u);
  // The first line is the spaces alone: the CR before the split LF was removed.
  EXPECT_EQ(lines[0], pad);
  EXPECT_EQ(lines[1], line1);
}

// The page of a request with a large body reads the part it shows, not the
// body: once the file's index exists, what is read is about the shown part
// (a third more as Base64) and the request's small records.
TEST_F(SessionFiles, LargeBodyPageReadsWhatItShows) {
  // 24 times the shown size, written in 32768-byte response body records, with a 26-letter pattern
  // so that the shown part can be checked byte for byte.
  std::string body(24 * BODY_SHOWN_BYTES, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string text = HEADER + "\n" + begin_line("1", "t", "GET", "/big") + req_headers_line("1", "pre", "H") +
                     req_headers_line("1", "post", "H") + res_headers_line("1", 200, "HTTP/1.1 200 OK\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += 32768) text += res_body_line("1", std::string_view(body).substr(at, 32768));
  text += end_line("1", 200, body.size(), "e") + begin_line("2", "t", "GET", "/small") + end_line("2", 204, 0, "e");
  std::string path = put("big.jsonl", text);

  // The first pass builds the file's index; the second reuses it, and only then is the amount read
  // checked.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ReadStats stats;
    Result<std::optional<RequestDetail>> d = load_request_detail_now(path, "1", &stats);
    ASSERT_TRUE(d.ok()) << d.error().describe();
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ((*d)->res_body.size, body.size());
    EXPECT_EQ((*d)->res_body.shown, body.substr(0, BODY_SHOWN_BYTES));
    EXPECT_FALSE((*d)->res_body.cut);
    EXPECT_EQ(stats.index, pass == 0 ? IndexUse::Built : IndexUse::Reused);
    if (pass == 1) {
      // With the index reused, what is read is bounded by the shown part as Base64, four thirds of
      // it, plus 64 KiB for the small records.
      EXPECT_LT(stats.bytes_read, BODY_SHOWN_BYTES * 4 / 3 + 64 * 1024);
    }
  }
  // Another request of the same file reads its own records only.
  ReadStats stats;
  // Request 2 has only a begin and an end, so with the index reused its page reads under 4 KiB,
  // not the large body before it.
  Result<std::optional<RequestDetail>> small = load_request_detail_now(path, "2", &stats);
  ASSERT_TRUE(small.ok() && small->has_value());
  EXPECT_EQ((*small)->status, 204);
  EXPECT_EQ(stats.index, IndexUse::Reused);
  EXPECT_LT(stats.bytes_read, 4096u);
}

// The index of a file is kept while the file does not change, takes in the
// lines added to it (a last line being written included, once it ends), and
// is built anew when the file is rewritten.
TEST_F(SessionFiles, IndexIsKeptWhileTheFileOnlyGrows) {
  // A short file with one complete request, enough for a small index.
  const std::string first = file({HEADER, begin("1", "t1", "GET", "/a"), record("end", "1", R"(,"status":200,"total":1,"ts":"e")")});
  std::string path = put("grow.jsonl", first);
  auto load = [&](ReadStats& stats) {
    Result<SessionContent> s = load_session_now(path, &stats);
    EXPECT_TRUE(s.ok());
    return s.ok() ? ids(s->requests) : std::vector<std::string>{};
  };
  using Ids = std::vector<std::string>;
  ReadStats built, reused, grown, torn, completed, rewritten;
  EXPECT_EQ(load(built), Ids{"1"});
  EXPECT_EQ(built.index, IndexUse::Built);
  EXPECT_EQ(load(reused), Ids{"1"});
  EXPECT_EQ(reused.index, IndexUse::Reused);
  // Reusing the index of an unchanged file reads fewer than 200 index bytes.
  EXPECT_LT(reused.index_bytes_read, 200u);

  const std::string added = begin("2", "t2", "GET", "/b") + "\n";
  append_file(path, added);
  EXPECT_EQ(load(grown), (Ids{"1", "2"}));
  EXPECT_EQ(grown.index, IndexUse::Extended);
  // After an append, the index is extended by reading about the appended bytes, not the file
  // again.
  EXPECT_LT(grown.index_bytes_read, added.size() + 200);

  // A begin record still being written is not a row yet; a complete one
  // without its LF is, and is indexed once its LF comes. (A short one and
  // a long one: the reader keeps either while it reads.)
  const std::string third = begin("3", "t3", "GET", "/c");
  // The begin record is added in three pieces: 12 bytes, then 20, then the rest. The first two
  // leave a torn line that is no row yet.
  append_file(path, third.substr(0, 12));
  EXPECT_EQ(load(torn), (Ids{"1", "2"}));
  append_file(path, third.substr(12, 20));
  EXPECT_EQ(load(torn), (Ids{"1", "2"}));
  append_file(path, third.substr(32));
  // The record is complete but has no LF; it already makes a row and a readable page.
  EXPECT_EQ(load(completed), (Ids{"1", "2", "3"}));
  Result<std::optional<RequestDetail>> unfinished = load_request_detail_now(path, "3");
  ASSERT_TRUE(unfinished.ok() && unfinished->has_value());
  EXPECT_EQ((*unfinished)->path, "/c");
  append_file(path, "\n");
  ReadStats after_lf;
  EXPECT_EQ(load(after_lf), (Ids{"1", "2", "3"}));
  // Once its LF arrives, the line joins the index through another extension rather than a rebuild.
  EXPECT_EQ(after_lf.index, IndexUse::Extended);

  // Rewritten in place, longer than before: not taken for an append.
  write_file(path, file({HEADER, begin("9", "t9", "GET", "/z"), begin("8", "t8", "GET", "/y"),
                         begin("7", "t7", "GET", "/x"), begin("6", "t6", "GET", "/w")}));
  EXPECT_EQ(load(rewritten), (Ids{"9", "8", "7", "6"}));
  EXPECT_EQ(rewritten.index, IndexUse::Built);
  // Replaced by another file of that name.
  std::string other = put("other.jsonl", file({begin("5", "t5", "GET", "/v")}));
  // Renaming another file over the path replaces the file, and its index is built anew.
  std::filesystem::rename(other, path);
  ReadStats replaced;
  EXPECT_EQ(load(replaced), Ids{"5"});
  EXPECT_EQ(replaced.index, IndexUse::Built);
}

// Lowers the bound on what the indexes kept hold together, while it lives.
struct IndexBound {
  // Holds the process-wide index cache to a smaller bound for as long as the object lives, and
  // restores the saved bound when it is destroyed.
  explicit IndexBound(size_t bytes) : saved(IndexCache::process().max_index_bytes) {
    IndexCache::process().max_index_bytes = bytes;
  }
  ~IndexBound() { IndexCache::process().max_index_bytes = saved; }
  size_t saved;
};

// Every session's index is kept while its file is unchanged, however many
// files are read in turn; past the bound on what they hold together, the
// least recently used are dropped, never the one just read.
TEST_F(SessionFiles, EveryIndexIsKeptWithinTheBound) {
  // Eight files of 50 begin records each, with the file's number as the path, so each index is
  // non-trivial.
  constexpr int FILES = 8;
  std::vector<std::string> paths;
  for (int f = 0; f < FILES; ++f) {
    std::string text = HEADER + "\n";
    const std::string name = std::to_string(f);
    for (int r = 0; r < 50; ++r) text += begin_line(std::to_string(r), "t", "GET", name);
    paths.push_back(put(std::to_string(f) + ".jsonl", text));
  }
  auto use = [&](const std::string& path) {
    ReadStats stats;
    Result<std::optional<RequestDetail>> d = load_request_detail_now(path, "7", &stats);
    EXPECT_TRUE(d.ok() && d->has_value());
    return stats.index;
  };
  // The first round builds every index, and the second reuses all eight, so the default bound
  // holds them together.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) EXPECT_EQ(use(path), round == 0 ? IndexUse::Built : IndexUse::Reused) << path;
  }
  // With room for one, each file read in turn pushes the last one out.
  IndexBound one(1);
  EXPECT_EQ(use(paths[0]), IndexUse::Reused);
  EXPECT_EQ(use(paths[1]), IndexUse::Built);
  EXPECT_EQ(use(paths[1]), IndexUse::Reused);
  EXPECT_EQ(use(paths[0]), IndexUse::Built);
}

// Pages of several files read at once, from several threads, while one
// file grows: each reading sees the file as it was at some moment (rows
// only ever added), and the indexes of the files beyond the bound are
// dropped and built again meanwhile, also while a page still reads one.
TEST_F(SessionFiles, ReadersAtOnceWhileAFileGrows) {
  // A 4096-byte bound is too small for six indexes, so indexes are dropped and rebuilt while the
  // threads read.
  IndexBound tight(4096);
  constexpr int FILES = 6;
  constexpr int ADDED = 2000;
  std::vector<std::string> paths;
  for (int f = 0; f < FILES; ++f) paths.push_back(put(std::to_string(f) + ".jsonl", file({HEADER, begin("1", "t", "GET", "/")})));
  const std::string growing = paths[0];
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each thread starts at a different file, so threads read different files at the same moment.
    readers.emplace_back([&, t] {
      size_t seen = 0;
      // Each thread reads at least 20 times and keeps going until the writer has finished.
      for (int i = 0; !done || i < 20; ++i) {
        const std::string& path = paths[static_cast<size_t>(t + i) % paths.size()];
        Result<SessionContent> s = load_session_now(path);
        Result<std::optional<RequestDetail>> d = load_request_detail_now(path, "1");
        // Request 1 is the first begin in every file, so each page read must find it with method
        // GET, whatever is appended.
        if (!s.ok() || !d.ok() || !d->has_value() || (*d)->method != "GET") ++failures;
        if (s.ok() && path == growing) {
          // Rows of the growing file are only ever added, so the count one thread sees must never
          // go down.
          if (s->requests.size() < seen) ++failures;
          seen = s->requests.size();
        }
        // Every seventh pass also lists the directory while the files are being read and grown.
        if (i % 7 == 0 && !list_sessions_now(dir.path()).ok()) ++failures;
      }
    });
  }
  // The appended ids end in "n", so they never clash with request 1.
  for (int i = 0; i < ADDED; ++i) append_file(growing, begin_line(std::to_string(i) + "n", "t", "GET", "/n"));
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  Result<SessionContent> last = load_session_now(growing);
  ASSERT_TRUE(last.ok());
  // After the writer is done, every appended begin and the first request make 2001 rows.
  EXPECT_EQ(last->requests.size(), static_cast<size_t>(ADDED + 1));
}

// Lines that would cost far more to read than any line the recorder
// writes are skipped as broken, and the rest of the file reads as before.
// Each of them would otherwise be a begin record (or the header).
TEST_F(SessionFiles, DeepAndOversizedLinesAreSkipped) {
  // A line nested a million levels deep, which would be a begin record of request 8 if it were
  // read.
  const std::string deep =
      R"({"t":"begin","req":"8","ts":"t","x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  // Its path alone is MAX_SESSION_LINE_BYTES long, so the line is longer than the bound on a line.
  const std::string huge = begin("9", "t", "GET", "/" + std::string(MAX_SESSION_LINE_BYTES, 'p'));
  const std::string huge_header = R"({"t":"session","ts":"T","pad":")" + std::string(MAX_SESSION_LINE_BYTES, ' ') + "\"}";
  const std::string middle = file({begin("1", "t1", "GET", "/a"), deep, begin("2", "t2", "GET", "/b"),
                                   record("end", "2", R"(,"status":204,"total":0,"ts":"t3")")});
  const SessionHeaderMeta h{"2025-03-14T09:26:53+03:00", "HTTP", "demo", "https://x.example"};
  struct Case {
    const char* name;
    std::string text;
    SessionHeaderMeta header;
    // In both cases the oversized lines add no marker, while begin 1, the deep line and begin 2
    // give the expected 3.
    uint64_t markers;  // begin markers the index counts: the deep line's too
  } cases[] = {
      {"an oversized line in the middle and one without its LF at the end",
       file({HEADER, huge}) + middle + huge, h, 3},
      {"an oversized first line", file({huge_header}) + middle, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sessions;
    std::string path = sessions / "s.jsonl";
    write_file(path, c.text);

    Result<SessionContent> s = load_session_now(path);
    ASSERT_TRUE(s.ok()) << s.error().describe();
    // An oversized session record gives no header, while the rest of the file still reads.
    EXPECT_EQ(s->header, c.header);
    ASSERT_EQ(ids(s->requests), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(s->requests[1], (RequestSummary{"2", "t2", "t3", "GET", "/b", 0, 204}));
    // The in-memory reader must skip the same lines and give the same header and rows as loading
    // the file.
    SessionContent in_memory = read_session(c.text);
    EXPECT_EQ(in_memory.header, c.header);
    EXPECT_EQ(in_memory.requests, s->requests);

    // Request 9 is found only in the oversized lines, so it is not found at all.
    Result<std::optional<RequestDetail>> skipped = load_request_detail_now(path, "9");
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped->has_value());
    EXPECT_FALSE(read_request_detail(c.text, "8").has_value());
    EXPECT_FALSE(read_request_detail(c.text, "9").has_value());
    EXPECT_EQ(read_request_detail(c.text, "2")->status, 204);

    // The listing reads the same header and counts markers under the same rules as the session
    // page.
    Result<std::vector<SessionSummary>> listed = list_sessions_now(sessions.path());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], (SessionSummary{"s", c.header.ts, c.header.proto, c.header.hostname,
                                            c.header.remote_url, c.markers}));
  }
}

// Each path that is missing, is not a regular file, is not UTF-8 or is a link must fail both
// loaders with the same error message.
TEST_F(SessionFiles, UnreadableFilesAreErrors) {
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"missing", dir / "missing.jsonl", "No such file or directory"},
      {"directory", dir / "d.jsonl", "Is a directory"},
      {"not UTF-8", put("bad.jsonl", HEADER + "\n\xc3\x28\n"), "stream did not contain valid UTF-8"},
      {"fifo", dir / "f.jsonl", "not a regular file"},
      {"link to a file elsewhere", dir / "link.jsonl", "Too many levels of symbolic links"},
  };
  TempDir elsewhere;
  write_file(elsewhere / "secret.jsonl", file({HEADER, begin("1", "t", "GET", "/")}));
  // A link to a session file elsewhere fails to load with this error, even though the listing
  // shows the link as an empty row.
  std::filesystem::create_symlink(elsewhere / "secret.jsonl", dir / "link.jsonl");
  std::filesystem::create_directory(dir / "d.jsonl");
  ASSERT_EQ(::mkfifo((dir / "f.jsonl").c_str(), 0600), 0);
  // Both the session page and the request page are checked, so neither loader can open a path that
  // the other refuses.
  for (const Case& c : cases) {
    Result<SessionContent> s = run(load_session(c.path));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    Result<std::optional<RequestDetail>> d = run(load_request_detail(c.path, "1"));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vostrelin::inspector
