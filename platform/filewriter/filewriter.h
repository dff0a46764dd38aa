// The one writer of files beside other local users, for the daemons (through
// runtime/util) and for the UCI store alike.
#pragma once

#include <string>

// Files a daemon writes where other local users can write too (/tmp and the
// folders under it) go through the calls below. A folder on the way is
// accepted when it is a real directory owned by root or by the process's
// effective user and not writable by others, or a sticky shared one (/tmp);
// a link is followed only where its own folder is closed to others.

// Creates the folder path (parents too) or takes the existing one for this
// process's own files: it must be owned by the process's effective user and
// not writable by others; mode is then applied. 0, or -1 after one log line
// that says why (the caller's feature waits rather than writing there).
int take_dir(const char *path, unsigned mode);

// Checks that path is a folder whose files this process may trust by name
// and write: every folder on the way passes the checks above, and path itself
// is owned by root or the effective user and not writable by others. With
// create a missing folder (parents too) is made with mode. 0, or -1 with
// "refusing folder <path>: <why>" in *why for the caller to report, or
// logged as one line without why; a missing folder without create is -1
// with ENOENT and nothing said.
int check_dir(const std::string &path, bool create, unsigned mode, std::string *why = nullptr);

// The folder to use for path, a folder a daemon keeps under the shared
// <root>/tmp (the run-time packages, a spool, the update and MQTT folders).
// Every process that asks gets the same answer, so readers and writers meet:
//  - the private twin under <root>/var/run (the same name: /tmp/.config ->
//    /var/run/.config) once it exists: it serves from then on;
//  - else path itself while it is missing, or a real directory of root or
//    the effective user that others cannot write to;
//  - else (another user made it, or put a link, a file or a FIFO there) the
//    twin, with one line per process: "refusing folder <path>: <why>; using
//    <twin>". Nothing in the refused path is read or written.
// With create, the folder in use is made when missing and a folder of the
// effective user gets mode (as take_dir). A path that is not below
// <root>/tmp comes back as it is, unchecked. "" when the twin is refused too
// (logged).
std::string tmp_dir(const std::string &path, bool create, unsigned mode);

// The private twin of a folder below <root>/tmp (see tmp_dir), or "".
std::string tmp_twin(const std::string &path);

// Creates the file empty when it is missing: exclusively, never through a
// link, in a folder that passes the checks above; an existing file is left
// as it is. 0 when it exists afterwards, -1 otherwise (errno tells why; a
// refused folder is logged).
int create_file(const std::string &path, unsigned mode);

// Replaces the file at path with text atomically: a fresh hidden temporary
// beside it (created exclusively, never through a link), fsync, rename into
// place. The folder must pass the checks above. 0, or -1 (errno tells why;
// the old file stays; a refused folder is logged).
int write_file_atomic(const std::string &path, const std::string &text, unsigned mode);

// The same for a file written in pieces (a download): atomic_open creates
// the temporary and gives its fd; atomic_commit syncs and closes it (unless
// fd was closed already, then set to -1) and renames it into place;
// atomic_abort drops it. 0, or -1 (errno tells why).
struct AtomicFile {
  int fd = -1;
  int dir = -1;
  std::string tmp, base;
};
int atomic_open(const std::string &path, unsigned mode, AtomicFile &file);
int atomic_commit(AtomicFile &file);
void atomic_abort(AtomicFile &file);
