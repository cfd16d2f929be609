// Reading session files back for the inspector's pages: the list of
// sessions for the index, one session's header and requests, and what was
// recorded about one request. Files are never written. Reading is tolerant:
// lines that are not JSON, records of unknown kinds and members of the
// wrong type are skipped or read as empty or 0; only a file that cannot be
// read at all (or is not UTF-8) is an error.
//
// A file is read through its index (session_index.h), kept between calls
// while the file only grows, so that a page costs what it shows rather than
// what the file holds: a request page reads that request's records only,
// and of each body no more than BODY_SHOWN_BYTES. Memory follows the
// longest line read and what the page shows, not the size of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/session_bytes.h"
#include "inspector/session_header_meta.h"
#include "inspector/session_index.h"
#include "support/error.h"
#include "support/runtime.h"

namespace vostrelin::inspector {

// One row of the index.
struct SessionSummary {
  std::string id;  // file name without ".jsonl"
  std::string ts;
  std::string proto;
  std::string hostname;
  std::string remote_url;
  uint64_t requests = 0;  // lines holding a begin marker

  bool operator==(const SessionSummary&) const = default;
};

// The most of each body that a request page shows.
inline constexpr size_t BODY_SHOWN_BYTES = size_t{1} << 20;

// A recorded body as a request page has it.
struct RecordedBody {
  std::string shown;  // its first bytes, at most BODY_SHOWN_BYTES
  uint64_t size = 0;  // the bytes recorded in all
  bool cut = false;   // the recorder left out the rest of the body
  // The body's whole size, where a head (Content-Length) or the response's
  // end record tells it and it is more than was recorded: the body was cut
  // short, or has not all come yet.
  std::optional<uint64_t> whole;

  bool operator==(const RecordedBody&) const = default;
};

// What can be said of the request before and after the rules.
enum class RulesEffect {
  None,       // heads and bodies are the same
  Changed,    // they differ, in what was recorded
  Uncertain,  // heads are the same, and so are the recorded parts of the
              // bodies, but a body was cut short: nothing tells
  NotSent,    // no request head went to the local server: the client
              // answered the request itself (or has not sent it yet)
};

// What was recorded about one request. Heads are held whole (the forwarder
// takes at most 64 KiB of one); of a body only its start. Method and path
// are those of the begin record, or, when its path is empty or lost bytes
// that were not UTF-8, those of the request line as it came.
struct RequestDetail {
  std::string id;
  std::string started;
  std::string ended;
  std::string method;
  std::string path;
  std::string req_headers_pre;
  std::string req_headers_post;
  RecordedBody req_body_pre;
  RecordedBody req_body_post;
  std::string res_headers;
  RecordedBody res_body;
  RulesEffect rules = RulesEffect::None;
  uint64_t total = 0;
  uint16_t status = 0;

  bool operator==(const RequestDetail&) const = default;
};

// A session file opened for its page, with the index it was read through:
// the page is written a batch of rows at a time, each read from the file
// when its turn comes, so that a session of any size costs a batch of
// memory. It shows the file as it was when opened: the rows of requests
// that begin later are not on it.
class SessionPage {
 public:
  struct State;  // what reader.cpp keeps of the open file
  explicit SessionPage(std::unique_ptr<State> state);
  ~SessionPage();
  SessionPage(const SessionPage&) = delete;
  SessionPage& operator=(const SessionPage&) = delete;

  const SessionHeaderMeta& header() const;
  size_t count() const;
  // Replaces out with the rows [end - k, end), in order (row 0 is the
  // request whose begin came first), and returns k: at most `most`, and
  // fewer where their records are long, but at least one while end > 0.
  // Fails when a read fails or the file was cut short meanwhile.
  Result<size_t> rows_before(size_t end, size_t most, std::vector<RequestSummary>& out) const;

 private:
  std::unique_ptr<State> state_;
};

// The sessions directory's ".jsonl" files, newest id first (ids compared
// byte by byte, descending). A directory that cannot be opened gives the
// empty list; only an error while reading its entries is an error.
awaitable<Result<std::vector<SessionSummary>>> list_sessions(std::string sessions_dir);

awaitable<Result<SessionContent>> load_session(std::string path);
// On the blocking pool, as the page is made: the file opened and its index
// brought up to date, then the rows of each batch.
awaitable<Result<std::unique_ptr<SessionPage>>> open_session_page(std::string path);
awaitable<Result<size_t>> read_rows_before(const SessionPage& page, size_t end, size_t most,
                                          std::vector<RequestSummary>& out);

// Nothing when no record of the file names the request.
awaitable<Result<std::optional<RequestDetail>>> load_request_detail(std::string path,
                                                                    std::string request_id);

// The same work on text already in memory, and on files without the
// runtime (these run on the calling thread; stats, when given, says what
// was read).
SessionContent read_session(std::string_view text);
std::optional<RequestDetail> read_request_detail(std::string_view text, std::string_view request_id);
Result<std::vector<SessionSummary>> list_sessions_now(const std::string& sessions_dir);
Result<SessionContent> load_session_now(const std::string& path, ReadStats* stats = nullptr);
Result<std::unique_ptr<SessionPage>> open_session_page_now(const std::string& path, ReadStats* stats = nullptr);
Result<std::optional<RequestDetail>> load_request_detail_now(const std::string& path,
                                                             std::string_view request_id,
                                                             ReadStats* stats = nullptr);

}  // namespace vostrelin::inspector
