/*
 * Serves admitted local files over HTTP on the IPv4 loopback. url_for admits a path and gives it a
 * stable number, and lookup maps "/<token>/<n>" back to that path, admitting it again. serve
 * answers GET and HEAD from a memory mapping of the file, honouring the first byte range of a
 * request. The MediaServer must outlive its libsoup server, which the destructor disconnects
 * first.
 */
#include "shell/media_server.h"

#include "shell/token.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>

namespace shell {

namespace {

void serve(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self) {
  auto *media = static_cast<MediaServer *>(self);
  const char *method = soup_server_message_get_method(msg);
  // libsoup interns method names, so comparing pointers is enough here.
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  auto file = media->lookup(path ? path : "");
  // Both an unknown path and a file that cannot be mapped answer 404.
  GMappedFile *mapped = file ? g_mapped_file_new(file->c_str(), FALSE, nullptr) : nullptr;
  if (!mapped) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  // The bytes keep the mapping alive, so the mapped file's own reference can be dropped at once.
  GBytes *whole = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);
  goffset total = g_bytes_get_size(whole);
  SoupMessageHeaders *out = soup_server_message_get_response_headers(msg);
  // The content type is guessed from the file name alone, falling back to
  // application/octet-stream.
  gchar *type = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
  gchar *mime = type ? g_content_type_get_mime_type(type) : nullptr;
  soup_message_headers_set_content_type(out, mime ? mime : "application/octet-stream", nullptr);
  g_free(mime);
  g_free(type);
  soup_message_headers_replace(out, "Accept-Ranges", "bytes");
  soup_message_headers_replace(out, "Cache-Control", "no-store");

  // For an empty file end is -1, but no range is parsed and no body is added.
  goffset start = 0, end = total - 1;
  SoupRange *ranges = nullptr;
  int count = 0;
  SoupMessageHeaders *in = soup_server_message_get_request_headers(msg);
  // libsoup resolves the Range header against the file length. Only the first range is served.
  bool ranged = total > 0 && soup_message_headers_get_ranges(in, total, &ranges, &count);
  // A range reaching past the end is served up to the end, and a suffix longer than the file is the whole file
  // (a player that asks for a generous block must still get the bytes that exist). Only a start past the end is
  // unsatisfiable.
  if (ranged && count >= 1 && ranges[0].start < total) {
    start = std::max<goffset>(0, ranges[0].start);
    // E.g. a 1000-byte file asked for bytes=900-1999 gives start 900 and end 999, so 100 bytes
    // with 206.
    end = std::min<goffset>(std::max(start, ranges[0].end), total - 1);
    soup_message_headers_free_ranges(in, ranges);
    soup_message_headers_set_content_range(out, start, end, total);
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else if (soup_message_headers_get_one(in, "Range")) {
    if (ranged) soup_message_headers_free_ranges(in, ranges);
    soup_message_headers_replace(out, "Content-Range", ("bytes */" + std::to_string(total)).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    g_bytes_unref(whole);
    return;
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  if (total > 0) {
    // The part is a slice of the mapped bytes, from start through end inclusive.
    GBytes *part = g_bytes_new_from_bytes(whole, start, end - start + 1);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), part);
    g_bytes_unref(part);
  }
  g_bytes_unref(whole);
}

}  // namespace

// The handler holds a raw pointer to this object, so the listener is disconnected before the
// server is released.
MediaServer::~MediaServer() {
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

bool MediaServer::start() {
  // A fresh token on each start, so URLs from an earlier start no longer match.
  token_ = random_token();
  server_ = soup_server_new("server-header", "CorvoCast", nullptr);
  // The null path registers serve for every request path.
  soup_server_add_handler(server_, nullptr, serve, this, nullptr);
  GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  GError *error = nullptr;
  bool ok = soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!ok) {
    g_printerr("media server: %s\n", error ? error->message : "cannot listen");
    g_clear_error(&error);
    return false;
  }
  GSList *uris = soup_server_get_uris(server_);
  // Port 0 lets the system choose, and the chosen port is read back from the first listening URI.
  if (uris) port_ = g_uri_get_port(static_cast<GUri *>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Without a port the server counts as not started, and url_for then gives nothing.
  return port_ > 0;
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> MediaServer::url_for(const std::string &path) {
  auto resolved = scope_.admit(path);
  if (!resolved || port_ <= 0) return std::nullopt;
  auto it = ids_.find(*resolved);
  int id = 0;
  if (it != ids_.end()) {
    id = it->second;
  } else {
    // Numbers start at 1 and files_ never shrinks, so size()+1 is unused. A path already known
    // keeps its number, e.g. /a.wav is 1 every time it is asked for.
    id = static_cast<int>(files_.size()) + 1;
    ids_[*resolved] = id;
    files_[id] = *resolved;
  }
  return origin() + "/" + token_ + "/" + std::to_string(id);
}

std::optional<std::string> MediaServer::lookup(const std::string &request_path) const {
  std::string prefix = "/" + token_ + "/";
  // An empty token means start has not run, so nothing is served.
  if (token_.empty() || request_path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = request_path.substr(prefix.size());
  // At most nine digits, so std::stoi cannot overflow an int; e.g. "/<token>/12" gives 12.
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  auto it = files_.find(std::stoi(rest));
  if (it == files_.end()) return std::nullopt;
  // The file must still be one the page may load (a link swapped in since does not widen the scope).
  auto again = scope_.admit(it->second);
  // The path must still resolve to exactly the stored one.
  if (!again || *again != it->second) return std::nullopt;
  return it->second;
}

}  // namespace shell
