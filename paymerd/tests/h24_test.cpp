// Frames built for the terminal and frames reassembled from its bytes.
#include "h24.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace h24;

namespace {
// The body of a frame without STX, length and ETX.
std::string body_of(const std::string &f) { return f.substr(5, f.size() - 6); }

std::vector<std::string> fields(const std::string &body) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t hash = body.find('#', start);
    out.push_back(body.substr(start, hash == std::string::npos ? std::string::npos : hash - start));
    if (hash == std::string::npos) return out;
    start = hash + 1;
  }
}
}  // namespace

TEST(H24Build, SaleCarriesItsFieldsAtTheirWidths) {
  set_nsm(7);
  std::string f = h24_build_ingenico_msg(KIND_SALE, 123, 12.34);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0], STX);
  EXPECT_EQ(f.substr(1, 4), "0081");
  EXPECT_EQ(f.size(), 86u);
  EXPECT_EQ(f.back(), ETX);
  auto fl = fields(body_of(f));
  ASSERT_EQ(fl.size(), 9u);
  EXPECT_EQ(fl[0], "01600S19KorvantaCPK");
  EXPECT_EQ(fl[1], get_key());
  EXPECT_EQ(fl[2], "000007");
  EXPECT_EQ(fl[3], "000123");
  EXPECT_EQ(fl[4], std::string("01") + DC4 + "199");
  EXPECT_EQ(fl[5], "012340");
  EXPECT_EQ(fl[6], "000001234");
  EXPECT_EQ(fl[7], "000000");
  EXPECT_EQ(fl[8], std::string(1, VT) + "m01");
}

TEST(H24Build, ReversalPreauthAndControlFrames) {
  set_nsm(12);
  set_related_op_code("000");
  auto rev = fields(body_of(h24_build_ingenico_msg(KIND_REVERSAL, 55, 50)));
  ASSERT_EQ(rev.size(), 9u);
  EXPECT_EQ(rev[0], "01600S19KorvantaCPAP");
  EXPECT_EQ(rev[3], "000055");
  EXPECT_EQ(rev[5], "001000");  // fixed, whatever the amount
  EXPECT_EQ(rev[6], "000005000");
  EXPECT_EQ(rev[8], "");  // no VT field

  auto pre = fields(body_of(h24_build_ingenico_msg(KIND_PREAUTH, 999, 50)));
  EXPECT_EQ(pre[0], "01600S19KorvantaCPP");
  EXPECT_EQ(pre[3], "000");  // the related operation code, not an operation number
  EXPECT_EQ(pre[5], "050000");

  std::string ack = h24_build_ack();
  EXPECT_EQ(ack, std::string("\x02" "0005" "01\x06" "0\x03", 10));
  EXPECT_EQ(h24_build_msg(KIND_ACK), ack);

  EXPECT_EQ(fields(body_of(h24_build_msg(KIND_LAST_OPERATION)))[0], "01600I19KorvantaCPC");
  auto rc = fields(body_of(h24_build_msg(KIND_REFUSAL_CLOSE)));
  EXPECT_EQ(rc[0], "01600S19KorvantaCPRC");
  EXPECT_EQ(rc[4], std::string("00") + VT + "gTP");
  EXPECT_EQ(fields(body_of(h24_build_msg(KIND_CANCEL)))[0], "01600R19KorvantaCPL");
  EXPECT_EQ(fields(body_of(h24_build_terminal_information()))[0], "01600I19KorvantaCPT");
}

TEST(H24Build, ReferenceIsTenDigitsBelowNineAndRepeatsWithinASecond) {
  std::string a = h24_random_operation_number();
  std::string b = h24_random_operation_number();
  ASSERT_EQ(a.size(), 10u);
  for (char c : a) EXPECT_TRUE(c >= '0' && c <= '8') << a;
  // Two calls in one second almost always share the second; allow the edge.
  if (a != b) {
    EXPECT_EQ(h24_random_operation_number(), h24_random_operation_number());
  }
}

TEST(H24Build, ValuesThatDoNotFitAreNeverSent) {
  set_nsm(1);
  struct Case {
    int kind;
    int32_t opn;
    double amount;
    bool sent;
  } cases[] = {
      {KIND_SALE, 1, 999.99, true},      {KIND_SALE, 1, 1000.00, false},
      {KIND_PREAUTH, 0, 1000.00, false}, {KIND_SALE, 1, -0.01, false},
      {KIND_SALE, 1, NAN, false},        {KIND_SALE, 1, INFINITY, false},
      {KIND_SALE, 1000000, 1, false},    {KIND_SALE, -1, 1, false},
      {KIND_REVERSAL, 1, 1000.00, true}, {KIND_REVERSAL, 1, 10000000.00, false},
      {4, 1, 1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(!h24_build_ingenico_msg(c.kind, c.opn, c.amount).empty(), c.sent)
        << c.kind << " " << c.opn << " " << c.amount;
  set_nsm(1000000);
  EXPECT_TRUE(h24_build_ingenico_msg(KIND_SALE, 1, 1).empty());
  EXPECT_TRUE(h24_build_msg(KIND_CANCEL).empty());
  set_nsm(0);
}

TEST(H24Fields, AnswerPositionsAndStores) {
  std::string f(100, ' ');
  f[0] = STX;
  f.replace(35, 6, "000042");
  f.replace(86, 4, "0042");
  set_nsm_from_field(f);
  EXPECT_EQ(get_nsm(), 42);
  // The trade number overlaps the NSM's place: it comes in another answer.
  std::string info(100, ' ');
  info.replace(39, 7, "1234567");
  set_trade_number_from_info(info);
  EXPECT_EQ(get_trade_number(), 1234567);
  set_preauth_answer_code(f);
  EXPECT_EQ(get_preauth_answer_code(), 42);
  EXPECT_EQ(h24_pay_field(42), "PAY:0042");
  // Short answers read as empty fields.
  EXPECT_EQ(h24_get_field("abc", 35, 6), "");
  EXPECT_EQ(h24_get_field(std::string("ab\0cd", 5), 0, 5), "ab");
  EXPECT_EQ(h24_to_int("12x4"), 12);
  EXPECT_EQ(h24_byte("abc", 7), '\0');
}

TEST(H24Framer, SplitMergedAndGarbageFramesAreEachHandledOnce) {
  std::string ack = h24_build_ack();
  std::string sale;
  set_nsm(3);
  sale = h24_build_ingenico_msg(KIND_SALE, 1, 1);
  struct Case {
    const char *name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
  } cases[] = {
      {"whole", {ack}, {ack}},
      {"split", {ack.substr(0, 3), ack.substr(3, 4), ack.substr(7)}, {ack}},
      {"merged", {ack + sale + ack}, {ack, sale, ack}},
      {"garbage before", {"xx\x05yy" + ack}, {ack}},
      {"no ETX", {std::string("\x02" "0003" "abc") + ack}, {ack}},
      {"bad length", {std::string("\x02" "00x5") + ack}, {ack}},
      {"too long", {std::string("\x02" "1024") + std::string(1024, 'a') + ack}, {ack}},
      {"zero length", {std::string("\x02" "0000") + ack}, {ack}},
  };
  for (const Case &c : cases) {
    Framer fr;
    std::vector<std::string> got;
    for (const std::string &r : c.reads) {
      fr.feed(r);
      std::string f;
      while (fr.next(f)) got.push_back(f);
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(fr.buffered(), 0u) << c.name;
  }
}

TEST(H24Framer, RunsOfGarbageAreCountedOnceAndFramesAroundThemKept) {
  const std::string ack = h24_build_ack();
  struct Case {
    const char *name;
    std::string garbage;
  } cases[] = {
      {"STX flood", std::string(1u << 20, '\x02')},
      {"huge length fields", [] {
         std::string s;
         for (int i = 0; i < 20000; i++) s += "\x02" "9999";
         return s;
       }()},
      {"longest frame without ETX", std::string("\x02" "1023") + std::string(1023, 'a')},
      {"digits and STX", [] {
         std::string s;
         for (int i = 0; i < 50000; i++) s += "\x02" "00";
         return s;
       }()},
  };
  for (const Case &c : cases) {
    Framer fr;
    std::string f;
    fr.feed(ack);
    ASSERT_TRUE(fr.next(f)) << c.name;
    // fed in reads of 64 KiB, as the link brings them
    for (size_t at = 0; at < c.garbage.size(); at += 65536) {
      fr.feed(std::string_view(c.garbage).substr(at, 65536));
      EXPECT_FALSE(fr.next(f)) << c.name;
    }
    EXPECT_LE(fr.buffered(), kMaxFrame + 5) << c.name;
    fr.feed(ack);
    ASSERT_TRUE(fr.next(f)) << c.name;
    EXPECT_EQ(f, ack) << c.name;
    EXPECT_EQ(fr.skipped(), 0u) << c.name;  // reported with the frame
    EXPECT_EQ(fr.buffered(), 0u) << c.name;
  }

  // a run still going on is counted until it is reported
  Framer fr;
  std::string f;
  fr.feed(std::string(1000, 'x'));
  EXPECT_FALSE(fr.next(f));
  EXPECT_EQ(fr.skipped(), 1000u);
  fr.report();
  EXPECT_EQ(fr.skipped(), 0u);
  fr.feed("\x02" "00");
  EXPECT_FALSE(fr.next(f));
  fr.clear();
  EXPECT_EQ(fr.skipped(), 0u);
  EXPECT_EQ(fr.buffered(), 0u);

  // many frames in one read all come out
  std::string many;
  for (int i = 0; i < 100000; i++) many += ack;
  fr.feed(many);
  int n = 0;
  while (fr.next(f)) n++;
  EXPECT_EQ(n, 100000);
}

