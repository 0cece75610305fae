#include "corvohub/http.h"

#include "utf8.h"
#include "corvohub/config.h"

#include <curl/curl.h>
#include <glib.h>
#include <iconv.h>

#include <cstdio>
#include <mutex>

namespace corvohub {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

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
  if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size() ||
      essence.find_first_of(" \t\"/", slash + 1) != std::string::npos)
    return "";
  while (semi != std::string_view::npos) {
    auto next = content_type.find(';', semi + 1);
    std::string param = trim(content_type.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
    semi = next;
    auto eq = param.find('=');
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
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return "UTF-8";
  if (label == "us-ascii" || label == "ascii" || label == "iso-8859-1" || label == "latin1" ||
      label == "iso_8859-1" || label == "l1")
    return "WINDOWS-1252";
  if (label == "utf-16" || label == "utf-16le") return "UTF-16LE";
  if (label == "utf-16be") return "UTF-16BE";
  return nullptr;
}

size_t count_scalars(std::string_view text, size_t limit, size_t *bytes) {
  size_t n = 0, i = 0;
  while (i < text.size() && n < limit) {
    unsigned char c = text[i];
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  *bytes = std::min(i, text.size());
  return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *out = static_cast<std::string *>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxBody) return 0;  // aborts the transfer: the body counts as unreadable
  out->append(data, n);
  return n;
}

// Notes when the final answer's status line and headers are complete (not a 1xx, not a redirect being followed).
struct HeaderState {
  long status = 0;
  bool final_status = false;
  bool follow = false;
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *state = static_cast<HeaderState *>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    auto space = line.find(' ');
    state->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    state->follow = false;
  } else if (line.size() >= 9 && lower_ascii(line.substr(0, 9)) == "location:") {
    state->follow = true;
  } else if (line == "\r\n" || line == "\n") {
    bool redirect = state->status >= 300 && state->status < 400 && state->follow;
    if (state->status >= 200 && !redirect) state->final_status = true;
  }
  return size * count;
}

// A streamed upload: at most n bytes from the request's reader; -1 aborts the transfer.
size_t on_read(char *buffer, size_t size, size_t count, void *user) {
  const auto *request = static_cast<const Request *>(user);
  long n = request->read(buffer, size * count);
  if (n < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(n);
}

// Runs one transfer on a private multi handle so that `stop` is looked at every 100 ms, also while nothing moves.
CURLcode perform(CURL *curl, const std::function<bool()> &stop, bool *stopped) {
  if (!stop) return curl_easy_perform(curl);
  CURLM *multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_SEND_ERROR;
  if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) break;
      if (stop()) {
        *stopped = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
    curl_multi_remove_handle(multi, curl);
  }
  curl_multi_cleanup(multi);
  return rc;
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

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Request &Request::form(const Pairs &pairs) {
  body = form_encode(pairs);
  return header("Content-Type", "application/x-www-form-urlencoded");
}

Request &Request::bearer(const std::string &token) { return header("Authorization", "Bearer " + token); }

Request &Request::header(std::string name, std::string value) {
  if (build_error.empty() && !valid_header_value(value)) build_error = "invalid value for header " + name;
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request with_ws(Request request, const Stored &record) {
  if (!request.build_error.empty()) return request;
  if (!record.workspace_id || record.workspace_id->empty()) return request;
  request.header("X-Corvo-Workspace", *record.workspace_id);
  return request;
}

Client::~Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL *>(curl_));
}

Client::Client(Client &&other) noexcept : curl_(other.curl_) { other.curl_ = nullptr; }

cc::Result<Client> client() {
  static std::once_flag once;
  static bool global_ok = false;
  std::call_once(once, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return cc::fail("chErr.network");
  CURL *curl = curl_easy_init();
  if (!curl) return cc::fail("chErr.network");
  Client out;
  out.curl_ = curl;
  return out;
}

Exchange Client::send(const Request &request) {
  Exchange ex;
  if (!request.build_error.empty()) return ex;
  const Config cfg = config();
  CURL *curl = static_cast<CURL *>(curl_);
  curl_easy_reset(curl);

  const char *protocols = cfg.allow_http ? "https,http" : "https";
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
  if (!ok) return ex;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, cfg.ca_file.c_str());

  curl_slist *headers = nullptr;
  auto add = [&headers](const std::string &line) {
    if (curl_slist *next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  add("Accept-Language: " + cfg.lang);
  add("Expect:");
  for (const auto &[name, value] : request.headers) add(name + ": " + value);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_mime *mime = nullptr;
  if (request.multipart) {
    mime = curl_mime_init(curl);
    for (const auto &[name, value] : request.fields) {
      curl_mimepart *part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.read) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, const_cast<Request *>(&request));
    if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);

  HeaderState state;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex.response.body);

  bool stopped = false;
  CURLcode rc = perform(curl, request.stop, &stopped);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char *type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) ex.response.content_type = type;
  ex.response.status = status;

  if (stopped || rc == CURLE_ABORTED_BY_CALLBACK) {
    ex.ended = Ended::Stopped;
  } else if (rc == CURLE_OK) {
    ex.ended = Ended::Complete;
  } else if (!state.final_status) {
    ex.ended = rc == CURLE_OPERATION_TIMEDOUT ? Ended::TimeoutBeforeStatus : Ended::NotSent;
  } else {
    ex.ended = rc == CURLE_OPERATION_TIMEDOUT ? Ended::TimeoutInBody : Ended::BodyFailed;
    ex.response.status = state.status;
  }
  if (ex.ended != Ended::Complete) ex.response.body.clear();
  return ex;
}

std::string decode_text(std::string_view content_type, std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return cc::utf8_sanitize(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_with("UTF-16BE", bytes.substr(2), 2);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_with("UTF-16LE", bytes.substr(2), 2);
  std::string label = charset_of(content_type);
  if (label.empty()) return cc::utf8_sanitize(bytes);
  const char *name = iconv_name(label);
  std::string upper = label;
  for (char &c : upper) c = static_cast<char>(g_ascii_toupper(c));
  if (!name) {
    iconv_t probe = iconv_open("UTF-8", upper.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return cc::utf8_sanitize(bytes);
    iconv_close(probe);
    name = upper.c_str();
  }
  if (std::string_view(name) == "UTF-8") return cc::utf8_sanitize(bytes);
  size_t unit = std::string_view(name).rfind("UTF-16", 0) == 0 ? 2 : 1;
  return decode_with(name, bytes, unit);
}

cc::Result<std::string> answer_body(Exchange ex) {
  if (!ex.has_status()) return cc::fail("chErr.network");
  if (ex.response.status < 200 || ex.response.status > 299) return cc::fail(err_for(ex.response));
  if (ex.ended != Ended::Complete) return cc::fail("chErr.server");
  return std::move(ex.response.body);
}

std::string err_for(const Response &response) {
  const long status = response.status;
  const std::string text = decode_text(response.content_type, response.body);
  gchar *folded = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  const std::string lower = folded ? folded : "";
  g_free(folded);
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
  size_t bytes = 0;
  count_scalars(text, 240, &bytes);
  std::string line = "[corvohub] HTTP " + std::to_string(status) + ": " + text.substr(0, bytes) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return "chErr.server";
}

}  // namespace corvohub
