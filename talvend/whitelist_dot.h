// Reading the DOT files of the authorization lists into a plain form: the
// nodes in the order the file creates them, their three attributes and the
// head of each node's first outgoing edge.
//
// Two readers give the same result: a fast one for files of the form the
// lists are written in (it declines anything else), and the graph library's
// for every other DOT file.
#pragma once

#include <string>
#include <vector>

struct dot_node {
  std::string name;
  std::string uid, expirydate, status;  // "" when unset
  // The head of the node's first outgoing edge in the library's order (the
  // head made first), -1 for none.
  int first_out = -1;
};

struct dot_graph {
  bool directed = true, strict = false;
  std::string listversion;  // "" when unset
  std::vector<dot_node> nodes;
};

// 1 with the graph read; 0 when the text holds something this reader does
// not take (then the graph library decides).
int dot_read_fast(const std::string &text, dot_graph &out);
// 1 with the graph read, 0 for a text the graph library refuses (its error
// is logged as one line).
int dot_read_cgraph(const std::string &text, dot_graph &out);
// The graph library reports one error in several pieces: dot_collect_errors
// gathers them, dot_log_errors logs what was gathered as one line.
void dot_collect_errors();
void dot_log_errors();
