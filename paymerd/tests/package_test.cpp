// The package "paymerd" and the payment logs, under a temporary root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing.h"
#include "uci_paymerd.h"

namespace {
struct PaymerdPackage : ::testing::Test {
  testkit::TempRoot root{"paymerd_pkg"};
  void SetUp() override {
    root.write("etc/config/.keep", "");
    ASSERT_EQ(uci_paymerd_init(), 0);
  }
  void TearDown() override { uci_paymerd_cleanup(); }
  std::string config() { return testkit::slurp(root.path("etc/config/paymerd")); }
};
}  // namespace

TEST_F(PaymerdPackage, FreshSystemGetsEveryDefault) {
  ASSERT_EQ(uci_paymerd_save(), 0);
  std::string c = config();
  for (const char *line : {"config internal 'internal'", "option related_op_code '000'", "option pre_amount '50",
                           "option last_ticket_sent 'off'", "option last_charge_done 'off'",
                           "option last_reversal_done 'off'", "option last_opn '0'", "option last_op_uid '0'",
                           "config healthcheck 'healthcheck'", "option max_megabytes_mem '40'"})
    EXPECT_NE(c.find(line), std::string::npos) << line << "\n" << c;
  EXPECT_EQ(uci_paymerd_internal_related_op_code_get(), std::string("000"));
  EXPECT_FLOAT_EQ(uci_paymerd_internal_pre_amount_get(), 50.0f);
  EXPECT_EQ(uci_paymerd_healthcheck_max_megabytes_mem_get(), 40);
}

TEST_F(PaymerdPackage, LastValuesCommitAtOnceAndEqualValuesWriteNothing) {
  ASSERT_EQ(uci_paymerd_save(), 0);
  ASSERT_EQ(uci_paymerd_internal_last_opn_set(123), 0);
  // Committed: the file itself holds it, not only the change file.
  EXPECT_NE(config().find("option last_opn '123'"), std::string::npos);
  std::string before = config();
  struct stat st1{}, st2{};
  stat(root.path("etc/config/paymerd").c_str(), &st1);
  ASSERT_EQ(uci_paymerd_internal_last_opn_set(123), 0);
  stat(root.path("etc/config/paymerd").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(config(), before);
}

TEST_F(PaymerdPackage, PendingSalesAddedOnceAndRemovedByOperationNumber) {
  ASSERT_EQ(add_errored_sale_to_uci_pending_transactions_list("000123", "000001250", "PAY:0042", "0509"), 0);
  ASSERT_EQ(add_errored_sale_to_uci_pending_transactions_list("000123", "000001250", "PAY:0042", "0000"), 0);
  ASSERT_EQ(add_errored_sale_to_uci_pending_transactions_list("000124", "000000100", "PAY:0001", "0530"), 0);
  std::vector<std::string> want = {"000123;000001250;PAY:0042;0509", "000124;000000100;PAY:0001;0530"};
  EXPECT_EQ(uci_paymerd_internal_pending_transactions_list_get(), want);
  // Survives a restart.
  uci_paymerd_cleanup();
  ASSERT_EQ(uci_paymerd_init(), 0);
  EXPECT_EQ(uci_paymerd_internal_pending_transactions_list_get(), want);
  remove_opn_from_pending_transactions_list(123);
  EXPECT_EQ(uci_paymerd_internal_pending_transactions_list_get(), std::vector<std::string>{want[1]});
}

TEST_F(PaymerdPackage, ConnectorSectionsAndLogFiles) {
  uci_paymerd_connector_last_bank_operation_id_load(0, "mennekes");
  EXPECT_EQ(uci_paymerd_connector_last_bank_operation_id_get(0), 0);
  ASSERT_EQ(uci_paymerd_connector_last_bank_operation_id_set(0, 77), 0);
  EXPECT_NE(config().find("config connector 'mennekes'"), std::string::npos);
  EXPECT_NE(config().find("option last_bank_operation_id '77'"), std::string::npos);
  EXPECT_EQ(uci_paymerd_connector_last_bank_operation_id_set(2, 1), -1);  // never loaded

  ASSERT_EQ(paymerd_logs_dir_init(), 0);
  struct stat st{};
  ASSERT_EQ(stat(root.path("etc/paymerd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(op_num_log(0, "000123", "PAY:0042", "7J2001000001.mennekes", "0000", 50), 0);
  ASSERT_EQ(op_num_log(9, "000124", "PAY:0001", "7J2001000001.mennekes", "0509", 1.5), 0);
  std::string ops = testkit::slurp(root.path("etc/paymerd/ops_log.txt"));
  EXPECT_NE(ops.find("\t7J2001000001.mennekes\tPAY:0042\t000123\t0000\tPREAUTH\t50.00\n"), std::string::npos) << ops;
  EXPECT_NE(ops.find("\tOTHER\t1.50\n"), std::string::npos) << ops;
  ASSERT_EQ(stat(root.path("etc/paymerd/ops_log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(a2c_info_log("answer"), 0);
  std::string last = testkit::slurp(root.path("etc/paymerd/last_op.txt"));
  EXPECT_EQ(last.rfind("------LAST OPERATION INFO------\n", 0), 0u);
  // The time text ends its own line, then the blank line.
  EXPECT_EQ(last.substr(last.size() - 9), "\n\n\nanswer") << last;
}
