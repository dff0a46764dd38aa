// The one writer of files beside other local users, for the daemons (through
// runtime/util) and for the UCI store alike.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// An open folder: its descriptor (O_DIRECTORY) and the name it was opened
// under (for messages, and for the programs a daemon hands a path to),
// closed when it goes. Whatever lies in it is opened, made, renamed and
// removed relative to the descriptor (openat and its kin), so a folder
// another user swaps in under the same name after the checks is never used.
class Folder {
 public:
  Folder() = default;
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Folder();
  Folder(Folder &&o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Folder &operator=(Folder &&o) noexcept;
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // "<path>/<name>", for messages.
  std::string file(const std::string &name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens the folder path for files this process trusts: every folder on the
// way passes the checks above and path itself, opened once (never through a
// link where its own folder is shared), is owned by root or the effective
// user and not writable by others, as its descriptor says. With create a
// missing folder (parents too) is made with mode. An empty Folder on
// failure, with "refusing folder <path>: <why>" in *why for the caller to
// report, or logged as one line without why; a missing folder without
// create is an empty Folder with errno ENOENT and nothing said.
Folder open_dir(const std::string &path, bool create, unsigned mode, std::string *why = nullptr);

// The folder rule for a folder a daemon keeps under the shared <root>/tmp
// (the run-time packages, the change files' twin, a spool, the update and
// MQTT folders), on descriptors: the folder is opened once and checked on
// its descriptor, and the caller works in it through that descriptor.
// Every process that asks gets the same folder, so readers and writers meet:
//  - the private twin under <root>/var/run (the same name: /tmp/.config ->
//    /var/run/.config) once it exists: it serves from then on;
//  - else path itself while it is missing, or a real directory of root or
//    the effective user that others cannot write to;
//  - else (another user made it, or put a link, a file or a FIFO there, at
//    the start or at any time later, after root's own went) the twin, with
//    one line per process: "refusing folder <path>: <why>; using <twin>".
//    Nothing in the refused path is read or written.
// With create the folder in use is made when missing and a folder of the
// effective user gets mode (as take_dir). The Folder's path is the folder
// in use. Without create a missing folder is a Folder without descriptor
// and with that path (errno ENOENT); an empty path when the twin is refused
// too (logged). A path that is not below <root>/tmp is opened as it is
// (links followed, checked by nothing here) and never made.
Folder open_tmp_dir(const std::string &path, bool create, unsigned mode);

// Sets aside the folder path of <root>/tmp, in which something failed the
// checks later (why: a file in it): one line per process, "refusing folder
// <path>: <why>; using <twin>", and the twin as open_tmp_dir gives it from
// then on (made with create). An empty Folder for a path without a twin
// (logged as "refusing folder <path>: <why>").
Folder set_tmp_dir_aside(const std::string &path, const std::string &why, bool create, unsigned mode);

// The private twin of a folder below <root>/tmp (see open_tmp_dir), or "".
std::string tmp_twin(const std::string &path);
// length letters or digits, random: the tail of a temporary file's name.
std::string random_name_tail(size_t length);

// For tests: called with the folder's path right after open_dir or
// open_tmp_dir has opened and checked a folder (opened true), or found it
// missing (false), before anything in it is used: a test swaps the folder
// there. nullptr removes it.
void set_folder_hook(std::function<void(const std::string &path, bool opened)> hook);

// Opens the file name of the folder dir (an open_dir or open_tmp_dir
// descriptor) as the folder rule allows for a file: never through a link,
// and only a regular file owned by root or the effective user and not
// writable by others. flags as open(2) (O_CREAT with mode). The descriptor,
// or -1 with errno: ENOENT for a missing file, EPERM for a refused one
// (why, when given, says why: "is a link", "is not a regular file", "is
// owned by uid <n>", "is writable by others").
int open_file_at(int dir, const std::string &name, int flags, unsigned mode = 0, std::string *why = nullptr);

// Creates name in the folder dir empty when it is missing: exclusively,
// never through a link. 0 when it exists afterwards (an existing one is
// left as it is), -1 otherwise (errno tells why).
int create_file_at(int dir, const std::string &name, unsigned mode);

// Replaces name in the folder dir with text atomically (as
// write_file_atomic). 0, or -1 (errno tells why; the old file stays).
int write_file_atomic_at(int dir, const std::string &name, const std::string &text, unsigned mode);

// Removes what the folder dir holds (files, links, FIFOs, and folders with
// everything in them), never following a link: the number of names
// removed, or -1 with errno when the folder cannot be read. A name that
// cannot be removed goes to *failed when given, with the errno of why.
int empty_dir_at(int dir, std::vector<std::pair<std::string, int>> *failed = nullptr);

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
// atomic_abort drops it. 0, or -1 (errno tells why). atomic_open_at does
// the same for name in the folder dir (whose descriptor it duplicates).
struct AtomicFile {
  int fd = -1;
  int dir = -1;
  std::string tmp, base;
};
int atomic_open(const std::string &path, unsigned mode, AtomicFile &file);
int atomic_open_at(int dir, const std::string &name, unsigned mode, AtomicFile &file);
int atomic_commit(AtomicFile &file);
void atomic_abort(AtomicFile &file);
