/*
 * Builds the service's requests and reads its answers. Form bodies are escaped byte by byte on the
 * way out, and on the way in they are unescaped and then made valid UTF-8. Client::send stamps the
 * configured settings on every request before the shared HTTP client sends it. answer_body sorts
 * an exchange into a body or an error key; err_for decodes an error body by its charset,
 * lower-cases it and matches words for each status.
 */
#include "corvohub/http.h"

#include "utf8.h"
#include "corvohub/config.h"

#include <glib.h>
#include <iconv.h>

#include <cstdio>

namespace corvohub {

namespace {

bool unreserved(unsigned char c) {
  // Only letters, digits and "*-._" pass unescaped; "~" is percent-encoded too.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Works on bytes, so a multi-byte character is escaped per byte: "a b/é" becomes "a+b%2F%C3%A9".
void form_escape(std::string &out, std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded bytes need not form UTF-8, so the result is sanitised.
  return cc::utf8_sanitize(out);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string_view::npos) return "";
  size_t b = text.find_last_not_of(" \t");
  return std::string(text.substr(a, b - a + 1));
}

// The charset parameter of a valid media type ("type/subtype; charset=x"), lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string essence = trim(content_type.substr(0, semi));
  auto slash = essence.find('/');
  // Without a valid "type/subtype" essence (both parts non-empty, no blank, quote or second slash
  // in the subtype), no parameter is read.
  if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size() ||
      essence.find_first_of(" \t\"/", slash + 1) != std::string::npos)
    return "";
  while (semi != std::string_view::npos) {
    auto next = content_type.find(';', semi + 1);
    std::string param = trim(content_type.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
    semi = next;
    auto eq = param.find('=');
    // The first charset parameter wins, its name matched in any case: `text/plain;
    // Charset="UTF-8"` gives "utf-8".
    if (eq == std::string::npos || lower_ascii(trim(param.substr(0, eq))) != "charset") continue;
    std::string value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower_ascii(value);
  }
  return "";
}

// Decodes with iconv, one U+FFFD for each byte (or unit) that does not decode.
std::string decode_with(const char *encoding, std::string_view bytes, size_t unit) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return cc::utf8_sanitize(bytes);
  std::string out;
  std::string in(bytes);
  char *src = in.data();
  size_t left = in.size();
  char buffer[4096];
  while (left > 0) {
    char *dst = buffer;
    size_t room = sizeof buffer;
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, dst - buffer);
    // E2BIG only means the buffer is full; its output is kept and the loop goes on. Any other
    // error, a bad sequence or a unit cut short at the end, costs one U+FFFD, skips one unit and
    // resets the conversion state. Each pass therefore consumes input and the loop ends. Example:
    // the UTF-16LE bytes "a\0b\0c" give "ab" and one U+FFFD.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      size_t skip = std::min(unit, left);
      src += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return cc::utf8_sanitize(out);
}

// WHATWG labels that differ from what iconv calls them.
const char *iconv_name(const std::string &label) {
  // Latin-1 and ASCII labels decode as windows-1252, and "utf-16" without a byte order decodes as
  // little-endian.
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return "UTF-8";
  if (label == "us-ascii" || label == "ascii" || label == "iso-8859-1" || label == "latin1" ||
      label == "iso_8859-1" || label == "l1")
    return "WINDOWS-1252";
  if (label == "utf-16" || label == "utf-16le") return "UTF-16LE";
  if (label == "utf-16be") return "UTF-16BE";
  return nullptr;
}

// Full Unicode lower-casing of the whole text; GLib stops at a NUL, so each piece between NULs is folded on its own.
std::string lower_all(const std::string &text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    gchar *folded = g_utf8_strdown(text.data() + start, static_cast<gssize>(end - start));
    // NULs are copied back, so "A\0B" becomes "a\0b".
    if (folded) out += folded;
    g_free(folded);
    if (nul == std::string::npos) return out;
    out += '\0';
    start = nul + 1;
  }
}

size_t count_scalars(std::string_view text, size_t limit, size_t *bytes) {
  size_t n = 0, i = 0;
  while (i < text.size() && n < limit) {
    unsigned char c = text[i];
    // Steps by the lead byte alone, so on valid UTF-8 the cut ends on a character boundary; the
    // clamp keeps a lead byte near the end from counting bytes past it.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  *bytes = std::min(i, text.size());
  return n;
}

}  // namespace

std::string form_encode(const Pairs &pairs) {
  std::string out;
  for (const auto &[name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_escape(out, name);
    out += '=';
    form_escape(out, value);
  }
  return out;
}

Pairs form_decode(std::string_view text) {
  Pairs out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view part = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty parts are skipped, so "a=1&&b=2" gives two pairs. A part without "=" gets an empty
    // value, and only the first "=" splits, so "k=a=b" gives the value "a=b".
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_unescape(part), "");
      else
        out.emplace_back(form_unescape(part.substr(0, eq)), form_unescape(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void set_form(Request &request, const Pairs &pairs) {
  request.body = form_encode(pairs);
  request.header("Content-Type", "application/x-www-form-urlencoded");
}

void set_bearer(Request &request, const std::string &token) { request.header("Authorization", "Bearer " + token); }

void set_timeout(Request &request, long timeout_ms) { request.timeout = std::chrono::milliseconds(timeout_ms); }

Request with_ws(Request request, const Stored &record) {
  // A request that already failed to build passes on unchanged, with its error.
  if (!request.build_error.empty()) return request;
  if (!record.workspace_id || record.workspace_id->empty()) return request;
  // An id no workspace can have (from an older record) goes nowhere: the next account refresh clears it.
  if (record.workspace_id->size() > kMaxIdBytes) return request;
  request.header("X-Corvo-Workspace", *record.workspace_id);
  return request;
}

// Built from a copy of the current configuration, so a later set_config only affects clients built
// after it.
cc::Result<Client> client() { return Client(config()); }

Exchange Client::send(Request request) const {
  // These settings overwrite whatever the caller set, and Accept-Language goes ahead of the
  // caller's headers.
  request.user_agent = config_.user_agent;
  request.ca_file = config_.ca_file;
  request.loopback_http = config_.allow_http;
  request.redirects = cc::http::Redirects::Answer;
  request.connect_timeout = std::chrono::seconds(20);
  request.stall_before_status = false;
  request.max_body = kMaxBody;
  request.headers.insert(request.headers.begin(), {"Accept-Language", config_.lang});
  return cc::http::send(request);
}

std::string decode_text(std::string_view content_type, std::string_view bytes) {
  // A byte-order mark wins over the Content-Type charset and is removed.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return cc::utf8_sanitize(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_with("UTF-16BE", bytes.substr(2), 2);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_with("UTF-16LE", bytes.substr(2), 2);
  std::string label = charset_of(content_type);
  if (label.empty()) return cc::utf8_sanitize(bytes);
  const char *name = iconv_name(label);
  std::string upper = label;
  for (char &c : upper) c = static_cast<char>(g_ascii_toupper(c));
  // A label outside the table is tried in upper case with iconv itself; a label iconv cannot open
  // falls back to UTF-8. `name` then points into `upper`, which lives until the return.
  if (!name) {
    iconv_t probe = iconv_open("UTF-8", upper.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return cc::utf8_sanitize(bytes);
    iconv_close(probe);
    name = upper.c_str();
  }
  if (std::string_view(name) == "UTF-8") return cc::utf8_sanitize(bytes);
  // On errors, UTF-16 input is skipped two bytes at a time and other encodings one byte at a time.
  size_t unit = std::string_view(name).rfind("UTF-16", 0) == 0 ? 2 : 1;
  return decode_with(name, bytes, unit);
}

cc::Result<std::string> answer_body(Exchange ex) {
  // A non-2xx status, a 3xx included since redirects are answers, is judged before whether the
  // body arrived whole.
  if (!ex.status_arrived) return cc::fail("chErr.network");
  if (ex.response.status < 200 || ex.response.status > 299) return cc::fail(err_for(ex.response));
  if (ex.ended != Ended::Complete) return cc::fail("chErr.server");
  return std::move(ex.response.body);
}

std::string err_for(const Response &response) {
  const long status = response.status;
  const std::string text = decode_text(response.content_type, response.body);
  // The whole body is decoded and fully lower-cased, so "Not Found" or "IN_PROGRESS" match the
  // lower-case words.
  const std::string lower = lower_all(text);
  auto has = [&lower](const char *word) { return lower.find(word) != std::string::npos; };

  switch (status) {
    case 400:
      if (has("transcript")) return "chErr.shortTranscript";
      if (has("not found") || has("expired")) return "chErr.uploadLost";
      break;
    case 401: return "chErr.auth";
    case 403: return has("reconnect") ? "chErr.reconnect" : "chErr.permission";
    case 404: return has("show") ? "chErr.noShow" : "chErr.unavailable";
    case 409:
      if (has("in_progress")) return "chErr.busy";
      if (has("deleted")) return "chErr.deletedEpisode";
      break;
    case 413: return "chErr.tooLarge";
    case 415: return "chErr.badAudio";
    case 429: return "chErr.busy";
    default: break;
  }
  // A 400 or 409 without a matching word reaches here like any other status. The logged text holds
  // at most 240 characters, cut on a character boundary.
  size_t bytes = 0;
  count_scalars(text, 240, &bytes);
  std::string line = "[corvohub] HTTP " + std::to_string(status) + ": " + text.substr(0, bytes) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return "chErr.server";
}

}  // namespace corvohub
