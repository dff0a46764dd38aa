// The package "charging_profiles": the installed charging profiles of the
// central system. Section "CP_map" (type "internal") holds the list
// "ChargingProfiles" with the id of every installed profile in the order of
// installation; section "CP_<id>" (type "internal") the lists "Properties"
// ("conn_1", "level_2", "Purp_TxProfile", ...) and "Schedule"
// ("chargingRateUnit_A", "startPeriod_0_limit_16.000000", ...).
// In memory: 16 slots and the list of installed ids (the loaded ones in the
// package's order, each later installation at the front). Every change is
// saved and committed at once.
#pragma once

#include <string>
#include <vector>

inline constexpr int kChargingProfileSlots = 16;
inline constexpr size_t kChargingProfileEntryMax = 63;  // characters of one entry

// Creates "/etc/config/charging_profiles" (0644) when missing and loads it.
// 0, or -1 with "/etc/config/charging_profiles is missing or corrupt\n".
int uci_charging_profiles_init();
// Loads the installed profiles into the slots (called by init); ids beyond
// the 16 slots, repeated or not a number are logged and ignored.
void uci_charging_profiles_internal_CP_map_init();
// 1 when the package is loaded.
bool uci_charging_profiles_loaded();
// An entry the package keeps as it is: at most kChargingProfileEntryMax
// characters, no control characters.
bool uci_charging_profiles_entry_ok(const std::string &text);
// Installs an empty profile: its slot, or -1 when the id is installed
// already, is negative, no slot is free or the package is not loaded.
int uci_charging_profiles_CP_add(int id);
// Appends an entry (see uci_charging_profiles_entry_ok) to the profile's
// properties or schedule. 0, or -1.
int uci_charging_profiles_CP_property_add(int id, const std::string &text);
int uci_charging_profiles_CP_schedule_add(int id, const std::string &text);
// Removes the profile with its entries and section. 0, or -1 when the id is
// not installed.
int uci_charging_profiles_CP_list_delete(int id);
// The installed ids as texts: newest installation first, then the loaded ones.
const std::vector<std::string> &uci_charging_profiles_list();
// The slot's property and schedule entries (empty for a free or bad slot).
const std::vector<std::string> &uci_charging_profiles_properties(int slot);
const std::vector<std::string> &uci_charging_profiles_schedule(int slot);
// The id the slot holds, -1 when free.
int uci_charging_profiles_id(int slot);
// The slot of an installed id, -1.
int uci_charging_profiles_slot(int id);
// Number of free slots.
int uci_charging_profiles_free();
// The number after "conn_" or "level_" of the slot's first entry that
// contains "conn" or "level"; -1 when there is none.
int uci_charging_profiles_connector(int slot);
int uci_charging_profiles_level(int slot);
// The slot's first entry containing "Purp" ("" when none).
std::string uci_charging_profiles_purpose(int slot);
int uci_charging_profiles_save();
int uci_charging_profiles_commit();
// Drops the handle and the slots (tests).
void uci_charging_profiles_close();
