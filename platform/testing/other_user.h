// Running a program as another local user. That user may be unable to reach
// this build's tree or the sources (a clone under root's home, say): what it
// runs is then run from a copy in a folder every user may read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// file itself when every user may read it and enter each folder above it;
// else a copy of it, readable and executable by every user, in a folder of
// this test program (under the temporary directory, removed at its end) that
// every user may enter. A file is copied once.
std::string reachable_copy(const std::string &file);

// The command line that runs argv as uid:gid (setpriv), with groups as its
// supplementary groups (none when empty); its program, argv[0], as
// reachable_copy() gives it when argv[0] is a path. A file the program reads
// (a script) goes through reachable_copy() by the caller.
std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string> &argv,
                                 const std::vector<gid_t> &groups = {});

}  // namespace testkit
