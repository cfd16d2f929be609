// The request-head tokenizer: each case is parsed whole and then grown one
// byte at a time, where every shorter prefix must be Partial (or already
// Invalid, for invalid heads) and never Complete; the reader that goes on
// where it stopped, fed the same bytes one at a time, must read the same.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/http_head.h"

namespace vostrelin {
namespace {

using S = HttpHeadStatus;

// One table row. A null method or target is not checked, and headers are compared only when the
// row is Complete.
struct Case {
  const char* name;
  std::string bytes;
  S status;
  size_t length = 0;  // Complete only; 0: the whole input
  const char* method = nullptr;
  const char* target = nullptr;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Maps a status to its name so failures print text; any status other than Complete or Partial
// prints "Invalid".
std::string show(S s) { return s == S::Complete ? "Complete" : s == S::Partial ? "Partial" : "Invalid"; }

// Runs one case three ways with slot_count header slots: the whole input, every shorter prefix,
// and the incremental reader fed growing prefixes.
void check(const Case& c, size_t slot_count) {
  std::vector<HttpHeaderField> slots(slot_count);
  HttpRequestHead head = parse_request_head(c.bytes, slots);
  ASSERT_EQ(show(head.status), show(c.status)) << c.name;
  // A length of 0 in the row stands for the whole input, so for "simple" it is the full 32 bytes.
  const size_t length = c.length != 0 ? c.length : c.bytes.size();
  if (c.status == S::Complete) {
    EXPECT_EQ(head.length, length) << c.name;
  }
  // The method is checked even on Partial or Invalid rows that give one, as "cut after the target"
  // expects "GET" while Partial.
  if (c.method != nullptr) {
    ASSERT_TRUE(head.method) << c.name;
    EXPECT_EQ(*head.method, c.method) << c.name;
  }
  if (c.target != nullptr) {
    ASSERT_TRUE(head.target) << c.name;
    EXPECT_EQ(*head.target, c.target) << c.name;
  }
  if (c.status == S::Complete) {
    ASSERT_EQ(head.headers.size(), c.headers.size()) << c.name;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(head.headers[i].name, c.headers[i].first) << c.name;
      EXPECT_EQ(head.headers[i].value, c.headers[i].second) << c.name;
    }
  }

  // Byte by byte: the first prefix that is not Partial must give the whole
  // input's verdict (Complete only once the whole head is there).
  for (size_t n = 0; n < c.bytes.size(); ++n) {
    // n runs from 0 to one less than the input size, so the whole input itself is not parsed again
    // here.
    HttpRequestHead part = parse_request_head(std::string_view(c.bytes).substr(0, n), slots);
    // Partial prefixes are passed over. The first prefix with a verdict must agree with the whole
    // input, and a Complete one must report the same length; this is how the extra "BODY" is shown
    // not to count.
    if (part.status == S::Partial) continue;
    EXPECT_EQ(show(part.status), show(c.status)) << c.name << " after " << n << " bytes";
    if (part.status == S::Complete) {
      EXPECT_EQ(part.length, length) << c.name;
    }
    break;
  }

  // Read on as the bytes arrive, one at a time: the same verdict, reached
  // at the same byte, and the same parts.
  HttpHeadReader reader(slot_count);
  // The reader writes its fields into its own slots, apart from those the one-shot parse filled.
  std::vector<HttpHeaderField> grown(slot_count);
  S status = S::Partial;
  size_t reads = 0;
  // Calls start with the empty prefix and stop at the first verdict other than Partial; reads
  // counts every call, the empty one included.
  for (size_t n = 0; n <= c.bytes.size() && status == S::Partial; ++n, ++reads) {
    status = reader.read(std::string_view(c.bytes).substr(0, n), grown);
  }
  // Builds the head from the full bytes and the slots the reader filled.
  HttpRequestHead read = reader.head(c.bytes, grown);
  EXPECT_EQ(show(read.status), show(head.status)) << c.name;
  if (head.status == S::Complete) {
    // Complete must come exactly at the prefix of head.length bytes. Counting the empty call, that
    // is call head.length + 1, so 33 calls for the 32-byte "simple".
    EXPECT_EQ(reads, head.length + 1) << c.name;
  }
  // Every field is compared, for Partial and Invalid heads too, so stopping and resuming keeps the
  // same parts.
  EXPECT_EQ(read.length, head.length) << c.name;
  EXPECT_EQ(read.method, head.method) << c.name;
  EXPECT_EQ(read.target, head.target) << c.name;
  EXPECT_EQ(read.minor_version, head.minor_version) << c.name;
  EXPECT_EQ(read.out_of_slots, head.out_of_slots) << c.name;
  ASSERT_EQ(read.headers.size(), head.headers.size()) << c.name;
  for (size_t i = 0; i < head.headers.size(); ++i) {
    EXPECT_EQ(read.headers[i].name, head.headers[i].name) << c.name;
    EXPECT_EQ(read.headers[i].value, head.headers[i].value) << c.name;
  }
}

// Builds count header lines named X-0, X-1 and so on, each with value v; for example, lines(2) is
// "X-0: v\r\nX-1: v\r\n".
std::string lines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s;
}

// The name and value pairs that lines(count) produces, in the same order.
std::vector<std::pair<std::string, std::string>> fields(int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; ++i) out.emplace_back("X-" + std::to_string(i), "v");
  return out;
}

TEST(HttpHead, Table) {
  const std::string simple = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"simple", simple, S::Complete, 0, "GET", "/a?b=1", {{"Host", "x"}}},
      {"body after the head is not counted", simple + "BODY", S::Complete, simple.size(), "GET", "/a?b=1",
       {{"Host", "x"}}},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", S::Complete, 0, "GET", "/"},
      {"bare LF line ends", "GET / HTTP/1.1\nA: 1\n\n", S::Complete, 0, "GET", "/", {{"A", "1"}}},
      {"mixed line ends", "GET / HTTP/1.1\r\nA: 1\n\r\n", S::Complete, 0, "GET", "/", {{"A", "1"}}},
      {"leading empty lines skipped", "\r\n\nGET / HTTP/1.1\r\n\r\n", S::Complete, 0, "GET", "/"},
      {"any method token", "PROPFIND /x HTTP/1.1\r\n\r\n", S::Complete, 0, "PROPFIND", "/x"},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", S::Complete, 0, "get", "/"},
      {"odd token method", "F!#$%&'*+-.^_`|~0 / HTTP/1.1\r\n\r\n", S::Complete, 0, "F!#$%&'*+-.^_`|~0", "/"},
      {"runs of spaces", "GET   /x   HTTP/1.1\r\n\r\n", S::Complete, 0, "GET", "/x"},
      {"absolute target", "GET http://h/p HTTP/1.1\r\n\r\n", S::Complete, 0, "GET", "http://h/p"},
      {"obs-text in target and value", "GET /\xd0\xb9 HTTP/1.1\r\nA: \xff\xfe\r\n\r\n", S::Complete, 0, "GET",
       "/\xd0\xb9", {{"A", "\xff\xfe"}}},
      {"value white space trimmed", "GET / HTTP/1.1\r\nA:  \t v w \t \r\nB:\r\n\r\n", S::Complete, 0, "GET", "/",
       {{"A", "v w"}, {"B", ""}}},
      {"any minor version", "GET / HTTP/1.9\r\n\r\n", S::Complete, 0, "GET", "/"},

      {"empty", "", S::Partial},
      {"only empty lines", "\r\n\r\n", S::Partial},
      {"cut in the method", "GE", S::Partial},
      {"cut after the target", "GET /x", S::Partial, 0, "GET"},
      {"cut in the version", "GET /x HTTP/1", S::Partial, 0, "GET", "/x"},
      {"cut before the blank line", "GET / HTTP/1.1\r\nA: 1\r\n", S::Partial, 0, "GET", "/"},
      {"cut after CR", "GET / HTTP/1.1\r\nA: 1\r\n\r", S::Partial, 0, "GET", "/"},

      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::Invalid},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", S::Invalid},
      {"lower-case protocol", "GET / http/1.1\r\n\r\n", S::Invalid},
      {"no version", "GET /\r\n\r\n", S::Invalid},
      {"leading space", " GET / HTTP/1.1\r\n\r\n", S::Invalid},
      {"NUL in method", std::string("G\0T / HTTP/1.1\r\n\r\n", 18), S::Invalid},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", S::Invalid},
      {"DEL in target", "GET /\x7f HTTP/1.1\r\n\r\n", S::Invalid},
      {"space after version", "GET / HTTP/1.1 \r\n\r\n", S::Invalid},
      {"CR without LF", "GET / HTTP/1.1\rA: 1\r\n\r\n", S::Invalid},
      {"CR without LF in empty lines", "\rGET / HTTP/1.1\r\n\r\n", S::Invalid},
      {"space before colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", S::Invalid},
      {"empty name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", S::Invalid},
      {"no colon", "GET / HTTP/1.1\r\nAB\r\n\r\n", S::Invalid},
      {"folded line", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", S::Invalid},
      {"control byte in value", "GET / HTTP/1.1\r\nA: 1\x01\r\n\r\n", S::Invalid},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 23), S::Invalid},
      {"CR inside value", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", S::Invalid},
  };
  // Every row uses 32 slots, far more than any row's header lines.
  for (const Case& c : cases) check(c, 32);
}

// Each header line takes one slot: a line beyond the slot count makes the head Invalid, and more
// slots let the same head through.
TEST(HttpHead, SlotCountLimitsHeaderLines) {
  std::string head32 = "GET / HTTP/1.1\r\n" + lines(32) + "\r\n";
  std::string head33 = "GET / HTTP/1.1\r\n" + lines(33) + "\r\n";
  check({"32 lines in 32 slots", head32, S::Complete, 0, "GET", "/", fields(32)}, 32);
  check({"33 lines in 32 slots", head33, S::Invalid}, 32);
  check({"33 lines in 64 slots", head33, S::Complete, 0, "GET", "/", fields(33)}, 64);
  check({"one line, no slots", "GET / HTTP/1.1\r\nA: 1\r\n\r\n", S::Invalid}, 0);
  // With no slots, a head without header lines still completes: 16 bytes of request line plus 2
  // for the blank line give 18.
  check({"no lines, no slots", "GET / HTTP/1.1\r\n\r\n", S::Complete, 18, "GET", "/"}, 0);

  // The 33rd line is refused as soon as it begins, before its end arrives,
  // and the head says why.
  std::vector<HttpHeaderField> slots(32);
  // The first byte of a 33rd line, "X", is enough to refuse the head, and out_of_slots is set.
  HttpRequestHead over = parse_request_head("GET / HTTP/1.1\r\n" + lines(32) + "X", slots);
  EXPECT_EQ(show(over.status), "Invalid");
  EXPECT_TRUE(over.out_of_slots);
  // A CR at that point may begin the blank line that ends the head, so no slot is needed yet.
  EXPECT_EQ(show(parse_request_head("GET / HTTP/1.1\r\n" + lines(32) + "\r", slots).status), "Partial");
  // The 32nd line still has a slot, so whatever is wrong with "X : 1", it is not a lack of slots.
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\n" + lines(31) + "X : 1\r\n", slots).out_of_slots);
  // The fault here is the CR without LF, not a 33rd line, so out_of_slots stays false.
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\n" + lines(32) + "\rX", slots).out_of_slots);
}

// A head cut short keeps the method, the target and each header line already finished; the
// unfinished "X-" does not count as a header.
TEST(HttpHead, PartialHeadKeepsWhatWasRead) {
  std::array<HttpHeaderField, 4> slots;
  // The leading empty lines are skipped before the request line.
  HttpRequestHead head = parse_request_head("\r\n\r\nPOST /p HTTP/1.1\r\nHost: a\r\nX-", slots);
  EXPECT_EQ(show(head.status), "Partial");
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/p");
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].value, "a");

  // With only empty lines, neither method nor target has been read.
  head = parse_request_head("\r\n\r\n", slots);
  EXPECT_FALSE(head.method);
  EXPECT_FALSE(head.target);
}

// find_header returns the first line whose name matches regardless of case, so "hOsT" gives "a"
// before "Host" is reached; a shorter name such as "Hos" does not match.
TEST(HttpHead, FindHeaderIgnoresCase) {
  std::array<HttpHeaderField, 4> slots;
  HttpRequestHead head = parse_request_head("GET / HTTP/1.1\r\nhOsT: a\r\nHost: b\r\n\r\n", slots);
  EXPECT_EQ(find_header(head.headers, "Host"), "a");
  EXPECT_EQ(find_header(head.headers, "Hos"), std::nullopt);
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  // Only ASCII letters are folded: 0xc0 and 0xe0 differ by 0x20, as an ASCII case pair does, yet
  // they compare unequal.
  EXPECT_FALSE(ascii_iequals("a\xc0", "a\xe0"));
}

}  // namespace
}  // namespace vostrelin
