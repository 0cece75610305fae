// Exported files: the atomic export that writes them, the free-name rule every export and text file goes through,
// the partly written exports that must not outlive the process, and the exports of this run the user may delete.
//
// Process-wide state, each behind its own mutex, never held across encoding:
//   CURRENT_PART — the ".part" files being written right now (a set: concurrent exports are all removed at exit),
//                  mirrored in this run's part record once keep_part_records has named its folder;
//   EXPORTED     — final paths of the exports finished since start-up, in order of completion.
#pragma once

#include "result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace exports {

// How far an export's encoding has come, from 0 to 1.
using Progress = std::function<void(float fraction)>;

// Writes an export under a free name: "err.cancelled" before anything when the job is cancelled; otherwise the
// first free name of unique_path's sequence whose ".part" file can be created exclusively is encoded through that
// ".part" file (listed in CURRENT_PART meanwhile) and moved into place without replacing anything (the next free
// name if one appeared meanwhile). Answers the path written, which joins EXPORTED. On any failure, cancellation
// after encoding included, no ".part" file remains and EXPORTED is unchanged. `progress`, when given, hears the
// encoding's progress at most once per hundredth of the signal, so a long export shows it is moving.
//
// `check`, when given, judges the signal while it is encoded: asked with wait = false as the encoding goes (a
// failure stops it early), then with wait = true once it is encoded, before the file takes its name. Its failure
// is the export's answer, and no file remains.
using Check = std::function<cc::Status(bool wait)>;
cc::Result<std::string> export_atomic(const std::vector<float> &samples, uint32_t rate, const std::string &output_path,
                                      const std::string &format, int kbps, const Progress &progress = nullptr,
                                      const Check &check = nullptr);

// The wanted path when nothing exists there; else, in the same folder, the first of "stem (n).ext" for
// n = 2..999 at which nothing exists (stem "avsnitt", ext "m4a" when missing or not UTF-8); the wanted path when
// all are taken. Links count as existing.
std::string unique_path(const std::string &wanted);

// The stem of a file named after its source: the source's file name without its extension, leading dots and
// spaces dropped (never a hidden, "." or ".." name); "avsnitt" when nothing is left or it is not UTF-8. Cut at a
// character boundary so that stem + suffix + unique_path's " (999)" fit in one file name (255 bytes).
std::string export_stem(const std::string &source, const std::string &suffix);

// The n-th candidate of unique_path's sequence: n = 1 is the wanted path itself, n = 2..999 the numbered names.
std::string numbered_path(const std::string &wanted, int n);

// The files of one save named as one set: `paths[0]` is the main file, the others are named after it (the main
// file's folder and stem, then more). All keep their names when none is taken; otherwise all take the first number
// n = 2..999 at which every one is free, put right after the main file's stem ("Show (2).m4a",
// "Show (2) – you.m4a", "Show (2) (original).m4a"), so a second save's files pair with each other and not with the
// first save's. A path not named after the main file is numbered at its own stem, as unique_path does. Empty
// paths stay empty and count as free. The given paths when every number is taken.
std::vector<std::string> numbered_set(const std::vector<std::string> &paths);

// Whether anything (a file, a folder, a link, even a dangling one) sits at the path.
bool path_taken(const std::string &path);

// Removes a regular file (never follows a link, never removes a folder); failures are ignored.
void remove_regular_file(const std::string &path);

// A ".part" file of the atomic export, created exclusively (never through a link) and open for reading and
// writing; listed in CURRENT_PART from its creation until finish_part or discard_part.
struct PartFile {
  std::string path;
  int fd = -1;
  int number = 0;  // the number of the free name it belongs to (unique_path's sequence)
  int error = 0;   // when none was made: the creation's errno, or 0 when every name is taken or the process ends
  explicit operator bool() const { return fd >= 0; }
};

// The ".part" of the first free name of unique_path's sequence that neither exists nor is being written by another
// export.
PartFile create_part(const std::string &wanted);

// Closes the file and moves it to the first free name from its own number on, never replacing a file; answers the
// name, or "" (the ".part" removed) when no move is possible or the process is ending. Either way the ".part" leaves
// CURRENT_PART, in the same step as the move, so the exit hook and a finishing export never cross.
std::string finish_part(PartFile &part, const std::string &wanted);

// Closes and removes the file and takes it out of CURRENT_PART.
void discard_part(PartFile &part);

std::vector<std::string> current_parts();

// EXPORTED bookkeeping for the atomic export.
void record_export(const std::string &final_path);
std::vector<std::string> exported();

// Exit hook: empties CURRENT_PART, then deletes those files (failures ignored). From then on no export creates or
// moves a ".part" file.
void remove_part();

// At start: a run that is killed cannot remove its ".part" files, so every run lists them in a record of its own
// in `folder` (created 0700 when missing), locked for as long as the run lives. This removes the ".part" files
// named in records that no living run holds, each only while it is still the very file that run created (same
// device and inode, a regular file), then those records; from then on this run keeps its own record there. Files
// no record names, and those of runs still going, are never touched.
void keep_part_records(const std::string &folder);

// Deletes each given path that equals (component by component) an export of this run and forgets it; any other
// path is left alone. The command of the same name answers null.
void discard_exports(const std::vector<std::string> &paths);

}  // namespace exports
