// The package "talvend" of the OCPP 1.5 build: seventy options in the order
// of creation, none of the 1.6 build's own (the installation flag, the
// tariffs, the signing certificates, the key pass phrase).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing.h"
#include "uci_talvend.h"

namespace {

// Creates the option package from nothing under a temporary root and compares the committed file
// with two name tables: one gives the exact order wanted, the other names that must not appear.
// Init, save and commit run in that order, and the names are parsed back out of the file text. The
// package is then freed and started again on the same text with two foreign options appended, to
// see what a later commit does with them.
const char *const kOptions[] = {
    "max_megabytes_mem", "enabled", "chargePointVendor", "chargeBoxSerialNumber", "sw_version", "backend_url",
    "get_wsdl_method", "location", "timeout_connect", "timeout_send", "timeout_recv", "local_port",
    "connection_timeout", "heartbeat_interval", "meter_interval", "boot_retry_interval", "ping_pong_interval",
    "metervalues_aligned_data", "stoptx_aligned_data", "metervalues_sampled_data", "stop_tx_sampled_data",
    "clock_aligned_data_interval", "local_auth_list_enabled", "local_authorize_offline",
    "local_preauthorize_online", "stop_transaction_on_ev_side_disconnect", "stop_transaction_on_invalid_id",
    "transaction_message_attemps", "transaction_message_retry_interval", "ftp_retries",
    "ftp_retries_interval", "gzip_enabled", "ssl_enabled", "AllowOfflineTxForUnknownId",
    "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests", "include_port_in_host",
    "max_time_charge_complete", "max_power_charge_complete", "client", "connectors_conversion_type",
    "swap_uid", "todo_sync_datetime", "diff_sync_datetime", "talvend_external_ip", "http_proxy_address",
    "http_proxy_port", "http_auth_username", "http_auth_password", "AdditionalRootCertificateCheck",
    "CertificateSignedMaxChainSize", "CertificateStoreMaxLength", "CpoName", "security_profile",
    "ssl_ca_filepath", "ssl_cert_filepath", "ssl_key_filepath", "v2g_root_ca_filepath",
    "vehicle_detection_enabled", "vehicle_detection_DataTransfer_enabled", "vehicle_detection_debounce",
    "illegal_parking_detection_time", "illegal_parking_detection_enabled", "secc_leaf_subject_commonname",
    "secc_leaf_subject_country", "secc_leaf_subject_organization", "mode3_costperkwh", "ccs_costperkwh",
    "chademo_costperkwh", "discover_burgan_binna_hollin",
};

const char *const kSixteenOnly[] = {
    "ongoing_firmware_installation", "DiscountPeriod", "DCBaseChargingRate", "DCDiscountChargingRate",
    "ACBaseChargingRate", "ACDiscountChargingRate", "BaseParkingRate", "DiscountParkingRate", "MaxUsageTime",
    "BaseOverUsageRate", "DiscountOverUsageRate", "MaxParkingTime", "AbuseRate", "firmware_signing_certificates",
    "ssl_key_passphrase"};

// The option names of a committed package file, in file order.
std::vector<std::string> option_names(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "\toption ";
    // Searching backwards from position 0 can match just at the line start, so section headers and
    // blank lines are skipped.
    if (line.rfind(key, 0) != 0) continue;
    // The key is 8 characters long. In "\toption client '0'" the next space is at 14, so 14 - 8 =
    // 6 characters, "client", are taken. Without a second space the count is huge and substr stops
    // at the line end.
    out.push_back(line.substr(key.size(), line.find(' ', key.size()) - key.size()));
  }
  return out;
}

TEST(UciTalvend15, FreshPackageHasTheSeventyOptionsInOrder) {
  testkit::TempRoot root{"uci_talvend15"};
  setenv("STATION_HOSTNAME", "7J2001000001", 1);
  // The placeholder files make the delta and config directories exist before init.
  root.write("tmp/.uci/.keep", "");
  root.write("etc/config/.keep", "");
  ASSERT_EQ(uci_talvend_init(), 0);
  ASSERT_EQ(uci_talvend_save(), 0);
  ASSERT_EQ(uci_talvend_commit(), 0);
  const std::string text = testkit::slurp(root.path("etc/config/talvend"));
  std::vector<std::string> want(std::begin(kOptions), std::end(kOptions));
  // The table has no declared size, so a name lost from it fails here, before the comparison.
  ASSERT_EQ(want.size(), 70u);
  EXPECT_EQ(option_names(text), want);
  // The spaces on both sides match a whole name, not a part of a longer one.
  for (const char *name : kSixteenOnly)
    EXPECT_EQ(text.find(std::string(" ") + name + " "), std::string::npos) << name;
  EXPECT_STREQ(uci_talvend_internal_backend_url_get(), "ws:");

  // A file left by the 1.6 build: its own options are neither read nor
  // written back, the others keep their values.
  uci_talvend_free();
  // The appended lines fall into whichever section comes last in the text.
  root.write("etc/config/talvend", text + "\toption ongoing_firmware_installation '1'\n"
                                          "\toption AbuseRate '2.5'\n");
  ASSERT_EQ(uci_talvend_init(), 0);
  // Gives the commit a change to write; with nothing pending, an untouched file could pass the
  // checks below. No save call is needed after a setter.
  ASSERT_EQ(uci_talvend_internal_security_profile_set(3), 0);
  ASSERT_EQ(uci_talvend_commit(), 0);
  const std::string after = testkit::slurp(root.path("etc/config/talvend"));
  // Both foreign lines must still be in the file after the commit.
  EXPECT_NE(after.find("option ongoing_firmware_installation '1'"), std::string::npos);
  EXPECT_NE(after.find("option AbuseRate '2.5'"), std::string::npos);
  EXPECT_EQ(uci_talvend_internal_security_profile_get(), 3);
  uci_talvend_free();
}

}  // namespace
