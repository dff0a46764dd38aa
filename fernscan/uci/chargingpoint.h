// The packages of a polled charging point: "<serial>" in /etc/config (its
// configuration registers) and "<serial>_rt" in /tmp/.config (its state as
// polled). Each holds "common" and up to three connector sections (slots
// 1..3, in the order added). Accessors:
//   uci_chargingpoint_common_<opt>_get(ctx, &out): re-reads the option;
//     1 when it differs from what the daemon last wrote or read, else 0
//   uci_chargingpoint_connector_<opt>_get(ctx, slot): the cached value
//     (setpoint_nominalcurrent and phase_ac re-read, as the common getters)
//   uci_chargingpoint_rt_common_<opt>_get(ctx), ..._rt_connector_...(ctx, slot)
//   _set: writes and saves only a changed value; _add: always.
// Deferred-charge times are seconds since midnight (-1: unset) stored as
// "%02d:%02d:%02d" text (empty: unset); the run-time fsm is a state code
// stored as its word.
#pragma once

#include <cstdio>
#include <string>

#include "chargingpoint.def"
#include "codes.h"
#include "ucipkg.h"

namespace fernscan {

// Models for which an option of "common" is created.
enum : unsigned {
  M_NONE = 0,
  M_7K = 1u << 0,
  M_7L = 1u << 1,
  M_OTHER = 1u << 2,
  M_ALL = M_7K | M_7L | M_OTHER,
  M_NOT_7L = M_7K | M_OTHER,
  M_7L_7K = M_7K | M_7L,
};
// The model bit of a serial number or package name.
unsigned model_of(const char *sn);

// Time of day: seconds since midnight, -1 when unset.
int tod_parse(const char *text);
std::string tod_format(int seconds);

struct type_tod {
  using value = int32_t;
  using arg = int32_t;
  using ret = int32_t;
  static constexpr bool is_string = false;
  static int read(ucix_context *c, const char *p, const char *s, const char *o, value &out) {
    std::string t;
    if (ucix_get_option_string(c, p, s, o, t) != 0) return -1;
    out = tod_parse(t.c_str());
    return 0;
  }
  static int set(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_set_option_string(c, p, s, o, tod_format(v).c_str());
  }
  static int add(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_add_option_string(c, p, s, o, tod_format(v).c_str());
  }
  static value make(value v, size_t) { return v; }
  static ret get(value v) { return v; }
  static ret zero() { return -1; }
};

struct type_fsm {
  using value = int32_t;
  using arg = int32_t;
  using ret = int32_t;
  static constexpr bool is_string = false;
  static int read(ucix_context *c, const char *p, const char *s, const char *o, value &out) {
    std::string t;
    if (ucix_get_option_string(c, p, s, o, t) != 0) return -1;
    out = str2fsm(t.c_str());
    return 0;
  }
  static std::string word(value v) {
    if (v < 0) return "0";
    std::string t;
    fsm2str(v, t);
    return t;
  }
  static int set(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_set_option_string(c, p, s, o, word(v).c_str());
  }
  static int add(ucix_context *c, const char *p, const char *s, const char *o, value v) {
    return ucix_add_option_string(c, p, s, o, word(v).c_str());
  }
  static value make(value v, size_t) { return v; }
  static ret get(value v) { return v; }
  static ret zero() { return -1; }
};

}  // namespace fernscan

namespace ucipkg {
using type_ulong = type_number<uint32_t, ucix_get_option_ulong, ucix_set_option_ulong, ucix_add_option_ulong>;
using type_tod = fernscan::type_tod;
using type_fsm = fernscan::type_fsm;
}  // namespace ucipkg

namespace fernscan {

// A getter that re-reads the option: 1 when it changed, 0 otherwise; out
// gets the current value.
#define FS_DECL_REREAD_FIXED(P, S, name, type, width, def, models) \
  int UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, UCIPKG_T(type)::value * out);
#define FS_DECL_REREAD_SLOT(P, S, name, type, width, def, models) \
  int UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, int slot, UCIPKG_T(type)::value * out);
#define FS_DECL_SETADD_FIXED(P, S, name, type, width, def, models)          \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, UCIPKG_T(type)::arg v); \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, UCIPKG_T(type)::arg v);
#define FS_DECL_SETADD_SLOT(P, S, name, type, width, def, models)                     \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v); \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v);

#define FS_CP_CONNECTOR_ALL(X, P, S) FS_CP_CONNECTOR_REREAD(X, P, S) FS_CP_CONNECTOR(X, P, S)

struct uci_chargingpoint_common {
  FS_CP_COMMON(UCIPKG_FIELD, uci_chargingpoint, common)
};
struct uci_chargingpoint_connector {
  FS_CP_CONNECTOR_ALL(UCIPKG_FIELD, uci_chargingpoint, connector)
};
struct uci_chargingpoint_ctx : ucipkg::slotted_ctx<uci_chargingpoint_common, uci_chargingpoint_connector> {
  unsigned model = M_OTHER;
};

FS_CP_COMMON(FS_DECL_REREAD_FIXED, uci_chargingpoint, common)
FS_CP_COMMON(FS_DECL_SETADD_FIXED, uci_chargingpoint, common)
FS_CP_CONNECTOR_REREAD(FS_DECL_REREAD_SLOT, uci_chargingpoint, connector)
FS_CP_CONNECTOR_REREAD(FS_DECL_SETADD_SLOT, uci_chargingpoint, connector)
FS_CP_CONNECTOR(UCIPKG_DECL_SLOT, uci_chargingpoint, connector)

UCIPKG_DECLARE_SLOTTED(uci_chargingpoint_rt, FS_CP_RT_COMMON, common, FS_CP_RT_CONNECTOR, connector)

// Creates (empty, when missing) and loads /etc/config/<package>, adds
// "common" and reads or defaults the options of the package's model.
// nullptr when the name is not a serial-like package name or the package
// cannot be loaded.
uci_chargingpoint_ctx *uci_chargingpoint_init(const char *package);
// Adds a connector section in the first free slot; saves and commits.
// The slot (1..3), or -1 (logged) when all three are taken.
int uci_chargingpoint_connector_add(uci_chargingpoint_ctx *ctx, const char *word);
int uci_chargingpoint_save(uci_chargingpoint_ctx *ctx);
int uci_chargingpoint_commit(uci_chargingpoint_ctx *ctx);
void uci_chargingpoint_free(uci_chargingpoint_ctx *ctx);

// As above for /tmp/.config/<package> (changes saved under /tmp/.uci).
uci_chargingpoint_rt_ctx *uci_chargingpoint_rt_init(const char *package);
// Adds a connector section; saves, does not commit. The slot, or -1.
int uci_chargingpoint_rt_connector_add(uci_chargingpoint_rt_ctx *ctx, const char *word);
// Path of the package's change file, in the folder the store saves it to.
std::string uci_chargingpoint_rt_delta_path(const uci_chargingpoint_rt_ctx *ctx);

}  // namespace fernscan
