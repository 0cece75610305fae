// One folder rule over every module that writes: the program's data and configuration folders, the recorder's takes
// and save folder, the engine's working copy of its models, libCCKit's stored settings and its speech models. Each
// follows XDG_DATA_HOME / XDG_CONFIG_HOME when absolute, else the absolute HOME, else has no folder ("err.noHome"
// or nothing stored) — never the account's database entry, the working folder or "/".
#include "app_folders.h"
#include "bundle_id.h"
#include "cckit.h"
#include "recorder/state.h"
#include "recorder/storage.h"
#include "sidon/provisioning.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json reply(char *text) {
  json value = json::parse(text ? text : "null", nullptr, false);
  cck_free(text);
  return value;
}

void set_or_unset(const char *name, const std::optional<std::string> &value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Every entry below a folder, relative to it.
std::vector<std::string> entries_below(const std::string &folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  return out;
}

struct Row {
  const char *name;
  // The variables, relative to the row's own folder when they start with "@" (an absolute path) and as they stand
  // otherwise; nullopt: unset.
  std::optional<std::string> home, data, config;
  // Where each lands, relative to the row's folder; "" = no folder.
  std::string data_dir, config_dir, documents;
};

std::optional<std::string> in_row(const std::optional<std::string> &value, const std::string &root) {
  if (!value || value->empty() || (*value)[0] != '@') return value;
  return root + "/" + value->substr(1);
}

TEST(FolderRule, EveryModuleThatWritesFollowsTheOneRule) {
  const Row rows[] = {
      {"HOME absolute", "@home", std::nullopt, std::nullopt, "home/.local/share", "home/.config", "home/Documents"},
      {"HOME unset", std::nullopt, std::nullopt, std::nullopt, "", "", ""},
      {"HOME relative", "home", std::nullopt, std::nullopt, "", "", ""},
      {"HOME empty", "", std::nullopt, std::nullopt, "", "", ""},
      {"HOME unset, XDG set", std::nullopt, "@data", "@config", "data", "config", ""},
      {"HOME relative, XDG set", "home", "@data", "@config", "data", "config", ""},
      {"HOME absolute, XDG relative", "@home", "data", "config", "home/.local/share", "home/.config",
       "home/Documents"},
      {"HOME absolute, XDG set", "@home", "@data", "@config", "data", "config", "home/Documents"},
  };
  const char *saved_cwd = std::getenv("PWD");
  const auto cwd = fs::current_path();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    rig::TempDir root, work;
    // Relative values would be read against the working folder: it must stay empty.
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    set_or_unset("HOME", in_row(row.home, root.path()));
    set_or_unset("XDG_DATA_HOME", in_row(row.data, root.path()));
    set_or_unset("XDG_CONFIG_HOME", in_row(row.config, root.path()));
    auto expect_at = [&](const std::string &relative) { return root.path() + "/" + relative; };
    const std::string bundle = "/" CC_BUNDLE_ID;

    // The program's own folders, which the shell, the exports' records and the assistant's files use.
    const auto data = cc::app_data_dir(), config = cc::app_config_dir();
    if (row.data_dir.empty()) {
      EXPECT_EQ(data.error(), "err.noHome");
      EXPECT_EQ(config.error(), "err.noHome");
    } else {
      EXPECT_EQ(data.ok() ? *data : data.error(), expect_at(row.data_dir) + bundle);
      EXPECT_EQ(config.ok() ? *config : config.error(), expect_at(row.config_dir) + bundle);
    }

    // The recorder: takes in the data folder, the default save folder in the home's Documents.
    const auto takes = recorder::default_data_dir();
    EXPECT_EQ(takes ? takes->string() : "", row.data_dir.empty() ? "" : expect_at(row.data_dir) + bundle);
    const auto saves = recorder::save_dir();
    EXPECT_EQ(saves.ok() ? *saves : saves.error(),
              row.documents.empty() ? "err.noHome" : expect_at(row.documents) + "/CorvoCast");

    // The engine's working copy of its models.
    EXPECT_EQ(sidon::working_dir().value_or(""),
              row.data_dir.empty() ? "" : expect_at(row.data_dir) + bundle + "/models");

    // libCCKit's stored settings: kept in the configuration folder, or refused when there is none.
    const std::string chosen = root.path() + "/chosen";
    fs::create_directories(chosen);
    const json set = reply(cck_savedir_set(json{{"path", chosen}}.dump().c_str()));
    if (row.config_dir.empty()) {
      EXPECT_TRUE(set.contains("error")) << set;
      EXPECT_EQ(reply(cck_savedir_get()), json::object());  // kept nowhere it could be read back from
    } else {
      EXPECT_EQ(set, (json{{"ok", true}}));
      EXPECT_TRUE(fs::exists(expect_at(row.config_dir) + bundle + "/user-defaults.json"));
      EXPECT_EQ(reply(cck_savedir_get()), (json{{"path", fs::canonical(chosen).string()}}));
      cck_savedir_clear();
    }

    // libCCKit's speech models: their base is made in the data folder, or nowhere.
    EXPECT_EQ(reply(cck_stt_status("{\"lang\":\"sv\"}"))["cached"], false);
    EXPECT_EQ(fs::exists(expect_at(row.data_dir) + "/CorvoCast"), !row.data_dir.empty());
    EXPECT_EQ(reply(cck_models_bytes()), (json{{"bytes", 0}}));

    EXPECT_EQ(entries_below(work.path()), std::vector<std::string>{}) << "written in the working folder";
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
  }
  if (saved_cwd) ::setenv("PWD", saved_cwd, 1);
}

}  // namespace
