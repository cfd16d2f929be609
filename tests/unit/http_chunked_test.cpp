// The chunked-body reader: each case is read whole, then one byte at a time,
// and must give the same verdict, end and data either way.
#include "support/http_chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrelin {
namespace {

using S = ChunkedReader::Status;

// Turns a status into its name so a failed expectation prints readable text; any status other than
// Done or NeedMore is shown as "Invalid".
std::string show(S s) { return s == S::Done ? "Done" : s == S::NeedMore ? "NeedMore" : "Invalid"; }

// The outcome of feeding one case to a fresh reader, compared field by field with the table row.
struct Read {
  S status;
  // Done: where the body ends in the input; Invalid: where the byte that
  // cannot be part of it stands.
  size_t end;
  std::string data;
};

// Gives all the bytes in one call. On NeedMore, end is set to the input size; the table compares
// end only for Done and Invalid.
Read read_whole(std::string_view bytes) {
  ChunkedReader reader;
  Read r;
  ChunkedReader::Step step = reader.read(bytes, &r.data);
  r.status = step.status;
  // For "two chunks", the reader is Done with used 20, so end is 20.
  r.end = step.status == S::NeedMore ? bytes.size() : step.used;
  return r;
}

// Each call sees one byte, so step.used counts within that byte. Adding i turns it into an offset
// in the whole input: for "1 0\r\n", the '0' at i=2 is refused with used 0, giving end 2.
Read read_bytewise(std::string_view bytes) {
  ChunkedReader reader;
  // Starts as NeedMore at the input size, so an input that never reaches a verdict, the empty one
  // included, reads the same as in read_whole.
  Read r{S::NeedMore, bytes.size(), ""};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Data from every call is appended to the same string, so pieces from separate bytes join up.
    ChunkedReader::Step step = reader.read(bytes.substr(i, 1), &r.data);
    r.status = step.status;
    // Stops at the first verdict and feeds no later byte; this is why "what follows is not read"
    // ends at 11.
    if (step.status != S::NeedMore) {
      r.end = i + step.used;
      break;
    }
  }
  return r;
}

TEST(HttpChunked, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    S status;
    size_t end;  // Done and Invalid
    std::string data;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", S::Done, 20, "abcde"},
      {"what follows is not read", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", S::Done, 11, "x"},
      {"hex sizes in any case", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", S::Done, 36,
       "01234567890123456789a"},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", S::Done, 18, "abc"},
      {"extensions passed over", "3;name=\"v a\";x\r\nabc\r\n0;last\r\n\r\n", S::Done, 31, "abc"},
      {"white space before an extension", "3 \t;x\r\nabc\r\n0\r\n\r\n", S::Done, 17, "abc"},
      {"trailer fields dropped", "1\r\nx\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", S::Done, 27, "x"},
      {"bare LF line ends", "3\nabc\n0\nT: 1\n\n", S::Done, 14, "abc"},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", S::Done, 14, "\r\n\r\n"},
      {"no chunk but the last", "0\r\n\r\n", S::Done, 5, ""},

      {"empty", "", S::NeedMore, 0, ""},
      {"cut in the data", "5\r\nab", S::NeedMore, 0, "ab"},
      {"cut before the trailer's end", "0\r\nX: 1\r\n", S::NeedMore, 0, ""},
      {"cut after the last CR", "0\r\n\r", S::NeedMore, 0, ""},

      {"no size", "\r\nabc\r\n", S::Invalid, 0, ""},
      {"not hexadecimal", "g\r\n", S::Invalid, 0, ""},
      {"sign", "+3\r\nabc\r\n", S::Invalid, 0, ""},
      {"space inside the size", "1 0\r\n", S::Invalid, 2, ""},
      {"seventeen digits", "10000000000000000\r\n", S::Invalid, 16, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", S::Invalid, 5, "ab"},
      {"CR without LF after the size", "3\rabc", S::Invalid, 2, ""},
      {"control byte in an extension", "3;\x01\r\nabc\r\n", S::Invalid, 2, ""},
      {"control byte in a trailer", "0\r\nX: \x01\r\n\r\n", S::Invalid, 6, ""},
      {"CR without LF at the end", "0\r\n\rx", S::Invalid, 4, ""},
  };
  // Both ways of reading must match the same row, so a byte-at-a-time split can never change the
  // verdict, end or data.
  for (const Case& c : cases) {
    for (Read r : {read_whole(c.bytes), read_bytewise(c.bytes)}) {
      EXPECT_EQ(show(r.status), show(c.status)) << c.name;
      if (c.status != S::NeedMore) {
        EXPECT_EQ(r.end, c.end) << c.name;
      }
      // Data is checked for Invalid too: bytes accepted before the fault stay, as "ab" does in
      // "data longer than its size".
      EXPECT_EQ(r.data, c.data) << c.name;
    }
  }
}

// Sixteen hex digits are a valid size, while the table refuses a seventeenth digit at offset 16.
// Once Done, a reader answers Done again and takes no bytes.
TEST(HttpChunked, SixteenDigitsReadAndAnAnswerStays) {
  ChunkedReader reader;
  // Only two data bytes follow a size this large, so the body is still unfinished.
  EXPECT_EQ(show(reader.read("FFFFFFFFFFFFFFFF\r\nab").status), "NeedMore");
  ChunkedReader done;
  ASSERT_EQ(show(done.read("0\r\n\r\n").status), "Done");
  ChunkedReader::Step after = done.read("1\r\nx");
  EXPECT_EQ(show(after.status), "Done");
  EXPECT_EQ(after.used, 0u);
}

// A result comes back only when the input is exactly one whole body; a byte after the end, an
// unfinished body or an invalid one each give nullopt.
TEST(HttpChunked, Dechunk) {
  EXPECT_EQ(dechunk("3\r\nabc\r\n0\r\n\r\n"), "abc");
  EXPECT_EQ(dechunk("3\r\nabc\r\n0\r\n\r\nx"), std::nullopt);
  EXPECT_EQ(dechunk("3\r\nabc\r\n"), std::nullopt);
  EXPECT_EQ(dechunk("z"), std::nullopt);
}

}  // namespace
}  // namespace vostrelin
