// Engine of the generated UCI package accessors.
//
// A package is declared once, as one X-macro list per section: a row per
// option, X(P, S, name, type, width, default, flags), where P is the module
// prefix (uci_chargingpoint), S the section word (common), type one of the
// type tags below (string, bool, u8, s8, u16, s16, int, uint, float, double),
// width the cached text size of a string including its terminator (0: the
// whole text is kept), and flags a combination of ucipkg::F_*. The generator
// macros at the end turn these lists into the cached records and into the
// named accessors P_S_name_get / _set / _add. See uci_chargingpoint.h for a
// package with a context per file, tests/sample_package.h for a package
// owned by one module (static cache, no context argument).
//
// Behaviour shared by every generated accessor:
// - get returns the cached value (no package access);
// - set does nothing when the value equals the cached one; otherwise it
//   writes the option, saves the package (delta under the save directory,
//   never committed) and only then updates the cache, so a failed write is
//   retried by the next set of the same value;
// - add writes and saves whether or not the value changed;
// - a failure logs "error set <option>" ("error add <option>" from the adder
//   of a string option) under the accessor's name and returns -1;
// - at load a missing option is written with its default, which is also
//   cached, so the getters agree with the file; a handle with zero_missing
//   caches the type's zero instead until the option is set (rows with
//   F_CACHE_DEFAULT excepted), and the default is read at the next start.
// A package file that cannot be read is never written over: see ucix_open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "ucix.h"

namespace ucipkg {

// Row flags.
enum : unsigned {
  F_NONE = 0,
  F_ERR_NOLF = 1u << 0,    // the error text has no line feed
  F_ERR_WARN = 1u << 1,    // the error text is logged at WARN instead of INFO
  F_TRACE_TID = 1u << 2,   // set logs "set uci tran id tid: %d" before comparing
  F_NOLOAD = 1u << 3,      // left out of the generic load (the init handles it)
  F_REFUSE_LONG = 1u << 4, // strings: set and add refuse a text longer than width - 1 (logged,
                           // cache kept); load logs the cut of a longer stored text
  F_COMMIT = 1u << 5,      // set and add also commit, so the value survives a power cut
  F_CACHE_DEFAULT = 1u << 6,  // zero_missing handles: the default written is cached all the same
};

// One option of a section.
struct option {
  const char *name;
  size_t width;  // strings: cached size with terminator, 0 unbounded
  unsigned flags;
};

// The UCI handle of a package.
struct handle {
  ucix_context *uci = nullptr;
  std::string package;
  // Called after every successful save of a generated accessor (a package
  // that commits itself when its delta grows sets it).
  void (*after_save)(handle &) = nullptr;
  // A missing option found at load is cached as zero (empty text), not as
  // the default written for it.
  bool zero_missing = false;
};

// ---- value types ----

struct type_string {
  using value = std::string;
  using arg = const char *;
  using ret = const char *;
  static constexpr bool is_string = true;
  static int read(ucix_context *c, const char *p, const char *s, const char *o, value &out) {
    return ucix_get_option_string(c, p, s, o, out);
  }
  static int set(ucix_context *c, const char *p, const char *s, const char *o, const value &v) {
    return ucix_set_option_string(c, p, s, o, v.c_str());
  }
  static int add(ucix_context *c, const char *p, const char *s, const char *o, const value &v) {
    return ucix_add_option_string(c, p, s, o, v.c_str());
  }
  // The value as cached: cut to width - 1 characters.
  static value make(const std::string &v, size_t width) {
    if (width > 0 && v.size() > width - 1) return v.substr(0, width - 1);
    return v;
  }
  static value make(const char *v, size_t width) { return make(std::string(v ? v : ""), width); }
  static ret get(const value &v) { return v.c_str(); }
  static ret zero() { return ""; }
};

template <class V, int (*Get)(ucix_context *, const char *, const char *, const char *, V *),
          int (*Set)(ucix_context *, const char *, const char *, const char *, V),
          int (*Add)(ucix_context *, const char *, const char *, const char *, V)>
struct type_number {
  using value = V;
  using arg = V;
  using ret = V;
  static constexpr bool is_string = false;
  static int read(ucix_context *c, const char *p, const char *s, const char *o, value &out) {
    return Get(c, p, s, o, &out);
  }
  static int set(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return Set(c, p, s, o, v);
  }
  static int add(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return Add(c, p, s, o, v);
  }
  static value make(value v, size_t) { return v; }
  static ret get(value v) { return v; }
  static ret zero() { return value{}; }
};

struct type_bool {
  using value = bool;
  using arg = bool;
  using ret = bool;
  static constexpr bool is_string = false;
  static int read(ucix_context *c, const char *p, const char *s, const char *o, value &out) {
    uint8_t b = 0;
    int r = ucix_get_option_bool(c, p, s, o, &b);
    if (r == 0) out = b != 0;
    return r;
  }
  static int set(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_set_option_bool(c, p, s, o, v ? 1 : 0);
  }
  static int add(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_add_option_bool(c, p, s, o, v ? 1 : 0);
  }
  static value make(value v, size_t) { return v; }
  static ret get(value v) { return v; }
  static ret zero() { return false; }
};

using type_u8 = type_number<uint8_t, ucix_get_option_u8, ucix_set_option_u8, ucix_add_option_u8>;
using type_s8 = type_number<int8_t, ucix_get_option_s8, ucix_set_option_s8, ucix_add_option_s8>;
using type_u16 = type_number<uint16_t, ucix_get_option_u16, ucix_set_option_u16, ucix_add_option_u16>;
using type_s16 = type_number<int16_t, ucix_get_option_s16, ucix_set_option_s16, ucix_add_option_s16>;
using type_int = type_number<int32_t, ucix_get_option_int, ucix_set_option_int, ucix_add_option_int>;
using type_uint = type_number<uint32_t, ucix_get_option_uint, ucix_set_option_uint, ucix_add_option_uint>;
using type_ulong = type_number<uint32_t, ucix_get_option_ulong, ucix_set_option_ulong, ucix_add_option_ulong>;
using type_float = type_number<float, ucix_get_option_float, ucix_set_option_float, ucix_add_option_float>;
using type_double =
    type_number<double, ucix_get_option_double, ucix_set_option_double, ucix_add_option_double>;

// ---- shared pieces (ucipkg.cpp) ----

// Logs the error text of an accessor under its name.
void log_error(const char *fn, const option &o, bool adder, bool is_string);
// Logs a text refused or cut for its width under the accessor's name.
void log_too_long(const char *fn, const option &o, bool refused);
// Logs "set uci tran id tid: %d" under the accessor's name.
void log_tid(const char *fn, int32_t tid);
// Saves the package; logs and returns false on failure.
bool save(handle &h);
// Saves, and commits too for an option with F_COMMIT.
bool store(handle &h, const option &o);
// True for a package name that may become a file name: [A-Za-z0-9_-]{1,31},
// not starting with '-'.
bool valid_package_name(const char *name);
// Creates <dir>/<package> empty (mode 0644) when it is missing. dir is a
// system path; a folder under /tmp is the one open_tmp_dir gives (made 0755
// when missing), where the store reads the package too. False when it
// cannot be created.
bool touch_package_file(const char *dir, const std::string &package);
// A per-unit package: checks the name, creates the file when it is missing
// and loads it. open_config_package: /etc/config/<package> (failure logged
// as "/etc/config/<package> is missing or corrupt"); open_runtime_package:
// /tmp/.config/<package>, changes saved under the default save directory
// ("<package> is missing or corrupt"). nullptr on failure. A file that
// cannot be read is left as it is and the package runs on its defaults in
// memory (UCIX_BROKEN_DEFAULTS): it is opened from inside the loop, where
// nothing can wait for a mended file.
ucix_context *open_config_package(const char *package);
ucix_context *open_runtime_package(const char *package);

// ---- the generic operations ----

// Reads one option into the cache; a missing option gets its default
// written (not saved) and cached (zero_missing: zero cached).
template <class T, class D>
void load(handle &h, const char *section, const option &o, const D &def, typename T::value &cache) {
  typename T::value v{};
  if (T::read(h.uci, h.package.c_str(), section, o.name, v) == 0) {
    if constexpr (T::is_string) {
      if ((o.flags & F_REFUSE_LONG) && o.width > 0 && v.size() > o.width - 1) log_too_long("load", o, false);
    }
    cache = T::make(v, o.width);
    return;
  }
  typename T::value d = T::make(def, o.width);
  if (T::add(h.uci, h.package.c_str(), section, o.name, d) < 0)
    log_error("load", o, true, T::is_string);
  cache = h.zero_missing && !(o.flags & F_CACHE_DEFAULT) ? typename T::value{} : d;
}

template <class T>
int set(handle &h, const char *section, const option &o, typename T::value &cache,
        typename T::arg v, const char *fn) {
  if constexpr (std::is_same_v<typename T::value, int32_t>) {
    if (o.flags & F_TRACE_TID) log_tid(fn, v);
  }
  if constexpr (T::is_string) {
    if ((o.flags & F_REFUSE_LONG) && o.width > 0 && v && std::strlen(v) > o.width - 1) {
      log_too_long(fn, o, true);
      return -1;
    }
  }
  typename T::value nv = T::make(v, o.width);
  if (nv == cache) return 0;
  if (T::set(h.uci, h.package.c_str(), section, o.name, nv) < 0 || !store(h, o)) {
    log_error(fn, o, false, T::is_string);
    return -1;
  }
  cache = std::move(nv);
  return 0;
}

template <class T>
int add(handle &h, const char *section, const option &o, typename T::value &cache,
        typename T::arg v, const char *fn) {
  if constexpr (T::is_string) {
    if ((o.flags & F_REFUSE_LONG) && o.width > 0 && v && std::strlen(v) > o.width - 1) {
      log_too_long(fn, o, true);
      return -1;
    }
  }
  typename T::value nv = T::make(v, o.width);
  if (T::add(h.uci, h.package.c_str(), section, o.name, nv) < 0 || !store(h, o)) {
    log_error(fn, o, true, T::is_string);
    return -1;
  }
  cache = std::move(nv);
  return 0;
}

// ---- packages with a context: one fixed section and numbered sections ----

// Context of a package with the fixed section at index 0 and up to Slots
// numbered sections at 1..Slots (added in order by the owner).
template <class Fixed, class Slot, int Slots = 3>
struct slotted_ctx {
  using fixed_record = Fixed;
  using slot_record_type = Slot;
  static constexpr int slots = Slots;
  handle h;
  std::array<std::string, Slots + 1> section;
  std::unique_ptr<Fixed> fixed;
  std::array<std::unique_ptr<Slot>, Slots + 1> slot;  // [0] unused
};

// The record of a numbered section, or nullptr (logged under fn when given).
void log_bad_slot(const char *fn, int slot);
template <class C>
typename C::slot_record_type *slot_record(C *c, int slot, const char *fn = nullptr) {
  if (!c || slot < 1 || slot > C::slots || !c->slot[static_cast<size_t>(slot)]) {
    if (fn) log_bad_slot(fn, slot);
    return nullptr;
  }
  return c->slot[static_cast<size_t>(slot)].get();
}

// Fills the handle of a freshly loaded package (save directory: the default).
void open_handle(handle &h, ucix_context *uci, const char *package);
void log_no_slot(const handle &h, const char *section);
void log_bad_section(const handle &h, const std::string &section);

// A new context over a loaded package; the fixed section is created (its
// name as type) and loaded with load(handle, section, record).
template <class C, class Load>
C *slotted_open(ucix_context *uci, const char *package, const char *fixed_section, Load load) {
  auto *ctx = new C;
  open_handle(ctx->h, uci, package);
  ctx->section[0] = fixed_section;
  ctx->fixed = std::make_unique<typename C::fixed_record>();
  ucix_add_section(uci, package, fixed_section, fixed_section);
  load(ctx->h, fixed_section, *ctx->fixed);
  return ctx;
}

// Creates or loads a numbered section (name cut to 32 characters) of the
// type in the first free slot, loads it with load(handle, section, record)
// and saves the package. The slot, or -1 when every slot is taken or the
// section cannot be created.
template <class C, class Load>
int slotted_add(C *ctx, const char *section, const char *type, Load load) {
  if (!ctx || !section) return -1;
  size_t slot = 1;
  while (slot <= C::slots && ctx->slot[slot]) ++slot;
  if (slot > C::slots) {
    log_no_slot(ctx->h, section);
    return -1;
  }
  std::string name = std::string(section).substr(0, 32);
  if (ucix_add_section(ctx->h.uci, ctx->h.package.c_str(), name.c_str(), type) != 0) {
    log_bad_section(ctx->h, name);
    return -1;
  }
  auto rec = std::make_unique<typename C::slot_record_type>();
  load(ctx->h, name.c_str(), *rec);
  ctx->section[slot] = name;
  ctx->slot[slot] = std::move(rec);
  save(ctx->h);
  return static_cast<int>(slot);
}

template <class C>
int slotted_save(C *ctx) {
  return ctx ? ucix_save(ctx->h.uci, ctx->h.package.c_str()) : 1;
}
template <class C>
int slotted_commit(C *ctx) {
  return ctx ? ucix_commit(ctx->h.uci, ctx->h.package.c_str()) : 1;
}
template <class C>
void slotted_free(C *ctx) {
  if (!ctx) return;
  ucix_cleanup(ctx->h.uci);
  delete ctx;
}

}  // namespace ucipkg

// ---- packages owned by one module: fixed sections and numbered slots ----

namespace ucipkg {

// The numbered sections of a package owned by one module: N records, each
// with the name of its section (empty: the slot is free). Slots count from
// 0 and are taken in order; a slot once used stays used.
template <class Rec, int N>
struct module_slots {
  static constexpr int slots = N;
  std::array<Rec, N> rec{};
  std::array<std::string, N> section{};

  bool used(int slot) const { return slot >= 0 && slot < N && !section[static_cast<size_t>(slot)].empty(); }
  Rec *get(int slot, const char *fn = nullptr) {
    if (!used(slot)) {
      if (fn) log_bad_slot(fn, slot);
      return nullptr;
    }
    return &rec[static_cast<size_t>(slot)];
  }
  // The slot already holding the section, else the first free one, else -1.
  int find(const std::string &name) const {
    for (int i = 0; i < N; ++i)
      if (section[static_cast<size_t>(i)] == name) return i;
    return -1;
  }
  int first_free() const {
    for (int i = 0; i < N; ++i)
      if (section[static_cast<size_t>(i)].empty()) return i;
    return -1;
  }
  void clear() {
    rec = {};
    for (auto &s : section) s.clear();
  }
};

}  // namespace ucipkg

// ---- generator macros (arguments: P, S, name, type, width, default, flags) ----

#define UCIPKG_T(type) ucipkg::type_##type
#define UCIPKG_FN(P, S, name, op) P##_##S##_##name##_##op
#define UCIPKG_FNAME(P, S, name, op) #P "_" #S "_" #name "_" #op
#define UCIPKG_OPT(name, width, flags) ucipkg::option{#name, width, flags}

// A field of the cached record of a section.
#define UCIPKG_FIELD(P, S, name, type, width, def, flags) UCIPKG_T(type)::value name{};

// Loads one option; expands inside a function with `ucipkg::handle
// &ucipkg_h`, `const char *ucipkg_sec` and the record `ucipkg_rec` in scope.
#define UCIPKG_LOAD(P, S, name, type, width, def, flags)                                          \
  if (!((flags) & ucipkg::F_NOLOAD))                                                              \
    ucipkg::load<UCIPKG_T(type)>(ucipkg_h, ucipkg_sec, UCIPKG_OPT(name, width, flags), def,       \
                                 ucipkg_rec.name);

// Accessors of the fixed section of a context package (P_ctx *).
#define UCIPKG_DECL_FIXED(P, S, name, type, width, def, flags)                                    \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(P##_ctx * ctx);                                  \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, UCIPKG_T(type)::arg v);                           \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, UCIPKG_T(type)::arg v);

#define UCIPKG_DEF_FIXED(P, S, name, type, width, def, flags)                                     \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(P##_ctx * ctx) {                                 \
    return ctx && ctx->fixed ? UCIPKG_T(type)::get(ctx->fixed->name) : UCIPKG_T(type)::zero();    \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, UCIPKG_T(type)::arg v) {                          \
    if (!ctx || !ctx->fixed) return -1;                                                           \
    return ucipkg::set<UCIPKG_T(type)>(ctx->h, ctx->section[0].c_str(),                           \
                                       UCIPKG_OPT(name, width, flags), ctx->fixed->name, v,       \
                                       UCIPKG_FNAME(P, S, name, set));                            \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, UCIPKG_T(type)::arg v) {                          \
    if (!ctx || !ctx->fixed) return -1;                                                           \
    return ucipkg::add<UCIPKG_T(type)>(ctx->h, ctx->section[0].c_str(),                           \
                                       UCIPKG_OPT(name, width, flags), ctx->fixed->name, v,       \
                                       UCIPKG_FNAME(P, S, name, add));                            \
  }

// Accessors of the numbered sections of a context package (P_ctx *, slot).
#define UCIPKG_DECL_SLOT(P, S, name, type, width, def, flags)                                     \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, int slot);                        \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v);                 \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v);

#define UCIPKG_DEF_SLOT(P, S, name, type, width, def, flags)                                      \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, int slot) {                       \
    auto *r = ucipkg::slot_record(ctx, slot);                                                     \
    return r ? UCIPKG_T(type)::get(r->name) : UCIPKG_T(type)::zero();                             \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v) {                \
    auto *r = ucipkg::slot_record(ctx, slot, UCIPKG_FNAME(P, S, name, set));                      \
    if (!r) return -1;                                                                            \
    return ucipkg::set<UCIPKG_T(type)>(ctx->h, ctx->section[static_cast<size_t>(slot)].c_str(),   \
                                       UCIPKG_OPT(name, width, flags), r->name, v,                \
                                       UCIPKG_FNAME(P, S, name, set));                            \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v) {                \
    auto *r = ucipkg::slot_record(ctx, slot, UCIPKG_FNAME(P, S, name, add));                      \
    if (!r) return -1;                                                                            \
    return ucipkg::add<UCIPKG_T(type)>(ctx->h, ctx->section[static_cast<size_t>(slot)].c_str(),   \
                                       UCIPKG_OPT(name, width, flags), r->name, v,                \
                                       UCIPKG_FNAME(P, S, name, add));                            \
  }

// Accessors of a package owned by one module: no context argument. The
// module defines `ucipkg::handle P##_handle` and one record `P##_##S##_cache`
// of type P##_##S per section (see tests/sample_package.cpp).
#define UCIPKG_DECL_MODULE(P, S, name, type, width, def, flags)                                   \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)();                                               \
  int UCIPKG_FN(P, S, name, set)(UCIPKG_T(type)::arg v);                                          \
  int UCIPKG_FN(P, S, name, add)(UCIPKG_T(type)::arg v);

#define UCIPKG_DEF_MODULE(P, S, name, type, width, def, flags)                                    \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)() {                                              \
    return UCIPKG_T(type)::get(P##_##S##_cache.name);                                             \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, set)(UCIPKG_T(type)::arg v) {                                         \
    if (!P##_handle.uci) return -1;                                                               \
    return ucipkg::set<UCIPKG_T(type)>(P##_handle, #S, UCIPKG_OPT(name, width, flags),            \
                                       P##_##S##_cache.name, v, UCIPKG_FNAME(P, S, name, set));   \
  }                                                                                               \
  int UCIPKG_FN(P, S, name, add)(UCIPKG_T(type)::arg v) {                                         \
    if (!P##_handle.uci) return -1;                                                               \
    return ucipkg::add<UCIPKG_T(type)>(P##_handle, #S, UCIPKG_OPT(name, width, flags),            \
                                       P##_##S##_cache.name, v, UCIPKG_FNAME(P, S, name, add));   \
  }

// Accessors of the numbered sections of a package owned by one module: the
// module defines `ucipkg::handle P##_handle` and `ucipkg::module_slots<P##_##S,
// N> P##_##S##_slots`. Getters of an unused slot give the type's zero.
#define UCIPKG_DECL_MODULE_SLOT(P, S, name, type, width, def, flags)                               \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(int slot);                                        \
  int UCIPKG_FN(P, S, name, set)(int slot, UCIPKG_T(type)::arg v);

#define UCIPKG_DEF_MODULE_SLOT(P, S, name, type, width, def, flags)                                \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)(int slot) {                                       \
    auto *r = P##_##S##_slots.get(slot);                                                           \
    return r ? UCIPKG_T(type)::get(r->name) : UCIPKG_T(type)::zero();                              \
  }                                                                                                \
  int UCIPKG_FN(P, S, name, set)(int slot, UCIPKG_T(type)::arg v) {                                \
    auto *r = P##_##S##_slots.get(slot, UCIPKG_FNAME(P, S, name, set));                            \
    if (!r || !P##_handle.uci) return -1;                                                          \
    return ucipkg::set<UCIPKG_T(type)>(P##_handle,                                                 \
                                       P##_##S##_slots.section[static_cast<size_t>(slot)].c_str(), \
                                       UCIPKG_OPT(name, width, flags), r->name, v,                 \
                                       UCIPKG_FNAME(P, S, name, set));                             \
  }

// Loads the options of LIST for one numbered section into record `rec`;
// expands to a statement (handle h, section name sec).
#define UCIPKG_LOAD_RECORD(LIST, P, S, h, sec, rec)                                               \
  do {                                                                                            \
    ucipkg::handle &ucipkg_h = (h);                                                               \
    const char *ucipkg_sec = (sec);                                                               \
    auto &ucipkg_rec = (rec);                                                                     \
    LIST(UCIPKG_LOAD, P, S)                                                                       \
  } while (0)

// Loads one section of a package owned by one module (see UCIPKG_DEF_MODULE):
// creates the section (type = name) and loads every option of the list.
#define UCIPKG_LOAD_MODULE_SECTION(LIST, P, S)                                                    \
  do {                                                                                            \
    ucipkg::handle &ucipkg_h = P##_handle;                                                        \
    const char *ucipkg_sec = #S;                                                                  \
    auto &ucipkg_rec = P##_##S##_cache;                                                           \
    ucix_add_section(ucipkg_h.uci, ucipkg_h.package.c_str(), #S, #S);                             \
    LIST(UCIPKG_LOAD, P, S)                                                                       \
  } while (0)

// A package with a context: the records P_FS and P_SS of the fixed section
// FS and of the numbered sections SS, the context P_ctx, every accessor and
// P_save / P_commit / P_free. FL and SL are the option lists of FS and SS.
#define UCIPKG_DECLARE_SLOTTED(P, FL, FS, SL, SS)                                                 \
  struct P##_##FS {                                                                               \
    FL(UCIPKG_FIELD, P, FS)                                                                       \
  };                                                                                              \
  struct P##_##SS {                                                                               \
    SL(UCIPKG_FIELD, P, SS)                                                                       \
  };                                                                                              \
  struct P##_ctx : ucipkg::slotted_ctx<P##_##FS, P##_##SS> {};                                    \
  int P##_save(P##_ctx *ctx);                                                                     \
  int P##_commit(P##_ctx *ctx);                                                                   \
  void P##_free(P##_ctx *ctx);                                                                    \
  FL(UCIPKG_DECL_FIXED, P, FS)                                                                    \
  SL(UCIPKG_DECL_SLOT, P, SS)

// The definitions of UCIPKG_DECLARE_SLOTTED, and the loaders of the two
// record kinds, P_load_FS and P_load_SS (handle, section, record), for the
// package's own init and add functions (ucipkg::slotted_open / _add).
#define UCIPKG_DEFINE_SLOTTED(P, FL, FS, SL, SS)                                                  \
  FL(UCIPKG_DEF_FIXED, P, FS)                                                                     \
  SL(UCIPKG_DEF_SLOT, P, SS)                                                                      \
  int P##_save(P##_ctx *ctx) { return ucipkg::slotted_save(ctx); }                                \
  int P##_commit(P##_ctx *ctx) { return ucipkg::slotted_commit(ctx); }                            \
  void P##_free(P##_ctx *ctx) { ucipkg::slotted_free(ctx); }                                      \
  static void P##_load_##FS(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,                     \
                            P##_##FS &ucipkg_rec) {                                               \
    FL(UCIPKG_LOAD, P, FS)                                                                        \
  }                                                                                               \
  static void P##_load_##SS(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,                     \
                            P##_##SS &ucipkg_rec) {                                               \
    SL(UCIPKG_LOAD, P, SS)                                                                        \
  }
