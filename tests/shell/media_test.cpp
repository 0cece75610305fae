// The loopback media server and the scope of files the page may load through it.
#include "exports/exports.h"
#include "recorder/recorder.h"
#include "shell/media_server.h"
#include "shell/window.h"
#include "tests/rig/rig.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(MediaScope, AdmitsAllowedFilesOnly) {
  rig::TempDir dir;
  const std::string rec = dir.file("recordings"), other = dir.file("other");
  mkdir(rec.c_str(), 0700);
  mkdir(other.c_str(), 0700);
  mkdir((rec + "/.hidden").c_str(), 0700);
  write(rec + "/take.wav", "RIFF");
  write(rec + "/.secret.wav", "RIFF");
  write(rec + "/.hidden/a.wav", "RIFF");
  write(other + "/picked.wav", "RIFF");
  write(other + "/private.txt", "secret");
  symlink((other + "/private.txt").c_str(), (rec + "/link.wav").c_str());
  symlink((rec + "/take.wav").c_str(), (other + "/into.wav").c_str());

  shell::MediaScope scope;
  scope.allow_folder(rec);
  scope.allow_file(other + "/picked.wav");
  struct Case {
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {rec + "/take.wav", true},
      {rec + "/../recordings/take.wav", true},
      {other + "/into.wav", true},  // a link resolving into the folder is the file in the folder
      {other + "/picked.wav", true},
      {rec + "/.secret.wav", false},
      {rec + "/.hidden/a.wav", false},
      {rec + "/link.wav", false},  // resolves outside
      {other + "/private.txt", false},
      {rec + "/missing.wav", false},
      {rec, false},  // a folder
      {"/etc/passwd", false},
      {"take.wav", false},
  };
  for (const auto &c : cases) EXPECT_EQ(scope.admit(c.path).has_value(), c.admitted) << c.path;
}

// A save folder chosen while the program runs may be played at once: the scope asks for the save folder at each
// check, by the same rule the recorder saves by.
TEST(MediaScope, FollowsTheSaveFolderChosenDuringTheSession) {
  rig::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  const std::string chosen = dir.file("Podcasts");
  mkdir(chosen.c_str(), 0700);
  shell::MediaScope scope;
  scope.allow_folder_of(shell::current_save_folder);
  ASSERT_EQ(shell::current_save_folder(), dir.file("Documents/CorvoCast"));
  const std::string at_default = dir.file("Documents/CorvoCast/episode.m4a"), at_chosen = chosen + "/episode.m4a";
  write(at_default, "ftyp");
  write(at_chosen, "ftyp");
  EXPECT_TRUE(scope.admit(at_default).has_value());
  EXPECT_FALSE(scope.admit(at_chosen).has_value());

  ASSERT_TRUE(recorder::set_save_dir(chosen).ok());
  EXPECT_EQ(*recorder::save_dir(), chosen);
  EXPECT_TRUE(scope.admit(at_chosen).has_value());
  EXPECT_FALSE(scope.admit(at_default).has_value());

  recorder::clear_save_dir();
  EXPECT_TRUE(scope.admit(at_default).has_value());
  EXPECT_FALSE(scope.admit(at_chosen).has_value());
}

// The media server and the recorder name the same save folder whatever is stored: a chosen folder, nothing, or a
// chosen folder deleted since (the recorder then falls back to the default, and so must the page's player).
TEST(MediaScope, NamesTheRecordersSaveFolder) {
  struct Case {
    const char *name;
    bool store;          // a folder was chosen
    bool remove_it;      // and deleted since
    bool expect_chosen;  // the chosen folder is the save folder
  };
  const Case cases[] = {
      {"stored custom folder", true, false, true},
      {"no stored folder", false, false, false},
      {"stored folder that no longer exists", true, true, false},
  };
  for (const auto &c : cases) {
    rig::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    const std::string chosen = dir.file("Podcasts"), fallback = dir.file("Documents/CorvoCast");
    mkdir(chosen.c_str(), 0700);
    if (c.store) {
      ASSERT_TRUE(recorder::set_save_dir(chosen).ok()) << c.name;
    }
    if (c.remove_it) {
      ASSERT_EQ(rmdir(chosen.c_str()), 0) << c.name;
    }

    const auto saved = recorder::save_dir();
    ASSERT_TRUE(saved.ok()) << c.name;
    const std::string expected = c.expect_chosen ? chosen : fallback;
    EXPECT_EQ(*saved, expected) << c.name;
    EXPECT_EQ(shell::current_save_folder(), expected) << c.name;

    shell::MediaScope scope;
    scope.allow_folder_of(shell::current_save_folder);
    // Each candidate that exists holds a file: only the save folder's may be played. (A deleted folder is not made
    // again: its stored choice would then count once more.)
    mkdir(dir.file("Documents").c_str(), 0700);
    mkdir(fallback.c_str(), 0700);
    const std::string in_chosen = chosen + "/episode.m4a", in_fallback = fallback + "/episode.m4a";
    write(in_fallback, "ftyp");
    if (!c.remove_it) {
      write(in_chosen, "ftyp");
      EXPECT_EQ(scope.admit(in_chosen).has_value(), c.expect_chosen) << c.name;
    }
    EXPECT_EQ(scope.admit(in_fallback).has_value(), !c.expect_chosen) << c.name;
    recorder::clear_save_dir();
  }
}

class MediaServerTest : public ::testing::Test {
 protected:
  // curl in a thread while this thread runs the server's loop.
  rig::RunResult fetch(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = std::async(std::launch::async, [argv] { return rig::run(argv); });
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE);
    return result.get();
  }
  rig::TempDir dir;
  shell::MediaServer media;
};

TEST_F(MediaServerTest, ServesRegisteredFilesWithRanges) {
  ASSERT_TRUE(media.start());
  const std::string file = dir.file("take.wav");
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i % 251);
  write(file, data);
  media.scope().allow_folder(dir.path());
  auto url = media.url_for(file);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind(media.origin() + "/", 0), 0u);
  EXPECT_EQ(media.url_for(file), url);  // one URL per file

  auto whole = fetch({*url});
  EXPECT_EQ(whole.out, data);
  // The ranges a media element asks for: its opening "0-", a block, the tail, and blocks reaching past the end,
  // which are served up to the end (RFC 9110 14.1.2), not refused.
  struct Case {
    const char *range;
    int first, last;  // the bytes expected, or -1 for "unsatisfiable"
  };
  const Case cases[] = {{"bytes=10-19", 10, 19},  {"bytes=0-", 0, 999},      {"bytes=990-", 990, 999},
                        {"bytes=-10", 990, 999},  {"bytes=990-5000", 990, 999}, {"bytes=-5000", 0, 999},
                        {"bytes=999-999", 999, 999}, {"bytes=5000-6000", -1, -1}, {"bytes=1000-", -1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.range);
    auto part = fetch({"-D", "-", "-H", std::string("Range: ") + c.range, *url});
    const auto head_end = part.out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = part.out.substr(0, head_end), body = part.out.substr(head_end + 4);
    if (c.first < 0) {
      EXPECT_EQ(head.rfind("HTTP/1.1 416", 0), 0u) << head;
      EXPECT_NE(head.find("Content-Range: bytes */1000"), std::string::npos) << head;
      continue;
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 206", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Range: bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000"),
              std::string::npos)
        << head;
    EXPECT_EQ(body, data.substr(size_t(c.first), size_t(c.last - c.first + 1)));
  }
  auto head = fetch({"-I", *url});
  EXPECT_NE(head.out.find("Content-Length: 1000"), std::string::npos);
  EXPECT_NE(head.out.find("Accept-Ranges: bytes"), std::string::npos);
}

// A saved episode as the done card's player gets it: the first block it asks for already holds the file's whole
// index, so playing starts without a request for the file's end (which, with the index last, the player makes
// before it sounds, and over a long file that took seconds).
TEST_F(MediaServerTest, ASavedEpisodesIndexArrivesInItsFirstBlock) {
  ASSERT_TRUE(media.start());
  media.scope().allow_folder(dir.path());
  std::vector<float> talk(size_t(30 * 48000));
  for (size_t i = 0; i < talk.size(); ++i) talk[i] = 0.3f * float(std::sin(double(i) * 0.05) * ((i / 4800) % 2));
  const auto saved = exports::export_atomic(talk, 48000, dir.file("Episode.m4a"), "m4a", 192);
  ASSERT_TRUE(saved) << saved.error();
  auto url = media.url_for(*saved);
  ASSERT_TRUE(url);
  auto first = fetch({"-D", "-", "-H", "Range: bytes=0-65535", *url});
  const auto head_end = first.out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(first.out.rfind("HTTP/1.1 206", 0), 0u);
  const std::string block = first.out.substr(head_end + 4);
  // Walk the top-level boxes inside the block: "moov" must lie whole in it, ahead of "mdat".
  bool index_whole = false, audio_after = false;
  for (size_t at = 0; at + 8 <= block.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(block[at + size_t(i)]);
    const std::string type = block.substr(at + 4, 4);
    if (type == "moov") index_whole = at + size <= block.size();
    if (type == "mdat") {
      audio_after = index_whole;
      break;
    }
    if (size < 8) break;
    at += size;
  }
  EXPECT_TRUE(index_whole);
  EXPECT_TRUE(audio_after);
}

TEST_F(MediaServerTest, RefusesEverythingElse) {
  ASSERT_TRUE(media.start());
  write(dir.file("take.wav"), "RIFFdata");
  media.scope().allow_folder(dir.path());
  EXPECT_FALSE(media.url_for("/etc/passwd"));
  auto url = media.url_for(dir.file("take.wav"));
  ASSERT_TRUE(url);
  std::string base = url->substr(0, url->rfind('/'));
  const std::string wrong_token = media.origin() + "/00000000000000000000000000000000/1";
  for (const std::string &target : {base + "/2", base + "/0", wrong_token, media.origin() + "/"}) {
    auto out = fetch({"-o", "/dev/null", "-w", "%{http_code}", target});
    EXPECT_EQ(out.out, "404") << target;
  }
  auto post = fetch({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", *url});
  EXPECT_EQ(post.out, "405");
  // A file swapped for a link out of the scope after it was handed out is no longer served.
  unlink(dir.file("take.wav").c_str());
  symlink("/etc/passwd", dir.file("take.wav").c_str());
  auto swapped = fetch({"-o", "/dev/null", "-w", "%{http_code}", *url});
  EXPECT_EQ(swapped.out, "404");
}

}  // namespace
