// The UCI configuration store.
//
// A package is a text file in the configuration directory:
//
//   config <type> ['<name>']
//       option <name> '<value>'
//       list <name> '<value>'
//
// Changes made through a context are first pending in memory; save() appends
// them to the package's delta file in the save directory, where every other
// process loading the package sees them; commit() merges file and deltas into
// a new file and empties the delta. Files are replaced atomically (temporary
// file, fsync, rename) and writers are serialised with flock on the package
// file, so daemons and the command-line tool can share packages.
//
// The file syntax, the delta lines, the generated names of anonymous sections
// and the effect of each change are those of OpenWrt's UCI, so files and
// deltas can be moved between the two.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace uci {

// Status codes (0 is success).
enum Error : int {
  OK = 0,
  ERR_MEM = 1,
  ERR_INVAL = 2,
  ERR_NOTFOUND = 3,
  ERR_IO = 4,
  ERR_PARSE = 5,
  ERR_DUPLICATE = 6,
  ERR_UNKNOWN = 7,
};

// "Entry not found", "Invalid argument", ...
const char *error_text(int err);

struct Option {
  std::string name;
  bool is_list = false;
  std::string value;                // plain option
  std::vector<std::string> values;  // list option
};

struct Section {
  std::string name;
  std::string type;
  bool anonymous = false;
  std::vector<Option> options;

  Option *find(std::string_view option);
  const Option *find(std::string_view option) const;
};

// One change, as it is kept in memory and written to the delta file.
enum class Cmd : char {
  Set = '=',      // pkg.sec.opt='v' or pkg.sec='type'
  Remove = '-',   // -pkg.sec[.opt]; with a value, the list entry at that index
  AddList = '|',  // |pkg.sec.opt='v'; without option a new anonymous
                  // section, written +pkg.sec='type'
  DelList = '~',  // ~pkg.sec.opt='v'
  Rename = '@',   // @pkg.sec[.opt]='newname'
  Reorder = '^',  // ^pkg.sec='index'
};

struct Delta {
  Cmd cmd = Cmd::Set;
  std::string section;
  std::string option;  // empty: the change addresses the section
  std::string value;
};

struct Package {
  std::string name;
  std::vector<Section> sections;
  std::vector<Delta> pending;  // changed in memory, not saved yet
  std::vector<Delta> saved;    // read from the delta files at load, and saved since
  std::string path;            // the file it was loaded from
  dev_t dir_dev = 0;           // the folder it was loaded from (or committed
  ino_t dir_ino = 0;           // to last): a package whose folder went is
                               // written where it lives now
  unsigned file_mode = 0;      // the mode of that file
  bool has_delta = true;       // false for a package built by import: its
                               // commit leaves the delta file alone
  int n_section = 0;           // sections made so far (each counted once):
                               // the number in the next generated name

  Section *find(std::string_view section);
  const Section *find(std::string_view section) const;
  // Drops the index of section names; find() rebuilds it. Appended sections
  // need no call; the store's own removals, renames and moves keep the index
  // through the calls below (positions in sections).
  void reindex() const {
    index.clear();
    slot_pos.clear();
    indexed = 0;
    dead = 0;
  }
  void index_erased(std::string_view name, size_t pos) const;
  void index_inserted(std::string_view name, size_t pos) const;  // name: of the section now at pos
  void index_renamed(std::string_view from, std::string_view to, size_t pos) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // name -> slot; slot_pos[slot] is the section's position (kept in one flat
  // array, so that shifting the positions after a removal is a quick loop).
  mutable std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> index;
  mutable std::vector<uint32_t> slot_pos;
  mutable size_t indexed = 0;  // sections indexed (the first ones)
  mutable size_t dead = 0;     // slots of sections that went
};

// Where a parse error was found (line of the input, byte in the statement).
struct ParseError {
  std::string reason;
  int line = 0;  // as OpenWrt's tool counts: lines read with their line feed
  int byte = 0;
  int file_line = 0;  // as an editor numbers them (one more on a last line without line feed)
};

struct Context {
  std::string confdir;                   // default <root>/etc/config
  std::string conf2dir;                  // default <root>/var/run/uci: a package
                                         // found there is used instead
  std::string savedir;                   // default <root>/tmp/.uci
  std::string fallback_savedir;          // default <root>/var/run/.uci: used
                                         // instead of the default save
                                         // directory when that cannot be
                                         // trusted (see below)
  std::vector<std::string> delta_paths;  // further delta directories, read first
  std::map<std::string, std::unique_ptr<Package>, std::less<>> packages;
  bool strict = true;             // a parse error fails the whole package
  bool print_parse_errors = false;  // not strict: print skipped statements
  bool export_names = false;      // write the names of anonymous sections too
  bool refuse_cut = false;        // a file whose last line has no line feed (a file
                                  // cut short) fails to load and to commit, as a
                                  // parse error of that line
  std::string error;              // detail of the last failure ("file:line: ...",
                                  // "rename <file>: <reason>")
  ParseError parse;               // the last parse error
  unsigned loads = 0;             // packages read from files so far
  // Where a refused folder or file of changes is reported, one line each,
  // once per context (default: the log, at ERR, where each line comes once
  // per process however many contexts meet it).
  std::function<void(const std::string &)> report;
  std::set<std::string> reported;
};

// Folders and files of changes are trusted only when they are root's or this
// user's own and closed to group and others (a folder on the way passes the
// checks of platform/filewriter); a file of changes is never read through a
// link. Anything else is set aside and reported once: the default save
// directory (<root>/tmp/.uci, which any local user can make first) refused is
// replaced by the fallback save directory, which then takes the saves;
// another save directory refused makes saves fail (ERR_IO); a refused
// further delta directory or file is not read; a refused file in the save
// folder is moved aside (to ".<package>.refused") by the next save. The
// default save directory can be refused, removed and made again at any time,
// so the changes the fallback holds are always read (before the save
// directory's, which are newer), and commit and revert clear both.

// A resolved "package.section.option=value" address.
struct Ptr {
  std::string package, section, option, value;
  bool has_value = false;
  bool extended = false;  // section given as @type[n]
  Package *p = nullptr;
  Section *s = nullptr;  // set when the section exists
  Option *o = nullptr;   // set when the option exists
  // The addressed element (package, section or option) exists.
  bool complete() const;
};

// True for [A-Za-z0-9_]+ (section and option names).
bool valid_name(std::string_view name);
// True for package names: [A-Za-z0-9_-]+.
bool valid_package_name(std::string_view name);
// True for section types: printable characters without blanks.
bool valid_type(std::string_view type);
// True for values given on a command line: no control bytes other than tab
// and line breaks.
bool valid_text(std::string_view value);

// Context with the default directories (through the root prefix).
std::unique_ptr<Context> make_context();
// Adds a delta directory read before the save directory (a directory already
// in the search path is not added twice: ERR_DUPLICATE).
int add_delta_path(Context &ctx, std::string_view dir);
// Makes dir the save directory; the previous one stays in the search path.
void set_savedir(Context &ctx, std::string_view dir);

// Splits "pkg[.sec[.opt]][=value]" (sec may be "@type[n]"). ERR_PARSE for a
// malformed address or a name outside the allowed set.
int parse_ptr(std::string_view expr, Ptr &out);
// Loads the package when needed and resolves the address. ERR_NOTFOUND for
// a missing package; ERR_INVAL for a malformed @type[n]; a missing section
// or option resolves with complete() false.
int lookup(Context &ctx, Ptr &ptr);
// parse_ptr + lookup.
int lookup(Context &ctx, std::string_view expr, Ptr &out);

// Loads (or reloads) a package: file plus delta files.
int load(Context &ctx, std::string_view package, Package **out = nullptr);
// The file a package is read from: the override directory's when it has one.
std::string package_path(const Context &ctx, std::string_view package);
// The file the package's changes are saved to: in the save directory, or in
// the fallback when the save directory is refused (reported once, as save
// reports it). (Load, commit and revert also read an older file of changes
// in the fallback while the save directory is in use.)
// The file may not exist yet. "" when no folder can be used or for an
// invalid package name. Whoever measures or watches a package's changes
// asks here rather than building the path.
std::string change_file(Context &ctx, std::string_view package);
// Forgets the package in memory (pending changes are dropped).
void unload(Context &ctx, std::string_view package);
// Names of the packages in the configuration directories, sorted.
std::vector<std::string> list_packages(const Context &ctx);

// Changes on a resolved pointer, recorded as pending.
// Option named: creates or replaces it (the section must exist; a replaced
// option keeps its place). Section only: creates the section with the value
// as its type, or retypes it. The same value again is recorded too. (The
// tool's "set" skips the same value and deletes on an empty one, as OpenWrt's
// does.)
int set(Context &ctx, Ptr &ptr);
// Creates an anonymous section of the type; its generated name goes to name.
int add_section(Context &ctx, Package &pkg, std::string_view type, std::string *name);
int add_list(Context &ctx, Ptr &ptr);
// Removes every occurrence of the value from the list (a missing option or
// a plain one is left alone).
int del_list(Context &ctx, Ptr &ptr);
// Deletes the option, or the section when no option is named. With a value
// on a list option: the entry at that index.
int remove(Context &ctx, Ptr &ptr);
// Renames the section or option to ptr.value; an option of that name is
// replaced, a section of that name is an ERR_DUPLICATE.
int rename(Context &ctx, Ptr &ptr);
// Moves the section to position ptr.value (0 first; past the end is last).
int reorder(Context &ctx, Ptr &ptr);
// Saves the pending changes, drops the saved changes of the package, section
// or option from the delta file (which stays, maybe empty) and reloads.
int revert(Context &ctx, Ptr &ptr);

// Appends the pending changes to <savedir>/<package>.
int save(Context &ctx, std::string_view package);
// Writes the package file. Without overwrite: the file as it is on disk now,
// plus its delta files (those load reads: of every further delta directory
// and of the save directory), plus the pending changes; when there is no
// change the file is left as it is. A package that is not loaded is
// committed from its files alone. With overwrite: the memory image (of a
// loaded package). The delta files are emptied (but kept) unless the package
// came from import; a delta file that cannot be opened for writing fails the
// commit (ERR_IO) before anything is written, as its changes would otherwise
// be merged and applied again at the next load.
// Before the new file is put in place, a line "# merged <dev> <inode>" naming
// it is appended to the delta, so that a crash before the delta is emptied
// does not make the next load apply the merged lines a second time.
// Temporary files that a killed writer left behind are removed first.
int commit(Context &ctx, std::string_view package, bool overwrite = false);

// Sets the mode of the package's file (in the folder commit writes to, which
// must be closed to other users). ERR_NOTFOUND for a missing file, ERR_IO
// (the reason in ctx.error) for a refused folder or file.
int chmod_package(Context &ctx, std::string_view package, mode_t mode);

// Saved (as read at load and saved since) and pending changes of a package.
std::vector<Delta> changes(Context &ctx, std::string_view package);

// Parses file syntax. With a package name, the text is that package ("package"
// lines are checked and ignored); without, "package" lines start packages.
// Parse errors give ERR_PARSE with "<source>:<line>: <reason>" in error.
int parse(std::string_view text, std::string_view source, std::string_view package,
          std::vector<Package> &out, std::string &error);

struct ParseOptions {
  bool strict = true;                // stop at the first error
  bool print_errors = false;         // not strict: print each skipped error
  Package *merge = nullptr;          // parse into this package, recording changes
};
// The parser itself. Reads lines from next_line (each with its '\n').
int parse_stream(const std::function<bool(std::string &)> &next_line, std::string_view package,
                 std::vector<Package> &out, ParseError &err, const ParseOptions &opts = {});

// The package in file syntax: a blank line before each section and one at the
// end. With names, anonymous sections are written with their generated names.
std::string export_package(const Package &pkg, bool with_header = true, bool names = false);
// The same text handed to sink a piece at a time; false as soon as sink
// returns false.
bool export_package(const Package &pkg, bool with_header, bool names,
                    const std::function<bool(std::string_view)> &sink);
// Quotes a value for the file and delta syntax: 'it'\''s'.
std::string quote(std::string_view value);
// Reads one delta line ("+pkg.sec.opt='v'"). False when malformed.
bool parse_delta_line(std::string_view line, std::string &package, Delta &out);
// Reads a whole delta file: (package, change) in order. Malformed entries
// are skipped and counted in bad_lines.
int parse_deltas(std::string_view text, std::vector<std::pair<std::string, Delta>> &out,
                 int *bad_lines = nullptr);
// Formats one delta line (without line feed).
std::string format_delta(std::string_view package, const Delta &d);

// Generated name of a new anonymous section of the type:
// "cfg<count><hash of type>", the count being that of the sections made so
// far (named or not, each once) with this one, in two or more hex digits: the
// third section of a package gets "cfg03..", whether it was read from a file
// or added. A name in use is skipped (the count goes on past it).
std::string anonymous_name(Package &pkg, std::string_view type);

// Applies one change to a package in memory. With record, a change that has
// an effect is appended to pending.
int apply(Package &pkg, const Delta &d, bool record = false);

// Reads shell-style arguments with the file syntax's quoting from a stream of
// lines (the batch input). A quoted argument may span lines.
class ArgReader {
 public:
  explicit ArgReader(std::function<bool(std::string &)> next_line);
  ~ArgReader();
  ArgReader(const ArgReader &) = delete;
  ArgReader &operator=(const ArgReader &) = delete;
  // The next argument; new_line starts reading at the next line. An empty
  // argument ends the command. False on a parse error (in err).
  bool next(bool new_line, std::string &arg, ParseError &err);
  // True once the input is used up.
  bool at_end() const;
  // Counts lines from here on anew (as OpenWrt's reader does once a
  // package has been read in between).
  void restart_line_count();
  // Lines read since the count started.
  int line() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace uci
