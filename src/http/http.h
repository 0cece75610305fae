// The request-head reader shared by our loopback servers (assistant endpoint, sign-in callback, test stand-ins):
// request line, header lines with case-insensitive names, Content-Length read strictly, and a socket reader that
// bounds the head's size and the wait for every read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;   // ASCII lower case, trimmed
  std::string value;  // trimmed
};

struct RequestHead {
  std::string method;  // first token of the request line, as sent (case kept)
  std::string target;  // second token: the path with its query
  std::vector<Header> headers;
  // The last Content-Length line's value; 0 when there is none.
  std::uint64_t content_length = 0;
  bool has_content_length = false;

  // The value of the last header line with this lower-case name; none when absent.
  std::optional<std::string> header(std::string_view lower_name) const;
  // The target cut at its first "?".
  std::string_view path() const;
};

// Parses the head's text (everything before the first empty line, without it). Lines end at "\r\n"; the request
// line splits at runs of white space into method, target and anything after (ignored); a line without ":" is
// skipped; a Content-Length that is not a plain decimal fitting 64 bits (an optional leading "+" allowed) fails
// the whole head, as does a missing method or target. Invalid UTF-8 is read as U+FFFD.
std::optional<RequestHead> parse_head(std::string_view head);

// A Content-Length value: decimal digits with an optional leading "+", fitting unsigned 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Where the head ends: the offset of the first "\r\n\r\n" in the buffer, none while it has not arrived.
std::optional<std::size_t> find_head_end(std::string_view buffer);

struct ReadLimits {
  std::size_t chunk = 4096;                        // most bytes per read
  std::size_t max_head = 32768;                    // more than this without the head's end: too large
  std::chrono::milliseconds read_deadline{15000};  // set afresh before every read
  // The whole head must have arrived this long after the first read began; zero: no such bound.
  std::chrono::milliseconds head_deadline{0};
};

enum class ReadOutcome {
  complete,   // head (and, for read_body, the body) read
  too_large,  // the head grew beyond max_head
  closed,     // end of stream, read error or a deadline passed
};

// Reads from a connected socket until the head's end is in `buffer`; `head_end` is then the offset of the
// "\r\n\r\n". Bytes after it (the start of the body) stay in the buffer.
ReadOutcome read_head(int fd, std::string &buffer, std::size_t &head_end, const ReadLimits &limits);

// One read of a connection that poll() found readable, for a server that waits on many connections at once:
// appends what has arrived (at most `chunk` bytes, without blocking). Answers as read_head once the head is
// complete, too large or the stream ended ("closed": end of stream or a read error); none while the head is still
// incomplete. The caller keeps the buffer between calls and bounds the wait itself.
std::optional<ReadOutcome> read_head_step(int fd, std::string &buffer, std::size_t &head_end,
                                          const ReadLimits &limits);

// Reads more until `buffer` holds at least `want` bytes after `from` (the body's first byte); bytes beyond that
// are dropped from the buffer.
ReadOutcome read_body(int fd, std::string &buffer, std::size_t from, std::uint64_t want, const ReadLimits &limits);

// Writes everything (a write that fails or accepts nothing ends the attempt, and so does `limit` passing while the
// peer reads nothing: a client that never reads cannot hold the writer), then shuts the sending direction.
void write_all_and_shutdown(int fd, std::string_view bytes,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// Reads and drops what the peer still sends, until it closes, `limit` passes or `max_bytes` were dropped. Closing a
// socket with unread input resets the connection, and a reset can overtake the answer just written.
void drain_input(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(1000),
                 std::size_t max_bytes = 1 << 20);

}  // namespace http
