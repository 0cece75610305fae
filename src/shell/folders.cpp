/*
 * Gives the app's data, configuration and recordings folders; recordings is data_dir() plus
 * "/recordings" and passes on its error.
 */
#include "shell/folders.h"

#include "app_folders.h"

namespace shell::folders {

cc::Result<std::string> data_dir() { return cc::app_data_dir(); }

cc::Result<std::string> config_dir() { return cc::app_config_dir(); }

cc::Result<std::string> recordings_dir() {
  auto data = data_dir();
  if (!data) return data;
  return *data + "/recordings";
}

}  // namespace shell::folders
