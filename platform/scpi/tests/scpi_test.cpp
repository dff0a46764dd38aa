// The parser seen from a client: what a line writes back, and what lands in
// the error queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scpi.h"

namespace {

const scpi::Choice kPins[] = {{"config3", 4}, {"lockpositionleft", 16}};

struct Fixture {
  scpi::Context ctx;
  std::string out;
  std::vector<int16_t> reported;
  int srq = 0;
  std::string text;
  int32_t i = 0;
  std::string last;

  Fixture() {
    scpi::Interface iface;
    iface.write = [this](scpi::Context &, std::string_view s) {
      out += s;
      return s.size();
    };
    iface.error = [this](scpi::Context &, int16_t e) { reported.push_back(e); };
    iface.control = [this](scpi::Context &, scpi::Control c, uint16_t) {
      if (c == scpi::Control::srq) srq++;
      return -1;
    };
    auto cmds = scpi::common_commands();
    cmds.push_back({"DIG:PIN", [this](scpi::Context &c) {
                      last = "set";
                      if (!scpi::param_choice(c, kPins, i, true)) return scpi::Result::error;
                      return scpi::Result::ok;
                    }});
    cmds.push_back({"DIG:PIN?", [this](scpi::Context &c) {
                      last = "get";
                      if (!scpi::param_choice(c, kPins, i, true)) return scpi::Result::error;
                      scpi::result_int32(c, i);
                      return scpi::Result::ok;
                    }});
    cmds.push_back({"TST:RS485?", [this](scpi::Context &c) {
                      last = "rs485";
                      scpi::result_text(c, "ok");
                      return scpi::Result::ok;
                    }});
    cmds.push_back({"*OPT?", [](scpi::Context &c) {
                      scpi::result_text(c, "unknown");
                      return scpi::Result::error;
                    }});
    cmds.push_back({"GET:SETTING", [](scpi::Context &c) {
                      std::string a, b;
                      if (!scpi::param_text(c, a, 63, true) || !scpi::param_text(c, b, 7, true))
                        return scpi::Result::error;
                      scpi::result_text(c, a);
                      scpi::result_text(c, b);
                      return scpi::Result::ok;
                    }});
    cmds.push_back({"NUM", [this](scpi::Context &c) {
                      uint32_t u = 0;
                      double d = 0;
                      if (!scpi::param_int32(c, i, true) || !scpi::param_uint32(c, u, true))
                        return scpi::Result::error;
                      if (!scpi::param_double(c, d, false) && c.cmd_error) return scpi::Result::error;
                      scpi::result_int32(c, i);
                      scpi::result_raw(c, std::to_string(u));
                      scpi::result_double(c, d);
                      return scpi::Result::ok;
                    }});
    cmds.push_back({"TST:UID?", [this](scpi::Context &) {
                      last = "uid";
                      return scpi::Result::later;
                    }});
    cmds.push_back({"FAIL", [](scpi::Context &) { return scpi::Result::error; }});
    const std::string idn[4] = {"7J2001000001", "mennekesleft", "", "1.2.3"};
    scpi::init(ctx, cmds, iface, idn, 1000, 17);
  }

  // Runs a line; returns what it wrote.
  std::string run(const std::string &line) {
    out.clear();
    scpi::input(ctx, line + "\r\n");
    return out;
  }
};

TEST(ScpiTest, HeadersMatchShortLongAndWholeForms) {
  struct Case {
    const char *pattern, *header;
    bool match;
  } cases[] = {
      {"SYSTem:ERRor[:NEXT]?", "SYST:ERR?", true},
      {"SYSTem:ERRor[:NEXT]?", "system:error:next?", true},
      {"SYSTem:ERRor[:NEXT]?", "SYSTE:ERR?", false},
      {"SYSTem:ERRor[:NEXT]?", "SYST:ERR", false},
      {"SYSTem:ERRor[:NEXT]?", "SYST:ERR:NEX?", false},
      {"STATus:QUEStionable[:EVENt]?", "stat:ques:even?", true},
      {"DIG:PIN", "DIG:PIN?", false},
      {"DIG:PIN?", "dig:pin?", true},
      {"TST:RS485?", "tst:rs485?", true},
      {"TST:SPI_METER?", "TST:SPI_METER?", true},
      {"TST:SPI_METER?", "TST:SPI?", false},
      {"STATUS:WARNINGS?", "STAT:WARNINGS?", false},
      {"*OPT?", "*opt?", true},
      {"*OPT?", "*OPT", false},
      {"*OPT?", "OPT?", false},
      {"SYSTem:ERRor:COUNt?", "SYST::COUN?", false},
  };
  for (const auto &c : cases) EXPECT_EQ(scpi::header_matches(c.pattern, c.header), c.match) << c.pattern << " / " << c.header;
}

TEST(ScpiTest, FirstMatchWinsAndUnknownHeaderQueuesMinus113) {
  Fixture f;
  EXPECT_EQ(f.run("dig:pin? CONFIG3"), "4\r\n");
  EXPECT_EQ(f.last, "get");
  EXPECT_EQ(f.run("DIG:PIN config3"), "");
  EXPECT_EQ(f.last, "set");
  EXPECT_EQ(f.run("SYSTE:ERR?"), "");
  EXPECT_EQ(f.reported, std::vector<int16_t>{-113});
  EXPECT_EQ(f.run("SYST:ERR?"), "-113,\"Undefined header\"\r\n");
  EXPECT_EQ(f.run("system:error:next?"), "0,\"No error\"\r\n");
  EXPECT_EQ(f.run("*IDN?"), "7J2001000001,mennekesleft,,1.2.3\r\n");
  EXPECT_EQ(f.run("SYST:VERS?"), "1999.0\r\n");
  EXPECT_EQ(f.run(""), "");
}

// The look-up of the command a line names, as the server uses it to tell a
// command from silence: it agrees with what input() runs (-113 exactly when
// a non-blank line names no command).
TEST(ScpiTest, FindCommandNamesWhatInputRuns) {
  struct Case {
    const char *line;
    const char *pattern;  // the command found, nullptr for none
    const char *header;   // the header seen
  } cases[] = {
      {"*IDN?\r\n", "*IDN?", "*IDN?"},
      {" \t *IDN?\r\n", "*IDN?", "*IDN?"},
      {"dig:pin? CONFIG3\r\n", "DIG:PIN?", "dig:pin?"},
      {"DIG:PIN\tconfig3", "DIG:PIN", "DIG:PIN"},
      {"tst:rs485?\r\n", "TST:RS485?", "tst:rs485?"},
      {"SYST:ERR?\r\n", "SYSTem:ERRor[:NEXT]?", "SYST:ERR?"},
      {"stat:ques:even? \r\n", "STATus:QUEStionable[:EVENt]?", "stat:ques:even?"},
      {"SYSTE:ERR?\r\n", nullptr, "SYSTE:ERR?"},
      {"*OPT\r\n", nullptr, "*OPT"},
      {"  DIG:PIN:X? config3\r\n", nullptr, "DIG:PIN:X?"},
      {"\r\n", nullptr, ""},
      {" \t \r\n", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    Fixture f;
    std::string_view header = "unset";
    const scpi::Command *cmd = scpi::find_command(f.ctx, c.line, &header);
    EXPECT_EQ(cmd ? cmd->pattern : "none", c.pattern ? c.pattern : "none");
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(scpi::find_command(f.ctx, c.line), cmd);
    scpi::input(f.ctx, c.line);
    bool undefined = std::find(f.reported.begin(), f.reported.end(), scpi::ERR_UNDEFINED_HEADER) != f.reported.end();
    EXPECT_EQ(undefined, cmd == nullptr && *c.header != '\0');
  }
}

TEST(ScpiTest, ParametersAndTheirErrors) {
  Fixture f;
  EXPECT_EQ(f.run("GET:SETTING 'it''s',\"a\"\"b\""), "\"it's\",\"a\"\"b\"\r\n");
  EXPECT_EQ(f.run("GET:SETTING '{\"remote_auth\": false, \"a\": [1,2]}',x"),
            "\"{\"\"remote_auth\"\": false, \"\"a\"\": [1,2]}\",\"x\"\r\n");
  EXPECT_EQ(f.run("NUM -5, 7 ,2.5e1"), "-5,7,25\r\n");
  EXPECT_EQ(f.run("NUM 3,4"), "3,4,0\r\n");
  struct Case {
    const char *line;
    int16_t error;
  } cases[] = {
      {"DIG:PIN?", -109},                      // missing
      {"GET:SETTING a", -109},                 // second missing
      {"DIG:PIN? 'config3'", -104},            // a quoted choice
      {"NUM abc,1", -104},                     // text for a number
      {"NUM 1.5,1", -104},                     // fraction for an integer
      {"DIG:PIN? config9", -224},              // unknown choice
      {"NUM 1,-1", -224},                      // negative unsigned
      {"NUM 3000000000,1", -224},              // beyond int32
      {"GET:SETTING a,12345678", -224},        // text over its bound
      {"DIG:PIN? config3,4", -108},            // left unread
      {"TST:RS485? 1", -108},
      {"GET:SETTING 'open,x", -151},           // no closing quote
      {"GET:SETTING a b,c", -102},             // no comma
      {"FAIL", -200},                          // failed without an error of its own
  };
  for (const auto &c : cases) {
    f.reported.clear();
    f.run(c.line);
    EXPECT_EQ(f.reported, std::vector<int16_t>{c.error}) << c.line;
  }
  // a failing command that wrote an answer: the answer, then the line end
  f.reported.clear();
  EXPECT_EQ(f.run("*opt?"), "\"unknown\"\r\n");
  EXPECT_EQ(f.reported, std::vector<int16_t>{-200});
}

TEST(ScpiTest, ErrorQueueOverflowAndRegisters) {
  Fixture f;
  for (int n = 0; n < 18; n++) f.run("NOPE");
  EXPECT_EQ(f.reported.size(), 18u);  // every push is reported
  EXPECT_EQ(f.run("SYST:ERR:COUN?"), "17\r\n");
  EXPECT_EQ(f.run("*STB?"), "4\r\n");  // error available
  for (int n = 0; n < 16; n++) EXPECT_EQ(f.run("SYST:ERR?"), "-113,\"Undefined header\"\r\n");
  EXPECT_EQ(f.run("SYST:ERR?"), "-350,\"Queue overflow\"\r\n");
  EXPECT_EQ(f.run("SYST:ERR?"), "0,\"No error\"\r\n");
  EXPECT_EQ(f.run("*STB?"), "0\r\n");

  EXPECT_EQ(f.run("*ESR?"), "32\r\n");  // command errors, read and cleared
  EXPECT_EQ(f.run("*ESR?"), "0\r\n");
  f.run("*ESE 32");
  f.run("*SRE 32");
  EXPECT_EQ(f.run("*ESE?"), "32\r\n");
  EXPECT_EQ(f.srq, 0);
  f.run("FAIL");  // execution error: not enabled in ESE
  EXPECT_EQ(f.run("*STB?"), "4\r\n");
  f.run("NOPE");  // command error: summary bit and service request
  EXPECT_EQ(f.run("*STB?"), "100\r\n");
  EXPECT_EQ(f.srq, 1);
  f.run("*CLS");
  EXPECT_EQ(f.run("*STB?"), "0\r\n");
  EXPECT_EQ(f.run("SYST:ERR:COUN?"), "0\r\n");
  EXPECT_EQ(f.run("*OPC?"), "1\r\n");
  f.run("*OPC");
  EXPECT_EQ(f.run("*ESR?"), "1\r\n");
  f.run("STAT:QUES:ENAB 12");
  EXPECT_EQ(f.run("STATus:QUEStionable:ENABle?"), "12\r\n");
  f.run("STAT:PRES");
  EXPECT_EQ(f.run("STAT:QUES:ENAB?"), "0\r\n");
  EXPECT_EQ(f.run("STAT:QUES?"), "0\r\n");
  EXPECT_EQ(f.run("*TST?"), "0\r\n");
}

TEST(ScpiTest, LaterAnswerHoldsFollowingInput) {
  Fixture f;
  EXPECT_EQ(f.run("TST:UID?"), "");
  EXPECT_TRUE(scpi::busy(f.ctx));
  EXPECT_EQ(f.run("TST:RS485?"), "");  // held
  EXPECT_EQ(f.last, "uid");
  f.out.clear();
  scpi::result_text(f.ctx, "ok");
  scpi::complete(f.ctx, true);
  EXPECT_EQ(f.out, "\"ok\"\r\n\"ok\"\r\n");
  EXPECT_EQ(f.last, "rs485");
  EXPECT_FALSE(scpi::busy(f.ctx));

  // a failed later answer without output: only the error
  f.run("TST:UID?");
  f.reported.clear();
  f.out.clear();
  scpi::complete(f.ctx, false);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.reported, std::vector<int16_t>{-200});

  // held input is bounded
  f.run("TST:UID?");
  f.reported.clear();
  scpi::input(f.ctx, std::string(2000, 'x') + "\r\n");
  EXPECT_EQ(f.reported, std::vector<int16_t>{-363});
  scpi::complete(f.ctx, true);

  // held lines dropped (their client left): only the running command ends
  f.run("TST:UID?");
  f.run("TST:RS485?");
  f.last.clear();
  scpi::drop_held(f.ctx);
  EXPECT_TRUE(scpi::busy(f.ctx));
  scpi::complete(f.ctx, true);
  EXPECT_EQ(f.last, "");
  EXPECT_FALSE(scpi::busy(f.ctx));
}

}  // namespace
