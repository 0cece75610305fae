// The page's saves and uploads as the backend runs them (export_raw, enhance_audio, enhance_call,
// ch_publish_episode). The backend keeps the latest one, so closing asks while one runs even when the page that
// started it is gone, and a page loaded meanwhile (after its web process was ended) shows it and its end.
#pragma once

#include "json.h"
#include "shell/outcome.h"
#include "shell/registry.h"

#include <cstdint>
#include <string>

namespace shell {

class App;

// Whether `command` is one of the page's save or upload jobs.
bool is_save_job(const std::string &command);

// Main loop: the job starts with the page's arguments, or ends with its answer.
void save_job_started(App &app, const std::string &command, const cc::json &args);
void save_job_ended(App &app, const Outcome &outcome);

// Any thread: a channel message, kept as the job's progress when it is the job's channel.
void save_job_progress(App &app, int64_t channel, const cc::json &message);

// Main loop: the page that started the job is gone; its end is kept for the next page.
void orphan_save_job(App &app);

// The latest job's serial number (0 when there is none), and, once its page was seen to run on after hearing its
// end, forgetting it (unless that page is gone meanwhile, or a newer job took its place).
uint64_t save_job_serial(App &app);
void save_job_heard(App &app, uint64_t serial);

// The page's whole save as it planned it, kept so that a page loaded after the one that planned it dies can finish
// it: {"kind", "steps": [{"command", ...}, ...], ...}, the rest the page's own. The backend marks each step as its
// command arrives ("state": "running", with the arguments it came with in "args") and ends ("done" with "value",
// or "failed" with "error"); steps not reached yet are "waiting". A request that is no object, or larger than the
// request reader takes, is refused with false.
bool set_save_request(App &app, cc::json request);
void clear_save_request(App &app);

// The save request with its steps' states, or null. One whose page is gone comes with "adopted": true, and from
// then on belongs to the asking page (a later ask answers it without the mark).
cc::json adopt_save_request(App &app);

// Main loop: `command` arrives; when it is the save request's next waiting step, that step runs and the answer
// hears its end (the returned wrapper), else `respond` is returned unchanged.
Responder track_save_step(App &app, const std::string &command, const cc::json &args, Responder respond);

// True while a save or upload runs.
bool save_job_running(App &app);

// The job a new page should show, or null: {"kind": "file"|"publish"|"draft", "input", "running", "progress",
// "outcome"}. Only a job whose page is gone is shown; once its end has been shown it is forgotten.
cc::json take_orphaned_save_job(App &app);

}  // namespace shell
