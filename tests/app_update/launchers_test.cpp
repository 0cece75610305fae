// The launcher and the desktop entry an install writes (scripts/lib/launchers.sh), for install folders a user may
// have: letters beyond ASCII while the install runs in the C locale, blanks, "%", "\", quotes and "$". Each is
// started for real: the launcher by sh, the entry by GLib's launcher (gio launch), both in the C locale, and the
// entry is checked with desktop-file-validate. The program is a stand-in that writes down how it was started.
#include "tests/app_update/update_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

const std::string kLaunchers = std::string(CORVOCAST_SOURCE_DIR) + "/scripts/lib/launchers.sh";
const std::string kTemplate = std::string(CORVOCAST_SOURCE_DIR) + "/resources/app.corvo.corvocast.desktop";

// Writes its own path and its arguments, one a line, into $CORVO_MARK (in one step, so a reader never sees half).
const char *kStandIn = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$CORVO_MARK.tmp\" && mv \"$CORVO_MARK.tmp\" \"$CORVO_MARK\"\n";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

std::string entry_value(const std::string &entry, const std::string &key) {
  for (const auto &line : lines_of(entry))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

TEST(Launchers, StartTheProgramFromAnyInstallFolderInTheCLocale) {
  const std::vector<std::string> folders = {
      "corvocast",
      "Användare/Min mapp",
      "Användare 100% klar\\ny",
      "it's \"quoted\" $HOME `id` 50%%",
  };
  for (const auto &folder : folders) {
    SCOPED_TRACE(folder);
    rig::TempDir dir;
    const std::string current = dir.file("apps/" + folder + "/current");
    const std::string program = current + "/bin/corvocast";
    fs::create_directories(current + "/bin");
    std::ofstream(program) << kStandIn;
    fs::permissions(program, fs::perms(0755));
    const std::string bin = dir.file("bin"), apps = dir.file("applications"), mark = dir.file("mark");

    const auto wrote = rig::run({"env", "LC_ALL=C", "bash", "-c",
                                 ". \"$1\" && write_launchers \"$2\" \"$3\" \"$4\" \"$5\"", "_", kLaunchers, current,
                                 bin, apps, kTemplate});
    ASSERT_EQ(wrote.status, 0);

    // The launcher, through sh in the C locale, passes its arguments on as they are.
    const auto launched = rig::run({"env", "LC_ALL=C", "CORVO_MARK=" + mark, bin + "/corvocast", "a b", "ä%\\"});
    EXPECT_EQ(launched.status, 0);
    EXPECT_EQ(lines_of(updtest::read_file(mark)), (std::vector<std::string>{program, "a b", "ä%\\"}));
    fs::remove(mark);

    // The desktop entry is valid, names the icon under the install's share folder and starts the same program
    // with the file it is given.
    const std::string entry_file = apps + "/app.corvo.corvocast.desktop";
    const auto valid = rig::run({"desktop-file-validate", entry_file});
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_EQ(valid.out, "");
    const std::string entry = updtest::read_file(entry_file);
    EXPECT_EQ(entry_value(entry, "Icon"),
              updtest::desktop_string(current + "/share/icons/hicolor/scalable/apps/app.corvo.corvocast.svg"));
    const auto started = rig::run({"env", "LC_ALL=C", "CORVO_MARK=" + mark, "gio", "launch", entry_file, "/tmp/Avsnitt 1.wav"});
    EXPECT_EQ(started.status, 0) << entry;
    EXPECT_TRUE(rig::wait_until([&] { return fs::exists(mark); }, std::chrono::seconds(60))) << "not started: " << entry;
    EXPECT_EQ(lines_of(updtest::read_file(mark)), (std::vector<std::string>{program, "/tmp/Avsnitt 1.wav"})) << entry;
  }
}

}  // namespace
