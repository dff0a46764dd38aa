// The unread records of a spool directory as tests/tools/spool-dump prints
// them (one JSON line each), for tests that check what a spool holds without
// the daemon's own reader.
#pragma once

#include <string>
#include <vector>

#include "testing.h"

inline std::vector<std::string> spool_dump(testkit::TempRoot &root, const std::string &dir) {
  testkit::Process p;
  std::string out = root.unique("dump.");
  testkit::Process::Options o;
  o.out = out;
  o.err = out + ".err";
  EXPECT_TRUE(p.start({"/usr/bin/python3", STATION_SOURCE_DIR "/tests/tools/spool-dump", dir}, o));
  p.wait();
  EXPECT_EQ(testkit::slurp(out + ".err"), "");
  std::vector<std::string> lines;
  std::string text = testkit::slurp(out), line;
  for (char ch : text) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  return lines;
}
