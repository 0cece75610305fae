/*
 * Implements the application handle. MainQueue carries jobs from any thread onto one GLib main
 * context, and App sends its events and channel messages through that queue to the front end's
 * delivery hooks. exit runs the shutdown hooks, flushes output and ends the process.
 */
#include "shell/app.h"

#include "shell/folders.h"
#include "shell/commands.h"
#include "shell/save_jobs.h"

#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace shell {

// A null context means the default main context; the reference taken here is released in the
// destructor.
MainQueue::MainQueue(GMainContext *context) : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

MainQueue::~MainQueue() { g_main_context_unref(context_); }

void MainQueue::post(std::function<void()> job) {
  std::lock_guard guard(lock_);
  jobs_.push_back(std::move(job));
  // At most one idle source is pending: while scheduled_ is set, the drain already queued will
  // reach this job as well.
  if (scheduled_) return;
  scheduled_ = true;
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::drain, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean MainQueue::drain(gpointer self) {
  auto *queue = static_cast<MainQueue *>(self);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard guard(queue->lock_);
      if (queue->jobs_.empty()) {
        // Cleared under the same lock as the empty check, so a post that comes after it attaches a
        // fresh source.
        queue->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(queue->jobs_.front());
      queue->jobs_.pop_front();
    }
    job();
  }
}

App::App(GMainContext *context) : queue_(context) {
  recording_active = [] { return recording_is_active(); };
}

void App::emit(const std::string &event, cc::json payload) {
  post([this, event, payload = std::move(payload)] {
    if (deliver_event) deliver_event(event, payload);
  });
}

void App::message(int64_t channel, cc::json message) {
  // Runs on the calling thread, before the message is queued for delivery.
  save_job_progress(*this, channel, message);
  post([this, channel, message = std::move(message)] {
    if (deliver_message) deliver_message(channel, message);
  });
}

std::optional<std::string> App::data_folder() const { return folders::data_dir(); }
std::optional<std::string> App::config_folder() const { return folders::config_dir(); }

void App::exit(int code) {
  remove_export_part();
  abandon_update();
  withdraw_assistant_server(*this);
  if (before_exit) before_exit(code);
  // Only the output streams: flushing every stream would wait for standard input's lock, which a reader thread
  // blocked in a read holds for as long as its input stays open.
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: worker threads may still be running.
  std::_Exit(code);
}

cc::json progress_message(std::string_view stage, float progress) {
  cc::json message;
  message["progress"] = cc::json_f32(progress);
  message["stage"] = std::string(stage);
  message["etaSecs"] = nullptr;
  return message;
}

void send(const Channel &channel, std::string_view stage, float progress) {
  if (!channel.app) return;
  channel.app->message(channel.id, progress_message(stage, progress));
}

}  // namespace shell
