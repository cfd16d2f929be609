/*
 * Checks the inspector's session recording end to end: the JSON line builders and their base64
 * payloads, the naming and creation of session files with private modes, and the Recorder that
 * queues records and writes them to disk on a separate writer. Helpers at the top capture standard
 * error, lower the file size limit and restore the umask, so that failures and lagging disks can
 * be produced on demand. Recorder tests build each recorder through a coroutine on the fixture's
 * runtime and wait on a promise the writer fulfils when it ends. Files are then read back, either
 * as raw lines or through the reader's session and request parsers, so both sides of the format
 * are checked together.
 */
#include "inspector/recorder.h"
#include "inspector/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "inspector/reader.h"
#include "inspector/record_lines.h"
#include "inspector/session_file_writer.h"
#include "support/env.h"
#include "support/base64.h"
#include "support/clock.h"
#include "support/output.h"
#include "support/process.h"
#include "support/runtime_fixture.h"

namespace vostrelin::inspector {
namespace {

using namespace std::chrono_literals;
using test::file_mode;
using test::read_file;
using test::RuntimeTest;
using test::TempDir;
using test::write_file;

// The three UTF-8 bytes of U+FFFD, which the line builders put in place of each byte that is not
// valid UTF-8 (see the "a\xff" case below).
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Splits on '\n' without keeping a final empty piece, so "a\n" gives {"a"}, "a\n\nb" gives {"a",
// "", "b"}, and empty text gives no lines; line counts below therefore equal the number of
// records.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Member names in the parsed object's iteration order, used to check that members come in the
// format's order.
std::vector<std::string> member_names(const Json& record) {
  std::vector<std::string> names;
  for (auto it = record.begin(); it != record.end(); ++it) names.push_back(it.key());
  return names;
}

// A local RFC 3339 time with an optional fraction of exactly 3, 6 or 9 digits and a numeric
// offset; a 'Z' suffix does not match.
const std::regex RFC3339_LOCAL(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");

// Standard error redirected into a file that can be read at any moment.
class StderrCapture {
 public:
  // path_ is built from dir_, which works only because dir_ is declared before path_ and so is
  // constructed first.
  StderrCapture() : path_(dir_ / "stderr") {
    // Flushing first sends anything already buffered to the old standard error instead of into the
    // capture file.
    flush_output();
    // The saved descriptor lets the destructor put the original standard error back.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    flush_output();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // Flushes before reading so that buffered output written since the last call shows up in the
  // text.
  std::string text() const {
    flush_output();
    return read_file(path_);
  }
  // Polls up to 2000 times at 5 ms, about ten seconds in all, before giving up.
  bool wait_for(std::string_view needle) const {
    for (int i = 0; i < 2000; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Counts non-overlapping occurrences, since each search resumes after the previous match; "aaaa"
// holds "aa" twice.
size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A lower limit on the size of files this process writes, undone at the end.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, and the whole previous limit is saved so the destructor can
  // restore it exactly.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal ending
    // the process, which is what the write-error tests rely on.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

// ---------------------------------------------------------------------------
// Lines

TEST(RecordLines, MembersInOrderAndEncodings) {
  struct Case {
    const char* what;
    std::string line;
    std::string expected;
  } cases[] = {
      {"session without host name",
       session_line("2025-03-14T09:26:53.5+03:00", "HTTP", "", 8080, "https://a.example"),
       R"({"t":"session","ts":"2025-03-14T09:26:53.5+03:00","proto":"HTTP","hostname":"","local_port":8080,)"
       R"("remote_url":"https://a.example"})"
       "\n"},
      {"session at the port limits", session_line("ts", "HTTP", "h", 65535, "u"),
       R"({"t":"session","ts":"ts","proto":"HTTP","hostname":"h","local_port":65535,"remote_url":"u"})"
       "\n"},
      {"begin", begin_line("0042", "ts", "GET", "/a/b?c=d"),
       R"({"t":"begin","req":"0042","ts":"ts","method":"GET","path":"/a/b?c=d"})"
       "\n"},
      {"path escaped, solidus and non-ASCII unchanged",
       begin_line("1", "ts", "POST", "/п\"у\\т\x01\t\n\r\b\f\x1f\x7f/"),
       "{\"t\":\"begin\",\"req\":\"1\",\"ts\":\"ts\",\"method\":\"POST\","
       "\"path\":\"/п\\\"у\\\\т\\u0001\\t\\n\\r\\b\\f\\u001f\x7f/\"}\n"},
      {"bytes that are not UTF-8 become U+FFFD", begin_line("a\xff", "ts", "G\xc3", "/\x80x"),
       "{\"t\":\"begin\",\"req\":\"a" + REPLACEMENT + "\",\"ts\":\"ts\",\"method\":\"G" + REPLACEMENT +
           "\",\"path\":\"/" + REPLACEMENT + "x\"}\n"},
      {"empty head", req_headers_line("7", "pre", ""), R"({"t":"req_headers","req":"7","kind":"pre","b64":""})"
                                                       "\n"},
      {"head", req_headers_line("7", "post", "GET / HTTP/1.1\r\n\r\n"),
       R"({"t":"req_headers","req":"7","kind":"post","b64":"R0VUIC8gSFRUUC8xLjENCg0K"})"
       "\n"},
      {"body bytes kept exactly", req_body_line("7", "pre", std::string("\0\xff\n", 3)),
       R"({"t":"req_body","req":"7","kind":"pre","b64":"AP8K"})"
       "\n"},
      {"response head, no status", res_headers_line("7", 0, ""),
       R"({"t":"res_headers","req":"7","status":0,"b64":""})"
       "\n"},
      {"response head", res_headers_line("7", 404, "HTTP/1.1 404"),
       R"({"t":"res_headers","req":"7","status":404,"b64":"SFRUUC8xLjEgNDA0"})"
       "\n"},
      {"response body", res_body_line("7", "ab"), R"({"t":"res_body","req":"7","b64":"YWI="})"
                                                  "\n"},
      {"end without status", end_line("7", 0, 0, "ts"), R"({"t":"end","req":"7","status":0,"total":0,"ts":"ts"})"
                                                        "\n"},
      {"request body cut", req_body_cut_line("7", "post"), R"({"t":"req_body_cut","req":"7","kind":"post"})"
       "\n"},
      {"response body cut", res_body_cut_line("7"), R"({"t":"res_body_cut","req":"7"})"
       "\n"},
      {"end at the limits", end_line("7", 65535, UINT64_MAX, "ts"),
       R"({"t":"end","req":"7","status":65535,"total":18446744073709551615,"ts":"ts"})"
       "\n"},
  };
  // Every case must match its expected text byte for byte and also parse as JSON, whatever bytes
  // went into it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, c.expected) << c.what;
    Json parsed = Json::parse(c.line);  // valid JSON whatever went in
    EXPECT_EQ(parsed["t"].get<std::string>(), Json::parse(c.expected)["t"].get<std::string>()) << c.what;
  }
}

TEST(RecordLines, LargeBodyRoundTrips) {
  // One byte past 5 MiB, so the body does not fall on a neat size boundary.
  std::string body(5 * 1024 * 1024 + 1, '\0');
  // The i >> 9 term shifts the pattern every 512 bytes, so the data does not simply repeat every
  // 256 bytes.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  Json parsed = Json::parse(res_body_line("9", body));
  EXPECT_EQ(base64_decode(parsed["b64"].get<std::string>()), body);
}

// Encoding appends to what the string already holds, and an empty input appends nothing, padding
// included.
TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "x";
  append_base64(out, "abcd");
  append_base64(out, "");
  EXPECT_EQ(out, "xYWJjZA==");
}

// The size found without decoding is that of the decoding, for exactly the
// texts decoding takes; pieces of a text decode to pieces of its bytes.
TEST(Base64, DecodedSizeWithoutDecoding) {
  // Long input whose base64 text is split in two further down.
  std::string long_bytes(100000, '\0');
  for (size_t i = 0; i < long_bytes.size(); ++i) long_bytes[i] = static_cast<char>(i * 7 + i / 255);
  const std::string long_text = base64_encode(long_bytes);
  // The texts cover padding, bad padding, padding in the middle, whitespace and characters from
  // other alphabets; "YWJj\0" becomes "YWJj" because the elements convert to string_view through
  // their C strings, which stop at the NUL.
  for (std::string_view text : {"", "YQ==", "YWI=", "YWJj", "+/+/", "TWE=", "TWF=", "TR==", "TQ=", "TQ===",
                                 "TQ==TWFu", "====", " YQ==", "YQ==\n", "Y Q=", "YQ=a", "=YQ=", "YWJj\0", "ab-_"}) {
    std::optional<std::string> decoded = base64_decode(text);
    EXPECT_EQ(base64_decoded_size(text), decoded ? std::optional<size_t>(decoded->size()) : std::nullopt) << text;
  }
  EXPECT_EQ(base64_decoded_size(long_text), long_bytes.size());
  std::string bad = long_text;
  // One character outside the alphabet deep inside an otherwise valid text must make the size
  // lookup fail too.
  bad[77777] = '.';
  EXPECT_FALSE(base64_decoded_size(bad));

  std::string pieces = "x";
  // 40000 is a multiple of four, so both halves are complete base64 groups and each decodes on its
  // own.
  ASSERT_TRUE(append_base64_decoded(pieces, std::string_view(long_text).substr(0, 40000)));
  ASSERT_TRUE(append_base64_decoded(pieces, std::string_view(long_text).substr(40000)));
  EXPECT_EQ(pieces, "x" + long_bytes);
  // The failed appends must leave the string exactly as it was, with no partial output, which the
  // comparison just after checks.
  EXPECT_FALSE(append_base64_decoded(pieces, "YQ="));
  EXPECT_FALSE(append_base64_decoded(pieces, "Y*=="));
  EXPECT_EQ(pieces, "x" + long_bytes);
}

// ---------------------------------------------------------------------------
// Session file names

TEST(SessionFileName, LocalTimeAndSuffixes) {
  // The POSIX zone "<+03>-3" is three hours east of UTC, so 06:26:53 UTC is named 09-26-53.
  test::LocalZone zone("<+03>-3");
  const time_t start = 1741933613;  // 2025-03-14 06:26:53 UTC
  struct Case {
    unsigned attempt;
    const char* name;
  } cases[] = {
      {0, "2025-03-14T09-26-53.jsonl"},
      {1, "2025-03-14T09-26-53-02.jsonl"},
      {2, "2025-03-14T09-26-53-03.jsonl"},
      {SESSION_FILE_ATTEMPTS - 1, "2025-03-14T09-26-53-99.jsonl"},
  };
  // By the table, attempt 0 has no suffix and attempt n has the two-digit suffix n + 1, so the
  // last attempt gets "-99".
  for (const Case& c : cases) EXPECT_EQ(session_file_name(start, c.attempt), c.name) << c.attempt;
  // Three hours before the given instant, in the +03 zone, gives a name at local midnight, so the
  // name follows the zone's offset and not UTC.
  EXPECT_EQ(session_file_name(1704067200 - 3 * 3600, 0), "2024-01-01T00-00-00.jsonl");
}

// The inspector accepts every name as an id and, sorting ids by descending
// bytes, shows a later file of the same second before the earlier ones and
// after the sessions of the next second.
TEST(SessionFileName, IdsAreSafeAndSortNewestFirst) {
  const time_t start = 1741933613;
  // Removes the six characters of ".jsonl".
  auto id = [](const std::string& name) { return name.substr(0, name.size() - 6); };
  std::string next_second = id(session_file_name(start + 1, 0));
  std::string previous = id(session_file_name(start, 0));
  EXPECT_TRUE(is_safe_id(previous));
  for (unsigned attempt = 1; attempt < SESSION_FILE_ATTEMPTS; ++attempt) {
    std::string current = id(session_file_name(start, attempt));
    EXPECT_TRUE(is_safe_id(current)) << current;
    // For example "2025-03-14T09-26-53-02" sorts above "2025-03-14T09-26-53" because it is longer
    // with the same start, and below the next second's "...T09-26-54" because '3' is less than
    // '4'.
    EXPECT_GT(current, previous);
    EXPECT_LT(current, next_second);
    previous = current;
  }
}

// With attempts 0 and 1 already taken, creation must move on to attempt 2 and leave both earlier
// files untouched.
TEST(CreateSessionFile, NeverReopensAnExistingFile) {
  TempDir dir;
  const time_t start = 1741933613;
  write_file(dir / session_file_name(start, 0), "earlier\n");
  write_file(dir / session_file_name(start, 1), "earlier too\n");

  Result<CreatedSessionFile> created = create_session_file(dir.path(), start);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(created->path, dir / session_file_name(start, 2));
  EXPECT_EQ(read_file(dir / session_file_name(start, 0)), "earlier\n");
  EXPECT_EQ(read_file(dir / session_file_name(start, 1)), "earlier too\n");

  // A link under the name is an existing name, not a way elsewhere.
  std::string target = dir / "target";
  write_file(target, "kept");
  // A symlink under the first candidate name must count as taken, so the file goes beside it and
  // the target keeps its content.
  ASSERT_EQ(::symlink(target.c_str(), (dir / session_file_name(start + 5, 0)).c_str()), 0);
  Result<CreatedSessionFile> beside = create_session_file(dir.path(), start + 5);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->path, dir / session_file_name(start + 5, 1));
  EXPECT_EQ(read_file(target), "kept");
}

// Fills every name from attempt 0 to the last, so no candidate is left.
TEST(CreateSessionFile, FailsOnceEveryNameIsTaken) {
  TempDir dir;
  const time_t start = 1741933613;
  for (unsigned attempt = 0; attempt < SESSION_FILE_ATTEMPTS; ++attempt) {
    write_file(dir / session_file_name(start, attempt), "x");
  }
  Result<CreatedSessionFile> created = create_session_file(dir.path(), start);
  ASSERT_FALSE(created);
  // The error's message is the system text for EEXIST, the cause of the last failed attempt.
  EXPECT_EQ(created.error().message(), std::strerror(EEXIST));
}

// Sets the process's umask for the object's life.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What the client makes for the recordings is for the user alone, whatever
// the umask; folders the user made keep their modes.
TEST(CreateSessionFile, PrivateModesWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t user_vostrelin;  // 0: the client makes ~/.vostrelin
    mode_t user_sessions;   // 0: the client makes ~/.vostrelin/sessions
    std::string vostrelin_mode, sessions_mode;
  } cases[] = {
      {"fresh home", 0, 0, "0700", "0700"},
      {"user's own ~/.vostrelin", 0755, 0, "0755", "0700"},
      {"user's own sessions folder", 0751, 0755, "0751", "0755"},
  };
  const time_t start = 1741933613;
  // 022 is the usual mask, 0 clears nothing, and 0277 would even remove the owner's write and
  // search bits, so the expected 0700 and 0600 can only come from the client setting the modes
  // itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    for (const Case& c : cases) {
      char trace[64];
      std::snprintf(trace, sizeof trace, "%s, umask %03o", c.name, static_cast<unsigned>(mask));
      SCOPED_TRACE(trace);
      TempDir home;
      const std::string vostrelin = home / ".vostrelin", sessions = vostrelin + "/sessions";
      if (c.user_vostrelin != 0) {
        // mkdir's mode is reduced by the current umask, so chmod then sets the user's exact mode
        // for the case.
        ASSERT_EQ(::mkdir(vostrelin.c_str(), 0700), 0);
        ::chmod(vostrelin.c_str(), c.user_vostrelin);
      }
      if (c.user_sessions != 0) {
        ASSERT_EQ(::mkdir(sessions.c_str(), 0700), 0);
        ::chmod(sessions.c_str(), c.user_sessions);
      }
      ScopedUmask umask(mask);
      ASSERT_TRUE(create_sessions_dir(sessions));
      Result<CreatedSessionFile> created = create_session_file(sessions, start);
      ASSERT_TRUE(created) << created.error().describe();
      EXPECT_EQ(file_mode(vostrelin), c.vostrelin_mode);
      EXPECT_EQ(file_mode(sessions), c.sessions_mode);
      EXPECT_EQ(file_mode(created->path), "0600");
      // Under umask 0277 a file created with the mask applied would have no write permission, so
      // writing here shows the descriptor works.
      EXPECT_TRUE(write_all(created->file, "x\n"));
    }
  }
  // Every missing parent is the client's own too.
  TempDir home;
  ScopedUmask umask(022);
  // The trailing slash is accepted, and each of the three missing levels is made with mode 0700.
  ASSERT_TRUE(create_sessions_dir(home / "a/b/sessions/"));
  for (const char* made : {"a", "a/b", "a/b/sessions"}) EXPECT_EQ(file_mode(home / made), "0700") << made;
}

// ---------------------------------------------------------------------------
// The recorder

class RecorderTest : public RuntimeTest {
 protected:
  // A recorder whose writer's end the test can wait for.
  std::shared_ptr<Recorder> make(const std::string& dir, SessionMeta meta = {"HTTP", "", "https://r.example"},
                                 uint16_t port = 8080, size_t queue_limit = RECORDER_QUEUE_LIMIT) {
    // Failures are reported through ADD_FAILURE and give a null pointer, so callers check the
    // result with ASSERT_TRUE.
    Result<std::shared_ptr<Recorder>> made = create(dir, std::move(meta), port, queue_limit);
    if (!made) {
      ADD_FAILURE() << made.error().describe();
      return nullptr;
    }
    return std::move(made).value();
  }

  Result<std::shared_ptr<Recorder>> create(const std::string& dir, SessionMeta meta, uint16_t port,
                                           size_t queue_limit = RECORDER_QUEUE_LIMIT) {
    RecorderOptions options;
    options.queue_limit = queue_limit;
    // Each create call replaces writer_ended_, so wait_for_writer only follows the most recently
    // created recorder.
    auto ended = std::make_shared<std::promise<void>>();
    writer_ended_ = ended->get_future();
    options.on_writer_end = [ended] { ended->set_value(); };
    // A task's result comes back through a default-constructed value, which
    // Result has not.
    auto task = [](std::string dir, SessionMeta meta, uint16_t port,
                   RecorderOptions options) -> awaitable<std::optional<Result<std::shared_ptr<Recorder>>>> {
      co_return co_await Recorder::create(std::move(dir), std::move(meta), port, std::move(options));
    };
    // run returns the optional filled in by the task; it is dereferenced to get the Result out.
    return std::move(*run(task(dir, std::move(meta), port, std::move(options))));
  }

  // Lets go of the recorder and waits until its writer has closed the file.
  void finish(std::shared_ptr<Recorder>& recorder) {
    // The writer ends only after the last holder lets go, so the test releases its pointer before
    // waiting.
    recorder.reset();
    wait_for_writer();
  }

  // Fails the test if the writer has not ended within ten seconds, rather than hanging.
  void wait_for_writer() { ASSERT_EQ(writer_ended_.wait_for(10s), std::future_status::ready); }

  std::future<void> writer_ended_;
};

// A session file reads back line by line as JSON objects whose members are
// those of the format, in its order, with numbers as numbers.
TEST_F(RecorderTest, SessionFileReadsBackInFormatOrder) {
  TempDir home;
  std::string dir = home / ".vostrelin/sessions";
  std::shared_ptr<Recorder> recorder = make(dir, {"HTTP", "", "https://r.example"}, 8080);
  ASSERT_TRUE(recorder);
  // A second holder, used below to show that dropping one pointer does not stop the writer.
  std::shared_ptr<Recorder> second_holder = recorder;

  std::string name = std::filesystem::path(recorder->path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)"))) << name;
  EXPECT_EQ(std::filesystem::path(recorder->path()).parent_path(), dir);

  recorder->begin("01", "POST", "/p\"q");
  recorder->req_headers("01", "pre", "POST /p HTTP/1.1\r\n\r\n");
  // Empty bodies produce no line, but the empty post head a few lines down still does, as the
  // expected table shows.
  recorder->req_body("01", "pre", "");  // no bytes, no record
  recorder->req_body("01", "pre", "abc");
  recorder->req_headers("01", "post", "");
  recorder->res_headers("01", 201, "HTTP/1.1 201 Created\r\n\r\n");
  recorder->res_body("01", "");  // no bytes, no record
  recorder->res_body("01", "done");
  // Records sent through the second holder after this still reach the file, because the writer
  // ends only once that holder is released too.
  recorder.reset();  // the other holder keeps the writer going
  second_holder->end("01", 201, 4);
  second_holder->res_headers("02", 0, "");
  second_holder->end("02", 0, 0);
  finish(second_holder);

  std::string text = read_file(dir + "/" + name);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Heads containing CRLF are stored as base64, so no raw carriage return may appear anywhere in
  // the file.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines = split_lines(text);

  struct Expected {
    std::vector<std::string> members;
    Json values;  // the members to compare, "ts" aside
  } expected[] = {
      {{"t", "ts", "proto", "hostname", "local_port", "remote_url"},
       {{"proto", "HTTP"}, {"hostname", ""}, {"local_port", 8080}, {"remote_url", "https://r.example"}}},
      {{"t", "req", "ts", "method", "path"}, {{"req", "01"}, {"method", "POST"}, {"path", "/p\"q"}}},
      {{"t", "req", "kind", "b64"},
       {{"kind", "pre"}, {"b64", base64_encode("POST /p HTTP/1.1\r\n\r\n")}}},
      {{"t", "req", "kind", "b64"}, {{"t", "req_body"}, {"kind", "pre"}, {"b64", "YWJj"}}},
      {{"t", "req", "kind", "b64"}, {{"t", "req_headers"}, {"kind", "post"}, {"b64", ""}}},
      {{"t", "req", "status", "b64"}, {{"status", 201}, {"b64", base64_encode("HTTP/1.1 201 Created\r\n\r\n")}}},
      {{"t", "req", "b64"}, {{"t", "res_body"}, {"b64", "ZG9uZQ=="}}},
      {{"t", "req", "status", "total", "ts"}, {{"t", "end"}, {"status", 201}, {"total", 4}}},
      {{"t", "req", "status", "b64"}, {{"req", "02"}, {"status", 0}, {"b64", ""}}},
      {{"t", "req", "status", "total", "ts"}, {{"req", "02"}, {"status", 0}, {"total", 0}}},
  };
  // Ten kinds, one per expected line: the session header followed by the nine records that are not
  // skipped.
  const char* kinds[] = {"session",  "begin",       "req_headers", "req_body",    "req_headers",
                         "res_headers", "res_body", "end",         "res_headers", "end"};
  ASSERT_EQ(lines.size(), std::size(expected)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    Json record = Json::parse(lines[i]);
    EXPECT_EQ(member_names(record), expected[i].members) << lines[i];
    EXPECT_EQ(record["t"], kinds[i]) << lines[i];
    for (auto it = expected[i].values.begin(); it != expected[i].values.end(); ++it) {
      EXPECT_EQ(record[it.key()], it.value()) << lines[i] << " member " << it.key();
    }
    // Only session, begin and end records carry a time, and each must be local RFC 3339.
    if (record.contains("ts")) {
      EXPECT_TRUE(std::regex_match(record["ts"].get<std::string>(), RFC3339_LOCAL)) << lines[i];
    }
  }
}

TEST_F(RecorderTest, EmitQueuesCompactJson) {
  TempDir dir;
  std::shared_ptr<Recorder> recorder = make(dir.path());
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  Json record = Json::object();
  record["t"] = "note";
  // The array mixes a number, a string that needs escaping and null, to check compact output in
  // insertion order.
  record["x"] = Json::array({1, "a\"b", nullptr});
  record["bad"] = "\xff";
  recorder->emit(record);
  finish(recorder);
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"t\":\"note\",\"x\":[1,\"a\\\"b\",null],\"bad\":\"" + REPLACEMENT + "\"}");
}

TEST_F(RecorderTest, SessionHeaderHoldsTheMeta) {
  TempDir dir;
  std::shared_ptr<Recorder> recorder = make(dir.path(), {"HTTP", "my.host", "https://my.host.example"}, 65535);
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  finish(recorder);
  std::string text = read_file(path);
  // With nothing recorded, the file holds only the session header line.
  ASSERT_EQ(count(text, "\n"), 1u);
  Json header = Json::parse(text);
  EXPECT_EQ(header["hostname"], "my.host");
  EXPECT_EQ(header["local_port"], 65535);
  EXPECT_EQ(header["remote_url"], "https://my.host.example");
}

TEST_F(RecorderTest, CreatesMissingParents) {
  TempDir home;
  std::string dir = home / "a/b/c/sessions";
  std::shared_ptr<Recorder> recorder = make(dir);
  ASSERT_TRUE(recorder);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  finish(recorder);
}

TEST_F(RecorderTest, SessionsDirectoryThatCannotBeMade) {
  TempDir home;
  // A regular file where a directory is needed, either at the sessions path itself or at its
  // parent.
  write_file(home / "file", "x");
  struct Case {
    std::string dir;
    std::string cause;
  } cases[] = {
      {home / "file", std::strerror(ENOTDIR)},
      {home / "file/sessions", std::strerror(ENOTDIR)},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Recorder>> made = create(c.dir, {"HTTP", "", "u"}, 80);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error().message(), "создание ~/.vostrelin/sessions") << c.dir;
    // The error chain holds the context message first and the system cause second.
    ASSERT_EQ(made.error().chain().size(), 2u);
    EXPECT_EQ(made.error().chain()[1], c.cause);
  }
  EXPECT_EQ(read_file(home / "file"), "x");
}

TEST_F(RecorderTest, ReadOnlySessionsDirectory) {
  // The superuser would create the file despite mode 0500, so the check means nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir home;
  std::string dir = home / "sessions";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0500);
  Result<std::shared_ptr<Recorder>> made = create(dir, {"HTTP", "", "u"}, 80);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "создание файла сессии");
  EXPECT_EQ(made.error().chain().back(), std::strerror(EACCES));
}

// An earlier journal of the same second stays as it was.
TEST_F(RecorderTest, SameSecondKeepsTheEarlierFile) {
  TempDir dir;
  const time_t now = wall_clock_now().tv_sec;
  // Takes the first name for this second and the next two, so that even if the clock moves on by
  // up to two seconds before the recorder starts, its own second's first name is already taken.
  for (time_t t = now; t < now + 3; ++t) write_file(dir / session_file_name(t, 0), "earlier\n");
  std::shared_ptr<Recorder> recorder = make(dir.path());
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  finish(recorder);
  for (time_t t = now; t < now + 3; ++t) EXPECT_EQ(read_file(dir / session_file_name(t, 0)), "earlier\n");
  // The "-02" suffix is attempt 1, the first name after the one taken.
  EXPECT_TRUE(path.ends_with("-02.jsonl")) << path;
  EXPECT_TRUE(read_file(path).starts_with("{\"t\":\"session\""));
}

TEST_F(RecorderTest, HeaderWriteErrorIsTheBareError) {
  TempDir dir;
  Result<std::shared_ptr<Recorder>> made = [&] {
    // The limit lives only inside the lambda, so it is lifted again before the assertions and the
    // reads that follow.
    FileSizeLimit limit(10);
    return create(dir.path(), {"HTTP", "", "u"}, 80);
  }();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), std::strerror(EFBIG));
  EXPECT_EQ(made.error().chain().size(), 1u);
  // The file stays, holding what the system took of the header.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // Ten bytes of the header reached the disk before the limit stopped the write.
  EXPECT_EQ(read_file(files[0].string()), "{\"t\":\"sess");
}

// A failed write is reported once; the writer ends and every later record
// is dropped without a word.
TEST_F(RecorderTest, WriteErrorReportedOnceThenSilence) {
  TempDir dir;
  StderrCapture err;
  std::shared_ptr<Recorder> recorder = make(dir.path());
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  const size_t header = read_file(path).size();
  ASSERT_GT(header, 0u);
  std::string first = begin_line("1", "ts", "GET", "/first");

  // The limit lets the header and the first record fit whole, then only 20 bytes of the next line,
  // so the second write fails part way through.
  FileSizeLimit limit(header + first.size() + 20);
  recorder->emit(Json::parse(first));
  for (int i = 0; i < 50; ++i) recorder->begin(std::to_string(i + 2), "GET", "/later");
  // The writer ends by itself after the failed write, without the recorder being released.
  wait_for_writer();
  // Records sent after the writer ended must not reach the file or standard error.
  for (int i = 0; i < 50; ++i) recorder->begin("after", "GET", "/after-end");
  recorder.reset();

  EXPECT_EQ(err.text(), std::string("inspector: ошибка записи события: ") + std::strerror(EFBIG) + "\n");
  std::string text = read_file(path);
  // The file is exactly as long as the limit allowed: header, first line and the 20 bytes of the
  // line that failed.
  EXPECT_EQ(text.size(), header + first.size() + 20);
  EXPECT_EQ(text.substr(header, first.size()), first);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

// Many threads record at once: every line arrives whole, each thread's in
// the order of its calls.
TEST_F(RecorderTest, ConcurrentProducersNeverMixLines) {
  TempDir dir;
  std::shared_ptr<Recorder> recorder = make(dir.path());
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  constexpr int THREADS = 8, CALLS = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread holds its own copy of the recorder pointer, so the recorder stays alive for as
    // long as any thread runs.
    threads.emplace_back([recorder, t] {
      // Each thread's body has its own length, from 100 up to 7079 bytes, so a body from one
      // thread cannot pass for another's.
      std::string body(static_cast<size_t>(100 + t * 997), static_cast<char>('a' + t));
      for (int i = 0; i < CALLS; ++i) {
        std::string id = std::to_string(t);
        id += ':';
        id += std::to_string(i);
        if (i % 3 == 0) {
          recorder->req_body(id, "pre", body);
        } else {
          recorder->begin(id, "GET", "/path");
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  finish(recorder);

  std::vector<std::string> lines = split_lines(read_file(path));
  // One header line plus one line per call; 8 × 1500 gives 12001 lines, so no record was lost or
  // merged with another.
  ASSERT_EQ(lines.size(), 1u + THREADS * CALLS);
  std::vector<int> next(THREADS, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    Json record = Json::parse(lines[i]);
    std::string id = record["req"].get<std::string>();
    int t = std::stoi(id.substr(0, id.find(':')));
    int call = std::stoi(id.substr(id.find(':') + 1));
    // Within each thread the call numbers must come back 0, 1, 2 and so on, with no gaps and no
    // reordering.
    ASSERT_EQ(call, next[t]++) << lines[i];
    if (record["t"] == "req_body") {
      EXPECT_EQ(base64_decode(record["b64"].get<std::string>())->size(), static_cast<size_t>(100 + t * 997));
    }
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], CALLS);
}

// While the disk lags, only bodies give way: every request keeps its begin,
// heads and end, and a body that finds no room is cut, its rest left out
// and the cut marked, so that the page shows it as incomplete. The writer
// says how many bodies were cut when it falls behind and once it has
// caught up; bodies recorded after that go whole again.
TEST_F(RecorderTest, BodiesAreCutWhileTheDiskLags) {
  TempDir dir;
  StderrCapture err;
  // An 8192-byte queue limit, small enough that the bodies of 40 requests overflow it while the
  // writer is held up.
  std::shared_ptr<Recorder> recorder = make(dir.path(), {"HTTP", "", "u"}, 80, 8192);
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();

  // Hold every blocking thread, so the writer's writes wait behind.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // 256 tasks wait on the shared future, occupying the blocking executor so the writer's writes
  // queue behind them until release.
  for (int i = 0; i < 256; ++i) asio::post(blocking_executor(), [released] { released.wait(); });

  constexpr int REQUESTS = 40;
  // Each body is sent as three 1000-byte pieces, so a whole body is 3000 bytes and a cut one is
  // shorter.
  const std::string piece(1000, 'b');
  for (int i = 0; i < REQUESTS; ++i) {
    std::string id = std::to_string(i);
    recorder->begin(id, "POST", "/up");
    recorder->req_headers(id, "pre", "POST /up HTTP/1.1\r\n\r\n");
    recorder->req_headers(id, "post", "POST /up HTTP/1.1\r\n\r\n");
    for (int k = 0; k < 3; ++k) {
      recorder->req_body(id, "pre", piece);
      recorder->req_body(id, "post", piece);
    }
    recorder->res_headers(id, 200, "HTTP/1.1 200 OK\r\n\r\n");
    for (int k = 0; k < 3; ++k) recorder->res_body(id, piece);
    recorder->end(id, 200, 3019);
  }
  release.set_value();
  // Waits for the writer's second message, the one that reports it has caught up, before recording
  // more.
  ASSERT_TRUE(err.wait_for("догнала"));
  recorder->begin("after", "GET", "/after");
  recorder->res_body("after", piece);
  recorder->res_body("after", piece);
  recorder->end("after", 200, 2000);
  finish(recorder);

  std::string text = read_file(path);
  size_t cuts = count(text, "_body_cut\"");
  EXPECT_GT(cuts, 0u);
  // The two messages, one when the writer falls behind and one when it catches up, must both carry
  // the number of cut markers found in the file, so each cut body is marked exactly once.
  EXPECT_EQ(err.text(), "inspector: запись на диск не успевает, тела запросов и ответов сохраняются не полностью "
                        "(обрезано тел: " + std::to_string(cuts) + ")\n"
                        "inspector: запись на диск догнала трафик, обрезано тел: " + std::to_string(cuts) + "\n");

  SessionContent session = read_session(text);
  ASSERT_EQ(session.requests.size(), static_cast<size_t>(REQUESTS + 1));
  for (int i = 0; i < REQUESTS; ++i) {
    SCOPED_TRACE(i);
    // The started and ended times are copied from the result itself, so only id, method, path,
    // total and status are compared.
    EXPECT_EQ(session.requests[i], (RequestSummary{std::to_string(i), session.requests[i].started,
                                                   session.requests[i].ended, "POST", "/up", 3019, 200}));
    std::optional<RequestDetail> d = read_request_detail(text, std::to_string(i));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->req_headers_pre, "POST /up HTTP/1.1\r\n\r\n");
    EXPECT_EQ(d->res_headers, "HTTP/1.1 200 OK\r\n\r\n");
    // A body is whole or marked, and what is kept of it is its start.
    for (const RecordedBody* body : {&d->req_body_pre, &d->req_body_post, &d->res_body}) {
      EXPECT_EQ(body->shown, std::string(body->size, 'b'));
      // A cut body keeps fewer than 3000 bytes; an uncut one keeps all 3000.
      EXPECT_TRUE(body->cut ? body->size < 3000 : body->size == 3000) << body->size;
    }
    EXPECT_NE(d->rules, RulesEffect::Changed);
    // The rules effect is None exactly when neither request body was cut.
    EXPECT_EQ(d->rules == RulesEffect::None, !d->req_body_pre.cut && !d->req_body_post.cut);
  }
  std::optional<RequestDetail> after = read_request_detail(text, "after");
  ASSERT_TRUE(after);
  // The request recorded after the catch-up keeps both of its 1000-byte pieces: 2000 bytes, not
  // cut.
  EXPECT_EQ(after->res_body, (RecordedBody{std::string(2000, 'b'), 2000, false, std::nullopt}));
}

// A body bigger than the whole limit is still recorded when nothing else
// waits, all of its pieces.
TEST_F(RecorderTest, LargeLineGoesThroughAnEmptyQueue) {
  TempDir dir;
  // The 1024-byte limit is far below the body, which must still be written because nothing else is
  // waiting in the queue.
  std::shared_ptr<Recorder> recorder = make(dir.path(), {"HTTP", "", "u"}, 80, 1024);
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  std::string body(100000, 'z');
  recorder->res_body("1", body);
  finish(recorder);
  std::vector<std::string> lines = split_lines(read_file(path));
  // One body line after the header, so 100000 bytes fit within a single piece.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(base64_decode(Json::parse(lines[1])["b64"].get<std::string>()), body);

  // A subdirectory gives the second recorder a fresh file of its own; make also points
  // writer_ended_ at this new writer.
  recorder = make(dir.path() + "/2", {"HTTP", "", "u"}, 80, 1024);
  ASSERT_TRUE(recorder);
  path = recorder->path();
  body.assign(2 * RECORD_PIECE_BYTES + 1, 'y');
  recorder->res_body("1", body);
  finish(recorder);
  lines = split_lines(read_file(path));
  // A body of two pieces and one byte takes three lines, which with the header makes four, even
  // with the small queue limit.
  ASSERT_EQ(lines.size(), 4u);
  std::string pieces;
  for (size_t i = 1; i < lines.size(); ++i) pieces += *base64_decode(Json::parse(lines[i])["b64"].get<std::string>());
  EXPECT_EQ(pieces, body);
}

// A body is recorded in pieces, so that no line grows with it, and the
// pieces read back as the whole body.
TEST_F(RecorderTest, LargeBodyIsRecordedInPiecesThatReadBackWhole) {
  TempDir dir;
  std::shared_ptr<Recorder> recorder = make(dir.path(), {"HTTP", "", "u"}, 80);
  ASSERT_TRUE(recorder);
  std::string path = recorder->path();
  // Two full pieces and 5 bytes, so each body becomes three lines, the last holding 5 bytes.
  std::string body(2 * RECORD_PIECE_BYTES + 5, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 7);
  recorder->begin("1", "POST", "/upload");
  recorder->req_body("1", "pre", body);
  recorder->res_body("1", body);
  finish(recorder);

  std::vector<std::string> lines = split_lines(read_file(path));
  // Header, begin, three request-body lines and three response-body lines make 8.
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 2; i < lines.size(); ++i) {
    Json record = Json::parse(lines[i]);
    EXPECT_EQ(record["t"], i < 5 ? "req_body" : "res_body");
    EXPECT_EQ(base64_decode(record["b64"].get<std::string>())->size(), i % 3 == 1 ? 5 : RECORD_PIECE_BYTES);
  }
  std::optional<RequestDetail> detail = read_request_detail(read_file(path), "1");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->req_body_pre.size, body.size());
  // The reader reports the full size but keeps only the first BODY_SHOWN_BYTES bytes of the body.
  EXPECT_EQ(detail->req_body_pre.shown, body.substr(0, BODY_SHOWN_BYTES));
  EXPECT_EQ(detail->res_body.size, body.size());
  EXPECT_EQ(detail->res_body.shown, body.substr(0, BODY_SHOWN_BYTES));
}

}  // namespace
}  // namespace vostrelin::inspector

namespace vostrelin::inspector {
namespace {

// The runtime stopping (Ctrl+C) under tasks that still hold the recorder
// ends its writer where it stands, without harm.
TEST(RecorderShutdown, RuntimeStopsUnderALiveRecorder) {
  TempDir dir;
  // A runtime of its own, rather than a fixture's, so the test can destroy it while the recorder
  // is still held.
  std::unique_ptr<Runtime> runtime = std::move(Runtime::build()).value();
  auto task = [](std::string dir) -> awaitable<std::optional<Result<std::shared_ptr<Recorder>>>> {
    SessionMeta meta{"HTTP", "", "u"};
    co_return co_await Recorder::create(std::move(dir), std::move(meta), 80);
  };
  // The recorder is made on a worker thread, and the future carries the result back to this
  // thread.
  std::future<std::optional<Result<std::shared_ptr<Recorder>>>> made =
      asio::co_spawn(worker_executor(), task(dir.path()), asio::use_future);
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready);
  std::shared_ptr<Recorder> recorder = std::move(*made.get()).value();
  // Holders that never end by themselves, as a forwarder's tasks may.
  for (int h = 0; h < 4; ++h) {
    asio::co_spawn(
        worker_executor(),
        [recorder, h]() -> awaitable<void> {
          // The hour-long timer means these tasks never finish on their own, so their copies of
          // the recorder are still held when the runtime goes.
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          for (int i = 0; i < 200; ++i) recorder->res_body(std::to_string(h), std::string(1000, 'x'));
          co_await forever.async_wait(use_awaitable);
        },
        asio::detached);
  }
  // After this, the only holders left are the four waiting tasks.
  recorder.reset();
  std::this_thread::sleep_for(20ms);
  // Destroying the runtime with the tasks still waiting must end the writer without crashing or
  // hanging the test.
  runtime.reset();
}

}  // namespace
}  // namespace vostrelin::inspector
