// The one XDG folder rule: each variable counts only when absolute, data and configuration fall back to HOME,
// the runtime folder has no fallback, and without a usable folder the answer is an error, never a shared folder.
#include "app_folders.h"

#include "bundle_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

// One environment per case: nullptr leaves the variable unset, while "" sets it to an empty value,
// and the rule treats the two alike.
struct Env {
  const char *home;
  const char *data;
  const char *config;
  const char *runtime;
};

// ask is the folder function under test, called after the case's environment is in place.
struct Case {
  const char *name;
  Env env;
  std::function<cc::Result<std::string>()> ask;
  const char *expected;  // nullptr: an error
};

// A null value unsets the variable, so no case inherits a value left by the case before it.
void set(const char *name, const char *value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// Adjacent literal concatenation makes "/" followed by the bundle id, the last component of each
// app folder.
const std::string kApp = "/" CC_BUNDLE_ID;

TEST(AppFolders, EachFolderFollowsTheOneRule) {
  const Env plain{"/home/u", nullptr, nullptr, nullptr};
  const Env own{"/home/u", "/d", "/c", "/run/user/7"};
  // Relative and empty XDG values do not count: data and configuration fall back to HOME, and the
  // runtime folder becomes an error.
  const Env relative{"/home/u", "d", "c", "run"};
  const Env empty{"/home/u", "", "", ""};
  const Env no_home{nullptr, nullptr, nullptr, nullptr};
  // A HOME without a leading "/" counts as no home, so with relative XDG values too there is no
  // folder.
  const Env relative_home{"home/u", "d", "c", nullptr};
  // Absolute XDG values are enough without any HOME.
  const Env only_own{nullptr, "/d", "/c", "/r"};
  // For example, app_data is "/home/u/.local/share" followed by "/" and the bundle id.
  const std::string app_data = "/home/u/.local/share" + kApp, app_config = "/home/u/.config" + kApp;
  const std::string own_data = "/d" + kApp, own_config = "/c" + kApp;
  const Case cases[] = {
      {"home", plain, cc::home_dir, "/home/u"},
      {"home unset", no_home, cc::home_dir, nullptr},
      {"home relative", relative_home, cc::home_dir, nullptr},
      {"data default", plain, cc::data_home, "/home/u/.local/share"},
      {"data own", own, cc::data_home, "/d"},
      {"data relative", relative, cc::data_home, "/home/u/.local/share"},
      {"data empty", empty, cc::data_home, "/home/u/.local/share"},
      {"data without home", no_home, cc::data_home, nullptr},
      {"data relative home", relative_home, cc::data_home, nullptr},
      {"data own without home", only_own, cc::data_home, "/d"},
      {"config default", plain, cc::config_home, "/home/u/.config"},
      {"config own", own, cc::config_home, "/c"},
      {"config relative", relative, cc::config_home, "/home/u/.config"},
      {"config without home", no_home, cc::config_home, nullptr},
      {"config own without home", only_own, cc::config_home, "/c"},
      {"runtime own", own, cc::runtime_dir, "/run/user/7"},
      {"runtime unset", plain, cc::runtime_dir, nullptr},
      {"runtime relative", relative, cc::runtime_dir, nullptr},
      {"runtime empty", empty, cc::runtime_dir, nullptr},
      {"app data", plain, cc::app_data_dir, app_data.c_str()},
      {"app data own", own, cc::app_data_dir, own_data.c_str()},
      {"app data without home", no_home, cc::app_data_dir, nullptr},
      {"app config", plain, cc::app_config_dir, app_config.c_str()},
      {"app config own", own, cc::app_config_dir, own_config.c_str()},
      {"app config relative home", relative_home, cc::app_config_dir, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.env.home);
    set("XDG_DATA_HOME", c.env.data);
    set("XDG_CONFIG_HOME", c.env.config);
    set("XDG_RUNTIME_DIR", c.env.runtime);
    // All four variables were just rewritten, so each answer depends only on this case's Env.
    const auto folder = c.ask();
    if (c.expected) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(*folder, c.expected);
    } else {
      // The message dereferences the folder only when the assertion fails, that is, when a folder
      // was returned.
      ASSERT_FALSE(folder) << *folder;
      EXPECT_EQ(folder.error(), "err.noHome");
    }
  }
}

}  // namespace
