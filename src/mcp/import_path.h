// The path an assistant asks import_audio to open: it must name a file inside her home folder once every link is
// resolved. Checked here, before the call reaches the page.
#pragma once

#include "result.h"

#include <optional>
#include <string>

namespace mcp {

inline constexpr const char *kOutsideHome = "Give an absolute path inside her home folder.";
inline constexpr const char *kNoSuchFile = "There is no file at that path.";
inline constexpr const char *kNotAFile = "That path is a folder, a pipe or a device, not an audio file.";
inline constexpr const char *kEmptyFile = "That file is empty: there is no audio in it.";
inline constexpr const char *kNulInPath = "That path holds a NUL character, which no file name can hold.";

// The home folder: $HOME when set and absolute, else the account's entry.
std::string home_folder();

// Success when `path` may be opened, else the English refusal. The path must be absolute without ".." components,
// and its real path must lie below the real home folder, compared component by component (so "/home/al" is not
// inside "/home/alice", and a link inside the home folder that points out of it is refused). What it names must be a
// regular file with at least one byte: a folder, a pipe (which would block the reader) or a device is refused. A
// NUL inside the path is refused before anything else: the system would read only the part before it.
cc::Status check_import(const std::string &path, const std::string &home);

}  // namespace mcp
