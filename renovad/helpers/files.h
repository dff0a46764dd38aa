// File operations of the update daemon on system paths (mapped under the
// root prefix): what the device's shell lines did, without a shell.
#pragma once

#include <string>
#include <vector>

namespace renovad {

// The first max bytes of a file. 0, or -1 with errno set.
int read_file(const std::string &sys_path, size_t max, std::string &out);
// Replaces a file atomically (temporary file, fsync, rename) with the mode;
// a missing directory is made.
// 0, or -1 with errno set.
int write_file(const std::string &sys_path, const std::string &data, unsigned mode = 0644);
// Copies a file over another (atomically). 0, or -1 with errno set.
int copy_file(const std::string &from_sys_path, const std::string &to_sys_path);
// Deletes the files directly inside a directory ("rm <dir>/*"): the number
// deleted, or -1 when the directory cannot be read.
int remove_files_in(const std::string &sys_dir);
// Moves a file, copying across file systems. 0, or -1 with errno set.
int move_file(const std::string &from_sys_path, const std::string &to_sys_path);

// The same in a folder opened by descriptor (the update folder): the files
// directly inside it (never following a link) deleted, their number or -1;
// the names of the files in it; the file name moved out to a system path
// (read as a regular file of root or the daemon, never through a link).
int remove_files_at(int dir);
std::vector<std::string> names_at(int dir);
int move_file_at(int dir, const std::string &name, const std::string &to_sys_path);

}  // namespace renovad
