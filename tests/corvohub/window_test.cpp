// Publishing in the real window under Xvfb, inside a private keyring session (with-keyring.sh, with-display.sh):
// the program signs in to the loopback stand-in of the service through the stand-in browser, a spoken take handed
// over at start opens as the episode, a show is picked and the episode is published; the stand-in holds the
// episode with its title and the done card offers its studio link. A picture of the done card is kept as a build
// artifact.
#include "rig.h"
#include "standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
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

TEST(HubWindow, SignInPickAShowAndPublishToTheDoneCard) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir home;
  const std::string hooks = home.file("hooks");
  for (const char *folder : {"hooks", "data", "config", "Episodes"}) mkdir(home.file(folder).c_str(), 0700);
  const std::string speech = home.file("Vinterfåglar.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "sv", "-s", "150", "-w", speech,
                      "Hej och välkommen. Idag pratar vi om fåglarna som stannar över vintern och hur man matar dem."})
                .status,
            0);

  const std::string script = R"JS(
const c = window.__corvo;
const report = (x) => c.service('test_report', x);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
async function until(test, ms = 5000) {
  for (let t = 0; t < ms && !test(); t += 50) await sleep(50);
  return test();
}
(async () => { try {
  const q = (s) => document.querySelector(s);
  const button = (text, root = document) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
  await until(() => q('.handle.end'), 60000);
  await c.invoke('set_save_dir', {path: FOLDER});
  await c.service('test_menu', {id: 'account'});  // the application menu's "Corvo Hub Account…"
  const sheet = await until(() => q('[role=dialog]') && button('Sign in to Corvo Hub', q('[role=dialog]')), 10000);
  button('Sign in to Corvo Hub', q('[role=dialog]')).click();
  const signedIn = await until(() => (q('[role=dialog]') || {}).textContent?.includes('ada@example.org'), 90000);
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await until(() => !q('[role=dialog]'), 5000);
  if (q('[role=dialog]')) button('Close', q('[role=dialog]'))?.click();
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
  await report({step: 'done', sheet: !!sheet, signedIn: !!signedIn, picked: !!select, done: !!done,
                heading: (q('h1') || {}).textContent?.trim(), alert: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent),
                shot});
} catch (e) { await report({step: 'error', error: String(e)}); } })();
)JS";
  std::ofstream(hooks + "/inject.js") << "const FOLDER = " << json(home.file("Episodes")).dump() << ";\n" << script;

  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_DATA_HOME", home.file("data")},
                                            {"XDG_CONFIG_HOME", home.file("config")},
                                            {"CORVOCAST_TEST_HOOKS", hooks},
                                            {"LANGUAGE", "en_US"},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                            {"PULSE_SERVER", "unix:/nonexistent"},
                                            {"CORVOCAST_UPDATE_HOST", "https://127.0.0.1:9"},
                                            {"CORVOCAST_HUB_API", service.origin()},
                                            {"CORVOCAST_HUB_STUDIO", service.origin()},
                                            {"CORVOCAST_HUB_CA", service.ca()},
                                            {"CORVOCAST_TEST_URL_OPENER", CORVOHUB_TEST_DIR "/fake-browser.mjs"},
                                            {"FAKE_BROWSER_CA", service.ca()},
                                            {"FAKE_BROWSER_LOG", home.file("browser.log")}};
  rig::Child app({CORVOCAST_APP, speech}, env);

  json done;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (done.is_null() && std::chrono::steady_clock::now() < end && app.running()) {
    for (const auto &r : lines(hooks + "/report.jsonl"))
      if (r.value("step", "") == "done" || r.value("step", "") == "error") done = r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  app.stop(SIGKILL);
  ASSERT_TRUE(done.is_object()) << "the page reported nothing";
  ASSERT_EQ(done["step"], "done") << done.dump();
  EXPECT_EQ(done["signedIn"], true) << done.dump();
  EXPECT_EQ(done["heading"], "Published") << done.dump();
  EXPECT_EQ(done["alert"], json::array()) << done.dump();
  EXPECT_EQ(done["shot"]["width"], 1080) << done.dump();

  json episodes = service.control("/_test/episodes");
  ASSERT_EQ(episodes.size(), 1u) << episodes.dump();
  json fields = json::object();
  for (const auto &f : episodes[0]["fields"]) fields[f[0].get<std::string>()] = f[1];
  EXPECT_EQ(fields["title"], "Vinterfåglar: del 1");
  EXPECT_EQ(fields["show_id"], "show-2");
  EXPECT_EQ(fields["publish"], "true");
  // The done card's studio link reached the browser: the sign-in address first, then the episode's page.
  const std::string studio = service.origin() + "/studio/episodes/" + episodes[0]["id"].get<std::string>();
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
  EXPECT_EQ(episodes[0]["upload"]["bytes"], static_cast<int64_t>(st.st_size));

  const std::string artifacts = CORVOCAST_ARTIFACTS;
  ASSERT_EQ(rig::run({"mkdir", "-p", artifacts}).status, 0);
  EXPECT_EQ(rig::run({"cp", hooks + "/publish-done.png", artifacts + "/publish-done.png"}).status, 0);
}

}  // namespace
