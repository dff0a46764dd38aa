// The package "certificates": which certificates are installed and their
// descriptions. Section "Cert_map" (type "internal") holds the list
// "CertificatesInstalled" with one entry "<serial>-<slot>" per certificate;
// section "Cert_<slot>" (type "internal") the list "Properties" of that
// certificate ("certType: ...", "certPATH: ...", ...). In memory: 16 slots
// and the list of installed entries. Every change is saved and committed.
#pragma once

#include <string>
#include <vector>

inline constexpr int kCertSlots = 16;

// Creates "/etc/config/certificates" empty when missing, loads it. 0, or -1
// with "/etc/config/certificates is missing or corrupt\n".
int uci_certificates_init();
// Loads the package into the slots (called by init).
void uci_certificates_internal_Cert_map_init();
// Registers a serial number in the first free slot; the slot, or -1 when the
// serial number is already installed or no slot is free.
int uci_certificates_Cert_add(const std::string &serial);
// Appends a property text to the slot. 0, or -1 for a free or bad slot.
int uci_certificates_Cert_property_add(int slot, const std::string &text);
// Removes the certificate with this serial number: entry, properties and
// section. 0, or -1 when none is installed.
int uci_certificates_Cert_list_delete(const std::string &serial);
// The slot of the serial number, or -1. Serial numbers compare whole,
// upper-cased.
int uci_certificates_find_Cert(const std::string &serial);
// The slot's properties (empty for a free or bad slot).
const std::vector<std::string> &uci_certificates_get(int slot);
// The slot's entry text ("" when free).
const std::string &uci_certificates_entry(int slot);
// The installed entries: as loaded (the file's order), each one added since
// at the front.
const std::vector<std::string> &uci_certificates_installed();
// The value of the slot's property "<name>: value"; "" when absent.
std::string uci_certificates_property(int slot, const std::string &name);
int uci_certificates_save();
int uci_certificates_commit();
// Drops the handle and the slots (tests, shutdown).
void uci_certificates_close();
