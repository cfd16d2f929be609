/*
 * Follows the bytes of one id's local connection as they are relayed, so each response can be
 * paired with its request, traced and recorded. ResponseStream asks the Exchange for the next
 * waiting request and gives each response a ResponseTracker. The tracker's take first reads heads:
 * read_status_line and find_head_end carry their state across reads, and interim heads are passed
 * over. close_head then picks the framing with response_framing, and read_body counts body bytes
 * until that framing says the response is whole. own_answer builds the pages the client sends
 * itself.
 */
#include "http_proxy/response.h"

#include <algorithm>
#include <vector>

#include "http_proxy/trace.h"
#include "support/build_settings.h"
#include "support/http_head.h"
#include "support/text.h"

namespace vostrelin::http_proxy {

std::optional<uint16_t> parse_status_code(std::string_view bytes) {
  // For "HTTP/1.1 200 OK\r\n" the line is cut at its CR and the field after the first space, "200
  // OK", is cut again at its next space, giving 200.
  size_t line_end = bytes.find_first_of("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, line_end);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view field = line.substr(space + 1);
  field = field.substr(0, field.find(' '));
  // The bound of 65535 makes the cast to uint16_t below lossless.
  std::optional<uint64_t> code = parse_unsigned(field, 65535);
  if (!code) return std::nullopt;
  return static_cast<uint16_t>(*code);
}

std::string own_answer(uint16_t status, std::string_view method) {
  std::string_view reason;
  std::string_view text;
  switch (status) {
    case 400:
      reason = "Bad Request";
      text = "Запрос не разобран.";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      text = "Заголовки запроса слишком велики.";
      break;
    case 503:
      reason = "Service Unavailable";
      text = "Туннель перегружен, повторите запрос позже.";
      break;
    // Any status not listed here, such as 500, is answered and titled as 504.
    default:  // 504
      status = 504;
      reason = "Gateway Timeout";
      text = "Локальный сервер не отвечает.";
      break;
  }
  std::string title = std::to_string(status) + " " + std::string(reason);
  std::string page = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title +
                     "</h1><p>" + std::string(text) + "</p><p><a href=\"";
  page += WEBSITE_URL;
  page += "\">Vostrelin</a></p></body></html>";
  // Content-Length counts the page in bytes, so its UTF-8 text is measured by size(), not by
  // characters.
  std::string response = "HTTP/1.1 " + title + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer keeps the Content-Length of the page it would have had, but sends no page.
  if (method == "HEAD") return response;
  return response + page;
}

ResponseFraming response_framing(uint16_t status, std::string_view head, std::string_view method) {
  using Body = ResponseFraming::Body;
  ResponseFraming framing;
  if (method == "HEAD" || (status >= 100 && status <= 199 && status != 101) || status == 204 || status == 304) {
    framing.body = Body::None;
    return framing;
  }
  // These cases keep the default framing, UntilClose. Status 0 means the status line did not read.
  if (status == 0 || status == 101 || (method == "CONNECT" && status >= 200 && status <= 299)) return framing;
  std::optional<uint64_t> length;
  // Turns false for any Content-Length value that does not read, or that differs from an earlier
  // one. For "5" then "6" the body is read until the close.
  bool length_read = true;
  std::vector<std::string_view> codings;
  bool coded = false;
  // The header lines after the status line, each "name: value".
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (ascii_iequals(name, "transfer-encoding")) {
      coded = true;
      append_list_items(value, codings);
    } else if (ascii_iequals(name, "content-length")) {
      std::optional<uint64_t> n = content_length_value(trim_field_value(value));
      if (!n || (length && *length != *n)) length_read = false;
      length = n;
    }
  }
  // Any Transfer-Encoding overrides Content-Length. "gzip, chunked" gives Chunked, while "chunked,
  // gzip" stays UntilClose.
  if (coded) {
    if (!codings.empty() && ascii_iequals(codings.back(), "chunked")) framing.body = Body::Chunked;
    return framing;
  }
  if (length && length_read) {
    // Content-Length: 0 makes the head the whole response, so close_head marks it complete at
    // once.
    framing.body = *length == 0 ? Body::None : Body::Length;
    framing.length = *length;
  }
  return framing;
}

// Without a request, record_id_ and method_ stay empty, so the response is read as if it answered
// a GET.
ResponseTracker::ResponseTracker(RecordSink* records, const ForwardedRequest* request) : records_(records) {
  if (request != nullptr) {
    record_id_ = request->record_id;
    method_ = request->method;
    takes_rest_ = request->takes_rest;
  }
}

size_t ResponseTracker::take(std::string_view bytes) {
  // Returning 0 once complete lets ResponseStream hand the rest of the read to the next response's
  // tracker.
  if (complete_) return 0;
  size_t used = 0;
  if (in_head_) {
    used = read_heads(bytes);
    if (in_head_) {
      total_ += used;
      return used;
    }
  }
  std::string_view body = bytes.substr(used);
  size_t body_used = read_body(body);
  if (records_ != nullptr && body_used > 0) records_->res_body(record_id_, body.substr(0, body_used));
  used += body_used;
  total_ += used;
  return used;
}

size_t ResponseTracker::read_heads(std::string_view bytes) {
  size_t at = 0;  // where the current head continues in this read
  for (;;) {
    // The result is not needed here: line_read_ tells whether the line has been settled.
    if (!line_read_) read_status_line(bytes.substr(at));
    size_t end = find_head_end(bytes, at);
    if (end == std::string_view::npos) break;
    if (!interim_) {
      close_head(bytes, end);
      return end;
    }
    // An interim head has ended; the next head starts right after it.
    window_.clear();
    line_ = Line::Empty;
    line_read_ = false;
    interim_ = false;
    at = end;
    // This is the offset of the next head within head_ plus this read. For "HTTP/1.1 100
    // Continue\r\n\r\nHTTP/1.1 200 OK..." it is 25 when head_ is empty. close_head uses it to
    // frame by the final head alone.
    head_start_ = head_.size() + end;
  }
  // The whole read, interim heads included, goes into head_, so the head record covers every head.
  head_.append(bytes);
  // total_ does not yet count this read, so the read that crosses the limit is the last one
  // searched.
  if (total_ + bytes.size() <= RESPONSE_HEAD_RECORD_LIMIT) return bytes.size();
  // No final head within the limit: the status read so far stands, what
  // came so far is the head, and the response lasts until the close.
  if (records_ != nullptr) records_->res_headers(record_id_, status_, head_);
  // Swapping with an empty string releases head_'s memory, which clear would keep.
  std::string().swap(head_);
  in_head_ = false;
  return bytes.size();
}

bool ResponseTracker::read_status_line(std::string_view bytes) {
  size_t before = window_.size();
  // window_ never grows past STATUS_WINDOW_BYTES, so the subtraction cannot wrap.
  window_.append(bytes.substr(0, STATUS_WINDOW_BYTES - before));
  // Until the line ends within the window, its code may still change.
  if (window_.find_first_of("\r\n", before) == std::string::npos && window_.size() < STATUS_WINDOW_BYTES) {
    return false;
  }
  std::optional<uint16_t> code = parse_status_code(window_);
  interim_ = code && is_interim_status(*code);
  // An interim status is not the response's; a line that does not read
  // ends the search with status 0.
  if (!interim_) status_ = code.value_or(0);
  line_read_ = true;
  return true;
}

size_t ResponseTracker::find_head_end(std::string_view bytes, size_t from) {
  for (size_t i = from; i < bytes.size();) {
    if (line_ == Line::Text) {
      size_t lf = bytes.find('\n', i);
      if (lf == std::string_view::npos) return std::string_view::npos;
      line_ = Line::Empty;
      i = lf + 1;
      continue;
    }
    // line_ tracks the current line's start across reads: Empty at its start, Cr after a lone CR
    // there, Text otherwise. For "X\r\n\r\n", 'X' sets Text, the first LF resets to Empty, '\r'
    // sets Cr, and the last '\n' ends the head.
    char c = bytes[i++];
    // A line with nothing but its line end, CR LF or a bare LF: the blank
    // line that ends the head.
    if (c == '\n') return i;
    line_ = c == '\r' && line_ == Line::Empty ? Line::Cr : Line::Text;
  }
  return std::string_view::npos;
}

void ResponseTracker::close_head(std::string_view bytes, size_t head_end) {
  using Body = ResponseFraming::Body;
  in_head_ = false;
  std::string_view head = bytes.substr(0, head_end);
  // When earlier reads were kept, the recorded head is all of them plus this read's part, which is
  // the string head_start_ indexes.
  if (!head_.empty()) {
    head_.append(head);
    head = head_;
  }
  // A request that takes the rest of the connection keeps UntilClose whatever its head says.
  framing_ = takes_rest_ ? ResponseFraming{} : response_framing(status_, head.substr(head_start_), method_);
  body_left_ = framing_.length;
  complete_ = framing_.body == Body::None;
  if (records_ != nullptr) records_->res_headers(record_id_, status_, head);
  std::string().swap(head_);
}

size_t ResponseTracker::read_body(std::string_view bytes) {
  using Body = ResponseFraming::Body;
  switch (framing_.body) {
    case Body::None:
      return 0;
    case Body::UntilClose:
      return bytes.size();
    case Body::Length: {
      // With 10 bytes left and a read of 25, 10 are taken and the response completes; the other 15
      // belong to the next response.
      size_t n = static_cast<size_t>(std::min<uint64_t>(body_left_, bytes.size()));
      body_left_ -= n;
      complete_ = body_left_ == 0;
      return n;
    }
    case Body::Chunked: {
      ChunkedReader::Step step = chunked_.read(bytes);
      if (step.status == ChunkedReader::Status::Done) {
        complete_ = true;
        return step.used;
      }
      // A body that is not chunked after all: its end is the connection's.
      if (step.status == ChunkedReader::Status::Invalid) framing_.body = Body::UntilClose;
      return bytes.size();
    }
  }
  return bytes.size();
}

void ResponseTracker::finish() {
  if (records_ == nullptr) return;
  // A head cut short by the connection's end is recorded as it stands, once, before "end".
  if (in_head_ && !head_.empty()) records_->res_headers(record_id_, status_, head_);
  records_->end(record_id_, status_, total_);
}

bool ResponseStream::take(std::string_view bytes) {
  bool taken = false;
  // One read may hold the end of one response and the start of the next, hence the loop.
  while (!bytes.empty()) {
    if (!current_) {
      std::optional<ForwardedRequest> answered;
      // Only the first response of a read can find the answers over:
      // begin_answer holds them open until the read has gone out.
      if (!exchange_->begin_answer(answered)) return taken;
      request_ = std::move(answered);
      // Bytes no request waits for get a tracker without a sink, so they are not recorded.
      current_.emplace(request_ ? records_ : nullptr, request_ ? &*request_ : nullptr);
    }
    taken = true;
    bytes.remove_prefix(current_->take(bytes));
    if (current_->complete()) end_current();
  }
  return taken;
}

void ResponseStream::end_current() {
  if (request_) print_trace(current_->status(), request_->method, request_->path, current_->total());
  current_->finish();
  current_.reset();
  request_.reset();
}

Exchange::Ending ResponseStream::finish() {
  // The exchange is ended first: the response under way is ended with what came, then each
  // unanswered request with status 0 and 0 bytes.
  Exchange::Ending ending = exchange_->end();
  if (current_) end_current();
  for (const ForwardedRequest& request : ending.unanswered) end_unanswered(request, records_);
  return ending;
}

void end_unanswered(const ForwardedRequest& request, RecordSink* records) {
  print_trace(0, request.method, request.path, 0);
  if (records != nullptr) records->end(request.record_id, 0, 0);
}

void end_unanswered(const Exchange::Ending& ending, RecordSink* records) {
  for (const ForwardedRequest& request : ending.unanswered) end_unanswered(request, records);
  // A refused request that was never answered ends the same way.
  if (ending.refused) end_unanswered(ending.refused->request, records);
}

}  // namespace vostrelin::http_proxy
