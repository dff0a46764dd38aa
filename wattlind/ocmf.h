// The OCMF signed record of a signing meter: the pre-signing dataset the
// station gives the meter at a session start, and the record text
// "OCMF|<billing dataset>|{"SD":"<signature>"}" published at its end.
#pragma once

#include <cstdint>
#include <string>

struct ocmf_params {
  std::string FV;
  std::string GI;
  std::string GS;
  std::string GV;
  bool IS = true;
  std::string IL;
  uint32_t IF = 0;  // identification flag bits
  std::string IT;
  std::string ID;
  std::string CT;
  std::string CI;
};

// The built-in defaults every build starts from.
const ocmf_params &ocmf_default_params();
// The defaults with GI, GS, GV from package "wattlind" and ID from the
// run-time tag_uid, each cut to 127 characters.
ocmf_params ocmf_session_params();

// The dataset text: members in a fixed order, compact form.
std::string ocmf_build_dataset(const ocmf_params &p);
// The texts of the set IF bits, lowest first, as a JSON array text.
std::string ocmf_identification_flags(uint32_t flags);
// {"SD":"<signature>"}
std::string ocmf_signature_json(const std::string &signature);
// "OCMF|" dataset "|" {"SD":signature}
std::string ocmf_compose(const std::string &dataset, const std::string &signature);
// Writes the record to the file (system path) through a temporary file
// renamed into place; a link at the path is replaced, never followed.
// 1, or 0 after "file %s can't be opened".
int ocmf_write_file(const char *path, const std::string &dataset, const std::string &signature);
// Self-test: logs the dataset of the defaults.
void test_json_ocmf_data();
