// Publishing in the real window under Xvfb, inside a private keyring session (with-keyring.sh, with-display.sh):
// the program signs in to the loopback stand-in of the service through the stand-in browser and a spoken take
// handed over at start opens as the episode. The host publishes it herself, or an assistant asks to and only the
// click in the window's question lets it. Pictures of the done card and of the question are kept as build
// artifacts.
#include "tests/corvohub/signed_in.h"
#include "tests/rig/page_scripts.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using hubtest::json;

std::vector<json> lines(const std::string &path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Ahead of every injected script: report(), sleep(), until(), q(), button() and signIn(), which signs in through
// the application menu's "Corvo Hub Account…" and the stand-in browser and closes the sheet again.
const char *kPrelude = R"JS(
const c = window.__corvo;
const report = (x) => c.service('test_report', x);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
async function until(test, ms = 5000) {
  for (let t = 0; t < ms && !test(); t += 50) await sleep(50);
  return test();
}
const q = (s) => document.querySelector(s);
const button = (text, root = document) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
async function signIn() {
  await c.service('test_menu', {id: 'account'});
  const sheet = await until(() => q('[role=dialog]') && button('Sign in to Corvo Hub', q('[role=dialog]')), 10000);
  button('Sign in to Corvo Hub', q('[role=dialog]')).click();
  const signedIn = await until(() => (q('[role=dialog]') || {}).textContent?.includes('ada@example.org'), 90000);
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await until(() => !q('[role=dialog]'), 5000);
  if (q('[role=dialog]')) button('Close', q('[role=dialog]'))?.click();
  return {sheet: !!sheet, signedIn: !!signedIn};
}
)JS";

// A stand-in of the service, a private home with a spoken Swedish take, and the program pointed at both.
class HubWindow : public testing::Test {
 protected:
  HubWindow() {
    for (const char *folder : {"hooks", "data", "config", "Episodes"}) mkdir(home.file(folder).c_str(), 0700);
  }
  // The suite's tests share one keyring: each starts and ends with no stored account.
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    hubtest::point_at(service);
    corvohub::stored_delete();
    ASSERT_EQ(rig::run({"espeak-ng", "-v", "sv", "-s", "150", "-w", speech,
                        "Hej och välkommen. Idag pratar vi om fåglarna som stannar över vintern och hur man matar dem."})
                  .status,
              0);
  }

  // The program with the take opened at start and `script` injected after the prelude and `constants` (each
  // becomes `const NAME = <json>;`); the save folder is FOLDER.
  rig::Child start(const std::string &script, json constants = json::object()) {
    constants["FOLDER"] = home.file("Episodes");
    std::string defines;
    for (const auto &[name, value] : constants.items()) defines += "const " + name + " = " + value.dump() + ";\n";
    std::ofstream(hooks + "/inject.js") << kPrelude << rig::kAssistantsOnJs << defines << "(async () => { try {\n" << script
                                        << "\n} catch (e) { await report({step: 'error', error: String(e)}); } })();\n";
    std::map<std::string, std::string> env = {{"HOME", home.path()},
                                              {"XDG_DATA_HOME", home.file("data")},
                                              {"XDG_CONFIG_HOME", home.file("config")},
                                              {"CORVOCAST_TEST_HOOKS", hooks},
                                              {"LANGUAGE", "en_US"},
                                              {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                              {"PULSE_SERVER", "unix:/nonexistent"},
                                              {"CORVOCAST_UPDATE_HOST", "https://127.0.0.1:9"},
                                              {"CORVOCAST_MCP_PORT", "0"},
                                              {"CORVOCAST_HUB_API", service.origin()},
                                              {"CORVOCAST_HUB_STUDIO", service.origin()},
                                              {"CORVOCAST_HUB_CA", service.ca()},
                                              {"CORVOCAST_TEST_URL_OPENER", CORVOHUB_TEST_DIR "/fake-browser.mjs"},
                                              {"FAKE_BROWSER_CA", service.ca()},
                                              {"FAKE_BROWSER_LOG", home.file("browser.log")}};
    for (const auto &[name, value] : extra_env) env[name] = value;
    return rig::Child({CORVOCAST_APP, speech}, env);
  }

  // Waits for the page's report of this step (null when it does not come, or the page failed first).
  json wait_step(rig::Child &app, const std::string &step, std::chrono::seconds limit) {
    json found;
    rig::wait_until([&] {
      for (const auto &r : lines(hooks + "/report.jsonl"))
        if (r.value("step", "") == step || r.value("step", "") == "error") found = r;
      return !found.is_null() || !app.running();
    }, limit);
    if (!found.is_null() && found["step"] == "error") {
      ADD_FAILURE() << "page script: " << found.dump();
      return nullptr;
    }
    if (found.is_null()) ADD_FAILURE() << "the page did not report '" << step << "'";
    return found;
  }

  // The requests the stand-in logged that create an episode or ask for an upload slot.
  json publish_requests() {
    json out = json::array();
    for (const auto &r : service.log())
      if (r["path"].get<std::string>().rfind("/api/integrations/corvocast/v1/episodes", 0) == 0 ||
          r["path"] == "/upload")
        out.push_back({r["method"], r["path"]});
    return out;
  }

  // The one episode the stand-in made, checked to carry this title, the second show and "publish now"; null when
  // it made none or more than one.
  json published_episode(const std::string &title) {
    json episodes = service.control("/_test/episodes");
    EXPECT_EQ(episodes.size(), 1u) << episodes.dump();
    if (!episodes.is_array() || episodes.size() != 1) return nullptr;
    json fields = json::object();
    for (const auto &f : episodes[0]["fields"]) fields[f[0].get<std::string>()] = f[1];
    EXPECT_EQ(fields["title"], title);
    EXPECT_EQ(fields["show_id"], "show-2");
    EXPECT_EQ(fields["publish"], "true");
    return episodes[0];
  }

  void TearDown() override { corvohub::stored_delete(); }

  // The assistant: the official client (the page's pinned package) with the connection file the program wrote.
  std::vector<std::string> assistant_argv(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {CORVOCAST_NODE, std::string(CORVOCAST_SOURCE_DIR) + "/ui/test/harness/assistant-client.mjs",
                                     home.file("data/app.corvo.corvocast/mcp/corvocast.json")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The JSON object the client printed last (null when it printed none).
  static json client_steps(const std::string &out) {
    size_t at = out.find('{');
    return at == std::string::npos ? json() : json::parse(out.substr(at), nullptr, false);
  }
  // Carries out the client's "calls" steps and answers what each step got.
  json assistant(const json &steps) {
    auto run = rig::run(assistant_argv({"calls", steps.dump()}));
    if (run.status != 0) throw std::runtime_error("the assistant's calls failed: " + run.out);
    return client_steps(run.out);
  }
  // The same, while the test goes on: the client's output goes to `out`.
  rig::Child assistant_meanwhile(const json &steps, const std::string &out) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", out};
    for (auto &arg : assistant_argv({"calls", steps.dump()})) argv.push_back(arg);
    return rig::Child(argv);
  }
  // What the calls started with assistant_meanwhile got, once the client has ended.
  static json assistant_ended(rig::Child &client, const std::string &out) {
    EXPECT_EQ(client.wait(), 0);
    std::ifstream in(out);
    return client_steps(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  std::map<std::string, std::string> extra_env;  // set over start()'s environment

  void keep_artifact(const std::string &name) {
    const std::string artifacts = CORVOCAST_ARTIFACTS;
    ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
    EXPECT_EQ(rig::run({"cp", hooks + "/" + name, artifacts + "/" + name}).status, 0) << name;
  }

  hubtest::StandIn service;
  rig::TempDir home;
  const std::string hooks = home.file("hooks");
  const std::string speech = home.file("Vinterfåglar.wav");
};

TEST_F(HubWindow, SignInPickAShowAndPublishToTheDoneCard) {
  auto app = start(R"JS(
  await until(() => q('.handle.end'), 60000);
  await c.invoke('set_save_dir', {path: FOLDER});
  const {sheet, signedIn} = await signIn();
  await until(() => q('.heard.good, .heard.warn, .heard.bad'), 120000);
  const select = await until(() => [...document.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.value === 'show-2')), 30000);
  const pick = [...document.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.value === 'show-2'));
  pick.value = 'show-2';
  pick.dispatchEvent(new Event('change', {bubbles: true}));
  const title = [...document.querySelectorAll('input[type=text]')].find((i) => i.closest('label')?.textContent.includes('Title'));
  title.value = 'Vinterfåglar: del 1';
  title.dispatchEvent(new Event('input', {bubbles: true}));
  await until(() => button('Publish') && !button('Publish').disabled, 10000);
  button('Publish').click();
  const done = await until(() => q('.done-card') && button('Open in Studio'), 240000);
  await until(() => (q('.file-player-time') || {}).textContent?.includes('/'), 10000);
  await document.fonts.ready;
  await sleep(400);
  const shot = await c.service('test_snapshot', {name: 'publish-done'});
  button('Open in Studio')?.click();  // the stand-in browser (the test's URL opener) follows the link
  await report({step: 'done', sheet, signedIn, picked: !!select, done: !!done,
                heading: (q('h1') || {}).textContent?.trim(), alert: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent),
                shot});
)JS");

  json done = wait_step(app, "done", std::chrono::minutes(8));
  app.stop(SIGKILL);
  ASSERT_TRUE(done.is_object()) << "the page reported nothing";
  EXPECT_EQ(done["signedIn"], true) << done.dump();
  EXPECT_EQ(done["heading"], "Published") << done.dump();
  EXPECT_EQ(done["alert"], json::array()) << done.dump();
  EXPECT_EQ(done["shot"]["width"], 1080) << done.dump();

  json episode = published_episode("Vinterfåglar: del 1");
  ASSERT_TRUE(episode.is_object());
  // The done card's studio link reached the browser: the sign-in address first, then the episode's page.
  const std::string studio = service.origin() + "/studio/episodes/" + episode["id"].get<std::string>();
  std::vector<std::string> opened;
  rig::wait_until([&] {
    opened.clear();
    for (const auto &entry : lines(home.file("browser.log")))
      if (entry.contains("opened")) opened.push_back(entry["opened"]);
    return opened.size() >= 2;
  }, std::chrono::seconds(30));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].rfind(service.origin() + "/oauth/authorize?", 0), 0u) << opened[0];
  EXPECT_EQ(opened[1], studio);
  struct stat st {};
  EXPECT_EQ(stat(home.file("Episodes/Vinterfåglar– del 1.m4a").c_str(), &st), 0);
  EXPECT_EQ(episode["upload"]["bytes"], static_cast<int64_t>(st.st_size));

  keep_artifact("publish-done.png");
}

// An assistant asks to publish while the host is signed in and chat approval is off (as it is by default): the
// window asks her, and a confirming call with the preview's own hash but no click is refused and reaches the
// service not at all. Her click on the question's Publish lets the assistant's confirmation through: the episode is
// published exactly once, however often it confirms. The question's buttons lie inside it, it inside the window,
// nothing in it is cut off or drawn over; its picture is kept as a build artifact.
TEST_F(HubWindow, AssistantPublishesOnlyAfterTheClickInTheWindow) {
  std::ifstream layout_file(std::string(CORVOCAST_SOURCE_DIR) + "/ui/test/harness/layout.mjs");
  std::string layout((std::istreambuf_iterator<char>(layout_file)), std::istreambuf_iterator<char>());
  ASSERT_NE(layout.find("export function layoutFaults"), std::string::npos);
  for (size_t at = layout.find("export function"); at != std::string::npos; at = layout.find("export function", at))
    layout.erase(at, 7);
  auto app = start(layout + R"JS(
  let cue = false;  // the assistant's get_status: its refused confirmation has been answered and checked
  c.listen('mcp-call', (call) => { if (call && call.name === 'get_status') cue = true; });
  const status = await assistantsOn();
  await until(() => q('.handle.end'), 60000);
  await c.invoke('set_save_dir', {path: FOLDER});
  const {signedIn} = await signIn();
  await report({step: 'ready', status, signedIn});

  const dialog = await until(() => q('[role=alertdialog]'), 600000);
  await document.fonts.ready;
  await sleep(400);  // a frame for the dialog to be drawn before its picture
  const box = (el) => { const r = el.getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
  // A control is where it is drawn when the point at its centre hits it (nothing lies over it).
  const hit = (el) => { const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)); };
  const controls = {};
  for (const name of ['Decline', 'Publish']) {
    const b = button(name, dialog);
    controls[name] = b ? {box: box(b), hit: hit(b), focused: document.activeElement === b} : null;
  }
  await report({step: 'dialog', dialog: box(dialog), window: {width: window.innerWidth, height: window.innerHeight},
                title: dialog.querySelector('h2')?.textContent, episode: dialog.querySelector('.approval-title')?.textContent,
                show: dialog.querySelector('.approval-show')?.textContent,
                controls, faults: layoutFaults('.modal.approval'),
                shot: await c.service('test_snapshot', {name: 'approval-publish'})});

  await until(() => cue, 600000);
  const stillAsking = !!q('[role=alertdialog]');
  // As a hand would: once Publish takes clicks (a question drawn anew holds them back for a moment).
  await until(() => q('[role=alertdialog]') && !button('Publish', q('[role=alertdialog]'))?.disabled, 60000);
  button('Publish', q('[role=alertdialog]')).click();
  await report({step: 'clicked', stillAsking, gone: await until(() => !q('[role=alertdialog]'), 10000)});
  const done = await until(() => q('.done-card'), 300000);
  await report({step: 'done', done: !!done, heading: (q('h1') || {}).textContent?.trim(),
                alert: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent)});
)JS");
  json ready = wait_step(app, "ready", std::chrono::minutes(3));
  ASSERT_TRUE(ready.is_object());
  ASSERT_EQ(ready["status"]["running"], true) << ready.dump();
  EXPECT_EQ(ready["status"]["chatApproval"], false) << ready.dump();
  ASSERT_EQ(ready["signedIn"], true) << ready.dump();

  auto asked = rig::run(assistant_argv({"ask", "show-2"}));
  ASSERT_EQ(asked.status, 0) << asked.out;
  json ask = client_steps(asked.out);
  ASSERT_EQ(ask["preview"]["ok"], true) << ask.dump();
  EXPECT_EQ(ask["preview"]["value"]["status"], "needs_confirmation") << ask.dump();
  EXPECT_EQ(ask["preview"]["value"]["preview"]["show"], "Morning Notes") << ask.dump();
  EXPECT_EQ(ask["preview"]["value"]["preview"]["title"], "Vinterfåglar: del 2") << ask.dump();
  const std::string hash = ask["preview"]["value"]["content_hash"];
  // The right hash and no click: refused, the episode still open for editing, and nothing went to the service.
  EXPECT_EQ(ask["confirmed"]["ok"], false) << ask.dump();
  EXPECT_EQ(ask["confirmed"]["value"],
            "Approval in the chat is off (CorvoCast → Settings → AI). She approves in CorvoCast's window instead.");
  EXPECT_EQ(ask["after"]["phase"], "episode_page") << ask.dump();
  EXPECT_EQ(publish_requests(), json::array());
  EXPECT_EQ(service.control("/_test/episodes"), json::array());

  json dialog = wait_step(app, "dialog", std::chrono::minutes(2));
  ASSERT_TRUE(dialog.is_object());
  EXPECT_EQ(dialog["title"], "AI wants to publish the episode") << dialog.dump();
  EXPECT_EQ(dialog["episode"], "Vinterfåglar: del 2") << dialog.dump();
  EXPECT_EQ(dialog["show"], "Morning Notes") << dialog.dump();
  EXPECT_EQ(dialog["faults"], json::array()) << dialog.dump();
  auto inside = [](const json &inner, const json &outer) {
    return inner["left"].get<double>() >= outer["left"].get<double>() - 0.5 &&
           inner["top"].get<double>() >= outer["top"].get<double>() - 0.5 &&
           inner["right"].get<double>() <= outer["right"].get<double>() + 0.5 &&
           inner["bottom"].get<double>() <= outer["bottom"].get<double>() + 0.5 &&
           inner["right"].get<double>() > inner["left"].get<double>() &&
           inner["bottom"].get<double>() > inner["top"].get<double>();
  };
  const json window = {{"left", 0}, {"top", 0}, {"right", dialog["window"]["width"]}, {"bottom", dialog["window"]["height"]}};
  EXPECT_TRUE(inside(dialog["dialog"], window)) << dialog.dump();
  for (const char *name : {"Decline", "Publish"}) {
    SCOPED_TRACE(name);
    const json &control = dialog["controls"][name];
    ASSERT_TRUE(control.is_object()) << dialog.dump();
    EXPECT_TRUE(inside(control["box"], dialog["dialog"])) << dialog.dump();
    EXPECT_EQ(control["hit"], true) << dialog.dump();
  }
  // Decline holds the focus, so Enter alone does not publish; the two buttons sit side by side.
  EXPECT_EQ(dialog["controls"]["Decline"]["focused"], true) << dialog.dump();
  EXPECT_LE(dialog["controls"]["Decline"]["box"]["right"].get<double>(),
            dialog["controls"]["Publish"]["box"]["left"].get<double>() + 0.5)
      << dialog.dump();
  EXPECT_EQ(dialog["shot"]["width"], dialog["window"]["width"]) << dialog.dump();
  EXPECT_EQ(dialog["shot"]["height"], dialog["window"]["height"]) << dialog.dump();
  keep_artifact("approval-publish.png");

  auto confirmed = rig::run(assistant_argv({"confirm", hash}));
  ASSERT_EQ(confirmed.status, 0) << confirmed.out;
  json confirm = client_steps(confirmed.out);
  json clicked = wait_step(app, "clicked", std::chrono::minutes(1));
  ASSERT_TRUE(clicked.is_object());
  EXPECT_EQ(clicked["stillAsking"], true) << clicked.dump();
  EXPECT_EQ(clicked["gone"], true) << clicked.dump();
  EXPECT_NE(confirm["clicked"], "episode_page") << confirm.dump();
  ASSERT_EQ(confirm["publish"]["ok"], true) << confirm.dump();
  EXPECT_EQ(confirm["publish"]["value"]["status"], "done") << confirm.dump();
  EXPECT_EQ(confirm["publish"]["value"]["approved_in"], "CorvoCast") << confirm.dump();
  EXPECT_EQ(confirm["again"], confirm["publish"]) << confirm.dump();
  EXPECT_EQ(confirm["final"]["phase"], "done") << confirm.dump();

  json done = wait_step(app, "done", std::chrono::minutes(5));
  app.stop(SIGKILL);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["heading"], "Published") << done.dump();
  EXPECT_EQ(done["alert"], json::array()) << done.dump();
  // Published once: one upload slot, one upload, one episode made, the one the assistant was told of.
  json requests = publish_requests();
  EXPECT_EQ(requests, json::parse(R"([["POST", "/api/integrations/corvocast/v1/episodes/upload-url"],
                                       ["PUT", "/upload"], ["POST", "/api/integrations/corvocast/v1/episodes"]])"))
      << requests.dump();
  json episode = published_episode("Vinterfåglar: del 2");
  ASSERT_TRUE(episode.is_object());
  EXPECT_EQ(confirm["publish"]["value"]["studio_url"],
            service.origin() + "/studio/episodes/" + episode["id"].get<std::string>())
      << confirm.dump();
}

}  // namespace

namespace {

// A publish whose page's web process is killed while the file uploads (the upload held by the stand-in part-way):
// the next page shows the publish going on with the episode's title, the held upload is let go, and the episode
// is created once, with what was asked; the done card says "Published" with that title, not a bare "Saved".
TEST_F(HubWindow, APublishOutlivesAPageKilledDuringItsUpload) {
  service.hold("/upload", 1, 4096);
  auto app = start(R"JS(
  if (await c.service('test_loads', {}) === 1) {
    await until(() => q('.handle.end'), 60000);
    await c.invoke('set_save_dir', {path: FOLDER});
    const {signedIn} = await signIn();
    const pick = await until(() => [...document.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.value === 'show-2')), 30000);
    pick.value = 'show-2';
    pick.dispatchEvent(new Event('change', {bubbles: true}));
    const title = [...document.querySelectorAll('input[type=text]')].find((i) => i.closest('label')?.textContent.includes('Title'));
    title.value = 'Vinterfåglar: del 3';
    title.dispatchEvent(new Event('input', {bubbles: true}));
    await until(() => button('Publish') && !button('Publish').disabled, 10000);
    button('Publish').click();
    let steps = [];
    for (let t = 0; t < 600000 && !steps.includes('ch_publish_episode:running'); t += 200) {
      await sleep(200);
      steps = ((await c.service('save_request', {}))?.steps || []).map((x) => x.command + ':' + x.state);
    }
    await report({step: 'publishing', signedIn, steps});
    c.service('test_crash', {});  // the page's web process goes while the upload is under way
  } else {
    const shown = await until(() => q('.busy-bar') || q('.done-card'), 60000);
    await report({step: 'reloaded', shown: !!shown, heading: (q('h1') || {}).textContent?.trim()});
    const done = await until(() => q('.done-card'), 300000);
    await report({step: 'done', done: !!done, heading: (q('h1') || {}).textContent?.trim(),
                  label: (q('.file-player-label') || {}).textContent, alert: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent)});
  }
)JS");
  json publishing = wait_step(app, "publishing", std::chrono::minutes(4));
  ASSERT_TRUE(publishing.is_object());
  ASSERT_EQ(publishing["signedIn"], true) << publishing.dump();
  EXPECT_EQ(publishing["steps"], json({"enhance_audio:done", "ch_publish_episode:running"})) << publishing.dump();
  json reloaded = wait_step(app, "reloaded", std::chrono::minutes(2));
  ASSERT_TRUE(reloaded.is_object());
  EXPECT_EQ(reloaded["shown"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["heading"], "Vinterfåglar: del 3") << reloaded.dump();
  // The upload the killed page asked for is still the one under way: let it go on.
  ASSERT_TRUE(rig::wait_until([&] { return service.held("/upload").size() == 1; }, std::chrono::minutes(2)));
  service.release("/upload");
  json done = wait_step(app, "done", std::chrono::minutes(4));
  app.stop(SIGKILL);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["heading"], "Published") << done.dump();
  EXPECT_EQ(done["label"], "Vinterfåglar: del 3") << done.dump();
  EXPECT_EQ(done["alert"], json::array()) << done.dump();
  json episode = published_episode("Vinterfåglar: del 3");
  ASSERT_TRUE(episode.is_object());
}

}  // namespace

namespace {

// Watches the page for the overlap table: a report whenever what the host sees changes (the assistant's question,
// its Approve button and where it is, the heading, the busy bar, the done card's files, alerts), one at every Shift
// key (a round trip), and one whenever the pointer arrives on POINTER_MARK (a point of the view), where the test
// moves it right after each click. The window passes pointer events to the page one at a time and in order, but
// keys in a queue of their own that may overtake a click still on its way; so only that pointer report tells what
// the click left behind (and which controls its click events reached, `clicked`). The first page signs in and
// switches the assistant server on (chat approval too, for the chat-approved publish); a page whose heading is
// CRASH_TITLE while it publishes ends its own web process once the upload is under way.
const char *kOverlapWatch = R"JS(
const loads = await c.service('test_loads', {});
if (loads === 1) {
  await until(() => q('.handle.end'), 60000);
  await c.invoke('set_save_dir', {path: FOLDER});
  const status = await assistantsOn();
  const {signedIn} = await signIn();
  await c.invoke('mcp_set_chat_approval', {on: true});
  await report({step: 'ready', status, signedIn});
}
const centre = (el) => {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
};
const seen = () => {
  const d = q('[role=alertdialog]');
  const approve = d && d.querySelector('.modal-actions .primary');
  return {
    loads,
    question: d ? {kind: d.querySelector('h2')?.textContent, episode: d.querySelector('.approval-title')?.textContent,
                   show: d.querySelector('.approval-show')?.textContent, disabled: !!approve?.disabled,
                   waiting: d.querySelector('.approval-wait')?.textContent || null, approve: centre(approve)} : null,
    heading: (q('h1') || {}).textContent?.trim() || null, busy: !!q('.busy-bar'), done: !!q('.done-card'),
    save: button('Save file') && !button('Save file').disabled ? centre(button('Save file')) : null,
    files: [...document.querySelectorAll('.written-name')].map((e) => e.textContent.trim()),
    alert: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()).filter(Boolean),
    view: {width: innerWidth, height: innerHeight},
  };
};
let markers = 0;
window.addEventListener('keydown', (e) => { if (e.key === 'Shift') report({step: 'marker', n: ++markers, ...seen()}); }, true);
let arrivals = 0;
let onMark = false;
let clicked = [];
window.addEventListener('click', (e) => clicked.push(e.target.closest?.('button')?.textContent.trim() ?? e.target.tagName), true);
window.addEventListener('mousemove', (e) => {
  const on = e.clientX === POINTER_MARK.x && e.clientY === POINTER_MARK.y;
  if (on && !onMark) {
    report({step: 'pointer', n: ++arrivals, clicked, ...seen()});
    clicked = [];
  }
  onMark = on;
}, true);
let last = '';
let crashed = false;
for (;;) {
  const now = seen();
  const text = JSON.stringify(now);
  if (text !== last) {
    last = text;
    await report({step: 'seen', ...now});
  }
  if (loads === 1 && !crashed && now.busy && now.heading === CRASH_TITLE) {
    const steps = ((await c.service('save_request', {}))?.steps || []).map((x) => x.command + ':' + x.state);
    if (steps.includes('ch_publish_episode:running')) {
      crashed = true;
      await report({step: 'crashing', steps});
      c.service('test_crash', {});
    }
  }
  await sleep(50);
}
)JS";

// An assistant asks to publish, through the official client and the real server, while other work runs, and the
// host answers the window's question with real pointer clicks on its Approve button. Rows, in one window:
//   during another publish  the assistant's chat-approved draft uploads (held by the service);
//   during an export        the assistant's export of a 15-minute take writes its file;
//   during her own save     she clicked Save file; the assistant's ask meanwhile is refused with the reason;
//   killed upload           the web process goes while the approved upload is under way (held by the service);
//                           the next page finishes it, and the assistant's confirmation of what it asked is
//                           answered with that upload, not carried out a second time.
// A click while something runs leaves the question open with Approve disabled and the reason beside it; when the
// work has ended, a click publishes. Every row ends with its episode made once at the service, with the file
// that was saved, and the done card saying "Published" — or the page or the assistant's answer saying what was not.
TEST_F(HubWindow, ApprovalsGivenDuringOtherWorkEndDoneOrSayWhy) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  extra_env["PULSE_SERVER"] = pulse.server();
  // Long enough that its export still runs when the click comes, on any machine.
  const std::string talk = home.file("Lång prat.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", talk, "synth", "900", "sine", "220", "vol", "0.3"}).status, 0);
  const std::string kWait = "Another save or upload is running. You can approve this once it has finished.";
  const std::string kJobRunning = "An episode is being saved or published. Wait until it has finished, or call cancel.";
  const auto kGuard = std::chrono::minutes(5);  // hang guard only

  const json kPointerMark = {{"x", 1}, {"y", 1}};  // nothing but the test's marker moves the pointer there
  auto app = start(std::string(kOverlapWatch), {{"CRASH_TITLE", "Rad D"}, {"POINTER_MARK", kPointerMark}});
  size_t next = 0;  // the first report not yet looked at
  // The next report (from `next` on) that `match` takes; fails with what was awaited and the last reports.
  auto await_report = [&](const std::string &what, const std::function<bool(const json &)> &match,
                          std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    json found;
    std::vector<json> all;
    rig::wait_until([&] {
      all = lines(hooks + "/report.jsonl");
      for (size_t i = next; i < all.size(); ++i) {
        if (all[i].value("step", "") == "error") return true;
        if (match(all[i])) {
          found = all[i];
          next = i + 1;
          return true;
        }
      }
      return !app.running();
    }, limit);
    if (found.is_null()) {
      std::string tail;
      for (size_t i = all.size() > 8 ? all.size() - 8 : 0; i < all.size(); ++i) tail += all[i].dump() + "\n";
      throw std::runtime_error("waited in vain for " + what + "; the page reported last:\n" + tail);
    }
    return found;
  };
  auto seen = [&](const std::string &what, const std::function<bool(const json &)> &match) {
    return await_report(what, [&](const json &r) { return r["step"] == "seen" && match(r); });
  };
  // The Shift key: the report that answers it is a round trip through the page (not through pointer input
  // still on its way, which a key may overtake).
  int markers = 0;
  auto marker = [&] {
    EXPECT_EQ(rig::run({"xdotool", "key", "shift"}).status, 0);
    const int n = ++markers;
    return await_report("the marker after Shift key " + std::to_string(n),
                        [&](const json &r) { return r["step"] == "marker" && r["n"] == n; });
  };
  // A real click at the centre the page gave (page coordinates; the view fills the window below its menu bar),
  // then the pointer onto the marker point: the report of its arrival shows what the click left behind.
  int arrivals = 0;
  auto click = [&](const json &at, const json &view) {
    auto geometry = rig::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^CorvoCast$",
                              "getwindowgeometry", "--shell", "%1"});
    std::map<std::string, std::string> g;
    std::istringstream in(geometry.out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = line.substr(eq + 1);
    if (!g.count("WINDOW") || !g.count("WIDTH") || !g.count("HEIGHT"))
      throw std::runtime_error("no window geometry: " + geometry.out);
    const int left = std::stoi(g["WIDTH"]) - view["width"].get<int>();
    const int top = std::stoi(g["HEIGHT"]) - view["height"].get<int>();
    const auto in_window = [&](const json &point) {
      return std::vector<std::string>{"mousemove", "--window", g["WINDOW"], std::to_string(point["x"].get<int>() + left),
                                      std::to_string(point["y"].get<int>() + top)};
    };
    // From a corner of the window first, away from any control that may since have been drawn anew there.
    std::vector<std::string> input = {"xdotool", "windowfocus", "--sync", g["WINDOW"], "mousemove", "--window", g["WINDOW"], "0", "0"};
    for (const auto &part : {in_window(at), std::vector<std::string>{"click", "1"}, in_window(kPointerMark)})
      input.insert(input.end(), part.begin(), part.end());
    EXPECT_EQ(rig::run(input).status, 0);
    const int n = ++arrivals;
    return await_report("the pointer's arrival after click " + std::to_string(n),
                        [&](const json &r) { return r["step"] == "pointer" && r["n"] == n; });
  };
  auto question_for = [](const std::string &title, bool enabled) {
    return [=](const json &r) {
      const json &q = r["question"];
      return q.is_object() && q["episode"] == title && q["disabled"] == !enabled && q["waiting"].is_null() == enabled;
    };
  };
  // The episodes the service made with this title, as {id, publish, show, bytes}.
  auto made = [&](const std::string &title) {
    json out = json::array();
    for (const auto &e : service.control("/_test/episodes")) {
      json fields = json::object();
      for (const auto &f : e["fields"]) fields[f[0].get<std::string>()] = f[1];
      if (fields["title"] == title)
        out.push_back({{"id", e["id"]}, {"publish", fields["publish"]}, {"show", fields["show_id"]}, {"bytes", e["upload"]["bytes"]}});
    }
    return out;
  };
  // A done card's main file, on disk with the bytes the service received.
  auto uploaded_file = [&](const json &done, const json &episode) {
    ASSERT_FALSE(done["files"].empty()) << done.dump();
    struct stat st {};
    const std::string file = home.file("Episodes/" + done["files"][0].get<std::string>());
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(episode["bytes"], static_cast<int64_t>(st.st_size)) << episode.dump();
  };
  auto edits = [](const std::string &title) {
    return json::array({{"show", "set_show", {{"show_id", "show-2"}}},
                        {"sound", "set_sound", {{"level", "volume_only"}}},
                        {"text", "set_episode_text", {{"title", title}}}});
  };
  auto then = [](json steps, const json &more) {
    for (const auto &step : more) steps.push_back(step);
    return steps;
  };
  const json preview = {"preview", "publish_to_corvo", {{"mode", "publish"}}};
  // Her click on the question's Approve once it takes one: the question closes.
  auto approve = [&](const std::string &title) {
    json enabled = seen("the question about " + title + " taking a click", question_for(title, true));
    json after = click(enabled["question"]["approve"], enabled["view"]);
    EXPECT_EQ(after["question"], nullptr) << "the click reached " << after["clicked"].dump() << ": " << after.dump();
  };
  // The done card says "Published" (on the page of this load) with no alert, and the service made the episode
  // once, publishing it, from the file the done card names; answers that episode.
  auto published_once = [&](const std::string &title, int loads) {
    json done = seen("Published", [&](const json &r) { return r["loads"] == loads && r["done"] == true && r["heading"] == "Published"; });
    EXPECT_EQ(done["alert"], json::array()) << done.dump();
    json episodes = made(title);
    EXPECT_EQ(episodes.size(), 1u) << episodes.dump();
    if (episodes.size() != 1) return json();
    EXPECT_EQ(episodes[0]["publish"], "true") << episodes.dump();
    uploaded_file(done, episodes[0]);
    return episodes[0];
  };
  // How long each row took, printed for the record (nothing depends on it).
  auto lap_start = std::chrono::steady_clock::now();
  auto lap = [&](const char *row) {
    const auto now = std::chrono::steady_clock::now();
    std::printf("[   row    ] %s: %.1f s\n", row, std::chrono::duration<double>(now - lap_start).count());
    lap_start = now;
  };

  json ready = await_report("the signed-in page", [](const json &r) { return r["step"] == "ready"; }, std::chrono::minutes(4));
  ASSERT_EQ(ready["status"]["running"], true) << ready.dump();
  ASSERT_EQ(ready["signedIn"], true) << ready.dump();
  lap("start and sign-in");

  {
    SCOPED_TRACE("during another publish");
    service.hold("/upload", 1, 4096);
    json asked = assistant(then(json::array({{"ready", nullptr}}), then(edits("Rad B"),
                                {{"draft", "publish_to_corvo", {{"mode", "draft"}}}, preview})));
    ASSERT_EQ(asked["preview"]["value"]["status"], "needs_confirmation") << asked.dump();
    // Approved in the chat: the draft uploads while the window asks about publishing.
    auto drafting = assistant_meanwhile(json::array({{"confirmed", "publish_to_corvo",
                                                      {{"mode", "draft"}, {"confirmed", true},
                                                       {"content_hash", asked["draft"]["value"]["content_hash"]}}}}),
                                        home.file("draft.out"));
    ASSERT_TRUE(rig::wait_until([&] { return service.held("/upload").size() == 1; }, kGuard)) << "the draft's upload";
    json waiting = seen("the question waiting for the draft", [&](const json &r) { return question_for("Rad B", false)(r) && r["busy"] == true; });
    EXPECT_EQ(waiting["question"]["waiting"], kWait) << waiting.dump();
    EXPECT_EQ(waiting["question"]["kind"], "AI wants to publish the episode") << waiting.dump();
    json after = click(waiting["question"]["approve"], waiting["view"]);
    EXPECT_TRUE(question_for("Rad B", false)(after)) << "the click during the upload closed the question: " << after.dump();
    EXPECT_EQ(after["busy"], true) << after.dump();
    service.release("/upload");
    json drafted = assistant_ended(drafting, home.file("draft.out"));
    EXPECT_EQ(drafted["confirmed"]["value"]["status"], "done") << drafted.dump();
    approve("Rad B");
    json done = seen("Published", [](const json &r) { return r["done"] == true && r["heading"] == "Published"; });
    EXPECT_EQ(done["alert"], json::array()) << done.dump();
    json episodes = made("Rad B");
    ASSERT_EQ(episodes.size(), 2u) << episodes.dump();  // the draft, then the approved publish, each once
    EXPECT_NE(episodes[0]["publish"], "true") << episodes.dump();
    EXPECT_EQ(episodes[1]["publish"], "true") << episodes.dump();
    EXPECT_EQ(episodes[1]["show"], "show-2") << episodes.dump();
    uploaded_file(done, episodes[1]);
    lap("during another publish");
  }
  {
    SCOPED_TRACE("during an export");
    json asked = assistant(then(json::array({{"import", "import_audio", {{"path", talk}}}, {"ready", talk}}),
                                then(edits("Rad A"), json::array({preview}))));
    ASSERT_EQ(asked["preview"]["value"]["status"], "needs_confirmation") << asked.dump();
    json asking = seen("the question", question_for("Rad A", true));
    auto exporting = assistant_meanwhile(json::array({{"export", "export", json::object()}}), home.file("export.out"));
    json waiting = seen("the question waiting for the export", [&](const json &r) { return question_for("Rad A", false)(r) && r["busy"] == true; });
    EXPECT_EQ(waiting["question"]["waiting"], kWait) << waiting.dump();
    json after = click(waiting["question"]["approve"], waiting["view"]);
    EXPECT_EQ(after["busy"], true) << "the export ended before the click: " << after.dump();
    EXPECT_TRUE(question_for("Rad A", false)(after)) << "the click during the export closed the question: " << after.dump();
    json exported = assistant_ended(exporting, home.file("export.out"));
    ASSERT_EQ(exported["export"]["ok"], true) << exported.dump();
    struct stat st {};
    EXPECT_EQ(stat(exported["export"]["value"]["files"][0].get<std::string>().c_str(), &st), 0) << exported.dump();
    approve("Rad A");
    published_once("Rad A", 1);
    lap("during an export");
  }
  {
    SCOPED_TRACE("during her own save");
    json opened = assistant(then(json::array({{"import", "import_audio", {{"path", talk}}}, {"ready", talk}}), edits("Rad C")));
    ASSERT_EQ(opened["text"]["ok"], true) << opened.dump();
    json editing = seen("Save file", [](const json &r) { return r["heading"] == "Rad C" && r["save"].is_object() && r["busy"] == false; });
    if (click(editing["save"], editing["view"])["busy"] != true)
      seen("her save under way", [](const json &r) { return r["busy"] == true; });
    // Asked while her save runs: the assistant is told why, and the window does not ask.
    json refused = assistant(json::array({preview}));
    EXPECT_EQ(refused["preview"], json({{"ok", false}, {"value", kJobRunning}})) << refused.dump();
    json meanwhile = marker();
    EXPECT_EQ(meanwhile["busy"], true) << "her save ended before the assistant asked: " << meanwhile.dump();
    EXPECT_EQ(meanwhile["question"], nullptr) << meanwhile.dump();
    json saved = seen("Saved", [](const json &r) { return r["done"] == true && r["heading"] == "Saved"; });
    json asked = assistant(json::array({preview}));
    ASSERT_EQ(asked["preview"]["value"]["status"], "needs_confirmation") << asked.dump();
    approve("Rad C");
    published_once("Rad C", 1);
    struct stat st {};
    EXPECT_EQ(stat(home.file("Episodes/" + saved["files"][0].get<std::string>()).c_str(), &st), 0) << saved.dump();
    lap("during her own save");
  }
  {
    SCOPED_TRACE("a killed page during the approved upload");
    service.hold("/upload", 1, 4096);
    json asked = assistant(then(json::array({{"import", "import_audio", {{"path", speech}}}, {"ready", speech}}),
                                then(edits("Rad D"), json::array({preview}))));
    ASSERT_EQ(asked["preview"]["value"]["status"], "needs_confirmation") << asked.dump();
    approve("Rad D");
    json crashing = await_report("the page's end during the upload", [](const json &r) { return r["step"] == "crashing"; });
    EXPECT_EQ(crashing["steps"], json({"enhance_audio:done", "ch_publish_episode:running"})) << crashing.dump();
    json reloaded = seen("the next page", [](const json &r) { return r["loads"] == 2 && (r["busy"] == true || r["done"] == true); });
    EXPECT_EQ(reloaded["heading"], "Rad D") << reloaded.dump();
    ASSERT_TRUE(rig::wait_until([&] { return service.held("/upload").size() == 2; }, kGuard)) << "the approved upload";
    service.release("/upload");
    json episode = published_once("Rad D", 2);
    // The assistant confirms what it asked, as it does after her click: told it is done, and nothing more is made.
    json confirmed = assistant(json::array({{"confirmed", "publish_to_corvo",
                                             {{"mode", "publish"}, {"confirmed", true},
                                              {"content_hash", asked["preview"]["value"]["content_hash"]}}}}));
    EXPECT_EQ(confirmed["confirmed"]["ok"], true) << confirmed.dump();
    EXPECT_EQ(confirmed["confirmed"]["value"]["status"], "done") << confirmed.dump();
    EXPECT_EQ(confirmed["confirmed"]["value"]["approved_in"], "CorvoCast") << confirmed.dump();
    EXPECT_EQ(made("Rad D").size(), 1u) << made("Rad D").dump();
    ASSERT_TRUE(episode.is_object());
    EXPECT_EQ(confirmed["confirmed"]["value"]["studio_url"], service.origin() + "/studio/episodes/" + episode["id"].get<std::string>())
        << confirmed.dump();
    lap("a killed page during the approved upload");
  }
  app.stop(SIGKILL);
}

}  // namespace
