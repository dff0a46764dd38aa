// The charge controller's run-time package in RAM (/tmp/.config/<program>_rt):
// reservation, partner name, last tag, meter readings, plugged socket,
// offered current and last setpoint. Every change is saved to the delta at
// once; the package is committed at fixed points and when the delta grows.
#pragma once

#include <cstdint>

#include "ucipkg.h"

#define PXRT_TEXT 64
#define PXRT_T ucipkg::F_REFUSE_LONG

#define UCI_PILOTRIX_RT_INTERNAL(X, P, S)                                       \
  X(P, S, reserved, bool, 0, false, 0)                                          \
  X(P, S, other_lconn, string, PXRT_TEXT, "unknown", PXRT_T)

#define UCI_PILOTRIX_RT_TAG(X, P, S)                                            \
  X(P, S, tag_uid, string, PXRT_TEXT, "0", PXRT_T)                              \
  X(P, S, tag_local_validation, ulong, 0, 0, 0)                                 \
  X(P, S, tag_language, int, 0, 0, 0)                                           \
  X(P, S, tag_credit, float, 0, 0.0f, 0)

#define UCI_PILOTRIX_RT_SESSION(X, P, S)                                        \
  X(P, S, energy, uint, 0, 0, 0)                                                \
  X(P, S, computed_energy, uint, 0, 0, 0)                                       \
  X(P, S, power, uint, 0, 0, 0)                                                 \
  X(P, S, v_r, uint, 0, 0, 0)                                                   \
  X(P, S, v_s, uint, 0, 0, 0)                                                   \
  X(P, S, v_t, uint, 0, 0, 0)                                                   \
  X(P, S, c_r, float, 0, 0.0f, 0)                                               \
  X(P, S, c_s, float, 0, 0.0f, 0)                                               \
  X(P, S, c_t, float, 0, 0.0f, 0)                                               \
  X(P, S, credit, float, 0, 0.0f, 0)                                            \
  X(P, S, plugged, u8, 0, 0, 0)                                                 \
  X(P, S, wake_up, bool, 0, false, 0)                                           \
  X(P, S, offered_current, uint, 0, 0, 0)

#define UCI_PILOTRIX_RT_SMARTCHARGING(X, P, S) X(P, S, max_current, u16, 0, 63, 0)

#define UCI_PILOTRIX_RT_SECTIONS(X)                                             \
  X(UCI_PILOTRIX_RT_INTERNAL, internal)                                         \
  X(UCI_PILOTRIX_RT_TAG, tag)                                                   \
  X(UCI_PILOTRIX_RT_SESSION, session)                                           \
  X(UCI_PILOTRIX_RT_SMARTCHARGING, smartcharging)

struct uci_pilotrix_rt_internal {
  UCI_PILOTRIX_RT_INTERNAL(UCIPKG_FIELD, uci_pilotrix_rt, internal)
};
struct uci_pilotrix_rt_tag {
  UCI_PILOTRIX_RT_TAG(UCIPKG_FIELD, uci_pilotrix_rt, tag)
};
struct uci_pilotrix_rt_session {
  UCI_PILOTRIX_RT_SESSION(UCIPKG_FIELD, uci_pilotrix_rt, session)
};
struct uci_pilotrix_rt_smartcharging {
  UCI_PILOTRIX_RT_SMARTCHARGING(UCIPKG_FIELD, uci_pilotrix_rt, smartcharging)
};

// Creates /tmp/.config/<name> when missing, loads it (with its saved changes)
// and fills missing options with their defaults. 0, or -1 (logged).
int uci_pilotrix_rt_init(const char *name);
int uci_pilotrix_rt_save();
int uci_pilotrix_rt_commit();
void uci_pilotrix_rt_free();
// The path of the package's delta file, in the folder the store saves it to
// ("" before init).
std::string uci_pilotrix_rt_delta_path();

// The size rule of the delta: commits when it is larger than 99999 bytes.
// 1 when it committed, 0 when not, -1 when the size cannot be read (logged).
int uci_pilotrix_rt_commit_if_large(const char *delta_path);

#define UCI_PILOTRIX_RT_DECL(LIST, S) LIST(UCIPKG_DECL_MODULE, uci_pilotrix_rt, S)
UCI_PILOTRIX_RT_SECTIONS(UCI_PILOTRIX_RT_DECL)
#undef UCI_PILOTRIX_RT_DECL
