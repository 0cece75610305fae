// The real window under Xvfb: the program is started with its test hooks on (CORVOCAST_TEST_HOOKS names a folder),
// a script injected into the page drives the bridge and reports back through a test-only service.
#include "rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using json = nlohmann::json;

// Shared by every injected script: report(), sleep(), until().
const char *kPrelude = R"JS(
const c = window.__corvo;
const report = (x) => c.service('test_report', x);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
async function until(test, ms = 5000) {
  for (let t = 0; t < ms && !test(); t += 20) await sleep(20);
  return test();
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
    std::ofstream(hooks() + "/inject.js") << kPrelude << defines << "(async () => { try {\n"
                                          << script << "\n} catch (e) { await report({step: 'error', error: String(e)}); } })();\n";
    args.insert(args.begin(), CORVOCAST_APP);
    if (!console_log.empty())  // the same process, its output (the page's console among it) in a file
      args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", console_log});
    return rig::Child(args, env());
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

  // Waits for a report with this step; null when it does not come.
  json wait_step(const std::string &step, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto &r : reports()) {
        if (r.value("step", "") == "error") ADD_FAILURE() << "page script: " << r.dump();
        if (r.value("step", "") == step) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string seen;
    for (const auto &r : reports()) seen += r.dump() + "\n";
    ADD_FAILURE() << "no report '" << step << "'; the page reported:\n" << seen;
    return nullptr;
  }

  static int wait_exit(rig::Child &app, int timeout_ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (app.running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return app.running() ? -1 : app.wait();
  }

  rig::TempDir home;
  std::map<std::string, std::string> extra_env;  // set over env(); an empty value removes the variable
  std::string console_log;                       // when set, the program's output goes to this file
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
    // An event nobody listens to yet is kept for the first listener.
    await c.service('test_emit', {event: 'early', payload: [5], channel: 0, count: 0});
    await sleep(300);
    const early = await Promise.race([new Promise((res) => c.listen('early', res)), sleep(3000).then(() => 'lost')]);
    const menus = [];
    c.listen('menu', (p) => menus.push(p));
    for (const id of ['account', 'settings', 'open-file', 'check-updates', 'help-unknown'])
      await c.service('test_menu', {id});
    await until(() => menus.length >= 4);
    await sleep(100);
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
      await sleep(300);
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
    await sleep(300);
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
          await sleep(150);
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
    const answered = async (service, args, reply) => {
      const pending = c.service(service, args);
      let found = false;
      for (let i = 0; i < 100 && !found; i++) {
        await sleep(50);
        if (reply.ok && SELECT[service]) {
          found = await c.service('test_answer_dialog', {select: SELECT[service]});
          await sleep(500);
        }
        found = await c.service('test_answer_dialog', reply);
      }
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
  for (const char *folder : {"cache", "state", "runtime"}) mkdir(home.file(folder).c_str(), 0700);
  extra_env = {{"XDG_CACHE_HOME", home.file("cache")}, {"XDG_STATE_HOME", home.file("state")},
               {"XDG_RUNTIME_DIR", home.file("runtime")}, {"PULSE_SERVER", pulse.server()}};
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
  layout.replace(layout.find("export function"), 6, "");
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

    std::vector<std::string> names = {std::string("episode-text-") + desktop.lang};
    for (size_t i = 1; i <= shots["groups"].size(); ++i) names.push_back("settings-" + std::to_string(i) + "-" + desktop.lang);
    for (const auto &name : names)
      EXPECT_EQ(rig::run({"cp", hooks() + "/" + name + ".png", artifacts + "/" + name + ".png"}).status, 0) << name;
  }
}
