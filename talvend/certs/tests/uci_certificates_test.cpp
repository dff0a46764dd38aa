// The package "certificates": slots, the installed list and what survives a
// reload from the committed file.
#include <gtest/gtest.h>

#include "testing.h"
#include "uci_certificates.h"

namespace {

// root is a member, so it exists before SetUp opens the package and outlives the close in
// TearDown.
struct CertPackageTest : ::testing::Test {
  testkit::TempRoot root{"certpkg"};
  void SetUp() override { ASSERT_EQ(uci_certificates_init(), 0); }
  void TearDown() override { uci_certificates_close(); }
};

// Follows two serial numbers through add, lookup, reload and delete, with a close and a new init
// wherever the file rather than memory has to give the answer.
TEST_F(CertPackageTest, AddFindDeleteAndReload) {
  EXPECT_EQ(uci_certificates_Cert_add("01a2"), 0);
  EXPECT_EQ(uci_certificates_Cert_add("01A2"), -1) << "already registered, any case";
  EXPECT_EQ(uci_certificates_Cert_add("01"), 1) << "a prefix is another serial number";
  EXPECT_EQ(uci_certificates_Cert_add(""), -1);
  EXPECT_EQ(uci_certificates_Cert_add("1-2"), -1);
  EXPECT_EQ(uci_certificates_Cert_property_add(0, "certType: CentralSystemRootCertificate"), 0);
  EXPECT_EQ(uci_certificates_Cert_property_add(0, "pubKey: -----BEGIN PUBLIC KEY-----\nAB'C\n"), 0);
  // Slot 5 is in range but holds no entry; the next call fails on the range itself, which ends at
  // 15.
  EXPECT_EQ(uci_certificates_Cert_property_add(5, "x"), -1) << "free slot";
  EXPECT_EQ(uci_certificates_Cert_property_add(16, "x"), -1);
  EXPECT_EQ(uci_certificates_find_Cert("01A"), -1);
  EXPECT_EQ(uci_certificates_find_Cert("01a2"), 0);
  // New entries go to the front of the list in memory, so the second serial number comes first.
  EXPECT_EQ(uci_certificates_installed(), (std::vector<std::string>{"01-1", "01A2-0"}));

  // Committed at once: a fresh load sees the same slots and properties (the
  // installed list then in the file's order, oldest first).
  uci_certificates_close();
  ASSERT_EQ(uci_certificates_init(), 0);
  EXPECT_EQ(uci_certificates_entry(0), "01A2-0");
  EXPECT_EQ(uci_certificates_installed(), (std::vector<std::string>{"01A2-0", "01-1"}));
  // The quote and the line breaks in the key text must come back unchanged from the file.
  EXPECT_EQ(uci_certificates_get(0), (std::vector<std::string>{"certType: CentralSystemRootCertificate",
                                                               "pubKey: -----BEGIN PUBLIC KEY-----\nAB'C\n"}));
  EXPECT_EQ(uci_certificates_property(0, "certType"), "CentralSystemRootCertificate");

  EXPECT_EQ(uci_certificates_Cert_list_delete("01A2"), 0);
  EXPECT_EQ(uci_certificates_Cert_list_delete("01A2"), -1) << "NotFound";
  EXPECT_EQ(uci_certificates_find_Cert("01a2"), -1);
  EXPECT_TRUE(uci_certificates_get(0).empty());
  // The freed slot is taken again, with no property of the old certificate.
  EXPECT_EQ(uci_certificates_Cert_add("BEEF"), 0);
  uci_certificates_close();
  ASSERT_EQ(uci_certificates_init(), 0);
  EXPECT_TRUE(uci_certificates_get(0).empty());
  // The file list held 01A2-0 and 01-1; the delete left 01-1 and BEEF was appended behind it,
  // again in slot 0.
  EXPECT_EQ(uci_certificates_installed(), (std::vector<std::string>{"01-1", "BEEF-0"}));
  // Reads the raw text, since a leftover section would not show through the getters.
  const std::string file = testkit::slurp(root.path("etc/config/certificates"));
  EXPECT_EQ(file.find("01A2"), std::string::npos) << file;
}

TEST_F(CertPackageTest, SixteenSlotsAndBadEntries) {
  // Slots are handed out from the lowest, so the return value equals i. A1 and A10 both fit
  // because serial numbers compare whole.
  for (int i = 0; i < kCertSlots; ++i) EXPECT_EQ(uci_certificates_Cert_add("A" + std::to_string(i)), i);
  EXPECT_EQ(uci_certificates_Cert_add("FF"), -1) << "full";
  EXPECT_EQ(uci_certificates_installed().size(), 16u);

  // Entries a hand-edited file may hold are skipped, the good ones kept.
  uci_certificates_close();
  // Written while the package is closed, so that the next init reads it. CD-99 is out of range,
  // EF-3 wants the slot AB-3 already has, and nodash has no separator.
  root.write("etc/config/certificates",
             "\nconfig internal 'Cert_map'\n\tlist CertificatesInstalled 'AB-3'\n"
             "\tlist CertificatesInstalled ''\n\tlist CertificatesInstalled 'CD-99'\n"
             "\tlist CertificatesInstalled 'EF-3'\n\tlist CertificatesInstalled 'nodash'\n"
             "\tlist CertificatesInstalled 'AA-1'\n"
             "\nconfig internal 'Cert_3'\n\tlist Properties 'certType: X'\n");
  ASSERT_EQ(uci_certificates_init(), 0);
  EXPECT_EQ(uci_certificates_installed(), (std::vector<std::string>{"AB-3", "AA-1"}));
  EXPECT_EQ(uci_certificates_property(3, "certType"), "X");
  // No accepted entry claimed slot 0, so the lowest free slot is still 0.
  EXPECT_EQ(uci_certificates_Cert_add("01"), 0);
}

}  // namespace
