#include "inspector/pages.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "inspector/assets.h"
#include "support/clock.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace vostrelin::inspector {
namespace {

constexpr std::string_view DASH = "—";

// Bytes of a body looked at to tell text from binary, and shown in hex.
constexpr size_t BINARY_SAMPLE = 4096;
constexpr size_t HEX_LIMIT = 256;
constexpr size_t HEX_PER_LINE = 32;

std::string fixed(double value, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

struct StatusView {
  std::string_view css_class;
  std::string text;
};

StatusView status_view(uint16_t status) {
  if (status == 0) return {"status status-none", std::string(DASH)};
  std::string text = std::to_string(status);
  if (status < 300) return {"status status-ok", text};
  if (status < 400) return {"status status-redirect", text};
  return {"status status-err", text};
}

// Text cut at a character boundary at most `limit` bytes in, or whole.
std::string_view cut_at_character(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// A session-header text as a page shows it: escaped, and no longer than
// HEADER_TEXT_SHOWN bytes before the escaping.
std::string header_text(std::string_view text) {
  if (text.size() <= HEADER_TEXT_SHOWN) return html_escape(text);
  // Back to the first byte of a character, so the page stays UTF-8.
  return html_escape(cut_at_character(text, HEADER_TEXT_SHOWN)) + "…";
}

std::string header_text_or_dash(std::string_view text) {
  return text.empty() ? std::string(DASH) : header_text(text);
}

// A cell of the session table: cut with "…" when long, and escaped.
std::string cell_text(std::string_view text, size_t limit) {
  std::string_view shown = cut_at_character(text, limit);
  return request_text(shown) + (shown.size() < text.size() ? "…" : "");
}

// A timestamp as the pages show it whole: never broken across lines where
// it reads as one, since it is short then.
std::string timestamp_code(std::string_view ts) {
  return std::string(parse_rfc3339(ts) ? "<code class=\"nowrap\">" : "<code>") + html_escape(ts) + "</code>";
}

// The bytes of a body shown as text: when more follow, a character whose
// bytes are not all shown is left out rather than shown as U+FFFD.
std::string_view text_shown(const RecordedBody& body) {
  std::string_view shown = body.shown;
  if (shown.size() >= body.size || shown.empty()) return shown;
  for (size_t back = 1; back <= 3 && back <= shown.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(shown[shown.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) shown.remove_suffix(back);
    break;
  }
  return shown;
}

// The time of day of a timestamp in the local zone, or the text itself when
// it is no timestamp.
std::string time_of_day(std::string_view started) {
  std::optional<Instant> t = parse_rfc3339(started);
  if (!t) return std::string(started);
  return format_local_time(static_cast<time_t>(t->seconds), "%H:%M:%S");
}

bool looks_binary(std::string_view body) {
  std::string_view sample = body.substr(0, BINARY_SAMPLE);
  size_t control = 0;
  for (unsigned char c : sample) {
    if (c == 0x00) return true;
    if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F)) ++control;
  }
  return control * 100 / sample.size() >= 5;
}

std::string hex_dump(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += i % HEX_PER_LINE == 0 ? '\n' : ' ';
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0x0F];
  }
  return out;
}

}  // namespace

std::string request_text(std::string_view text) { return html_escape(escape_controls(text)); }

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  if (bytes < 1048576) return fixed(static_cast<double>(bytes) / 1024.0, 1) + " КБ";
  return fixed(static_cast<double>(bytes) / 1048576.0, 1) + " МБ";
}

std::string format_duration(std::string_view start, std::string_view end) {
  std::optional<Instant> from = parse_rfc3339(start);
  std::optional<Instant> to = parse_rfc3339(end);
  if (!from || !to) return std::string(DASH);
  int64_t ms = difference_ms(*from, *to);
  if (ms < 0) return std::string(DASH);
  if (ms < 1000) return std::to_string(ms) + " мс";
  return fixed(static_cast<double>(ms) / 1000.0, 2) + " с";
}

namespace {

// A page is written into one text from start to end, so that a page of
// megabytes (a session of many requests) is held once, not once per step.
void open_page(std::string& out, std::string_view title, size_t body_size) {
  out.reserve(STYLE_SHEET.size() + body_size + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>";
  out += html_escape(title);
  out += "</title>\n<style>";
  out += STYLE_SHEET;
  out += "</style>\n</head>\n<body>\n<header class=\"app-header\">\n  <a class=\"logo\" href=\"/\">\n"
         "    <img src=\"/logo.png\" alt=\"vostrelin\">\n    <span>Vostrelin inspector</span>\n  </a>\n"
         "</header>\n<main class=\"app-main\">\n";
}

void close_page(std::string& out) { out += "\n</main>\n</body>\n</html>"; }

}  // namespace

// The row of one request in the session table. Time, method, status, size
// and duration never break across lines; the path wraps anywhere.
void append_request_row(std::string& out, std::string_view session_id, const RequestSummary& r) {
  StatusView status = status_view(r.status);
  out += "<tr>\n  <td class=\"nowrap\"><code>";
  out += cell_text(time_of_day(r.started), NOWRAP_CELL_SHOWN);
  out += "</code></td>\n  <td class=\"nowrap\">";
  out += cell_text(r.method, NOWRAP_CELL_SHOWN);
  out += "</td>\n  <td class=\"path\"><a href=\"/s/";
  out += html_escape(session_id);
  out += "/r/";
  out += html_escape(r.id);
  out += "\"><code>";
  // A link needs a text: a request recorded without a path shows a dash.
  out += r.path.empty() ? std::string(DASH) : cell_text(r.path, CELL_TEXT_SHOWN);
  out += "</code></a></td>\n  <td class=\"";
  out += status.css_class;
  out += "\">";
  out += status.text;
  out += "</td>\n  <td class=\"nowrap\">";
  out += format_size(r.total);
  out += "</td>\n  <td class=\"nowrap\">";
  out += format_duration(r.started, r.ended);
  out += "</td>\n</tr>";
}

namespace {
}  // namespace

std::string shell(std::string_view title, std::string_view body) {
  std::string out;
  open_page(out, title, body.size());
  out += body;
  close_page(out);
  return out;
}

std::string render_index(const std::vector<SessionSummary>& sessions) {
  if (sessions.empty()) {
    return shell("Vostrelin inspector",
                 "<h1>Сессии</h1><div class=\"card\"><p class=\"text-dim\">Пока нет сессий. Запустите "
                 "vostrelin-client в HTTP-режиме — файл появится в <code>~/.vostrelin/sessions/</code>.</p></div>");
  }
  std::string rows;
  for (const SessionSummary& s : sessions) {
    std::string id = html_escape(s.id);
    rows += "<tr>\n  <td><a href=\"/s/" + id + "\">" + id + "</a></td>\n  <td>" + header_text(s.proto) +
            "</td>\n  <td>" + header_text_or_dash(s.hostname) + "</td>\n  <td><code>" + header_text(s.remote_url) +
            "</code></td>\n  <td>" + std::to_string(s.requests) + "</td>\n</tr>";
  }
  std::string body =
      "<h1>Сессии</h1>\n<div class=\"card\">\n  <table>\n    <thead><tr><th>Время</th><th>Протокол</th>"
      "<th>Hostname</th><th>URL</th><th>Запросов</th></tr></thead>\n    <tbody>" +
      rows + "</tbody>\n  </table>\n</div>";
  return shell("Vostrelin inspector", body);
}

std::string session_page_start(std::string_view session_id, const SessionHeaderMeta& header) {
  std::string sid = html_escape(session_id);
  std::string out;
  open_page(out, "Сессия " + std::string(session_id), 4096);
  out += "<h1><a href=\"/\">← все сессии</a></h1>\n<h2>Сессия " + sid + "</h2>\n<div class=\"card\">";
  std::string ts = header.ts.size() <= HEADER_TEXT_SHOWN ? timestamp_code(header.ts) : "<code>" + header_text(header.ts) + "</code>";
  out += "<div class=\"meta\">\n  <div><span class=\"meta-label\">Начало:</span> " + ts +
         "</div>\n  <div><span class=\"meta-label\">Протокол:</span> " + header_text(header.proto) +
         "</div>\n  <div><span class=\"meta-label\">Hostname:</span> " + header_text_or_dash(header.hostname) +
         "</div>\n  <div><span class=\"meta-label\">URL:</span> <code>" + header_text(header.remote_url) +
         "</code></div>\n</div>";
  out += "</div>\n<div class=\"card\">\n  <table>\n    <thead><tr><th>Время</th><th>Метод</th><th>Путь</th>"
         "<th>Статус</th><th>Размер ответа</th><th>Длительность</th></tr></thead>\n    <tbody>";
  return out;
}

std::string session_page_end(size_t rows) {
  std::string out;
  if (rows == 0) out += "<tr><td colspan=\"6\" class=\"text-dim\">Пока нет запросов.</td></tr>";
  out += "</tbody>\n  </table>\n  <p class=\"text-dim\" style=\"margin-top:0.75rem;font-size:0.85rem\">Страница не "
         "обновляется автоматически — перезагрузите, чтобы увидеть новые запросы.</p>\n</div>";
  close_page(out);
  return out;
}

std::string render_session(std::string_view session_id, const SessionHeaderMeta& header,
                           const std::vector<RequestSummary>& requests) {
  std::string out = session_page_start(session_id, header);
  // Newest first.
  for (size_t i = requests.size(); i-- > 0;) append_request_row(out, session_id, requests[i]);
  out += session_page_end(requests.size());
  return out;
}

std::string render_body_section(std::string_view title, std::string_view head, const RecordedBody& body) {
  const bool partial = body.whole.has_value();
  const std::string whole = std::to_string(body.whole.value_or(body.size));
  const std::string recorded = std::to_string(body.size);
  std::string body_html;
  // Says what of the body is shown, where it is not all of it.
  std::string shown_line;
  if (body.size == 0) {
    if (partial) shown_line = "Записано 0 байт из " + whole + ".";
    else if (!body.cut) body_html = "<p class=\"text-dim\">пусто</p>";
  } else if (looks_binary(body.shown)) {
    size_t n = std::min(body.shown.size(), HEX_LIMIT);
    body_html = "<p class=\"text-dim\">Двоичные данные, первые " + std::to_string(n) +
                " байт в hex:</p><pre class=\"codeblock\">" + hex_dump(std::string_view(body.shown).substr(0, n)) +
                "</pre>";
    if (partial) shown_line = "Записаны первые " + recorded + " байт из " + whole + ".";
  } else {
    std::string_view shown = text_shown(body);
    body_html = "<pre class=\"codeblock\">" + html_escape(utf8_lossy(shown)) + "</pre>";
    if (shown.size() < body.size) {
      shown_line = "Показаны первые " + std::to_string(shown.size()) + " байт из " + whole +
                   (partial ? ", записано " + recorded : std::string()) + ".";
    } else if (partial) {
      shown_line = "Записаны первые " + recorded + " байт из " + whole + ".";
    }
  }
  if (!shown_line.empty()) body_html += "<p class=\"text-dim\">" + shown_line + "</p>";
  if (body.cut) {
    body_html += "<p class=\"text-dim\">Тело записано не полностью: запись на диск не успевала за трафиком, "
                 "остальное не сохранено.</p>";
  }
  std::string label = partial ? whole + " байт, записано " + recorded : recorded + " байт";
  return "<div class=\"card\">\n  <h3>" + html_escape(title) +
         "</h3>\n  <details open>\n    <summary>Headers (" + std::to_string(head.size()) +
         " байт)</summary>\n    <pre class=\"codeblock\">" + html_escape(utf8_lossy(head)) +
         "</pre>\n  </details>\n  <details open>\n    <summary>Body (" + label + ")</summary>\n    " + body_html +
         "\n  </details>\n</div>";
}

std::string render_request(std::string_view session_id, const RequestDetail& d) {
  std::string sid = html_escape(session_id);
  std::string method = request_text(d.method);
  StatusView status = status_view(d.status);

  // The path is shown once, in the heading, where it has the page's width;
  // the title has its start.
  std::string meta =
      "<div class=\"meta\">\n  <div><span class=\"meta-label\">ID:</span> <code>" + html_escape(d.id) +
      "</code></div>\n  <div><span class=\"meta-label\">Метод:</span> " + method +
      "</div>\n  <div><span class=\"meta-label\">Статус:</span> <span class=\"" + std::string(status.css_class) +
      "\">" + status.text + "</span></div>\n  <div><span class=\"meta-label\">Начало:</span> " +
      timestamp_code(d.started) + "</div>\n  <div><span class=\"meta-label\">Конец:</span> " +
      timestamp_code(d.ended) + "</div>\n  <div><span class=\"meta-label\">Размер ответа:</span> <span class=\"nowrap\">" +
      format_size(d.total) + "</span></div>\n  <div><span class=\"meta-label\">Длительность:</span> <span class=\"nowrap\">" +
      format_duration(d.started, d.ended) + "</span></div>\n</div>";

  // One version is shown unless the rules are known to have changed the
  // request: a body cut short is no sign that they did. A request that
  // never went to the local server has no version after the rules.
  std::string note;
  switch (d.rules) {
    case RulesEffect::None:
      note = "<p class=\"text-dim\">Правила не изменили запрос — pre и post идентичны, показана одна версия.</p>";
      break;
    case RulesEffect::Uncertain:
      note = "<p class=\"text-dim\">Тело запроса записано не полностью, поэтому нельзя сказать, изменили ли его "
             "правила: в записанной части pre и post совпадают, показана одна версия.</p>";
      break;
    case RulesEffect::NotSent:
      note = d.status != 0 || !d.ended.empty()
                 ? "<p class=\"text-dim\">Запрос не ушёл на локальный сервер: на него ответил сам клиент.</p>"
                 : "<p class=\"text-dim\">Запрос ещё не ушёл на локальный сервер.</p>";
      break;
    case RulesEffect::Changed:
      break;
  }
  std::string pre =
      render_body_section("Запрос (pre-rules, как прилетело с туннеля)", d.req_headers_pre, d.req_body_pre);
  std::string post = d.rules != RulesEffect::Changed
                         ? std::string()
                         : render_body_section("Запрос (post-rules, ушло на локалку)", d.req_headers_post,
                                               d.req_body_post);
  std::string response = render_body_section("Ответ", d.res_headers, d.res_body);

  std::string body = "<h1><a href=\"/s/" + sid + "\">← сессия " + sid + "</a></h1>\n<h2>" + method + " <code>" +
                     request_text(d.path) + "</code></h2>\n<div class=\"card\">" + meta + "</div>\n" + note + "\n" +
                     pre + "\n" + post + "\n" + response;
  std::string_view title_path = cut_at_character(d.path, CELL_TEXT_SHOWN);
  std::string title = escape_controls(d.method) + " " + escape_controls(title_path) +
                      (title_path.size() < d.path.size() ? "…" : "") + " — " + std::string(session_id);
  return shell(title, body);
}

}  // namespace vostrelin::inspector
