/*
 * Connects the program to the speech library's C functions. Each request goes out as
 * NUL-terminated JSON built by creq, and each reply is read back into JSON. A failed reply becomes
 * an error key once the library's own text has gone to standard error. Blocking calls of a
 * cancellable job go through call_for, which runs the call on a helper thread, waits for either
 * the reply or the job's cancel, and keeps resending cck_cancel_job until the call returns.
 * Download progress flows from dl_progress to emit_progress, which uses the emitter stored by
 * set_progress_app under PROGRESS_LOCK.
 */
#include "transcribe/transcribe.h"

#include "cckit.h"
#include "cckit_client/cckit_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace transcribe {

namespace {

// Guards PROGRESS_APP. It is held while the emitter runs too, so a set_progress_app from another
// thread waits until an emission already under way has finished.
std::mutex PROGRESS_LOCK;
Emit PROGRESS_APP;

// How often a cancel is sent again while the library may not have registered the cancelled call yet.
constexpr auto kResend = std::chrono::milliseconds(20);

}  // namespace

cc::JobSlot &jobs() {
  // A function-local static, built on first use and then shared by cancel(), the commands and
  // call_for's resend check.
  static cc::JobSlot slot;
  return slot;
}

void cancel() {
  // The slot is cancelled before the library, so a job that has not reached the library yet
  // already sees its token cancelled and does not start its next call.
  jobs().cancel();
  cck_cancel_job();
}

std::optional<cc::json> call_for(const cc::CancelToken &job, const std::function<cc::json()> &call) {
  if (job.cancelled()) return std::nullopt;
  if (job.ticket() == 0) return call();  // no job: nothing can cancel it

  // The call runs on a thread of its own while this one watches the job: the library learns of a cancel only
  // through its slot, which holds the call's work only once the call has registered it.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
    std::optional<cc::json> reply;
  };
  // The helper thread takes its own copy of this pointer, so the mutex, the flag and the reply
  // belong to neither frame alone.
  auto shared = std::make_shared<Shared>();
  // The watch's callback only sets `cancelled` and wakes the wait below; the blocking call keeps
  // running until the library returns it.
  cc::CancelWatch watch(job, [&shared] {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->cancelled = true;
    shared->changed.notify_all();
  });
  std::thread caller;
  try {
    // `call` is captured by reference; on this path the thread is joined before the function
    // returns.
    caller = std::thread([shared, &call] {
      cc::json reply = call();
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->reply = std::move(reply);
      shared->changed.notify_all();
    });
  } catch (const std::system_error &) {
    // No thread to spare: the call runs here, and a stop reaches it through the one cancel sent to the library.
    cc::json reply = call();
    // The reply has arrived by now, but a cancel that came during the call still discards it.
    if (job.cancelled()) return std::nullopt;
    return reply;
  }
  {
    std::unique_lock<std::mutex> hold(shared->lock);
    // Wakes on whichever comes first: the reply stored by the thread, or the watch's cancel.
    shared->changed.wait(hold, [&] { return shared->reply || shared->cancelled; });
    // Entered only after a cancel. Each pass resends the cancel, then waits up to kResend for the
    // reply; a call the library registers 50 ms after the cancel gets about three resends.
    while (!shared->reply) {
      // Sent again only while no speech job arrived since the cancel: whatever the library runs then is cancelled.
      hold.unlock();
      if (jobs().all_cancelled()) cck_cancel_job();
      hold.lock();
      shared->changed.wait_for(hold, kResend, [&] { return shared->reply.has_value(); });
    }
  }
  // Reached only once the reply is stored, so the join waits for nothing more than the thread's
  // exit.
  caller.join();
  if (job.cancelled()) return std::nullopt;
  return std::move(shared->reply);
}

std::unique_ptr<char[]> creq(const cc::json &value) {
  // Compact output (indent -1) without escaping non-ASCII; invalid UTF-8 is replaced rather than
  // making dump throw.
  const std::string text = value.dump(-1, ' ', false, cc::json::error_handler_t::replace);
  const bool has_nul = text.find('\0') != std::string::npos;
  // A NUL inside the text would cut the C string short, so such a request is sent as a single NUL
  // byte: the empty string.
  auto out = std::make_unique<char[]>(has_nul ? 1 : text.size() + 1);
  if (has_nul) {
    out[0] = '\0';
  } else {
    std::memcpy(out.get(), text.c_str(), text.size() + 1);
  }
  return out;
}

void set_progress_app(Emit emit) {
  std::lock_guard<std::mutex> guard(PROGRESS_LOCK);
  PROGRESS_APP = std::move(emit);
}

void emit_progress(const cc::json &payload) {
  std::lock_guard<std::mutex> guard(PROGRESS_LOCK);
  if (!PROGRESS_APP) return;
  try {
    // Anything the emitter throws is swallowed, so it never unwinds into the library's callback
    // thread.
    PROGRESS_APP("stt-progress", payload);
  } catch (...) {
  }
}

void dl_progress(float fraction) {
  emit_progress(cc::json{{"stage", "downloading"}, {"frac", static_cast<double>(fraction)}});
}

cc::json bridge_status(const std::string &lang) {
  auto request = creq(cc::json{{"lang", lang}});
  return cc::json(cckit_client::read_reply(cck_stt_status(request.get())));
}

cc::json stt_status_record(const cc::json &reply) {
  // Defaults for any field that is missing or of the wrong type, and for a reply that is not an
  // object.
  cc::json record{{"cached", false}, {"sizeMb", 0}, {"aiAvailable", false}};
  if (!reply.is_object()) return record;
  if (auto it = reply.find("cached"); it != reply.end() && it->is_boolean()) record["cached"] = *it;
  if (auto it = reply.find("sizeMb"); it != reply.end() && (it->is_number_unsigned() || it->is_number_integer())) {
    // Sizes are taken modulo 2^32, so 4294967297 becomes 1; a negative integer leaves the default
    // 0.
    if (it->is_number_unsigned()) record["sizeMb"] = it->get<uint64_t>() % (uint64_t(1) << 32);
    else if (it->get<int64_t>() >= 0) record["sizeMb"] = uint64_t(it->get<int64_t>()) % (uint64_t(1) << 32);
  }
  if (auto it = reply.find("aiAvailable"); it != reply.end() && it->is_boolean()) record["aiAvailable"] = *it;
  return record;
}

cc::Status download(const std::string &lang, const cc::CancelToken &job) {
  auto request = creq(cc::json{{"lang", lang}});
  const cc::json reply = call_for(job, [&] {
                           return cc::json(cckit_client::read_reply(cck_stt_download(request.get(), dl_progress)));
                         }).value_or(cc::json{{"error", "cancelled"}});
  // Only a literal true counts; "ok": 1 or "ok": "true" is a failure.
  if (reply.is_object() && reply.value("ok", cc::json()) == cc::json(true)) return {};
  const auto error = reply.is_object() ? reply.find("error") : reply.end();
  const std::string text = error != reply.end() && error->is_string() ? error->get<std::string>() : "?";
  std::fprintf(stderr, "stt_download: %s\n", text.c_str());
  return cc::fail("err.sttDownload");
}

cc::Status remove_models() {
  const cc::json reply = cc::json(cckit_client::read_reply(cck_models_remove()));
  if (reply.is_object() && reply.value("ok", cc::json()) == cc::json(true)) return {};
  return cc::fail("err.saveFailed");
}

std::vector<Segment> parse_segments(const cc::json &value) {
  std::vector<Segment> out;
  if (!value.is_array()) return out;
  for (const auto &item : value) {
    // Items shorter than three or with the wrong types are skipped; elements after the fourth are
    // ignored.
    if (!item.is_array() || item.size() < 3 || !item[0].is_number() || !item[1].is_number() || !item[2].is_string())
      continue;
    Segment segment{item[0].get<double>(), item[1].get<double>(), item[2].get<std::string>(), std::nullopt};
    // A speaker is kept only as a non-negative integer; -1 or 2.5 leaves it empty.
    if (item.size() >= 4 && (item[3].is_number_unsigned() || (item[3].is_number_integer() && item[3].get<int64_t>() >= 0)))
      segment.speaker = item[3].get<int64_t>();
    out.push_back(std::move(segment));
  }
  return out;
}

Native native_library() {
  Native native;
  native.transcribe = [](const cc::json &request) {
    // The buffer lives until the end of the lambda, so it outlasts the library call that reads it.
    auto text = creq(request);
    return cc::json(cckit_client::read_reply(cck_transcribe(text.get())));
  };
  native.podtext = [](const cc::json &request) {
    auto text = creq(request);
    return cc::json(cckit_client::read_reply(cck_podtext(text.get())));
  };
  return native;
}

cc::Result<cc::json> run_whisper(const Native &native, const std::string &path, const std::string &lang,
                                 bool diarize, const std::string &speaker_label, const cc::CancelToken &job) {
  const cc::json request{{"diarize", diarize}, {"lang", lang}, {"path", path}, {"speakerLabel", speaker_label}};
  // A cancel turns into the string error "cancelled" and so reaches the "err.sttFailed" branch
  // below.
  cc::json reply =
      call_for(job, [&] { return native.transcribe(request); }).value_or(cc::json{{"error", "cancelled"}});
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      std::fprintf(stderr, "transcribe: %s\n", error->get<std::string>().c_str());
      return cc::fail("err.sttFailed");
    }
  }
  // Non-object replies, and objects without a string "error", are passed back unchanged as
  // success.
  return reply;
}

}  // namespace transcribe
