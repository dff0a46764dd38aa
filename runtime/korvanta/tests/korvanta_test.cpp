#include "korvanta.h"

#include <gtest/gtest.h>

#include "../../../platform/uci/tests/test_dir.h"

TEST(Korvanta, ReadsReleaseAndFactoryCode) {
  struct Case {
    const char *file;
    const char *release, *factory_code;
  } cases[] = {
      {nullptr, "", ""},  // no file: created empty
      {"config korvanta 'k'\n\toption release '2.1.0'\n\toption factory_code 'V01ABC'\n", "2.1.0",
       "V01ABC"},
      // A later section wins; other types and list options are not read.
      {"config korvanta\n\toption release 'one'\nconfig other\n\toption release 'no'\n"
       "config korvanta\n\toption release 'two'\n\tlist factory_code 'x'\n",
       "two", ""},
      {"config korvanta\n\toption release '0123456789012345678901234567890123456789"
       "0123456789012345678901234567890'\n",
       "012345678901234567890123456789012345678901234567890123456789012", ""},
  };
  for (const auto &c : cases) {
    TestDir d;
    if (c.file) d.write("korvanta", c.file);
    EXPECT_EQ(uci_korvanta_init(), 0);
    EXPECT_TRUE(std::filesystem::exists(d.confdir + "/korvanta"));
    EXPECT_STREQ(uci_korvanta_release_get(), c.release);
    EXPECT_STREQ(uci_korvanta_factory_code_get(), c.factory_code);
    uci_korvanta_free();
  }
}

TEST(Korvanta, CorruptPackageAndOtherDirectory) {
  TestDir d;
  d.write("korvanta", "config korvanta\n\toption release '1'\nconfig 'bad\n");
  EXPECT_EQ(uci_korvanta_init(), -1);
  EXPECT_STREQ(uci_korvanta_release_get(), "");

  std::filesystem::create_directories(d.root + "/alt");
  std::ofstream(d.root + "/alt/korvanta")
      << "config korvanta 'k'\n\toption serialnumber '7A0000000001'\n\toption release 'r'\n";
  EXPECT_EQ(uci_korvanta_set_confdir((d.root + "/alt").c_str()), 0);
  EXPECT_EQ(uci_korvanta_set_savedir((d.root + "/altsave").c_str()), 0);
  EXPECT_EQ(uci_korvanta_init(), 0);
  EXPECT_STREQ(uci_korvanta_serialnumber_get(), "");  // only the bench tester keeps it
  EXPECT_STREQ(uci_korvanta_release_get(), "r");
  uci_korvanta_set_variant({.keep_release = false, .keep_serialnumber = true});
  EXPECT_EQ(uci_korvanta_init(), 0);
  uci_korvanta_set_variant({});
  EXPECT_STREQ(uci_korvanta_serialnumber_get(), "7A0000000001");
  EXPECT_STREQ(uci_korvanta_release_get(), "");
  EXPECT_EQ(uci_korvanta_revert(), 0);
  EXPECT_EQ(uci_korvanta_save(), 0);
  EXPECT_EQ(uci_korvanta_commit(), 0);
  uci_korvanta_free();
  EXPECT_EQ(uci_korvanta_save(), 1);
}

TEST(Cellmond, ReadsIccidAndImsi) {
  TestDir d;
  EXPECT_EQ(uci_cellmond_init(), 0);  // created empty: values stay empty
  EXPECT_STREQ(uci_cellmond_iccid_get(), "");
  d.write("cellmond", "config cellmond 'cellmond'\n\toption iccid '8934071234567890123'\n"
                      "\toption imsi '214071234567890'\n");
  EXPECT_EQ(uci_cellmond_init(), 0);
  EXPECT_STREQ(uci_cellmond_iccid_get(), "8934071234567890123");
  EXPECT_STREQ(uci_cellmond_imsi_get(), "214071234567890");
  d.write("cellmond", "config cellmond 'cellmond'\n\toption\n");
  EXPECT_EQ(uci_cellmond_init(), -1);
  EXPECT_STREQ(uci_cellmond_imsi_get(), "");
  uci_cellmond_free();
}

#include "../../util/tests/log_record.h"

// Every look-up reads the package again: its values are logged at INFO once
// per process, afterwards at DEBUG.
TEST(Korvanta, ValuesLoggedAtInfoOnlyOnce) {
  TestDir d;
  d.write("korvanta", "config korvanta 'k'\n\toption release '2.1.0'\n\toption factory_code 'V01'\n");
  ASSERT_EQ(uci_korvanta_set_confdir(d.confdir.c_str()), 0);
  ASSERT_EQ(uci_korvanta_init(), 0);  // the first read may have been another test's
  LogRecord rec;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(uci_korvanta_init(), 0);
  EXPECT_EQ(rec.at(LOG_DEBUG), (std::vector<std::string>{
                                   "korv release:2.1.0", "korv factory_code:V01",
                                   "korv release:2.1.0", "korv factory_code:V01",
                                   "korv release:2.1.0", "korv factory_code:V01"}));
  for (const auto &t : rec.at(LOG_INFO)) EXPECT_EQ(t.find("korv "), std::string::npos) << t;
  uci_korvanta_free();
}
