// Naming and bookkeeping of exported files: the free-name rule every export and text file goes through, the
// partly written exports that must not outlive the process, and the exports of this run the user may delete.
//
// Process-wide state, each behind its own mutex, never held across encoding:
//   CURRENT_PART — the ".part" files being written right now (a set: concurrent exports are all removed at exit);
//   EXPORTED     — final paths of the exports finished since start-up, in order of completion.
#pragma once

#include <string>
#include <vector>

namespace exports {

// The wanted path when nothing exists there; else, in the same folder, the first of "stem (n).ext" for
// n = 2..999 at which nothing exists (stem "avsnitt", ext "m4a" when missing or not UTF-8); the wanted path when
// all are taken. Links count as existing.
std::string unique_path(const std::string &wanted);

// The n-th candidate of unique_path's sequence: n = 1 is the wanted path itself, n = 2..999 the numbered names.
std::string numbered_path(const std::string &wanted, int n);

// Whether anything (a file, a folder, a link, even a dangling one) sits at the path.
bool path_taken(const std::string &path);

// Removes a regular file (never follows a link, never removes a folder); failures are ignored.
void remove_regular_file(const std::string &path);

// CURRENT_PART bookkeeping for the atomic export.
void part_started(const std::string &part);
void part_finished(const std::string &part);
std::vector<std::string> current_parts();

// EXPORTED bookkeeping for the atomic export.
void record_export(const std::string &final_path);
std::vector<std::string> exported();

// Exit hook: empties CURRENT_PART, then deletes those files (failures ignored).
void remove_part();

// Deletes each given path that equals (component by component) an export of this run and forgets it; any other
// path is left alone. The command of the same name answers null.
void discard_exports(const std::vector<std::string> &paths);

}  // namespace exports
