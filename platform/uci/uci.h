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
// a new file and clears the deltas. Files are replaced atomically (temporary
// file, fsync, rename) and writers are serialised with flock on the package
// file, so daemons and the command-line tool can share packages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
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
  Remove = '-',   // -pkg.sec[.opt]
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

  Section *find(std::string_view section);
  const Section *find(std::string_view section) const;
};

struct Context {
  std::string confdir;                   // default <root>/etc/config
  std::string savedir;                   // default <root>/tmp/.uci
  std::vector<std::string> delta_paths;  // further delta directories read at load
  std::map<std::string, std::unique_ptr<Package>, std::less<>> packages;
  std::string error;  // detail of the last failure ("file:line: ...")
};

// A resolved "package.section.option=value" address.
struct Ptr {
  std::string package, section, option, value;
  bool has_value = false;
  Package *p = nullptr;
  Section *s = nullptr;  // set when the section exists
  Option *o = nullptr;   // set when the option exists
  // The addressed element (package, section or option) exists.
  bool complete() const;
};

// True for [A-Za-z0-9_]+ (section, type and option names).
bool valid_name(std::string_view name);
// True for package names: [A-Za-z0-9_-]+, not starting with '-'.
bool valid_package_name(std::string_view name);

// Context with the default directories (through the root prefix).
std::unique_ptr<Context> make_context();

// Splits "pkg[.sec[.opt]][=value]" (sec may be "@type[n]"). ERR_INVAL for a
// malformed address or a name outside the allowed set.
int parse_ptr(std::string_view expr, Ptr &out);
// Loads the package when needed and resolves the address. ERR_NOTFOUND for
// a missing package or anonymous section; a missing named section or option
// resolves with complete() false.
int lookup(Context &ctx, Ptr &ptr);
// parse_ptr + lookup.
int lookup(Context &ctx, std::string_view expr, Ptr &out);

// Loads (or reloads) a package: file plus delta files.
int load(Context &ctx, std::string_view package, Package **out = nullptr);
// Forgets the package in memory (pending changes are dropped).
void unload(Context &ctx, std::string_view package);
// Names of the packages in the configuration directory, sorted.
std::vector<std::string> list_packages(const Context &ctx);

// Changes on a resolved pointer.
// Option named: creates or replaces it (the section must exist). Section only:
// creates the section with the value as its type, or retypes it.
int set(Context &ctx, Ptr &ptr);
// Creates an anonymous section of the type; its generated name goes to name.
int add_section(Context &ctx, Package &pkg, std::string_view type, std::string *name);
int add_list(Context &ctx, Ptr &ptr);
// Removes every occurrence of the value from the list.
int del_list(Context &ctx, Ptr &ptr);
// Deletes the option, or the section when no option is named.
int remove(Context &ctx, Ptr &ptr);
// Renames the section or option to ptr.value.
int rename(Context &ctx, Ptr &ptr);
// Moves the section to position ptr.value (0 first; past the end is last).
int reorder(Context &ctx, Ptr &ptr);
// Drops saved and pending changes of the package, section or option and
// reloads the package.
int revert(Context &ctx, Ptr &ptr);

// Appends the pending changes to <savedir>/<package>.
int save(Context &ctx, std::string_view package);
// Writes the package file. Without overwrite: the file as it is on disk now,
// plus its deltas, plus the pending changes. With overwrite: the memory image.
// The delta file is cleared either way. Before the new file is put in place,
// a line "# merged <dev> <inode>" naming it is appended to the delta, so that
// a crash before the delta is removed does not make the next load apply the
// merged lines a second time.
int commit(Context &ctx, std::string_view package, bool overwrite = false);

// Saved (on disk) and pending changes of a package, in order.
std::vector<Delta> changes(Context &ctx, std::string_view package);

// Parses file syntax. With a package name, the text is that package (a
// "package" line is allowed); without, "package" lines start packages. Parse
// errors give ERR_PARSE with "<source>:<line>: <reason>" in error.
int parse(std::string_view text, std::string_view source, std::string_view package,
          std::vector<Package> &out, std::string &error);
// The package in file syntax.
std::string export_package(const Package &pkg, bool with_header = true);
// Quotes a value for the file and delta syntax: 'it'\''s'.
std::string quote(std::string_view value);
// Splits one line into words with the file syntax's quoting. False on an
// unterminated quote.
bool split_words(std::string_view line, std::vector<std::string> &out);
// Reads one delta line ("+pkg.sec.opt='v'"). False when malformed.
bool parse_delta_line(std::string_view line, std::string &package, Delta &out);
// Reads a whole delta file: (package, change) in order. Malformed entries
// are skipped and counted in bad_lines.
int parse_deltas(std::string_view text, std::vector<std::pair<std::string, Delta>> &out,
                 int *bad_lines = nullptr);
// Formats one delta line (without line feed).
std::string format_delta(std::string_view package, const Delta &d);

// Generated name of an anonymous section at the index, unique in the package.
std::string anonymous_name(const Package &pkg, const Section &s, size_t index);

// Applies one change to a package in memory (no recording).
int apply(Package &pkg, const Delta &d);

}  // namespace uci
