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
#include <functional>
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

  bool operator==(const RecordedBody&) const = default;
};

// What can be said of the request before and after the rules.
enum class RulesEffect {
  None,       // heads and bodies are the same
  Changed,    // they differ, in what was recorded
  Uncertain,  // heads are the same, and so are the recorded parts of the
              // bodies, but a body was cut short: nothing tells
};

// What was recorded about one request. Heads are held whole (the forwarder
// takes at most 64 KiB of one); of a body only its start.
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

// The sessions directory's ".jsonl" files, newest id first (ids compared
// byte by byte, descending). A directory that cannot be opened gives the
// empty list; only an error while reading its entries is an error.
awaitable<Result<std::vector<SessionSummary>>> list_sessions(std::string sessions_dir);

awaitable<Result<SessionContent>> load_session(std::string path);
// Hands the session's data to `use`, on the blocking pool and while the
// file's index is held, so that a session of many requests is not copied
// for its page.
awaitable<Result<void>> with_session(std::string path, std::function<void(const SessionView&)> use);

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
Result<std::optional<RequestDetail>> load_request_detail_now(const std::string& path,
                                                             std::string_view request_id,
                                                             ReadStats* stats = nullptr);

}  // namespace vostrelin::inspector
