// import_audio's path check on real files and links: two sibling home folders ("al" and "alice"), links pointing
// out of and within the home folder, "..", relative and missing paths; and a refused path never reaches the page.
#include "mcp/import_path.h"
#include "mcp/rpc.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The refusal's text, none when the path is admitted.
std::optional<std::string> import_refusal(const std::string &path, const std::string &home) {
  const cc::Status admitted = mcp::check_import(path, home);
  if (admitted) return std::nullopt;
  return admitted.error();
}

using cc::json;

class ImportPath : public ::testing::Test {
 protected:
  ImportPath() {
    for (const char *dir : {"al", "alice", "al/sub", "al/Podcasts"}) mkdir(tmp.file(dir).c_str(), 0700);
    for (const char *file : {"al/talk.wav", "alice/talk.wav", "al/sub/inner.wav", "al/.hidden.wav"})
      std::ofstream(tmp.file(file)) << "RIFF";
    link(tmp.file("alice/talk.wav"), "al/out.wav");          // a file link pointing out
    link(tmp.file("alice"), "al/Podcasts/shared");            // a folder link pointing out
    link(tmp.file("al/sub/inner.wav"), "al/inside.wav");      // a link that stays in
    link(tmp.file("al"), "home-link");                        // the home folder reached through a link
  }
  void link(const std::string &target, const std::string &name) {
    ASSERT_EQ(symlink(target.c_str(), tmp.file(name).c_str()), 0) << name;
  }
  std::string home() const { return tmp.file("al"); }
  rig::TempDir tmp;
};

TEST_F(ImportPath, TheTableOfPaths) {
  const std::optional<std::string> allowed;
  const std::optional<std::string> outside = mcp::kOutsideHome, missing = mcp::kNoSuchFile;
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {tmp.file("al/talk.wav"), allowed},
      {tmp.file("al/sub/inner.wav"), allowed},
      {tmp.file("al/inside.wav"), allowed},            // a link that resolves inside
      {tmp.file("al//sub/./inner.wav"), allowed},
      {tmp.file("al/.hidden.wav"), allowed},
      {tmp.file("home-link/talk.wav"), allowed},       // the same file through a link to the home folder
      {tmp.file("alice/talk.wav"), outside},           // the sibling whose name starts like hers
      {tmp.file("al/out.wav"), outside},               // a link pointing out
      {tmp.file("al/Podcasts/shared/talk.wav"), outside},
      {tmp.file("al/../alice/talk.wav"), outside},
      {tmp.file("al/sub/../talk.wav"), outside},       // ".." even when it would stay inside
      {tmp.file("al"), outside},                       // the home folder itself
      {tmp.file("al/"), outside},
      {"al/talk.wav", outside},
      {"", outside},
      {tmp.file("al/missing.wav"), missing},
      {tmp.file("al/talk.wav/x.wav"), missing},
      // Only the part before a NUL would be opened: that part names her file, the whole path does not.
      {tmp.file("al/talk.wav") + std::string("\0.m4a", 5), mcp::kNulInPath},
      {tmp.file("al/talk.wav") + std::string("\0/../../alice/talk.wav", 22), mcp::kNulInPath},
      {std::string(1, '\0'), mcp::kNulInPath},
  };
  for (const auto &c : cases) EXPECT_EQ(import_refusal(c.path, home()), c.want) << c.path;
  // The home folder given through a link is resolved too.
  EXPECT_EQ(import_refusal(tmp.file("al/talk.wav"), tmp.file("home-link")), allowed);
  EXPECT_EQ(import_refusal(tmp.file("alice/talk.wav"), tmp.file("home-link")), outside);
  // No home folder known: nothing is inside.
  EXPECT_EQ(import_refusal(tmp.file("al/talk.wav"), ""), outside);
  EXPECT_EQ(import_refusal(tmp.file("al/talk.wav"), tmp.file("nobody")), outside);
}

// Inside the home folder but nothing a decoder can read: refused before the page is asked to open it.
TEST_F(ImportPath, OnlyARegularFileWithBytesIsOpened) {
  const std::optional<std::string> allowed;
  const std::optional<std::string> not_a_file = mcp::kNotAFile, empty = mcp::kEmptyFile;
  std::ofstream(tmp.file("al/empty.wav")).close();
  ASSERT_EQ(mkfifo(tmp.file("al/pipe.wav").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.file("al/folder.wav").c_str(), 0700), 0);
  link(tmp.file("al/empty.wav"), "al/to-empty.wav");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {tmp.file("al/talk.wav"), allowed},
      {tmp.file("al/empty.wav"), empty},
      {tmp.file("al/to-empty.wav"), empty},
      {tmp.file("al/pipe.wav"), not_a_file},
      {tmp.file("al/folder.wav"), not_a_file},
      {tmp.file("al/sub"), not_a_file},
  };
  // A device node needs the right to make one; without it the case is left out.
  if (mknod(tmp.file("al/zero.wav").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    cases.push_back({tmp.file("al/zero.wav"), not_a_file});
  for (const auto &c : cases) EXPECT_EQ(import_refusal(c.path, home()), c.want) << c.path;
}

TEST_F(ImportPath, ARefusedPathNeverReachesThePage) {
  std::mutex lock;
  std::vector<json> relayed;
  mcp::App app;
  app.emit = [&](const std::string &, const json &payload) {
    std::lock_guard guard(lock);
    relayed.push_back(payload);
    mcp::mcp_reply(payload["id"], true, "opened");
  };
  mcp::set_app(app);
  ASSERT_EQ(setenv("HOME", home().c_str(), 1), 0);
  auto ask = [](const json &arguments) {
    json request{{"id", 3}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                 {"params", {{"name", "import_audio"}, {"arguments", arguments}}}};
    return (*mcp::dispatch(request))["result"];
  };
  for (const json &arguments : {json{{"path", tmp.file("alice/talk.wav")}}, json{{"path", tmp.file("al/out.wav")}},
                                json{{"path", 5}}, json::object()}) {
    json result = ask(arguments);
    EXPECT_EQ(result["isError"], true) << arguments;
    EXPECT_EQ(result["content"][0]["text"], mcp::kOutsideHome) << arguments;
  }
  // A NUL, as JSON carries it (\u0000), is refused where it enters, before the page or the edit lock.
  json nul = ask(cc::parse_json(R"({"path":")" + tmp.file("al/talk.wav") + R"(\u0000.m4a"})"));
  EXPECT_EQ(nul["isError"], true);
  EXPECT_EQ(nul["content"][0]["text"], mcp::kNulInPath);
  EXPECT_TRUE(relayed.empty());
  json result = ask({{"path", tmp.file("al/talk.wav")}});
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"][0]["text"], "opened");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]["arguments"], json({{"path", tmp.file("al/talk.wav")}}));  // the page opens what was asked
}

}  // namespace
