// ucix: the thin layer through which the daemons read and write their UCI
// packages. Every call names package, section and option as plain strings
// (the section may be "@type[n]"), resolves them and performs one store
// action. Typed getters and writers convert between the stored text and
// numbers: booleans "on"/"off", integers decimal, floating point "%f".
//
// Getters return 0 and fill their out-parameter, or -1 (out untouched) when
// the option is missing, is a list, or cannot be addressed. Writers change the
// package in memory only; ucix_save / ucix_commit write it.
//
// Integers are read as on the 32-bit station: a leading decimal number,
// saturated to the signed 32-bit range (so "4294967295" reads as 2147483647
// through the ulong getter), then cut to the width of the out-parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ucix_context;

// Behaviours that differ between the daemons; each daemon sets its own once
// at start (the defaults are the backend link's).
struct ucix_variant {
  // ucix_add_section on an existing section changes its type (else keeps it).
  bool retype_section = true;
  // ucix_get_option_list inserts each value at the front (values end up in
  // reverse order); false appends them in order.
  bool list_reverse = true;
  // ucix_get_option_list logs "list %s" at VERBOSE for each value.
  bool log_list_values = false;
  // ucix_add_list logs "uci append: %s" at INFO for each value.
  bool log_list_append = true;
  // ucix_init's failure message goes to the log (WARN) instead of stdout.
  bool log_init_failure = false;
  // ucix_commit's result for a package that cannot be looked up: 1, or the
  // look-up's own status when false.
  bool commit_missing_is_one = true;
};
void ucix_set_variant(const ucix_variant &v);
const ucix_variant &ucix_get_variant();

// Handles. ucix_init loads the package from <root>/etc/config; on failure it
// reports "<confdir>/<package> is missing or corrupt" and returns nullptr
// (a file that cannot be read: see ucix_open).
ucix_context *ucix_init(const char *package);
// As ucix_init, with the save directory set first (when given).
ucix_context *ucix_init_path(const char *savedir, const char *package);
// As ucix_init, with the configuration and save directories given (nullptr:
// the defaults).
ucix_context *ucix_init_dirs(const char *confdir, const char *savedir, const char *package);
// A context with the given directories (nullptr: the defaults) that loads
// packages on their first look-up.
ucix_context *ucix_alloc(const char *confdir, const char *savedir);

// A package file that exists but cannot be read: a syntax error, or a last
// line without its line feed (a file cut short). Such a file is never
// written: the package does not load, so nothing can be saved or committed
// over it, and one ERR line "<file>:<line>: <reason>" says why (once per
// context and error). What ucix_open does then:
enum ucix_broken {
  UCIX_BROKEN_FAIL,      // nullptr, as ucix_init
  UCIX_BROKEN_WAIT,      // runs the loop until a change of the file makes it
                         // readable (inotify, and a slow look every 10 s); a
                         // stop signal meanwhile ends the process (status 0).
                         // Timers armed before may fire while it waits. From
                         // inside a loop callback it cannot wait: nullptr.
  UCIX_BROKEN_DEFAULTS,  // an empty package in memory: the getters find
                         // nothing, writers change memory, and saves, commits
                         // and reverts of it write nothing
};
// As ucix_init_dirs, with the behaviour for a file that cannot be read.
ucix_context *ucix_open(const char *confdir, const char *savedir, const char *package, ucix_broken how);
// True when the package of the context is kept in memory only (DEFAULTS).
bool ucix_detached(const ucix_context *ctx, const char *package);
void ucix_cleanup(ucix_context *ctx);
// Directories of an existing context; packages already loaded are reloaded
// from the new place on their next look-up. 0, or -1 for an empty path.
int ucix_set_confdir(ucix_context *ctx, const char *dir);
int ucix_set_savedir(ucix_context *ctx, const char *dir);
const char *ucix_confdir(const ucix_context *ctx);
// The package's file of saved changes in the folder the store uses for it
// (uci::change_file); "" when there is none.
std::string ucix_change_file(ucix_context *ctx, const char *package);
// Detail of the last failure ("<file>:<line>: <reason>" for a parse error).
const char *ucix_last_error(const ucix_context *ctx);

// Appends the pending changes to the delta file. 1 when the package cannot be
// looked up, else the store's status (0 on success).
int ucix_save(ucix_context *ctx, const char *package);
// ucix_save with the save directory set to /var/state/.
int ucix_save_state(ucix_context *ctx, const char *package);
// Merges the saved and pending changes into the file. 1 (see variant) when
// the package cannot be looked up, else the store's status. A package that
// holds a secret (an option secret_name() takes for one) is made 0600
// first, so its file is written readable by its owner only.
int ucix_commit(ucix_context *ctx, const char *package);
// Writes the package in memory as the file (the same mode rule).
int ucix_commit_overwrite(ucix_context *ctx, const char *package);
// Creates the file when missing and makes it 0600 (a package that is
// private whatever it holds). 0, or -1 (logged).
int ucix_make_private(const char *path);
// Drops saved and pending changes of the package, section or option
// (section and option may be nullptr).
int ucix_revert(ucix_context *ctx, const char *package, const char *section, const char *option);
int ucix_revert_package(ucix_context *ctx, const char *package);

// Resolves the names (each may be nullptr) into the context's look-up
// record. The store's status: 0 resolved, 2 bad name, 3 not found.
int ucix_get_ptr(ucix_context *ctx, const char *package, const char *section, const char *option,
                 const char *value);

// Raw reads. The section's type when no option is named, the value of a plain
// option; nullptr otherwise. The copy is the caller's to free().
char *ucix_get_option(ucix_context *ctx, const char *package, const char *section,
                      const char *option);
bool ucix_get_option(ucix_context *ctx, const char *package, const char *section,
                     const char *option, std::string &out);
int ucix_get_option_int_def(ucix_context *ctx, const char *package, const char *section,
                            const char *option, int def);
// Adds the values of a list option to the caller's list (see variant for the
// order). 1 when the element is missing or no option; 0 for a plain option
// (list unchanged) and a list option.
int ucix_get_option_list(ucix_context *ctx, const char *package, const char *section,
                         const char *option, std::vector<std::string> &list);

// Typed getters. The string getter copies at most size-1 bytes and always
// terminates; a longer value is cut and logged.
int ucix_get_option_string(ucix_context *ctx, const char *package, const char *section,
                           const char *option, char *buf, size_t size);
int ucix_get_option_string(ucix_context *ctx, const char *package, const char *section,
                           const char *option, std::string &out);
int ucix_get_option_bool(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t *out);
int ucix_get_option_u8(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t *out);
int ucix_get_option_s8(ucix_context *ctx, const char *p, const char *s, const char *o, int8_t *out);
int ucix_get_option_u16(ucix_context *ctx, const char *p, const char *s, const char *o, uint16_t *out);
int ucix_get_option_s16(ucix_context *ctx, const char *p, const char *s, const char *o, int16_t *out);
int ucix_get_option_int(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t *out);
int ucix_get_option_uint(ucix_context *ctx, const char *p, const char *s, const char *o, uint32_t *out);
int ucix_get_option_ulong(ucix_context *ctx, const char *p, const char *s, const char *o, uint32_t *out);
int ucix_get_option_long(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t *out);
int ucix_get_option_float(ucix_context *ctx, const char *p, const char *s, const char *o, float *out);
int ucix_get_option_double(ucix_context *ctx, const char *p, const char *s, const char *o, double *out);

// Writers: create or replace package.section.option (the section must
// exist). 0, or -1 on any failure. The set family refuses a nullptr value;
// the add family stores it as "".
int ucix_set_option(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value);
int ucix_add_option(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value);
// Creates the named section of the type (an existing one: see variant).
// The store's status.
int ucix_add_section(ucix_context *ctx, const char *package, const char *section, const char *type);

#define UCIX_WRITERS(fam)                                                                           \
  int ucix_##fam##_option_string(ucix_context *, const char *, const char *, const char *,       \
                                 const char *);                                                  \
  int ucix_##fam##_option_bool(ucix_context *, const char *, const char *, const char *, uint8_t); \
  int ucix_##fam##_option_u8(ucix_context *, const char *, const char *, const char *, uint8_t);   \
  int ucix_##fam##_option_s8(ucix_context *, const char *, const char *, const char *, int8_t);    \
  int ucix_##fam##_option_u16(ucix_context *, const char *, const char *, const char *, uint16_t); \
  int ucix_##fam##_option_s16(ucix_context *, const char *, const char *, const char *, int16_t);  \
  int ucix_##fam##_option_int(ucix_context *, const char *, const char *, const char *, int32_t);  \
  int ucix_##fam##_option_uint(ucix_context *, const char *, const char *, const char *, uint32_t); \
  int ucix_##fam##_option_ulong(ucix_context *, const char *, const char *, const char *, uint32_t); \
  int ucix_##fam##_option_long(ucix_context *, const char *, const char *, const char *, int32_t); \
  int ucix_##fam##_option_float(ucix_context *, const char *, const char *, const char *, float);   \
  int ucix_##fam##_option_double(ucix_context *, const char *, const char *, const char *, double);
UCIX_WRITERS(set)
UCIX_WRITERS(add)
#undef UCIX_WRITERS
// "%d" through ucix_add_option.
int ucix_add_int_option(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t value);

// Lists and removal.
// Appends one value (a plain option becomes a list). The store's status.
int ucix_list_append(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value);
// Removes every occurrence of the value.
void ucix_list_delete(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value);
// Appends each string of the list in order; stops at the first failure.
int ucix_add_list(ucix_context *ctx, const char *p, const char *s, const char *o,
                  const std::vector<std::string> &list);
// Deletes the option (the section when option is nullptr). The store's status.
int ucix_del(ucix_context *ctx, const char *p, const char *s, const char *o);

// Walks. The callbacks may call ucix themselves: the walk works on a copy
// of the names. For a list option the value passed is nullptr.
typedef int (*ucix_section_cb)(const char *name, void *data);
typedef int (*ucix_option_cb)(const char *name, const char *value, void *data);
// Every section of the type, in file order. The look-up status, else the
// last callback result (1 when the last section had another type).
int ucix_for_each_section_type(ucix_context *ctx, const char *package, const char *type,
                               ucix_section_cb cb, void *data);
// Every option of the section, in order. The look-up status, else the last
// callback result (0 without options).
int ucix_for_each_option(ucix_context *ctx, const char *package, const char *section,
                         ucix_option_cb cb, void *data);
