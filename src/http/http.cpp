/*
 * Parses request heads and moves bytes over loopback sockets under size and time bounds. The
 * blocking read_head and the poll-driven read_head_step both judge the buffer through head_state
 * and append through append_read. They leave the head's end offset in head_end and any body bytes
 * already received in the caller's buffer, which read_body then continues from. parse_head turns
 * the head's text into a RequestHead after replacing invalid UTF-8, so every white-space helper
 * here can assume valid UTF-8. write_all_and_shutdown and drain_input finish a connection so the
 * answer can reach the peer before the socket closes.
 */
#include "http/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utf8.h"

namespace http {
namespace {

// Length of the white-space character starting at `at` (0 when none). Unicode white space, as a request line
// may carry it; the text is valid UTF-8 here.
std::size_t space_at(std::string_view text, std::size_t at) {
  // Bytes past the end read as 0, which starts no branch, so a multi-byte check near the end never
  // reads out of range.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned char c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(at + 1) == 0x9a && byte(at + 2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && byte(at + 1) == 0x80) {
    unsigned char d = byte(at + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028/9, 202F
  }
  if (c == 0xe2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end` (0 when none).
std::size_t space_before(std::string_view text, std::size_t end) {
  // Tries each length from 1 to 3 and accepts one only when a white-space character of exactly
  // that length starts there; a continuation byte alone never counts as white space.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(text, end - len) == len) return len;
  return 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    // Passing the text cut at `end` keeps the look-ahead inside the part not yet trimmed.
    std::size_t n = space_at(text.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  // The bound `end > begin` keeps trailing trimming from crossing into what leading trimming
  // already passed, so all-space text trims to empty.
  while (end > begin) {
    std::size_t n = space_before(text.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  // Each round skips a run of white space, then takes the following run of other bytes. For
  // example, "GET  /x HTTP/1.1" gives "GET", "/x" and "HTTP/1.1", and text that is all white space
  // gives no tokens.
  while (at < text.size()) {
    while (at < text.size()) {
      std::size_t n = space_at(text, at);
      if (n == 0) break;
      at += n;
    }
    std::size_t start = at;
    while (at < text.size() && space_at(text, at) == 0) ++at;
    if (at > start) tokens.push_back(text.substr(start, at - start));
  }
  return tokens;
}

// Only ASCII letters change, so non-ASCII bytes of a header name stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Waits until the socket is readable or the deadline passes; false on time-out or error.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on every pass, so retries after EINTR never stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap of 1 << 30 ms keeps the timeout within int.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One read of at most `chunk` bytes appended to the buffer (`flags` as for recv); the bytes read, 0 at the end of
// the stream, -1 on an error (errno says which).
ssize_t append_read(int fd, std::string &buffer, std::size_t chunk, int flags) {
  std::size_t old = buffer.size();
  // The buffer grows before the read and shrinks back afterwards, so on an error or end of stream
  // it ends at its old size.
  buffer.resize(old + chunk);
  ssize_t n;
  do n = ::recv(fd, buffer.data() + old, chunk, flags);
  while (n < 0 && errno == EINTR);
  buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n;
}

// Where the buffer stands: the head complete (head_end set) or too large; none while more is needed.
std::optional<ReadOutcome> head_state(std::string_view buffer, std::size_t &head_end, const ReadLimits &limits) {
  if (auto end = find_head_end(buffer)) {
    head_end = *end;
    return ReadOutcome::complete;
  }
  // The size is judged only when no end is found, so a buffer already past max_head whose
  // "\r\n\r\n" has arrived still completes.
  if (buffer.size() > limits.max_head) return ReadOutcome::too_large;
  return std::nullopt;
}

// One read of at most `chunk` bytes appended to the buffer; false on end of stream, error or deadline.
bool read_some(int fd, std::string &buffer, const ReadLimits &limits,
               std::optional<std::chrono::steady_clock::time_point> head_until) {
  auto deadline = std::chrono::steady_clock::now() + limits.read_deadline;
  // The wait is bounded by whichever comes first: the fresh per-read deadline or the whole head's
  // deadline.
  if (head_until && *head_until < deadline) deadline = *head_until;
  if (!wait_readable(fd, deadline)) return false;
  return append_read(fd, buffer, limits.chunk, 0) > 0;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view lower_name) const {
  // Searching from the back makes the last line with that name win.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->name == lower_name) return it->value;
  return std::nullopt;
}

std::string_view RequestHead::path() const {
  std::string_view t = target;
  // With no "?", find gives npos and the whole target is kept.
  return t.substr(0, t.find('?'));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // Only one "+" is dropped, so "++5" fails.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check passes exactly when n * 10 + digit still fits, so "18446744073709551616" (one past
    // UINT64_MAX) fails.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<RequestHead> parse_head(std::string_view raw) {
  const std::string text = cc::utf8_sanitize(raw);
  std::string_view rest = text;
  std::vector<std::string_view> lines;
  for (;;) {
    // At least one line is always produced, which makes lines.front() valid even for empty text.
    std::size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }

  auto tokens = split_spaces(lines.front());
  if (tokens.size() < 2) return std::nullopt;
  RequestHead head;
  head.method = tokens[0];
  head.target = tokens[1];

  // The header lines start after the request line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    Header h{ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
    // Every Content-Length line is checked, so one bad value fails the head even when a later one
    // is good.
    if (h.name == "content-length") {
      auto length = parse_content_length(h.value);
      if (!length) return std::nullopt;
      head.content_length = *length;
      head.has_content_length = true;
    }
    head.headers.push_back(std::move(h));
  }
  return head;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  std::size_t at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

ReadOutcome read_head(int fd, std::string &buffer, std::size_t &head_end, const ReadLimits &limits) {
  std::optional<std::chrono::steady_clock::time_point> head_until;
  // The head's bound counts from this call, not from the connection's start.
  if (limits.head_deadline.count() > 0) head_until = std::chrono::steady_clock::now() + limits.head_deadline;
  for (;;) {
    // The buffer is judged before any read, so a head already fully buffered completes without
    // blocking.
    if (auto state = head_state(buffer, head_end, limits)) return *state;
    if (!read_some(fd, buffer, limits, head_until)) return ReadOutcome::closed;
  }
}

std::optional<ReadOutcome> read_head_step(int fd, std::string &buffer, std::size_t &head_end,
                                          const ReadLimits &limits) {
  if (auto state = head_state(buffer, head_end, limits)) return state;
  const ssize_t n = append_read(fd, buffer, limits.chunk, MSG_DONTWAIT);
  // EAGAIN means poll woke spuriously or another reader took the bytes; the head is simply not
  // complete yet.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (n <= 0) return ReadOutcome::closed;
  return head_state(buffer, head_end, limits);
}

ReadOutcome read_body(int fd, std::string &buffer, std::size_t from, std::uint64_t want, const ReadLimits &limits) {
  // `from` must not exceed the buffer's size, or the subtraction wraps.
  while (buffer.size() - from < want)
    if (!read_some(fd, buffer, limits, std::nullopt)) return ReadOutcome::closed;
  // Bytes beyond the body, such as a pipelined next request, are dropped here.
  buffer.resize(from + static_cast<std::size_t>(want));
  return ReadOutcome::complete;
}

void write_all_and_shutdown(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps every
    // wait under the poll below and its deadline.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      // A poll that times out falls through to another send, whose EAGAIN then finds no time left
      // and ends the loop.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 && errno != EINTR) break;
      continue;
    }
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

void drain_input(int fd, std::chrono::milliseconds limit, std::size_t max_bytes) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char sink[4096];
  std::size_t dropped = 0;
  // The cap is checked only between reads, so up to sizeof sink - 1 bytes more than max_bytes may
  // be dropped.
  while (dropped < max_bytes && wait_readable(fd, until)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace http
