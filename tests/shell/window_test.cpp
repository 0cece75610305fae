// The real window under Xvfb: the program is started with its test hooks on (CORVOCAST_TEST_HOOKS names a folder),
// a script injected into the page drives the bridge and reports back through a test-only service.
#include "tests/mcp/socket.h"
#include "tests/rig/page_scripts.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// Shared by every injected script: report(), sleep(), until(). until() waits for its test (which may be async) to
// hold and answers what it held with: `ms` is what an idle machine needs, and a busy one only makes the wait
// longer. It gives up only far past that, failing the case with what it waited for and what the page showed (the
// script's error report), never going on as if the wait had ended well.
const char *kPrelude = R"JS(
const c = window.__corvo;
const report = (x) => c.service('test_report', x);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const shows = () => (document.body?.innerText || '').replace(/\s+/g, ' ').slice(0, 400);
async function until(test, ms = 5000, what = null) {
  for (const end = Date.now() + Math.max(ms, 240000);; await sleep(20)) {
    const held = await test();
    if (held) return held;
    if (Date.now() > end) throw new Error('waited in vain for ' + (what || test.toString()) + '; the page shows: ' + shows());
  }
}
// The seconds the take's clock shows (m:ss or h:mm:ss), or -1 while it shows none. A wait compares it with a least
// value: on a busy machine the clock may move on by several seconds between two looks.
function clockSecs() {
  const parts = (document.querySelector('.elapsed')?.textContent || '').match(/(?:(\d+):)?(\d+):(\d\d)/);
  return parts ? Number(parts[1] || 0) * 3600 + Number(parts[2]) * 60 + Number(parts[3]) : -1;
}
// Starts a take once the record screen can record, and waits until its clock shows at least `secs`.
async function recordUntil(secs, ms) {
  const q = (sel) => document.querySelector(sel);
  await until(() => q('button.record') && !q('button.record').disabled && q('select option'), 20000);
  q('button.record').click();
  await until(() => q('button.stop'), 20000);
  await until(() => clockSecs() >= secs, ms, `the take's clock at ${secs} s or more`);
}
)JS";

class Window : public ::testing::Test {
 protected:
  Window() {
    mkdir(hooks().c_str(), 0700);
    mkdir(home.file("data").c_str(), 0700);
    mkdir(home.file("data/app.corvo.corvocast").c_str(), 0700);
    mkdir(recordings().c_str(), 0700);
  }
  std::string hooks() const { return home.file("hooks"); }
  std::string recordings() const { return home.file("data/app.corvo.corvocast/recordings"); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars = {{"HOME", home.path()},
                                               {"XDG_DATA_HOME", home.file("data")},
                                               {"XDG_CONFIG_HOME", home.file("config")},
                                               {"CORVOCAST_TEST_HOOKS", hooks()},
                                               {"LANGUAGE", "en_US"},
                                               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                               // the update thread's check stays on this machine
                                               {"CORVOCAST_UPDATE_HOST", "https://127.0.0.1:9"}};
    for (const auto &[name, value] : extra_env) vars[name] = value;
    return vars;
  }

  // `constants` become `const NAME = <json>;` lines ahead of the script.
  rig::Child start(const std::string &script, const json &constants = json::object(),
                   std::vector<std::string> args = {}) {
    std::string defines;
    for (const auto &[name, value] : constants.items()) defines += "const " + name + " = " + value.dump() + ";\n";
    std::ofstream(hooks() + "/inject.js") << kPrelude << rig::kAssistantsOnJs << defines << "(async () => { try {\n"
                                          << script << "\n} catch (e) { await report({step: 'error', error: String(e)}); } })();\n";
    args.insert(args.begin(), CORVOCAST_APP);
    if (!console_log.empty())  // the same process, its output in a file
      args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", console_log});
    rig::Child app(args, env());
    app_pid_ = app.pid();
    return app;
  }

  static std::vector<json> lines(const std::string &path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> reports() const { return lines(hooks() + "/report.jsonl"); }
  std::vector<json> events() const { return lines(hooks() + "/events.jsonl"); }

  // Waits for a report with this step. It ends the case (an exception that names the step, what the page reported
  // and the program's last output) when the page's script failed, when the program ended first, or, as a guard
  // against a hang only, when `timeout_ms` (at least fifteen minutes) has passed. The page's own waits give up
  // sooner and report what they waited for; this guard only catches a page that stopped reporting at all, so it
  // must not cut short a slow page whose steps each take minutes on a busy machine.
  json wait_step(const std::string &step, int timeout_ms = 900000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 900000));
    std::string why;
    for (;;) {
      const bool ended = !program_runs();  // read before the reports, so a last report is not missed
      for (const auto &r : reports()) {
        if (r.value("step", "") == step) return r;
        if (r.value("step", "") == "error") why = "the page's script failed";
      }
      if (why.empty() && ended) why = "the program ended";
      if (why.empty() && std::chrono::steady_clock::now() > end) why = "none came in time";
      if (!why.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string seen;
    for (const auto &r : reports()) seen += r.dump() + "\n";
    throw std::runtime_error("no report '" + step + "' (" + why + "); the page reported:\n" + seen +
                             "the program's output ends:\n" + output_tail());
  }

  // Whether the program last started is still running (not yet ended, nor ended and waiting to be reaped).
  bool program_runs() const {
    if (app_pid_ <= 0) return true;
    std::ifstream stat("/proc/" + std::to_string(app_pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  static int wait_exit(rig::Child &app, int timeout_ms = 120000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (app.running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return app.running() ? -1 : app.wait();
  }

  // The program gets a private sound server and its own cache, state and runtime folders.
  void use_sound(const rig::PulseRig &pulse) {
    for (const char *folder : {"cache", "state", "runtime"}) mkdir(home.file(folder).c_str(), 0700);
    extra_env = {{"XDG_CACHE_HOME", home.file("cache")}, {"XDG_STATE_HOME", home.file("state")},
                 {"XDG_RUNTIME_DIR", home.file("runtime")}, {"PULSE_SERVER", pulse.server()}};
  }

  rig::TempDir home;
  pid_t app_pid_ = -1;  // the program start() started last
  std::map<std::string, std::string> extra_env;  // set over env(); an empty value removes the variable
  // The program's output (the page's console among it) goes to this file; a test may name its own.
  std::string console_log = home.file("output.log");

  // The last lines of the program's output, to say why a page did not report.
  std::string output_tail(size_t count = 60) const {
    std::ifstream in(console_log);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line);
      if (tail.size() > count) tail.pop_front();
    }
    std::string out;
    for (const auto &line : tail) out += line + "\n";
    return out;
  }
};

TEST_F(Window, StartsAndCarriesCommandsEventsAndChannels) {
  auto app = start(R"JS(
    await until(() => document.querySelector('#root > *'));
    await report({step: 'loaded', href: location.href, rendered: !!document.querySelector('#root > *'),
                  languages: navigator.languages});
    const gate = await c.invoke('version_gate', {});
    let unknown = null;
    try { await c.invoke('rec_starts', {}); } catch (e) { unknown = e; }
    let argError = null;
    try { await c.invoke('set_busy', {on: 'yes'}); } catch (e) { argError = e; }
    const version = await c.service('version', {});
    const got = [];
    const id = c.channel((m) => got.push(m));
    const heard = new Promise((res) => c.listen('stt-progress', res));
    await c.service('test_emit', {event: 'stt-progress', payload: {stage: 'transcribing'}, channel: id, count: 1000});
    const payload = await heard;
    await until(() => got.length >= 1000);
    const ordered = got.every((m, i) => m.progress === i && m.stage === 'step' && m.etaSecs === null);
    // An event nobody listens to yet is kept for the first listener. The worker sends one channel message after
    // the event: once it is here, the event came before anyone listened. A kept event is handed over at once, long
    // before a round trip to the backend ends.
    let marks = 0;
    const mark = c.channel(() => { marks += 1; });
    await c.service('test_emit', {event: 'early', payload: [5], channel: mark, count: 1});
    await until(() => marks >= 1);
    let early = 'lost';
    c.listen('early', (p) => { early = p; });
    await c.service('version', {});
    const menus = [];
    c.listen('menu', (p) => menus.push(p));
    for (const id of ['account', 'settings', 'open-file', 'check-updates', 'help-unknown'])
      await c.service('test_menu', {id});
    await until(() => menus.length >= 4);
    await c.service('version', {});  // a fifth would be here by the end of this round trip
    await report({step: 'bridge', early, menus, gate, unknown, argError, version, payload, count: got.length, ordered,
                  keys: Object.keys(got[0])});
  )JS");
  json loaded = wait_step("loaded");
  EXPECT_EQ(loaded["href"], "corvo://localhost/index.html");
  EXPECT_EQ(loaded["rendered"], true);  // the page's script came from the embedded assets and ran
  EXPECT_EQ(loaded["languages"], json({"en-US"}));  // the page hears the languages the backend chose from
  json bridge = wait_step("bridge");
  EXPECT_TRUE(bridge["gate"].is_null());
  EXPECT_EQ(bridge["early"], json({5}));
  EXPECT_EQ(bridge["unknown"], "command rec_starts not found");
  EXPECT_EQ(bridge["argError"], "invalid args `on` for command `set_busy`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(bridge["version"], "1.4.3");
  EXPECT_EQ(bridge["payload"], json({{"stage", "transcribing"}}));
  EXPECT_EQ(bridge["count"], 1000);
  EXPECT_EQ(bridge["ordered"], true);
  EXPECT_EQ(bridge["keys"], json({"progress", "stage", "etaSecs"}));
  // Check for Updates ends with the settings, whatever the check does.
  EXPECT_EQ(bridge["menus"], json({"account", "settings", "open-file", "settings"}));

  auto hints = rig::run({"xprop", "-name", "CorvoCast", "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("minimum size: 820 by 600"), std::string::npos) << hints.out;
  auto info = rig::run({"xwininfo", "-name", "CorvoCast"});
  EXPECT_NE(info.out.find("Width: 1080"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 760"), std::string::npos) << info.out;
  EXPECT_EQ(app.stop(SIGTERM), 0);  // nothing records, nothing busy: the terminate request quits
}

// The record screen as a Swedish and an English desktop show it, kept as PNGs in the build's artifacts. The page
// loads without a single policy violation: none in the page's events (watched from before its first script) nor
// in its console. A deliberate inline script at the end shows that both watchers would have seen one.
TEST_F(Window, RecordScreenInSwedishAndEnglishWithoutPolicyViolations) {
  rig::PulseRig pulse;  // the screen's level meter listens to a private sound server, never the user's
  ASSERT_TRUE(pulse.ok());
  for (const char *folder : {"cache", "state", "runtime"}) mkdir(home.file(folder).c_str(), 0700);
  const std::string artifacts = CORVOCAST_ARTIFACTS;
  ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
  struct Desktop {
    const char *lang, *locale, *languages, *title, *record;
  };
  const Desktop desktops[] = {
      {"sv", "sv_SE.UTF-8", R"(["sv-SE"])", "Inspelning", "Spela in"},
      {"en", "en_US.UTF-8", R"(["en-US"])", "Recording", "Record"},
  };
  std::vector<std::string> pngs;
  for (const auto &desktop : desktops) {
    SCOPED_TRACE(desktop.lang);
    for (const char *file : {"/report.jsonl", "/events.jsonl", "/start.js"}) std::remove((hooks() + file).c_str());
    extra_env = {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", desktop.locale},
                 {"XDG_CACHE_HOME", home.file("cache")}, {"XDG_STATE_HOME", home.file("state")},
                 {"XDG_RUNTIME_DIR", home.file("runtime")}, {"PULSE_SERVER", pulse.server()}};
    console_log = home.file(std::string("console-") + desktop.lang + ".log");
    std::ofstream(hooks() + "/start.js") << R"JS(
      window.__violations = [];
      document.addEventListener('securitypolicyviolation',
          (e) => window.__violations.push({directive: e.effectiveDirective, blocked: e.blockedURI}), true);
    )JS";
    auto app = start(R"JS(
      const button = () => document.querySelector('button.record');
      const rendered = await until(() => button() && document.querySelector('h2'), 20000);
      const micListed = await until(() => document.querySelector('select option'), 10000);
      await document.fonts.ready;
      await sleep(500);
      const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim()).join('|');
      const violations = [...window.__violations];
      const shot = await c.service('test_snapshot', {name: 'record-' + LANG});
      await report({step: 'shot', rendered: !!rendered, micListed: !!micListed, lang: document.documentElement.lang,
                    languages: navigator.languages, title: text('.card-head h2'), record: text('button.record'),
                    styled: getComputedStyle(button()).backgroundColor === getComputedStyle(document.body).color,
                    violations, shot,
                    width: document.documentElement.clientWidth, height: document.documentElement.clientHeight});
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      await until(() => window.__violations.length > violations.length);
      await report({step: 'control', inlineRan: window.__inlineRan === true,
                    violations: window.__violations.slice(violations.length)});
    )JS",
                     {{"LANG", desktop.lang}});
    json shot = wait_step("shot");
    ASSERT_TRUE(shot.is_object());
    EXPECT_EQ(shot["rendered"], true);
    EXPECT_EQ(shot["micListed"], true);  // the screen is complete: the private server's microphone is listed
    EXPECT_EQ(shot["lang"], desktop.lang);
    EXPECT_EQ(shot["languages"], json::parse(desktop.languages));
    EXPECT_EQ(shot["title"], desktop.title);
    EXPECT_EQ(shot["record"], desktop.record);
    EXPECT_EQ(shot["styled"], true);  // the stylesheet applied: the record button is drawn in the text colour
    EXPECT_EQ(shot["violations"], json::array()) << shot.dump();
    // The snapshot is the whole visible page.
    EXPECT_EQ(shot["shot"]["width"], shot["width"]) << shot.dump();
    EXPECT_EQ(shot["shot"]["height"], shot["height"]) << shot.dump();
    json control = wait_step("control");
    EXPECT_EQ(control["inlineRan"], false);
    EXPECT_NE(control["violations"].dump().find("script-src"), std::string::npos) << control.dump();
    app.stop(SIGKILL);

    const std::string png = hooks() + "/record-" + desktop.lang + ".png";
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
      return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
             (static_cast<unsigned char>(bytes[at + 1]) << 16) | (static_cast<unsigned char>(bytes[at + 2]) << 8) |
             static_cast<unsigned char>(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), shot["shot"]["width"].get<uint32_t>());
    EXPECT_EQ(be32(20), shot["shot"]["height"].get<uint32_t>());
    pngs.push_back(bytes);
    std::ofstream(artifacts + "/record-" + desktop.lang + ".png", std::ios::binary) << bytes;

    // The console holds the control's refusal and no other security message (a refused stylesheet is one).
    std::ifstream log(console_log);
    std::string security_lines;
    int count = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("Content Security Policy") != std::string::npos || line.find("SECURITY") != std::string::npos) {
        ++count;
        security_lines += line + "\n";
      }
    EXPECT_EQ(count, 1) << security_lines;
    EXPECT_NE(security_lines.find("Content Security Policy"), std::string::npos) << security_lines;
    // Nor any script error, a resize loop of the take view's canvases among them.
    std::ifstream again(console_log);
    std::string errors;
    for (std::string line; std::getline(again, line);)
      if (line.find("CONSOLE JS ERROR") != std::string::npos && line.find("Content Security Policy") == std::string::npos)
        errors += line + "\n";
    EXPECT_EQ(errors, "");
  }
  ASSERT_EQ(pngs.size(), 2u);
  EXPECT_NE(pngs[0], pngs[1]);  // the two languages do not draw the same screen
}

TEST_F(Window, PageCannotReachOutsideItsScope) {
  const std::string take = recordings() + "/take.wav";
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", take, "synth", "1", "sine", "440"}).status, 0);
  ASSERT_EQ(rig::run({"cp", take, recordings() + "/.hidden.wav"}).status, 0);
  ASSERT_EQ(rig::run({"cp", take, home.file("private.wav")}).status, 0);
  auto app = start(R"JS(
    const refused = async (path) => { try { await c.service('media_url', {path}); return false; } catch (e) { return true; } };
    const url = await c.service('media_url', {path: TAKE});
    const audio = new Audio();
    const meta = new Promise((res) => { audio.onloadedmetadata = () => res(audio.duration); audio.onerror = () => res(-1); });
    audio.src = url;
    const duration = await meta;
    const fails = async (target) => { try { const r = await fetch(target); return !r.ok; } catch (e) { return true; } };
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    await until(() => violations.length > 0, 5000, 'the refusal of the inline script');
    await report({step: 'scope', url, duration,
      hidden: await refused(HIDDEN), outside: await refused(PRIVATE), passwd: await refused('/etc/passwd'),
      fileUrl: await fails('file:///etc/passwd'), mediaFetch: await fails(url),
      escape: await fails('corvo://localhost/../../../../etc/passwd'),
      bin: await fails('corvo-bin://localhost/0123'),
      urlFile: await c.service('open_url', {url: 'file:///etc/passwd'}).then(() => false, () => true),
      urlScript: await c.service('open_url', {url: 'javascript:alert(1)'}).then(() => false, () => true),
      inlineRan: window.__inlineRan === true, violations,
      opened: window.open('https://example.org/') !== null});
    setTimeout(() => report({step: 'stayed', href: location.href}), 1500);
    location.href = 'https://example.org/';
  )JS",
                   {{"TAKE", take}, {"HIDDEN", recordings() + "/.hidden.wav"}, {"PRIVATE", home.file("private.wav")}});
  json scope = wait_step("scope");
  EXPECT_EQ(scope["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << scope.dump();
  EXPECT_NEAR(scope["duration"].get<double>(), 1.0, 0.05);  // <audio> read the file through the media server
  for (const char *key : {"hidden", "outside", "passwd", "fileUrl", "mediaFetch", "escape", "bin", "urlFile", "urlScript"})
    EXPECT_EQ(scope[key], true) << key;
  EXPECT_EQ(scope["inlineRan"], false);
  EXPECT_NE(scope["violations"].dump().find("script-src"), std::string::npos) << scope.dump();
  EXPECT_EQ(scope["opened"], false);
  json stayed = wait_step("stayed");
  EXPECT_EQ(stayed["href"], "corvo://localhost/index.html");
  app.stop(SIGKILL);
}

// While a take records, the terminate signal, the window's close and the menu's quit are all refused with
// "close-blocked", busy or not, and the page shows the refusal in its alert. Busy alone asks the page with
// "quit-requested"; the page, not busy itself, then quits at once through quit_app. Each run ends one way.
TEST_F(Window, CloseTableThroughSignalWindowAndMenu) {
  struct Ending {
    const char *way;
    bool recording, busy;
    int quit_requests;  // "quit-requested" events the ending sends
  };
  const Ending endings[] = {
      {"signal", false, true, 1},   // the page answers the request with quit_app
      {"menu", false, true, 1},
      {"close", false, false, 0},   // nothing to protect: the window closes
      {"quit_app", true, false, 0}, // quit_app is never refused, even while recording
  };
  for (const auto &ending : endings) {
    SCOPED_TRACE(ending.way);
    std::remove((hooks() + "/report.jsonl").c_str());
    std::remove((hooks() + "/events.jsonl").c_str());
    auto app = start(R"JS(
      const attempt = async (way) => {
        if (way === 'signal') await c.service('test_signal', {signal: 15});
        if (way === 'close') await c.service('test_close_window', {});
        if (way === 'menu') await c.service('test_menu', {id: 'corvocast-quit'});
      };
      const alertText = () => document.querySelector('[role=alert]')?.textContent || '';
      // The first refusal waits in the bridge until the page subscribes; its alert shows the page has started.
      await c.service('test_recording', {on: true});
      await attempt('signal');
      const alerted = await until(() => alertText().includes(BLOCKED), 30000);
      const seen = [];
      c.listen('close-blocked', (p) => seen.push(['close-blocked', p]));
      c.listen('quit-requested', (p) => seen.push(['quit-requested', p]));
      const cases = [];
      for (const busy of [false, true]) {
        for (const way of ['signal', 'close', 'menu']) {
          seen.length = 0;
          await c.invoke('set_busy', {on: busy});
          await attempt(way);
          await until(() => seen.length > 0);
          // A round trip through the main loop: any event this ending sent after the first has come before its answer.
          await c.invoke('set_busy', {on: busy});
          cases.push({busy, way, seen: [...seen]});
        }
      }
      await report({step: 'table', alerted, alert: alertText(), cases});
      await c.service('test_recording', {on: END.recording});
      await c.invoke('set_busy', {on: END.busy});
      if (END.way === 'quit_app') c.invoke('quit_app', {});
      else await attempt(END.way);
    )JS",
                     {{"END", {{"way", ending.way}, {"recording", ending.recording}, {"busy", ending.busy}}},
                      {"BLOCKED", "Finish or discard the recording before closing CorvoCast"}});
    json table = wait_step("table");
    ASSERT_TRUE(table.is_object());
    EXPECT_EQ(table["alerted"], true) << table["alert"];
    ASSERT_EQ(table["cases"].size(), 6u);
    for (const auto &c : table["cases"])
      EXPECT_EQ(c["seen"], json::parse(R"([["close-blocked","err.closeWhileRecording"]])")) << c.dump();
    EXPECT_EQ(wait_exit(app), 0);
    auto logged = events();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), json({{"exit", 0}}));  // the exit hook ran
    int quit_requests = 0;
    for (const auto &line : logged) quit_requests += line.value("event", "") == "quit-requested";
    EXPECT_EQ(quit_requests, ending.quit_requests);
  }
}

TEST_F(Window, DialogsAnswerThePage) {
  const std::string take = home.file("picked take.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", take, "synth", "0.5", "sine", "440"}).status, 0);
  auto app = start(R"JS(
    // The dialog comes up, and a file to pick is held by its chooser, when the machine gets to it: each is asked
    // again until it holds (a hang guard ends the case with what was awaited).
    const answered = async (service, args, reply) => {
      const pending = c.service(service, args);
      const select = reply.ok && SELECT[service];
      await until(async () => !select || await c.service('test_answer_dialog', {select}), 0, 'the chooser to hold ' + select);
      const found = await until(async () => c.service('test_answer_dialog', reply), 0, 'a dialog for ' + service);
      return {found, value: await pending};
    };
    const yes = await answered('dialog_message', {title: 'T', message: 'M', buttons: 'ok_cancel'}, {ok: true});
    const no = await answered('dialog_message', {title: 'T', message: 'M', kind: 'warning', buttons: 'yes_no'}, {ok: false});
    const picked = await answered('dialog_open', {filters: [{name: 'Audio', extensions: ['wav']}]}, {ok: true});
    const cancelled = await answered('dialog_open', {directory: true}, {ok: false});
    let media = null;
    try { media = await c.service('media_url', {path: TAKE}); } catch (e) { media = e; }
    await report({step: 'dialogs', yes, no, picked, cancelled, media});
  )JS",
                   {{"TAKE", take}, {"SELECT", {{"dialog_open", take}}}});
  json dialogs = wait_step("dialogs");
  EXPECT_EQ(dialogs["yes"], json({{"found", true}, {"value", true}}));
  EXPECT_EQ(dialogs["no"], json({{"found", true}, {"value", false}}));
  EXPECT_EQ(dialogs["picked"], json({{"found", true}, {"value", take}}));
  EXPECT_EQ(dialogs["cancelled"], json({{"found", true}, {"value", nullptr}}));
  // A file the user picked may be played, though it lies outside the app's folders.
  EXPECT_EQ(dialogs["media"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << dialogs.dump();
  app.stop(SIGKILL);
}

TEST_F(Window, CrashedPageIsReloadedAndNoLongerBusy) {
  auto app = start(R"JS(
    if (await c.service('test_loads', {}) === 1) {
      await c.invoke('set_busy', {on: true});
      await report({step: 'busy'});
      c.service('test_crash', {});
    } else {
      await report({step: 'reloaded'});
      await c.service('test_signal', {signal: 15});
    }
  )JS");
  wait_step("busy");
  wait_step("reloaded");
  EXPECT_EQ(wait_exit(app), 0);  // a busy flag left by the dead page would have refused the quit
}

// While a take records, the record screen's Stop sits inside the record card, clear of the brand, and stays in
// sight when the page scrolls, in both languages and at the default and the smallest window size. Pictures of
// each are kept as build artifacts.
TEST_F(Window, RecordingScreenKeepsStopInsideItsCard) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  const std::string artifacts = CORVOCAST_ARTIFACTS;
  ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
  for (const char *lang : {"sv", "en"}) {
    SCOPED_TRACE(lang);
    std::remove((hooks() + "/report.jsonl").c_str());
    use_sound(pulse);
    extra_env["LANGUAGE"] = lang;
    auto app = start(R"JS(
      const q = (sel) => document.querySelector(sel);
      await until(() => q('button.record') && !q('button.record').disabled && q('select option'), 20000);
      q('button.record').click();
      const recording = await until(() => q('button.stop') && document.documentElement.dataset, 20000);
      await until(() => clockSecs() >= 1, 10000, "the take's clock at 1 s or more");
      const box = (el) => { const r = el.getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; };
      const inside = (a, b) => a.l >= b.l && a.t >= b.t && a.r <= b.r && a.b <= b.b;
      const meets = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
      const views = [];
      for (const [width, height] of SIZES) {
        await c.service('test_resize', {width, height});
        await until(() => window.innerWidth === width, 5000);  // the menu bar takes its height off the view
        await document.fonts.ready;
        await sleep(300);
        const shot = await c.service('test_snapshot', {name: `recording-${LANG}-${width}x${height}`});
        const stop = box(q('button.stop')), card = box(q('.rec-card')), brand = box(q('.brand'));
        // The page scrolls between the top bar and the action bar.
        q('.page-scroll').scrollTop = q('.page-scroll').scrollHeight;
        await sleep(200);
        const scrolled = box(q('button.stop')), cardScrolled = box(q('.rec-card'));
        views.push({width, height, innerWidth: window.innerWidth, innerHeight: window.innerHeight, shot,
                    text: q('button.stop').textContent.trim(), inCard: inside(stop, card), overBrand: meets(stop, brand),
                    inCardScrolled: inside(scrolled, cardScrolled),
                    inSight: inside(scrolled, {l: 0, t: 0, r: window.innerWidth, b: window.innerHeight})});
        q('.page-scroll').scrollTop = 0;
      }
      await report({step: 'recording', recording: !!recording, views});
    )JS",
                     {{"LANG", lang}, {"SIZES", {{1080, 760}, {820, 600}}}});
    json recording = wait_step("recording");
    ASSERT_TRUE(recording.is_object());
    ASSERT_EQ(recording["views"].size(), 2u);
    for (const auto &view : recording["views"]) {
      SCOPED_TRACE(view.dump());
      EXPECT_EQ(view["innerWidth"], view["width"]);
      EXPECT_LE(view["innerHeight"].get<int>(), view["height"].get<int>());
      EXPECT_GT(view["innerHeight"].get<int>(), view["height"].get<int>() - 60);
      EXPECT_EQ(view["text"], std::string(lang) == "sv" ? "Stoppa" : "Stop");
      EXPECT_EQ(view["inCard"], true);
      EXPECT_EQ(view["overBrand"], false);
      EXPECT_EQ(view["inCardScrolled"], true);
      EXPECT_EQ(view["inSight"], true);
      EXPECT_EQ(view["shot"]["width"], view["width"]);
      const std::string name = "recording-" + std::string(lang) + "-" + std::to_string(view["width"].get<int>()) +
                               "x" + std::to_string(view["height"].get<int>()) + ".png";
      EXPECT_EQ(rig::run({"cp", hooks() + "/" + name, artifacts + "/" + name}).status, 0) << name;
    }
    app.stop(SIGKILL);
  }
}

// Frames made slow (every frame spends 40 ms in script, as on a machine busy with other work) while the window
// is resized again and again: on the record screen with its level monitor, during a take and on the take's
// episode page, the page's console shows no resize loop and no other script error.
TEST_F(Window, SlowFramesAndResizesLeaveNoResizeLoop) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  console_log = home.file("console.log");
  // From the page's first script on.
  std::ofstream(hooks() + "/start.js") << R"JS(
    window.__frames = 0;
    const hog = () => {
      window.__frames += 1;
      for (const t = performance.now(); performance.now() - t < 40;);
      requestAnimationFrame(hog);
    };
    requestAnimationFrame(hog);
  )JS";
  auto app = start(R"JS(
    const q = (sel) => document.querySelector(sel);
    const shake = async () => {
      for (let i = 0; i < 10; i += 1) {
        await c.service('test_resize', {width: 820 + (i % 4) * 87, height: 600 + (i % 3) * 80});
        if (i % 3 === 0) await c.service('test_snapshot', {name: 'shaken'});
        await sleep(150);
      }
    };
    await until(() => q('button.record') && !q('button.record').disabled && q('select option'), 20000);
    await sleep(500);
    await shake();
    q('button.record').click();
    await until(() => q('button.stop'), 20000);
    await until(() => clockSecs() >= 1, 10000, "the take's clock at 1 s or more");
    await shake();
    q('button.stop').click();
    await until(() => q('.trim-wave'), 20000);
    await sleep(500);
    await shake();
    await sleep(500);
    await report({step: 'shaken', frames: window.__frames, episode: !!q('.trim-wave')});
  )JS");
  json shaken = wait_step("shaken", 180000);
  ASSERT_TRUE(shaken.is_object());
  EXPECT_EQ(shaken["episode"], true);
  EXPECT_GT(shaken["frames"].get<int>(), 30) << shaken.dump();  // the slow frames did run throughout
  app.stop(SIGKILL);
  std::ifstream log(console_log);
  std::string errors;
  for (std::string line; std::getline(log, line);)
    if (line.find("CONSOLE JS ERROR") != std::string::npos || line.find("ResizeObserver") != std::string::npos)
      errors += line + "\n";
  EXPECT_EQ(errors, "");
}

// The page's web process dies while a take records: the reloaded page learns of the running take at start and
// shows it with its Stop, which stops and keeps it; the window then closes.
TEST_F(Window, CrashDuringATakeShowsTheTakeWithItsStop) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  auto app = start(R"JS(
    const q = (sel) => document.querySelector(sel);
    if (await c.service('test_loads', {}) === 1) {
      await recordUntil(2, 10000);
      await report({step: 'recording', take: await c.service('running_take', {})});
      c.service('test_crash', {});
    } else {
      const shown = await until(() => q('button.stop'), 20000);
      const clock = q('.elapsed')?.textContent;
      const moved = await until(() => q('.elapsed')?.textContent !== clock, 5000);
      const heading = q('h1').textContent.trim();
      q('button.stop').click();
      const stopped = await until(() => q('.handle.end'), 30000);
      await report({step: 'reloaded', shown: !!shown, moved: !!moved, heading, stopped: !!stopped,
                    after: await c.service('running_take', {})});
      await c.service('test_signal', {signal: 15});
    }
  )JS");
  json recording = wait_step("recording");
  ASSERT_TRUE(recording.is_object());
  const std::string take = recording["take"].value("path", "");
  EXPECT_EQ(take.rfind(recordings() + "/", 0), 0u) << recording.dump();
  EXPECT_TRUE(recording["take"]["remotePath"].is_null());
  json reloaded = wait_step("reloaded");
  ASSERT_TRUE(reloaded.is_object());
  EXPECT_EQ(reloaded["shown"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["moved"], true) << reloaded.dump();  // the clock follows the take's meters
  EXPECT_EQ(reloaded["heading"], "Recording") << reloaded.dump();
  EXPECT_EQ(reloaded["stopped"], true) << reloaded.dump();
  EXPECT_TRUE(reloaded["after"].is_null());
  EXPECT_EQ(wait_exit(app), 0);
  struct stat info {};
  ASSERT_EQ(stat(take.c_str(), &info), 0) << take;
  EXPECT_GT(info.st_size, 48000 * 2 * 2);  // more than the two seconds before the crash were kept
}

// The page hangs in the middle of a take and the user presses Ctrl+R on the window (real X input): the window
// stops the take itself instead of leaving it to run until the page is back, the take on disk ends within a few
// seconds of the key, and the page loaded after the hung one was ended opens that take in the episode page.
TEST_F(Window, RecordKeyStopsATakeWhosePageHangs) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  auto app = start(R"JS(
    const q = (sel) => document.querySelector(sel);
    if (await c.service('test_loads', {}) === 1) {
      await recordUntil(3, 20000);
      await report({step: 'recording', take: await c.service('running_take', {})});
      for (;;) {}  // hung from the moment the report has arrived
    } else {
      const opened = await until(() => q('.handle.end'), 120000);
      await report({step: 'reloaded', opened: !!opened, heading: q('h1').textContent.trim(),
                    recording: await c.service('running_take', {})});
      await c.service('test_signal', {signal: 15});
    }
  )JS");
  json recording = wait_step("recording");
  ASSERT_TRUE(recording.is_object());
  const std::string take = recording["take"].value("path", "");
  ASSERT_EQ(take.rfind(recordings() + "/rec_", 0), 0u) << recording.dump();
  // The take's name holds its start (Unix milliseconds).
  const auto name = take.substr(take.rfind("rec_") + 4);
  const double started_ms = std::stod(name.substr(0, name.find('.')));
  ASSERT_EQ(rig::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^CorvoCast$", "windowfocus", "--sync",
                      "key", "ctrl+r"})
                .status,
            0);
  const double pressed_ms = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  json reloaded = wait_step("reloaded", 180000);
  ASSERT_TRUE(reloaded.is_object());
  EXPECT_EQ(reloaded["opened"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["heading"].get<std::string>().rfind("Episode ", 0), 0u) << reloaded.dump();
  EXPECT_TRUE(reloaded["recording"].is_null()) << reloaded.dump();
  EXPECT_NE(output_tail(400).find("did not run after the record key"), std::string::npos) << output_tail();
  EXPECT_EQ(wait_exit(app), 0);
  const auto wav = rig::read_wav(take);
  ASSERT_GT(wav.rate, 0) << take;
  const double length = double(wav.samples.size()) / wav.rate;
  const double at_press = (pressed_ms - started_ms) / 1000.0;
  // The name's stamp comes a little before the first sample, so this overstates how long the take ran on.
  std::printf("take %.2f s long on disk; the key came %.2f s after its start stamp: it ran on at most %.2f s\n",
              length, at_press, std::max(0.0, length - at_press));
  EXPECT_GT(length, 3.0);
  // Before, the take ran on until a second Stop, a minute later; now the key's own check (1.5 s) and the stop.
  EXPECT_LT(length - at_press, 6.0);
}

// A page stuck in a loop, busy, never answers "quit-requested": the window ends its web process (the same reset
// as a crash), the reloaded page is not busy, and the next quit succeeds. By the terminate signal and by the
// Ctrl+Q key pressed on the window.
TEST_F(Window, HungPageIsEndedSoTheWindowCanClose) {
  for (const char *way : {"signal", "ctrl+q"}) {
    SCOPED_TRACE(way);
    std::remove((hooks() + "/report.jsonl").c_str());
    std::remove((hooks() + "/events.jsonl").c_str());
    auto app = start(R"JS(
      if (await c.service('test_loads', {}) % 2 === 1) {
        await until(() => document.querySelector('button.record'), 20000);
        await c.invoke('set_busy', {on: true});
        report({step: 'hanging'});  // sent before the loop starts: once the test reads it, the page is stuck
        for (;;) {}
      } else {
        await until(() => document.querySelector('button.record'), 20000);
        await report({step: 'reloaded'});
      }
    )JS");
    ASSERT_TRUE(wait_step("hanging").is_object());
    auto quit = [&] {
      if (std::string(way) == "signal") {
        kill(app.pid(), SIGTERM);
      } else {
        rig::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^CorvoCast$", "windowfocus", "--sync", "key", "ctrl+q"});
      }
    };
    quit();
    // A hang guard only: on a machine busy with other work the page is given a few graces before it counts as hung.
    ASSERT_TRUE(wait_step("reloaded", 120000).is_object());
    EXPECT_TRUE(app.running());  // the refused quit was not turned into one
    quit();
    EXPECT_EQ(wait_exit(app), 0);
    int requests = 0;
    for (const auto &line : events()) requests += line.value("event", "") == "quit-requested";
    EXPECT_EQ(requests, 1);
  }
}

// A page that is slow to start (its first script holds the web process for 20 s, as a machine busy with other
// work can) and is sent input meanwhile is waited for, not ended as hung: ending it would only start the same
// slow load over. It loads once.
TEST_F(Window, ASlowStartIsNotTakenForAHungPage) {
  std::remove((hooks() + "/report.jsonl").c_str());
  std::ofstream(hooks() + "/start.js") << R"JS(
    if (!sessionStorage.getItem('held')) {
      sessionStorage.setItem('held', '1');
      for (const t = Date.now(); Date.now() - t < 20000;);
    }
  )JS";
  auto app = start(R"JS(
    await until(() => document.querySelector('button.record'), 20000);
    await report({step: 'started', loads: await c.service('test_loads', {})});
  )JS");
  // Input while the page is held makes WebKit find it unresponsive, as a user's would.
  rig::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^CorvoCast$", "windowfocus", "--sync"});
  for (int i = 0; i < 4; ++i) {
    rig::run({"xdotool", "search", "--onlyvisible", "--name", "^CorvoCast$", "mousemove", "--window", "%1",
              std::to_string(100 + 40 * i), "200", "key", "shift"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  json started = wait_step("started", 90000);
  std::remove((hooks() + "/start.js").c_str());
  ASSERT_TRUE(started.is_object()) << output_tail();
  EXPECT_EQ(started["loads"], 1) << output_tail();
  EXPECT_EQ(output_tail(400).find("does not answer"), std::string::npos) << output_tail();
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
}

// The page's web process ends while an assistant's editing call waits for its answer: the call fails at once with
// its own text, not after the answer wait, and the next edit is carried out by the reloaded page.
TEST_F(Window, APageResetFailsTheAssistantsWaitingCall) {
  extra_env = {{"CORVOCAST_MCP_PORT", "0"}, {"CORVOCAST_MCP_ANSWER_WAIT_MS", "300000"}};
  auto app = start(R"JS(
    await until(() => document.querySelector('button.record'), 20000);
    if (await c.service('test_loads', {}) % 2 === 1) {
      // The first edit ends this page before it can answer.
      c.listen('mcp-call', (call) => {
        if (!call || call.name !== 'set_sound') return;
        c.service('test_crash', {});
        for (const end = Date.now() + 20000; Date.now() < end;) {}
      });
      await report({step: 'ready', status: await assistantsOn()});
    } else {
      await report({step: 'reloaded'});
    }
  )JS");
  json ready = wait_step("ready");
  ASSERT_TRUE(ready.is_object());
  ASSERT_EQ(ready["status"]["running"], true) << ready.dump();
  std::ifstream file(home.file("data/app.corvo.corvocast/mcp/corvocast.json"));
  json connection = json::parse(file, nullptr, false);
  ASSERT_TRUE(connection.is_object());
  const std::string url = connection["url"];
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto set_sound = [&] {
    const std::string body =
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"set_sound","arguments":{"level":"light"}}})";
    // Read until the server closes, with a guard well inside the five-minute answer wait: an answer before it
    // can only be the reset's.
    const int fd = mcptest::connect_to(port);
    if (fd < 0) return json();
    mcptest::send_all(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              connection["token"].get<std::string>() + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string reply = mcptest::read_to_end(fd, std::chrono::minutes(4));
    ::close(fd);
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
  };
  json lost = set_sound();
  ASSERT_TRUE(lost.is_object()) << "no answer; the program's output ends:\n" << output_tail();
  EXPECT_EQ(lost["result"]["isError"], true) << lost.dump();
  EXPECT_EQ(lost["result"]["content"][0]["text"],
            "CorvoCast's window reloaded before it answered, so this call was lost. Call get_episode to see where the "
            "episode stands.")
      << lost.dump();
  ASSERT_TRUE(wait_step("reloaded").is_object());
  json next = set_sound();
  EXPECT_EQ(next["result"]["content"][0]["text"], "No episode is open. Record one, or open a file with import_audio.")
      << next.dump();
  app.stop(SIGKILL);
}

// A save that outlives its page: the page hangs while an export runs and a quit ends its web process. The reloaded
// page shows the running export with its busy bar and Cancel (or its done card when it already ended), a second
// quit still asks instead of losing the export, and the finished file reaches the done card.
TEST_F(Window, SaveThroughAHungPageStaysInSightAndKeepsQuitAsking) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  // Eight minutes: on a busy machine the export outlasts the hang's grace and the reload, on an idle one it ends
  // while the page hangs; either way the reloaded page shows it.
  const std::string talk = home.file("Long talk.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", talk, "synth", "480", "sine", "220", "vol", "0.3"}).status, 0);
  auto app = start(R"JS(
    const q = (s) => document.querySelector(s);
    if (await c.service('test_loads', {}) === 1) {
      await until(() => q('.handle.end'), 60000);
      await until(() => q('[role=radio]') && !q('[role=radio]').disabled, 120000);
      q('[role=radio]').click();  // volume only: the one level that needs no models
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save file').click();
      await until(() => q('.busy-bar'), 30000);
      // The busy bar shows before the page has handed its save to the backend: it hangs only once the export runs.
      await until(async () => ((await c.service('save_request', {}))?.steps || [])
                                  .some((s) => s.command === 'enhance_audio' && s.state !== 'waiting'),
                  30000, 'the export to run in the backend');
      report({step: 'saving'});  // sent before the loop starts: once the test reads it, the page is stuck
      for (;;) {}
    } else {
      const shown = await until(() => q('.busy-bar') || q('.done-card'), 30000);
      const busy = !!q('.busy-bar');
      const cancel = [...document.querySelectorAll('.busy-bar button')].some((b) => b.textContent.trim() === 'Cancel');
      await report({step: 'reloaded', shown: !!shown, busy, cancel, heading: q('h1').textContent.trim()});
      // The quit flow's question is answered by the test: keep the export.
      const done = await until(() => q('.done-card'), 240000);
      await report({step: 'done', done: !!done, heading: q('h1').textContent.trim(),
                    files: [...document.querySelectorAll('.written-name')].map((e) => e.textContent.trim())});
    }
  )JS",
                   json::object(), {talk});
  ASSERT_TRUE(wait_step("saving", 240000).is_object());
  kill(app.pid(), SIGTERM);
  // A hang guard only: on a machine busy with other work the hung page is given a few graces first.
  json reloaded = wait_step("reloaded", 180000);
  ASSERT_TRUE(reloaded.is_object());
  EXPECT_EQ(reloaded["shown"], true) << reloaded.dump();
  EXPECT_TRUE(app.running());
  if (reloaded["busy"] == true) {
    EXPECT_EQ(reloaded["cancel"], true) << reloaded.dump();
    // The export still runs: the second quit asks (the page's question, answered "keep") instead of exiting.
    kill(app.pid(), SIGTERM);
    const bool asked = rig::wait_until([&] {
      int requests = 0;
      for (const auto &line : events()) requests += line.value("event", "") == "quit-requested";
      return requests >= 2;
    }, std::chrono::minutes(2));
    EXPECT_TRUE(asked) << "no second quit-requested";
    EXPECT_TRUE(app.running());
  }
  json done = wait_step("done", 300000);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["heading"], "Saved") << done.dump();
  EXPECT_EQ(done["files"], json({"Long talk.m4a"})) << done.dump();
  struct stat st {};
  EXPECT_EQ(stat(home.file("Documents/CorvoCast/Long talk.m4a").c_str(), &st), 0);
  app.stop(SIGKILL);
}

// A save with the original copy whose page's web process is killed while the treated file is written: the next
// page shows the save going on with the episode's own title, carries out the rest (the original copy too) and
// ends on a done card that lists both files, which are on disk; nothing is left half-done behind a "Saved".
TEST_F(Window, ASaveWithTheOriginalCopyOutlivesAKilledPage) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  // Long enough that the treated file is still being written when the page goes, on any machine.
  const std::string talk = home.file("Long talk.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", talk, "synth", "900", "sine", "220", "vol", "0.3"}).status, 0);
  auto app = start(R"JS(
    const q = (s) => document.querySelector(s);
    const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
    if (await c.service('test_loads', {}) === 1) {
      await until(() => q('.handle.end'), 60000);
      await c.service('test_menu', {id: 'settings'});
      await until(() => [...document.querySelectorAll('.set-row.toggle')].find((r) => r.textContent.includes('Also save the original')), 10000);
      [...document.querySelectorAll('.set-row.toggle')].find((r) => r.textContent.includes('Also save the original')).querySelector('input').click();
      const dialog = q('[role=dialog]');
      dialog.querySelector('.icon-button[aria-label]').click();
      await until(() => !q('[role=dialog]'), 5000);
      const title = [...document.querySelectorAll('label.field')].find((l) => l.firstElementChild?.textContent === 'Title').querySelector('input');
      title.value = 'Fåglar i vinter';
      title.dispatchEvent(new Event('input', {bubbles: true}));
      await until(() => q('[role=radio]') && !q('[role=radio]').disabled, 120000);
      q('[role=radio]').click();  // volume only: the one level that needs no models
      button('Save file').click();
      let steps = [];
      for (let t = 0; t < 300000 && !steps.includes('enhance_audio:running'); t += 100) {
        await sleep(100);
        steps = ((await c.service('save_request', {}))?.steps || []).map((s) => s.command + ':' + s.state);
      }
      await report({step: 'saving', steps});
      c.service('test_crash', {});  // the page's web process goes while the treated file is written
    } else {
      const shown = await until(() => q('.busy-bar') || q('.done-card'), 60000);
      const heading = q('h1').textContent.trim();
      const done = await until(() => q('.done-card'), 600000);
      await report({step: 'done', shown: !!shown, resumedAs: heading, done: !!done, heading: q('h1').textContent.trim(),
                    files: [...document.querySelectorAll('.written-name')].map((e) => e.textContent.trim())});
      await c.service('test_signal', {signal: 15});
    }
  )JS",
                   json::object(), {talk});
  json saving = wait_step("saving", 300000);
  ASSERT_TRUE(saving.is_object());
  EXPECT_EQ(saving["steps"], json({"enhance_audio:running", "export_raw:waiting"})) << saving.dump();
  json done = wait_step("done", 900000);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["shown"], true) << done.dump();
  EXPECT_EQ(done["resumedAs"], "Fåglar i vinter") << done.dump();
  EXPECT_EQ(done["heading"], "Saved") << done.dump();
  EXPECT_EQ(done["files"], json({"Fåglar i vinter.m4a", "Fåglar i vinter (original).m4a"})) << done.dump();
  struct stat st {};
  EXPECT_EQ(stat(home.file("Documents/CorvoCast/Fåglar i vinter.m4a").c_str(), &st), 0);
  EXPECT_EQ(stat(home.file("Documents/CorvoCast/Fåglar i vinter (original).m4a").c_str(), &st), 0);
  EXPECT_EQ(wait_exit(app, 60000), 0);
}

// Real XDND drags from a small GTK drag source, driven by pointer input. A file drag that only passes over the
// window and a later drop of plain text announce nothing; a dropped take opens as the episode, announced once.
TEST_F(Window, DroppedFileOpensAsTheEpisode) {
  const std::string dropped = home.file("Dropped take.wav"), passing = home.file("Left behind.wav");
  for (const auto &file : {dropped, passing})
    ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", file, "synth", "2", "sine", "330"}).status, 0);
  auto app = start(R"JS(
    const q = (sel) => document.querySelector(sel);
    await until(() => q('button.record'), 20000);
    await report({step: 'ready'});
    const opened = await until(() => q('.page-title')?.textContent.trim() === 'Dropped take', 60000);
    await report({step: 'opened', opened: !!opened, title: q('.page-title')?.textContent.trim(),
                  alert: q('[role=alert]')?.textContent || '', dragging: !!q('.app.dragging')});
  )JS");
  ASSERT_TRUE(wait_step("ready").is_object());
  auto window = rig::run({"xdotool", "search", "--sync", "--name", "^CorvoCast$"});
  ASSERT_EQ(window.status, 0);
  auto source = [&](int y, const std::vector<std::string> &what) {
    std::vector<std::string> argv = {DRAG_SOURCE, "1300", std::to_string(y)};
    argv.insert(argv.end(), what.begin(), what.end());
    rig::Child child(argv, env());
    EXPECT_EQ(rig::run({"xdotool", "search", "--sync", "--name", "^drag-source$"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return child;
  };
  // Press on the source, move over the window in steps, then release there or back on the source.
  auto drag = [](int y, bool drop_on_window) {
    std::vector<std::string> argv = {"xdotool", "mousemove", "1380", std::to_string(y + 80), "sleep", "0.3",
                                     "mousedown", "1"};
    auto move = [&](int x, int to_y) {
      for (const char *part : {"sleep", "0.15", "mousemove"}) argv.push_back(part);
      argv.push_back(std::to_string(x));
      argv.push_back(std::to_string(to_y));
    };
    for (int x : {1370, 1340, 1200, 1000, 800, 600, 540}) move(x, 380);
    argv.insert(argv.end(), {"sleep", "0.8"});
    if (!drop_on_window)
      for (int x : {800, 1200, 1340, 1380}) move(x, y + 80);
    argv.insert(argv.end(), {"sleep", "0.5", "mouseup", "1", "sleep", "1"});
    return rig::run(argv).status;
  };
  auto drops = [&] {
    std::vector<json> out;
    for (const auto &line : events())
      if (line.value("event", "") == "drag-drop") out.push_back(line["payload"]);
    return out;
  };
  {
    auto files = source(100, {"uris", passing});
    ASSERT_EQ(drag(100, false), 0);
    files.stop(SIGKILL);
  }
  {
    auto text = source(400, {"text", "just some words"});
    ASSERT_EQ(drag(400, true), 0);
    text.stop(SIGKILL);
  }
  // Nothing announced for those two shows in the end: the real drop after them is the only one.
  {
    auto files = source(100, {"uris", dropped});
    ASSERT_EQ(drag(100, true), 0);
    files.stop(SIGKILL);
  }
  json opened = wait_step("opened");
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["opened"], true) << opened.dump();
  EXPECT_EQ(opened["alert"], "") << opened.dump();
  EXPECT_EQ(opened["dragging"], false) << opened.dump();
  EXPECT_EQ(drops(), std::vector<json>({json{{"paths", {dropped}}}}));
  app.stop(SIGKILL);
}

TEST_F(Window, SecondLaunchHandsItsFileToTheFirst) {
  auto app = start(R"JS(
    const opened = [];
    c.listen('open-file', (p) => opened.push(p));
    await report({step: 'ready'});
    await until(() => opened.length > 0, 20000);
    const first = await c.invoke('take_pending_open', {});
    const second = await c.invoke('take_pending_open', {});
    await report({step: 'opened', opened, first, second});
  )JS");
  wait_step("ready");
  const std::string file = home.file("my episode.wav");
  std::ofstream(file) << "RIFF";
  std::vector<std::string> second = {CORVOCAST_APP, file};
  auto forward = rig::Child(second, env());
  EXPECT_EQ(wait_exit(forward), 0);
  json opened = wait_step("opened");
  EXPECT_EQ(opened["opened"], json({file}));
  EXPECT_EQ(opened["first"], file);
  EXPECT_TRUE(opened["second"].is_null());
  EXPECT_TRUE(app.running());
  app.stop(SIGKILL);
}

}  // namespace

// The episode flow in the real window, without enhancement models: a spoken file handed over at start opens as the
// episode, its waveform and the analysis' recommendation show, a trimmed save at the volume-only level reaches the
// done card; pictures of the episode page and the done card are kept as build artifacts.
TEST_F(Window, OpenedFileIsTrimmedAndSavedToTheDoneCard) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  const std::string speech = home.file("Studio talk.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech,
                      "Welcome back to the show. Today we talk about quiet rooms, good microphones and steady levels."})
                .status,
            0);
  auto app = start(R"JS(
    const q = (s) => document.querySelector(s);
    const texts = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim());
    const key = (el, name, shiftKey) =>
      el.dispatchEvent(new KeyboardEvent('keydown', {key: name, shiftKey, bubbles: true, cancelable: true}));
    const opened = await until(() => q('.handle.end'), 30000);
    const heard = await until(() => q('.heard.good, .heard.warn, .heard.bad'), 120000);
    document.querySelector('[role=radio]').click();  // volume only: the one level that needs no models
    key(q('.handle.start'), 'ArrowRight', true);
    key(q('.handle.end'), 'ArrowLeft', true);
    await sleep(100);
    const trim = [Number(q('.handle.start').getAttribute('aria-valuenow')),
                  Number(q('.handle.end').getAttribute('aria-valuenow'))];
    await until(() => q('.compare .play') && !q('.compare .play').disabled, 20000);
    await document.fonts.ready;
    const editShot = await c.service('test_snapshot', {name: 'episode-edit'});
    const recommendation = texts('.heard').join(' | ');
    const tags = texts('.auto-tag');
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save file').click();
    const done = await until(() => q('.done-card'), 120000);
    await until(() => (q('.file-player-time') || {}).textContent?.includes('/'), 10000);
    await document.fonts.ready;
    await sleep(400);
    const shot = await c.service('test_snapshot', {name: 'episode-done'});
    await report({step: 'done', opened: !!opened, heard: !!heard, recommendation, tags, trim, done: !!done,
                  heading: q('h1').textContent.trim(), files: texts('.written-name'), alert: texts('[role=alert]'),
                  player: (q('.file-player-time') || {}).textContent, shot, editShot});
  )JS",
                   json::object(), {speech});
  json done = wait_step("done", 300000);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["heard"], true) << done.dump();
  EXPECT_EQ(done["tags"].size(), 1u) << done.dump();
  EXPECT_EQ(done["done"], true) << done.dump();
  EXPECT_EQ(done["heading"], "Saved") << done.dump();
  EXPECT_EQ(done["files"], json({"Studio talk.m4a"})) << done.dump();
  EXPECT_EQ(done["alert"], json::array()) << done.dump();
  EXPECT_NEAR(done["trim"][0].get<double>(), 1.0, 1e-4);
  // The done card's player read the finished file's length through the media server.
  EXPECT_NE(done["player"].get<std::string>().find(" / 0:"), std::string::npos) << done.dump();
  const std::string saved = home.file("Documents/CorvoCast/Studio talk.m4a");
  struct stat st {};
  EXPECT_EQ(stat(saved.c_str(), &st), 0) << saved;
  auto probe_length = rig::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", saved});
  EXPECT_NEAR(std::stod(probe_length.out.empty() ? "0" : probe_length.out),
              done["trim"][1].get<double>() - done["trim"][0].get<double>(), 0.05);
  app.stop(SIGKILL);

  const std::string artifacts = CORVOCAST_ARTIFACTS;
  ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
  for (const char *name : {"episode-edit.png", "episode-done.png"})
    EXPECT_EQ(rig::run({"cp", hooks() + "/" + name, artifacts + "/" + name}).status, 0) << name;
  EXPECT_EQ(done["shot"]["width"], 1080) << done.dump();
  EXPECT_EQ(done["editShot"]["width"], 1080) << done.dump();
}

// The settings dialog, group by group, and the episode text card of an opened file, as a Swedish and an English
// desktop show them at the window's smallest size: nothing sticks out, is cut off or is drawn over its neighbour
// (the page's own layout check, shared with the browser tests). The pictures are kept as build artifacts. The
// window's clipboard service puts text where other programs read it.
TEST_F(Window, SettingsAndEpisodeTextAtTheSmallestSize) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  for (const char *folder : {"cache", "state", "runtime"}) mkdir(home.file(folder).c_str(), 0700);
  const std::string artifacts = CORVOCAST_ARTIFACTS;
  ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
  std::ifstream layout_file(std::string(CORVOCAST_SOURCE_DIR) + "/ui/test/harness/layout.mjs");
  std::string layout((std::istreambuf_iterator<char>(layout_file)), std::istreambuf_iterator<char>());
  ASSERT_NE(layout.find("export function layoutFaults"), std::string::npos);
  for (size_t at = layout.find("export function"); at != std::string::npos; at = layout.find("export function", at))
    layout.erase(at, 7);
  const std::string speech = home.file("Samtal om ljud.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "sv", "-s", "150", "-w", speech, "Välkommen till ett nytt avsnitt om ljud."}).status, 0);
  struct Desktop {
    const char *lang, *locale, *files, *about, *write, *info;
  };
  const Desktop desktops[] = {
      {"sv", "sv_SE.UTF-8", "Filer", "Om", "Skriv med AI", "Avsnittsinfo"},
      {"en", "en_US.UTF-8", "Files", "About", "Write with AI", "Episode info"},
  };
  for (const auto &desktop : desktops) {
    SCOPED_TRACE(desktop.lang);
    for (const char *file : {"/report.jsonl", "/events.jsonl"}) std::remove((hooks() + file).c_str());
    extra_env = {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", desktop.locale},
                 {"XDG_CACHE_HOME", home.file("cache")}, {"XDG_STATE_HOME", home.file("state")},
                 {"XDG_RUNTIME_DIR", home.file("runtime")}, {"PULSE_SERVER", pulse.server()}};
    const std::string clip = std::string("corvo ") + desktop.lang + " – åäö <b>";
    auto app = start(layout + R"JS(
      const q = (s) => document.querySelector(s);
      await c.service('test_resize', {width: 820, height: 600});
      // The window's smallest size; the menu bar takes its share of the height.
      const sized = await until(() => window.innerWidth === 820 && window.innerHeight < 600, 10000);
      await until(() => q('.episode-text') && q('.handle.end'), 60000);
      await document.fonts.ready;
      q('.episode-text').scrollIntoView({block: 'start'});
      await sleep(400);
      const card = {faults: layoutFaults('.episode-text'), write: q('.episode-text .card-head button').textContent.trim(),
                    info: q('.episode-text h2').textContent.trim(),
                    shot: await c.service('test_snapshot', {name: 'episode-text-' + LANG})};
      // Scrolled through from top to bottom, the action bar stays in sight under the page and never covers the
      // card's controls; only the page between the top bar and the action bar scrolls.
      card.bar = barFaults({card: '.episode-text', bar: '.action-bar'});
      card.foot = layoutFaults('.action-foot');
      card.windowScroll = document.documentElement.scrollHeight - window.innerHeight;
      // Half-way through the card: it ends at the edge of the page, above the bar.
      q('.page-scroll').scrollTop -= q('.episode-text').offsetHeight / 2;
      await sleep(250);
      card.scrolledShot = await c.service('test_snapshot', {name: 'episode-text-scrolled-' + LANG});
      q('.topbar .icon-button').click();
      await until(() => q('.modal.settings .set-row.folder .set-sub') && q('.modal.settings #set-storage'), 10000);
      await document.fonts.ready;
      const groups = [];
      const sections = [...document.querySelectorAll('.modal.settings section')];
      for (let i = 0; i < sections.length; i++) {
        sections[i].scrollIntoView({block: 'start'});
        await sleep(250);
        const body = q('.settings-body').getBoundingClientRect();
        const h = sections[i].querySelector('h3').getBoundingClientRect();
        groups.push({title: sections[i].querySelector('h3').textContent, visible: h.top >= body.top - 0.5 && h.bottom <= body.bottom + 0.5,
                     shot: await c.service('test_snapshot', {name: 'settings-' + (i + 1) + '-' + LANG})});
      }
      const d = q('.modal.settings').getBoundingClientRect();
      await report({step: 'shots', sized, card, groups, faults: layoutFaults('.modal.settings'),
                    dialog: {left: d.left, top: d.top, right: d.right, bottom: d.bottom},
                    width: window.innerWidth, height: window.innerHeight,
                    overflow: document.documentElement.scrollWidth - window.innerWidth});
      await c.service('clipboard_write', {text: CLIP});
      await report({step: 'copied'});
    )JS",
                     {{"LANG", desktop.lang}, {"CLIP", clip}}, {speech});
    json shots = wait_step("shots", 180000);
    ASSERT_TRUE(shots.is_object());
    EXPECT_EQ(shots["sized"], true) << shots.dump();
    EXPECT_EQ(shots["card"]["faults"], json::array()) << shots.dump();
    EXPECT_EQ(shots["card"]["bar"], json::array()) << shots.dump();
    EXPECT_EQ(shots["card"]["foot"], json::array()) << shots.dump();
    EXPECT_EQ(shots["card"]["windowScroll"], 0) << shots.dump();
    EXPECT_EQ(shots["card"]["write"], desktop.write);
    EXPECT_EQ(shots["card"]["info"], desktop.info);
    EXPECT_EQ(shots["card"]["shot"]["width"], 820) << shots.dump();
    EXPECT_EQ(shots["card"]["shot"]["height"], shots["height"]) << shots.dump();
    auto info = rig::run({"xwininfo", "-name", "CorvoCast"});
    EXPECT_NE(info.out.find("Width: 820"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Height: 600"), std::string::npos) << info.out;
    EXPECT_EQ(shots["faults"], json::array()) << shots.dump();
    EXPECT_EQ(shots["overflow"], 0);
    EXPECT_GE(shots["dialog"]["left"].get<double>(), 0);
    EXPECT_GE(shots["dialog"]["top"].get<double>(), 0);
    EXPECT_LE(shots["dialog"]["right"].get<double>(), 820);
    EXPECT_LE(shots["dialog"]["bottom"].get<double>(), shots["height"].get<double>());
    // Files, Storage, Account, AI and About; Updates only where this install can update itself.
    ASSERT_GE(shots["groups"].size(), 5u) << shots.dump();
    EXPECT_EQ(shots["groups"][0]["title"], desktop.files);
    EXPECT_EQ(shots["groups"].back()["title"], desktop.about);
    for (const auto &group : shots["groups"]) EXPECT_EQ(group["visible"], true) << group.dump();
    wait_step("copied");
    auto pasted = rig::run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(pasted.out, clip);
    app.stop(SIGKILL);

    std::vector<std::string> names = {std::string("episode-text-") + desktop.lang,
                                      std::string("episode-text-scrolled-") + desktop.lang};
    for (size_t i = 1; i <= shots["groups"].size(); ++i) names.push_back("settings-" + std::to_string(i) + "-" + desktop.lang);
    for (const auto &name : names)
      EXPECT_EQ(rig::run({"cp", hooks() + "/" + name + ".png", artifacts + "/" + name + ".png"}).status, 0) << name;
  }
}

// An assistant drives the episode in the real window: the server is switched on in a private keyring, the official
// Model Context Protocol client (the page's pinned npm package) reads the connection file and runs import_audio on
// a spoken file, get_episode, set_trim, set_sound, undo, redo, check_audio and export; the export is levelled to
// -16 LUFS by ffmpeg's reading. Publishing with confirmed and no click in the window is refused.
TEST_F(Window, AssistantDrivesTheEpisodeThroughTheOfficialClient) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  use_sound(pulse);
  rig::Child keyring({"bash", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <<< test"},
                     env());
  bool owned = false;
  for (int i = 0; i < 600 && !owned; ++i) {
    auto asked = rig::run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                           "-m", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
    owned = asked.out.find("true") != std::string::npos;
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(owned) << "the test keyring did not start";
  extra_env["CORVOCAST_MCP_PORT"] = "0";
  const std::string speech = home.file("Assistant talk.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech,
                      "Hello and welcome. This episode is about trimming, levels and the quiet art of editing "
                      "a conversation so that every word is heard."})
                .status,
            0);
  auto app = start(R"JS(
    const q = (s) => document.querySelector(s);
    await until(() => q('button.record'), 30000);
    const status = await assistantsOn();
    await report({step: 'server', status});
    const opened = await until(() => q('.handle.end'), 120000);
    await until(() => q('.done-card'), 300000);
    await report({step: 'window', opened: !!opened, heading: q('h1').textContent.trim(),
                  dialog: !!q('[role=alertdialog]'), alert: q('[role=alert]')?.textContent || ''});
  )JS");
  json server = wait_step("server");
  ASSERT_TRUE(server.is_object());
  ASSERT_EQ(server["status"]["running"], true) << server.dump();
  EXPECT_EQ(server["status"]["chatApproval"], false) << server.dump();

  const std::string connection = home.file("data/app.corvo.corvocast/mcp/corvocast.json");
  auto client = rig::run({CORVOCAST_NODE, std::string(CORVOCAST_SOURCE_DIR) + "/ui/test/harness/assistant-client.mjs",
                          connection, "drive", speech});
  ASSERT_EQ(client.status, 0) << client.out;
  json steps = json::parse(client.out.substr(client.out.find('{')));
  EXPECT_EQ(steps["import"]["value"]["opened"], speech) << steps.dump();
  const double duration = steps["episode"]["value"]["take"]["duration_seconds"].get<double>();
  EXPECT_GT(duration, 4.0) << steps.dump();
  EXPECT_EQ(steps["trim"]["ok"], true) << steps.dump();
  EXPECT_EQ(steps["sound"]["ok"], true) << steps.dump();
  EXPECT_EQ(steps["undo"]["value"], json({{"undone", true}}));
  EXPECT_EQ(steps["afterUndo"], "auto");
  EXPECT_EQ(steps["redo"]["value"], json({{"redone", true}}));
  EXPECT_EQ(steps["afterRedo"]["sound"]["level"], "volume_only");
  EXPECT_NEAR(steps["afterRedo"]["trim"]["start"].get<double>(), 0.4, 1e-9);
  EXPECT_NEAR(steps["afterRedo"]["trim"]["end"].get<double>(), duration - 0.4, 0.011);
  EXPECT_EQ(steps["check"]["value"]["path"], speech);
  EXPECT_NEAR(steps["check"]["value"]["durationSeconds"].get<double>(), duration, 0.11);
  ASSERT_EQ(steps["export"]["ok"], true) << steps.dump();
  const std::string exported = steps["export"]["value"]["files"][0];
  EXPECT_EQ(exported, home.file("Documents/CorvoCast/Assistant talk.m4a"));
  struct stat st {};
  EXPECT_EQ(stat(exported.c_str(), &st), 0) << exported;
  EXPECT_NEAR(rig::ffmpeg_lufs(exported), -16.0, 0.5);
  EXPECT_NEAR(steps["checkExport"]["value"]["integratedLufs"].get<double>(), -16.0, 0.5) << steps.dump();
  EXPECT_NEAR(steps["checkExport"]["value"]["durationSeconds"].get<double>(), duration - 0.8, 0.1) << steps.dump();
  // Signed out here: refused before any approval could count, and nothing was published.
  EXPECT_EQ(steps["publish"]["ok"], false) << steps.dump();
  EXPECT_EQ(steps["publish"]["value"], "Sign in to Corvo Hub to publish.");
  EXPECT_EQ(steps["final"]["phase"], "done");
  EXPECT_EQ(steps["final"]["last_export"], exported);

  json window = wait_step("window");
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(window["opened"], true);
  EXPECT_EQ(window["heading"], "Saved") << window.dump();
  EXPECT_EQ(window["dialog"], false);
  EXPECT_EQ(window["alert"], "") << window.dump();
  app.stop(SIGKILL);
  keyring.stop(SIGTERM);
}

namespace {

// A sound server that answers each connection 0.4 s late: a relay on a socket of its own in front of the real one.
// On a loaded machine or a remote server the device list then arrives after the level monitor has started.
class SlowSoundServer {
 public:
  SlowSoundServer(std::string front, std::string back) : front_(std::move(front)), back_(std::move(back)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", front_.c_str());
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) accepting_ = std::thread([this] { accept_loop(); });
  }
  ~SlowSoundServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (accepting_.joinable()) accepting_.join();
    for (auto &t : relays_) t.join();
  }
  bool ok() const { return ok_; }
  std::string server() const { return "unix:" + front_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", back_.c_str());
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    // PulseAudio passes memory blocks as file descriptors over its socket: carried across as they come.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        closed = !pass(fds[i].fd, fds[1 - i].fd);
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }
  // Moves one message with any descriptors it carries; false at the end of either side.
  static bool pass(int from, int to) {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{data, sizeof data};
    msghdr in{};
    in.msg_iov = &iov;
    in.msg_iovlen = 1;
    in.msg_control = control;
    in.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(from, &in, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    iovec outv{data, static_cast<size_t>(n)};
    msghdr out{};
    out.msg_iov = &outv;
    out.msg_iovlen = 1;
    if (in.msg_controllen > 0) {
      out.msg_control = control;
      out.msg_controllen = in.msg_controllen;
    }
    ssize_t sent = ::sendmsg(to, &out, MSG_NOSIGNAL);
    // The rest of a partly sent message goes without its descriptors, which went with the first part.
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    while (sent >= 0 && done < static_cast<size_t>(n)) {
      sent = ::send(to, data + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
      if (sent > 0) done += static_cast<size_t>(sent);
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
          ::close(reinterpret_cast<int *>(CMSG_DATA(c))[i]);
    return sent >= 0;
  }

  std::string front_, back_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

// The first launch through a slow sound server: the meter goes live once the device list has come and stays
// live; then Tab is pressed around the whole page and one step past its last control, which must not pause it
// (the focus comes back to the first control; the window never stopped being the active one). The window shows the
// application icon.
TEST_F(Window, FirstLaunchMeterIsLiveThroughASlowServerAndATabLap) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  const std::string back = pulse.server().substr(5);
  SlowSoundServer slow(home.file("slow-pulse"), back);
  ASSERT_TRUE(slow.ok());
  use_sound(pulse);
  extra_env["PULSE_SERVER"] = slow.server();
  auto app = start(R"JS(
    const q = (sel) => document.querySelector(sel);
    const levels = [];
    c.listen('mic-level', (l) => levels.push(l.live === true));
    const paused = () => !!q('.level-verdict button');
    const liveRun = (from) => levels.length - from >= 5 && levels.slice(-5).every(Boolean);
    await until(() => q('button.record') && q('select option'), 30000);
    await until(() => liveRun(0) || paused(), 30000);
    await report({step: 'first', live: levels.filter(Boolean).length, finals: levels.filter((l) => !l).length,
                  paused: paused(), liveRun: liveRun(0)});
    const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
    const list = [...document.querySelectorAll(FOCUSABLE)].filter((e) => e.getClientRects().length > 0);
    let sawLast = false, wrapped = false;
    document.addEventListener('focusin', (e) => {
      report({step: 'focus'});
      if (e.target === list[list.length - 1]) sawLast = true;
      else if (sawLast && e.target === list[0] && !wrapped) {
        wrapped = true;
        report({step: 'wrapped'});
      }
    });
    const mark = levels.length;
    await report({step: 'lap', controls: list.length});
    await until(() => wrapped, 30000);
    const after = levels.length;
    await until(() => levels.slice(after).filter(Boolean).length >= 5 || levels.slice(mark).some((l) => !l), 20000);
    await report({step: 'lapped', wrapped, paused: paused(), finals: levels.slice(mark).filter((l) => !l).length,
                  live: levels.slice(after).filter(Boolean).length});
  )JS");
  json first = wait_step("first", 90000);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["paused"], false) << first.dump();
  EXPECT_EQ(first["liveRun"], true) << first.dump();

  json lap = wait_step("lap");
  ASSERT_TRUE(lap.is_object());
  // One Tab at a time until the focus has come round (the first may only bring the focus into the page): the
  // page says when it wrapped, and no Tab follows that one.
  EXPECT_EQ(rig::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^CorvoCast$", "windowfocus", "--sync"}).status, 0);
  auto seen = [&](const std::string &step) {
    size_t n = 0;
    for (const auto &r : reports()) n += r.value("step", "") == step;
    return n;
  };
  for (int i = 0; i < 3 * lap["controls"].get<int>() + 3 && !seen("wrapped"); ++i) {
    const size_t moves = seen("focus");
    EXPECT_EQ(rig::run({"xdotool", "key", "Tab"}).status, 0);
    // The page has taken this Tab (its focus moved) before the next goes; one that only brought the focus into the
    // page moves nothing there.
    rig::wait_until([&] { return seen("focus") > moves; }, std::chrono::seconds(10));
  }
  json lapped = wait_step("lapped", 90000);
  ASSERT_TRUE(lapped.is_object());
  EXPECT_EQ(lapped["wrapped"], true) << lapped.dump();
  EXPECT_EQ(lapped["paused"], false) << lapped.dump();
  EXPECT_EQ(lapped["finals"], 0) << lapped.dump();
  EXPECT_GE(lapped["live"].get<int>(), 5) << lapped.dump();

  // The application icon is set on the window.
  const auto icon = rig::run({"xprop", "-name", "CorvoCast", "_NET_WM_ICON"});
  EXPECT_EQ(icon.status, 0);
  EXPECT_NE(icon.out.find("_NET_WM_ICON(CARDINAL) ="), std::string::npos) << icon.out.substr(0, 200);
  app.stop(SIGKILL);
}

}  // namespace
