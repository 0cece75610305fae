// What the application keeps on disk outside the running take: the save folder, storage statistics, and the take
// backups left in the recordings folder with their clean-up.
#pragma once

#include "recorder/state.h"

#include <filesystem>
#include <string>
#include <vector>

namespace recorder {

// The chosen folder when one is stored and it can be created, else $HOME/Documents/CorvoCast (the XDG documents
// folder when one is configured), created when missing. Errors: "err.noHome", "err.saveFailed".
cc::Result<std::string> save_dir();
// SaveDirInfo {path, custom, hiddenDefault, suggest}; the errors of save_dir.
cc::Result<cc::json> save_dir_info();
// Makes sure the folder exists and is writable, then keeps it as the save folder. Error: "err.saveFailed".
cc::Result<std::string> set_save_dir(const std::string &path);
void clear_save_dir();
// Creates the folder and proves it writable with a probe file. Error: "err.saveFailed".
cc::Result<std::string> ensure_dir(const std::string &path);

struct Backups {
  std::vector<std::pair<std::string, uint64_t>> deletable;  // path, size
  uint64_t kept_bytes = 0;
  uint32_t kept_takes = 0;
};
// Take files not kept for recovery, and orphan markers, of the recordings folder; the take being recorded is
// neither listed nor counted.
Backups recording_backups(const std::filesystem::path &folder);

// StorageInfo {freeBytes, recordingsBytes, keptTakes, keptBytes, transcriptionModelsBytes}. Error: "err.noHome".
cc::Result<cc::json> storage_info();
// Deletes every deletable backup. Errors: "err.recActive", "err.noHome".
cc::Status clear_recording_backups();
// Deletes a take file and its own marker when the path lies inside the recordings folder. Error: "err.noHome".
cc::Status discard_recording(const std::string &path);

}  // namespace recorder
