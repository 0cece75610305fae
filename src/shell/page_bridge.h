// The page's side of the window: its two schemes, the requests it sends, the events and messages delivered to it,
// and where it may navigate.
#pragma once

#include "shell/window.h"

#include <string>

namespace shell {

// A JSON value as the page's text (invalid UTF-8 replaced, never thrown over).
std::string page_text(const cc::json &value);

// Serves corvo: (the embedded page) and corvo-bin: (binary answers) on the window's context.
void register_page_schemes(Shell &s, WebKitWebContext *context);

// Receives the page's requests ("corvo" script messages) through the content manager.
void connect_page_requests(Shell &s, WebKitUserContentManager *content);

// Keeps the view on the app origin and tracks when its document exists.
void connect_page_navigation(Shell &s);

// Backend → page, held until the page's document exists.
void deliver_event(Shell &s, const std::string &event, const cc::json &payload);
void deliver_message(Shell &s, int64_t channel, const cc::json &message);

}  // namespace shell
