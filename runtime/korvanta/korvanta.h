// Readers of the maker package "korvanta" (release, factory code) and the
// modem package "cellmond" (ICCID, IMSI). Values are read once at init;
// the getters return empty strings before init or when a value is absent.
#pragma once

#include <string>

// Options kept besides factory_code; each daemon sets its own before init.
struct uci_korvanta_variant {
  bool keep_release = true;        // "release"
  bool keep_serialnumber = false;  // "serialnumber"
};
void uci_korvanta_set_variant(const uci_korvanta_variant &v);

int uci_korvanta_init();
const char *uci_korvanta_release_get();
const char *uci_korvanta_factory_code_get();
const char *uci_korvanta_serialnumber_get();
int uci_korvanta_set_savedir(const char *dir);
int uci_korvanta_set_confdir(const char *dir);
int uci_korvanta_save();
// The maker package's file of saved changes, in the folder the store saves
// it to ("" before init).
std::string uci_korvanta_change_file();
int uci_korvanta_commit();
int uci_korvanta_revert();
void uci_korvanta_free();

int uci_cellmond_init();
const char *uci_cellmond_iccid_get();
const char *uci_cellmond_imsi_get();
void uci_cellmond_free();
