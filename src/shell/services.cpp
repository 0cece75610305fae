// The window's own services for the page: dialogs, notifications, URLs, revealing files, media URLs, the clipboard,
// version and home folder. Every answer is delivered exactly once on the main loop.
#include "test_switches.h"
#include "cckit.h"
#include "core/fields.h"
#include "recorder/recorder.h"
#include "shell/close.h"
#include "shell/registry.h"
#include "exports/exports.h"
#include "shell/save_jobs.h"
#include "shell/take_stop.h"
#include "shell/test_hooks.h"
#include "shell/window.h"

#include <gio/gio.h>
#include <memory>

#include <cstdlib>

namespace shell {

namespace {

// Each filter object becomes one GtkFileFilter with a lower- and upper-case pattern per extension,
// so {"name": "Audio", "extensions": ["wav"]} gives "*.wav" and "*.WAV"; a mixed-case extension
// such as "Wav" adds only "*.Wav" and "*.WAV". A `filters` that is no array adds nothing, and
// entries that are no object are skipped.
void add_filters(GtkFileChooser *chooser, const cc::json &filters) {
  if (!filters.is_array()) return;
  for (const auto &f : filters) {
    if (!f.is_object()) continue;
    // A filter is a convenience of the dialog: a field of another type is left out rather than refused.
    core::Fields name_field(f), extensions_field(f);
    // Two readers, so a wrongly typed "extensions" does not mark the name as failed; a name of
    // another type shows as "Files".
    const std::string name = name_field.opt_str("name").value_or("Files");
    // Without the key the list is empty; a present value that is no array is treated as empty two
    // lines down.
    const cc::json extensions = f.contains("extensions") ? extensions_field.any("extensions") : cc::json::array();
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name_field.failed() ? "Files" : name.c_str());
    for (const auto &ext : extensions.is_array() ? extensions : cc::json::array()) {
      if (!ext.is_string()) continue;
      std::string e = ext.get<std::string>();
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gchar *upper = g_ascii_strup(e.c_str(), -1);
      gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    // The chooser takes the filter's floating reference, so it is not unreffed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// One per open dialog, passed as the signal's user data and deleted by its response handler;
// `save` and `multiple` matter only for file dialogs and stay false for message dialogs.
struct Pending {
  Shell *shell;
  Responder respond;
  bool save = false;
  bool multiple = false;
};

// Every response other than accept, such as cancel or closing the window, answers null. On accept
// a multiple-choice dialog answers the array of paths, otherwise the first path or null.
void on_chooser_response(GtkNativeDialog *dialog, gint response, gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  Outcome out;  // null when cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to the caller and are freed below with g_slist_free_full.
    GSList *files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    cc::json paths = cc::json::array();
    for (GSList *f = files; f; f = f->next) {
      std::string path = static_cast<char *>(f->data);
      // What the user picked may be played and opened.
      if (!pending->save) pending->shell->media.scope().allow_file(path);
      paths.push_back(path);
    }
    g_slist_free_full(files, g_free);
    if (pending->multiple)
      out = paths;
    else if (!paths.empty())
      out = paths[0];
  }
  // Answered before `pending` is deleted, since the responder lives inside it.
  respond_once(pending->respond, out);
  delete pending;
  // Drops the reference gtk_file_chooser_native_new returned, which kept the dialog alive while it
  // was shown.
  g_object_unref(dialog);
}

// A field of the wrong type is refused before any dialog appears, with no command name in the
// error. Saving wins over `directory`, and several choices are allowed only when not saving.
void file_dialog(Shell &s, const cc::json &args, Responder respond, bool save) {
  core::Fields in(args);
  bool directory = in.opt_boolean("directory").value_or(false);
  bool multiple = in.opt_boolean("multiple").value_or(false);
  std::string title = in.opt_str("title").value_or("");
  std::string default_path = in.opt_str("defaultPath").value_or("");
  if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative *dialog = gtk_file_chooser_native_new(title.c_str(), s.window, action, nullptr, nullptr);
  GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !save && multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // For "/home/u/take.wav" the chooser opens in /home/u when it exists, and a save dialog also
  // proposes "take.wav"; an open dialog drops the file name.
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else {
      gchar *folder = g_path_get_dirname(default_path.c_str());
      gchar *name = g_path_get_basename(default_path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
      if (save) gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    }
  }
  // Filters are read straight from the arguments, so a malformed list changes the dialog instead
  // of refusing the call.
  if (args.is_object() && args.contains("filters")) add_filters(chooser, args["filters"]);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Ownership of `pending` passes to on_chooser_response.
  auto *pending = new Pending{&s, std::move(respond), save, !save && multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// True only for OK or Yes; Cancel, No and closing the dialog all answer false.
void on_message_response(GtkDialog *dialog, gint response, gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  respond_once(pending->respond, cc::json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(Shell &s, const cc::json &args, Responder respond) {
  core::Fields in(args);
  std::string title = in.opt_str("title").value_or("");
  std::string message = in.opt_str("message").value_or("");
  std::string kind = in.opt_str("kind").value_or("info");
  std::string buttons = in.opt_str("buttons").value_or("ok");
  const auto ok_label = in.opt_str("okLabel");
  const auto cancel_label = in.opt_str("cancelLabel");
  if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
  // Unknown kinds fall back to info and unknown button sets to a lone OK.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "yes_no" ? GTK_BUTTONS_YES_NO
                                                                                           : GTK_BUTTONS_OK;
  // Labelled buttons ("Quit" / "Let it finish") replace the stock set; the answer stays true for the OK side.
  const bool labelled = ok_label || cancel_label;
  // The page's title goes through "%s" so a percent sign in it is not read as a format directive;
  // the secondary text below is passed the same way.
  GtkWidget *dialog =
      gtk_message_dialog_new(s.window, GTK_DIALOG_MODAL, type, labelled ? GTK_BUTTONS_NONE : set, "%s", title.c_str());
  // The cancel button is added only when `buttons` asks for more than OK, and Cancel is made the
  // default response so the OK side is never the default.
  if (labelled) {
    if (buttons != "ok")
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.value_or("Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto *pending = new Pending{&s, std::move(respond)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show_all(dialog);
}

// Reveal: the file manager's D-Bus interface, else the containing folder's default handler; with neither the
// page is told, so the button does not just do nothing.
struct Reveal {
  std::string path;
  Responder respond;
};

// Fallback: opens the containing folder with its default handler, without selecting the file, and
// consumes `r`. For "/a/b/c.wav" it opens "/a/b".
void reveal_in_folder_handler(Reveal *r) {
  gchar *folder = g_path_get_dirname(r->path.c_str());
  gchar *uri = g_filename_to_uri(folder, nullptr, nullptr);
  const bool shown = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_free(folder);
  respond_once(r->respond, shown ? Outcome() : Outcome::fail("err.noFileManager"));
  delete r;
}

// Any D-Bus failure, including no FileManager1 service or the timeout, falls back to opening the
// folder; only a reply answers success.
void on_show_items(GObject *bus, GAsyncResult *result, gpointer data) {
  auto *r = static_cast<Reveal *>(data);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    g_clear_error(&error);
    return reveal_in_folder_handler(r);
  }
  g_variant_unref(reply);
  respond_once(r->respond, Outcome());
  delete r;
}

// Only an absolute path is tried; an empty or relative one answers err.fileMissing without
// touching the bus.
void reveal(const std::string &path, Responder respond) {
  gchar *uri = path.empty() || path[0] != '/' ? nullptr : g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return respond_once(respond, Outcome::fail("err.fileMissing"));
  auto *r = new Reveal{path, std::move(respond)};
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    const gchar *uris[] = {uri, nullptr};
    // ShowItems takes a list of URIs and a startup id, left empty here; after 5000 ms without a
    // reply on_show_items takes the fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, r);
    g_object_unref(bus);
  } else {
    reveal_in_folder_handler(r);
  }
  // Freed right after the call because g_variant_new has already copied the string.
  g_free(uri);
}

// The take the recorder holds, if any: a page that starts while one records (after its web process was ended)
// shows it with its Stop instead of an idle screen.
cc::json running_take() {
  // Stays null when the recorder has no active take; `paused` is false when the take carries no
  // flags.
  cc::json take = nullptr;
  recorder::recorder().with_active([&take](recorder::Active &active) {
    take = cc::json{{"path", active.path},
                    {"remotePath", active.remote_path ? cc::json(*active.remote_path) : cc::json(nullptr)},
                    {"paused", active.flags && active.flags->paused.load()}};
  });
  return take;
}

// The names of one save's files, numbered as one set (the main file first, a null for each file not wanted).
Outcome export_names(const cc::json &args) {
  const cc::json *paths = args.is_object() && args.contains("paths") ? &args["paths"] : nullptr;
  if (!paths || !paths->is_array() || paths->empty() || paths->size() > 16 || !(*paths)[0].is_string())
    return invalid_args("paths", {}, "a list of 1 to 16 paths, the first a string");
  std::vector<std::string> wanted;
  for (const auto &path : *paths) {
    if (!path.is_string() && !path.is_null()) return invalid_args("paths", {}, "each a string or null");
    wanted.push_back(path.is_string() ? path.get<std::string>() : std::string());
  }
  cc::json out = cc::json::array();
  for (const auto &path : exports::numbered_set(wanted)) out.push_back(path.empty() ? cc::json(nullptr) : cc::json(path));
  return Outcome(out);
}

}  // namespace

std::optional<std::string> current_save_folder() {
  auto folder = recorder::save_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

// Only http, https and mailto schemes, compared without regard to case, are opened; a string with
// no scheme or any other scheme returns false and launches nothing.
bool open_url(const std::string &url) {
  gchar *scheme = g_uri_parse_scheme(url.c_str());
  bool allowed = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
                            g_ascii_strcasecmp(scheme, "mailto") == 0);
  g_free(scheme);
  if (!allowed) return false;
  // With the test hooks on, CORVOCAST_TEST_URL_OPENER names the tests' stand-in browser, so no real one starts.
  if (const char *program = cc::test_env("CORVOCAST_TEST_URL_OPENER")) {
    gchar *argv[] = {const_cast<gchar *>(program), const_cast<gchar *>(url.c_str()), nullptr};
    // Success means the program was spawned, not that it finished.
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr) == TRUE;
  }
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

// Test services are tried first. Each service reads its own fields from `in` and answers a refusal
// through invalid_args with no command name; an unknown name fails with "service NAME not found".
void run_service(Shell &s, const std::string &name, const cc::json &args, Responder respond) {
  if (test_service(s, name, args, respond)) return;
  core::Fields in(args);
  if (name == "dialog_open") return file_dialog(s, args, std::move(respond), false);
  if (name == "dialog_save") return file_dialog(s, args, std::move(respond), true);
  if (name == "dialog_message") return message_dialog(s, args, std::move(respond));
  if (name == "notify") {
    // `title` is required, so a missing one is refused, while `body` may be left out.
    std::string title = in.str("title");
    std::string body = in.opt_str("body").value_or("");
    if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
    GNotification *note = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(note, body.c_str());
    // With a null id GIO gives each notification its own identity, so a later one does not replace
    // an earlier one.
    g_application_send_notification(G_APPLICATION(s.gtk), nullptr, note);
    g_object_unref(note);
    return respond_once(respond, nullptr);
  }
  if (name == "open_url") {
    std::string url = in.str("url");
    if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
    return respond_once(respond, open_url(url) ? Outcome() : Outcome::fail("err.generic"));
  }
  if (name == "reveal") {
    std::string path = in.str("path");
    if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
    return reveal(path, std::move(respond));
  }
  if (name == "media_url") {
    std::string path = in.str("path");
    if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
    // A path the media server will not serve answers err.fileMissing.
    auto url = s.media.url_for(path);
    return respond_once(respond, url ? Outcome(*url) : Outcome::fail("err.fileMissing"));
  }
  if (name == "export_names") return respond_once(respond, export_names(args));
  if (name == "running_take") return respond_once(respond, running_take());
  if (name == "stopped_take") {
    // It may still be finalising: waited for on the pool, answered on the main loop.
    auto shared = std::make_shared<Responder>(std::move(respond));
    App *app = &s.app;
    return s.app.pool().submit([app, shared] {
      auto kept = take_kept_stop(*app);
      cc::json answer = nullptr;
      // Null when no stop was kept; otherwise the kept result is wrapped as {"ok", "value"} or
      // {"ok": false, "error"} inside a successful answer.
      if (kept) answer = kept->ok ? cc::json{{"ok", true}, {"value", kept->value}} : cc::json{{"ok", false}, {"error", kept->error}};
      app->post([shared, answer] { respond_once(*shared, Outcome(answer)); });
    });
  }
  if (name == "running_job") return respond_once(respond, take_orphaned_save_job(s.app));
  // No "request" key reads and possibly adopts the kept request, a null request clears it, and any
  // other value replaces it. Replacing is refused for a non-object, a missing step list, a step
  // without a string command, or an oversized request.
  if (name == "save_request") {
    if (!args.is_object() || !args.contains("request")) return respond_once(respond, adopt_save_request(s.app));
    if (args["request"].is_null()) {
      clear_save_request(s.app);
      return respond_once(respond, nullptr);
    }
    if (!set_save_request(s.app, args["request"]))
      return respond_once(respond, invalid_args("request", {}, "an object with a list of steps, each naming its command"));
    return respond_once(respond, nullptr);
  }
  if (name == "clipboard_write") {
    std::string text = in.str("text");
    if (in.failed()) return respond_once(respond, invalid_args(in.error_key(), {}, in.reason()));
    // The explicit length copies exactly the bytes of `text`.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return respond_once(respond, nullptr);
  }
  if (name == "version") return respond_once(respond, cc::json(kVersion));
  // GLib owns the returned string, so it is copied into the answer and not freed.
  if (name == "home_dir") return respond_once(respond, cc::json(g_get_home_dir()));
  respond_once(respond, Outcome::fail("service " + name + " not found"));
}

}  // namespace shell
