// What the shared SOAP handlers name of the generated service code where
// the OCPP 1.5 and 1.6 forms differ (TALVEND_OCPP selects the version).
#pragma once

#include "soapH.h"

#if TALVEND_OCPP == 15
// The entries of a SendLocalList request.
inline auto &local_list(cp__SendLocalListRequest &r) { return r.localAuthorisationList; }
// OCPP 1.5 UnlockStatus has Accepted and Rejected only: an unlock that is
// not supported or fails answers Rejected.
constexpr cp__UnlockStatus kUnlockUnlocked = cp__UnlockStatus__Accepted;
constexpr cp__UnlockStatus kUnlockNotSupported = cp__UnlockStatus__Rejected;
constexpr cp__UnlockStatus kUnlockFailed = cp__UnlockStatus__Rejected;
#else
inline auto &local_list(cp__SendLocalListRequest &r) { return r.localAuthorizationList; }
constexpr cp__UnlockStatus kUnlockUnlocked = cp__UnlockStatus__Unlocked;
constexpr cp__UnlockStatus kUnlockNotSupported = cp__UnlockStatus__NotSupported;
constexpr cp__UnlockStatus kUnlockFailed = cp__UnlockStatus__UnlockFailed;
#endif
