// Access lists: as user nobody (the tests run as root in CI) every action is
// refused that no list grants, a granted entry lets exactly that through,
// registrations are bounded per client and per user, and root keeps doing
// everything.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "acl.h"
#include "broker.h"
#include "bus_fixture.h"

namespace {

using namespace bustest;

// Stand-ins for the objects a local user must not reach.
const char *kObjects = R"({"objects":[
  {"name":"uci","methods":{"get":[],"set":[],"commit":[]}},
  {"name":"file","methods":{"exec":[],"read":[]}},
  {"name":"system","methods":{"board":[],"reboot":[]}},
  {"name":"talvend","methods":{"get_status":[],"remove_logged_msg":[]}},
  {"name":"talvend.sub","methods":{"get_status":[]}},
  {"name":"7J2001000001.mennekes","methods":{"get_fsm":[],"set_fsm":[]}}],
  "listen":["*"]})";

// Everything, for another user than nobody.
const char *kOtherUser = R"({"user":"daemon","access":{"*":{"methods":["*"]}},
  "send":["*"],"listen":["*"],"subscribe":["*"],"publish":["*"]})";

// Sets a variable of the environment while it lives.
struct ScopedEnv {
  std::string name, old;
  bool had;
  ScopedEnv(const std::string &n, const std::string &value) : name(n), had(getenv(n.c_str()) != nullptr) {
    if (had) old = getenv(n.c_str());
    setenv(n.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

class Acl : public Bus {
 protected:
  uid_t nobody = 65534;
  gid_t nogroup = 65534;
  std::string acl_dir = root.path("usr/share/acl.d");

  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody = pw->pw_uid;
    nogroup = pw->pw_gid;
    // the way down to the socket is open to others, as a real /var/run is
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    write_acl("other.json", kOtherUser);
    // the broker's refusals are warnings; it frees what it frees at once
    // (with the sanitizers too), so that its resident memory tells
    const char *asan = getenv("ASAN_OPTIONS");
    ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    ScopedEnv level("LIBLOG_LEVEL", "info");
    Bus::SetUp();
  }

  void write_acl(const std::string &name, const std::string &text, mode_t mode = 0644) {
    std::string f = root.write("usr/share/acl.d/" + name, text);
    ASSERT_EQ(chmod(f.c_str(), mode), 0);
  }

  // SIGHUP: the broker reads the lists again.
  void reload(int entries) {
    int before = testkit::count(broker.log(), "access list entries from");
    kill(broker.pid(), SIGHUP);
    ASSERT_TRUE(wait_log(root.path("ubusd.err"), "access list entries from", before + 1)) << broker.log();
    EXPECT_NE(broker.log().find(std::to_string(entries) + " access list entries from " + acl_dir), std::string::npos)
        << broker.log();
  }

  // Connections made with nobody's effective ids, and no supplementary
  // group, carry them to the broker.
  template <typename F>
  auto as_nobody(F f) {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    EXPECT_EQ(getgroups(static_cast<int>(groups.size()), groups.data()), static_cast<int>(groups.size()));
    EXPECT_EQ(setgroups(0, nullptr), 0);
    EXPECT_EQ(setegid(nogroup), 0);
    EXPECT_EQ(seteuid(nobody), 0);
    auto r = f();
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
    EXPECT_EQ(setgroups(groups.size(), groups.data()), 0);
    return r;
  }

  // The tool run as nobody.
  testkit::Run tool_as_nobody(const std::vector<std::string> &args) {
    return tool_as(root, nobody, nogroup, sock, args);
  }

  int refusals() { return testkit::count(broker.log(), "refused by the access lists"); }
};

// What a local user could do: as nobody each is refused with OpenWrt's
// answer and one broker line, and reaches no object (an object no list
// names does not exist for nobody); root does each as before.
TEST_F(Acl, NobodyIsRefusedWhatRootMayDo) {
  testkit::BusPeer &objects = peer(kObjects);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string set = R"({"config":"talvend","section":"internal","values":{"backend_url":"ws://evil"}})";
  const std::string exec = R"({"command":"id"})";
  const std::string tag = R"({"uid":"04A1B2C3","type":1})";
  // an object hidden from nobody is not found, as one that does not exist
  const std::string none = "Command failed: Not found\n";
  const std::vector<Case> cases = {
      {{"call", "uci", "set", set}, 4, none},
      {{"call", "uci", "commit", R"({"config":"talvend"})"}, 4, none},
      {{"call", "uci", "get", R"({"config":"skyrelay"})"}, 4, none},
      {{"call", "7J2001000001.mennekes", "set_fsm", R"({"state":"charging"})"}, 4, none},
      {{"call", "file", "exec", exec}, 4, none},
      {{"call", "talvend", "remove_logged_msg", R"({"sn":"7J2001000001","count":"all"})"}, 4, none},
      {{"-S", "call", "file", "exec", exec}, 4, ""},
      {{"send", "rfid.tag", tag}, 6, "Command failed: Permission denied\n"},
      {{"listen"}, 255, "Error while registering for event '*': Permission denied\n"},
      {{"listen", "rfid.tag"}, 255, "Error while registering for event 'rfid.tag': Permission denied\n"},
      {{"subscribe", "talvend"}, 255, "Error while registering for event 'talvend': Not found\n"},
      {{"wait_for", "talvend"}, 6, "Command failed: Permission denied\n"},
  };
  for (const Case &c : cases) {
    testkit::Run r = tool_as_nobody(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  EXPECT_EQ(refusals(), static_cast<int>(cases.size())) << broker.log();
  EXPECT_NE(broker.log().find("(uid " + std::to_string(nobody) +
                              "): look-up of \"uci\" refused by the access lists"),
            std::string::npos)
      << broker.log();
  // a listing shows nobody none of them; by name or pattern they are not
  // found, as names no object has
  for (const Case &c : std::vector<Case>{{{"list"}, 0, ""},
                                         {{"-v", "list"}, 0, ""},
                                         {{"list", "talvend"}, 4, none},
                                         {{"list", "t*"}, 4, none},
                                         {{"list", "nothing"}, 4, none},
                                         {{"list", "nothing*"}, 4, none}}) {
    testkit::Run r = tool_as_nobody(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  testkit::Run r;

  // nothing reached an object or a listener
  EXPECT_EQ(testkit::count(objects.log(), "\"type\":\"call\""), 0) << objects.log();
  EXPECT_EQ(testkit::count(objects.log(), "rfid.tag"), 0) << objects.log();

  // root: each goes through
  for (const Case &c : cases) {
    if (c.args[0] != "call" && c.args[0] != "send") continue;
    r = tool(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
  }
  EXPECT_TRUE(objects.wait_log("\"type\":\"call\"", 6)) << objects.log();
  EXPECT_TRUE(objects.wait_log("\"event\":\"rfid.tag\"")) << objects.log();
  testkit::Process listener;
  std::string out = root.path("listen.out");
  ASSERT_TRUE(broker.spawn_tool(listener, {"listen", "rfid.tag"}, out));
  bus::Context c;
  connect(c);
  bus::Blob m;
  m.add_string("uid", "04A1B2C3");
  ASSERT_TRUE(testkit::wait_until([&] {
    c.send_event("rfid.tag", m, true);
    return testkit::count(slurp(out), "rfid.tag") > 0;
  }));
  // and one for the listing of "talvend" by its name
  EXPECT_EQ(refusals(), static_cast<int>(cases.size()) + 1);
}

// A granted entry lets exactly that through, by user or by group, and a
// listing shows exactly what may be called; an object without an "access"
// entry does not exist for the client, a method it may not call is refused;
// a file that others may write grants nothing; SIGHUP reads the lists again.
TEST_F(Acl, GrantedEntriesLetExactlyThatThrough) {
  testkit::BusPeer &objects = peer(kObjects);
  write_acl("nobody.json", R"({"user":"nobody",
    "access":{"talvend":{"methods":["get_status"]},"7J2001000001.*":{"methods":["get_fsm"]}},
    "send":["hmi.start_button"],"listen":["7J2001000001.*"],"subscribe":["talvend"],"publish":["nobody.*"]})");
  const group *gr = getgrgid(nogroup);
  ASSERT_NE(gr, nullptr);
  write_acl("nogroup.json", std::string(R"({"group":")") + gr->gr_name + R"(","access":{"system":{"methods":["board"]}}})");
  // whoever may write a list could grant himself anything
  const char *all = R"({"user":"nobody","access":{"*":{"methods":["*"]}},"send":["*"],"listen":["*"],
    "subscribe":["*"],"publish":["*"]})";
  write_acl("open.json", all, 0666);
  write_acl("mine.json", all);
  ASSERT_EQ(chown(root.path("usr/share/acl.d/mine.json").c_str(), nobody, nogroup), 0);
  write_acl("broken.json", R"({"user":"nobody","send":"*"})");
  reload(3);
  for (const std::string &f : {std::string("open.json: its mode 0666 lets its group write it and others write it; "
                                           "skipped"),
                               "mine.json: its owner is nobody (uid " + std::to_string(nobody) + "), not root",
                               std::string("broken.json: \"send\" is malformed")})
    EXPECT_NE(broker.log().find(f), std::string::npos) << f << "\n" << broker.log();

  bus::Context c;
  ASSERT_EQ(as_nobody([&] { return c.connect(sock); }), bus::STATUS_OK);
  std::vector<std::string> seen;
  auto on_event = [&](bus::Context &, const std::string &ev, const bus::Blob &) { seen.push_back(ev); };
  bus::Object mine{.name = "nobody.svc", .type = "", .methods = {}, .on_subscribe = {}};
  bus::Object theirs{.name = "talvend2", .type = "", .methods = {}, .on_subscribe = {}};
  enum Op { CALL, SEND, LISTEN, SUBSCRIBE, PUBLISH };
  struct Case {
    Op op;
    std::string name, method;
    int want;
  };
  // a method not granted on an object nobody sees is refused and a
  // subscription not granted is not found, as OpenWrt's broker answers;
  // events not granted are refused; an object of which nothing is granted
  // does not exist
  const int ok = bus::STATUS_OK, no = bus::STATUS_PERMISSION_DENIED, none = bus::STATUS_NOT_FOUND;
  const std::vector<Case> cases = {
      {CALL, "talvend", "get_status", ok},
      {CALL, "talvend", "remove_logged_msg", no},
      {CALL, "talvend.sub", "get_status", none},
      {CALL, "7J2001000001.mennekes", "get_fsm", ok},
      {CALL, "7J2001000001.mennekes", "set_fsm", no},
      {CALL, "system", "board", ok},  // by group
      {CALL, "system", "reboot", no},
      {CALL, "uci", "get", none},
      {CALL, "file", "exec", none},
      {SEND, "hmi.start_button", "", ok},
      {SEND, "hmi.start_buttons", "", no},
      {SEND, "rfid.tag", "", no},
      {LISTEN, "7J2001000001.fsm", "", ok},
      {LISTEN, "7J2001000001.*", "", ok},
      {LISTEN, "7J*", "", no},
      {LISTEN, "*", "", no},
      {LISTEN, "rfid.tag", "", no},
      {SUBSCRIBE, "talvend", "", ok},
      {SUBSCRIBE, "7J2001000001.mennekes", "", none},
      {SUBSCRIBE, "uci", "", none},
      {PUBLISH, "nobody.svc", "", ok},
      {PUBLISH, "talvend2", "", bus::STATUS_INVALID_ARGUMENT},
  };
  int denied = 0;
  for (const Case &k : cases) {
    int st = -1;
    uint32_t id = 0;
    switch (k.op) {
      case CALL:
        st = c.lookup_id(k.name, id);
        if (st == bus::STATUS_OK) st = c.invoke(id, k.method, {}, {}, 5000);
        break;
      case SEND: st = c.send_event(k.name, {}, true); break;
      case LISTEN: {
        int r = c.register_event_handler(k.name, on_event);
        st = r < 0 ? -r : 0;
        break;
      }
      case SUBSCRIBE:
        st = c.lookup_id(k.name, id);
        if (st == bus::STATUS_OK)
          st = c.subscribe(id, [](bus::Context &, uint32_t, const std::string &, const bus::Blob &) {});
        break;
      case PUBLISH: st = c.add_object(k.name == "nobody.svc" ? mine : theirs); break;
    }
    EXPECT_EQ(st, k.want) << k.name << " " << k.method;
    if (k.want != ok) denied++;
  }
  EXPECT_EQ(refusals(), denied) << broker.log();
  // the granted calls and the one granted event reached the peer, once each
  EXPECT_TRUE(objects.wait_log("\"event\":\"hmi.start_button\"")) << objects.log();
  EXPECT_EQ(testkit::count(objects.log(), "\"type\":\"call\""), 3) << objects.log();
  for (const char *m : {"\"get_status\"", "\"get_fsm\"", "\"board\""})
    EXPECT_EQ(testkit::count(objects.log(), m), 1) << m << "\n" << objects.log();
  EXPECT_EQ(testkit::count(objects.log(), "\"event\":\"hmi.start_buttons\""), 0);
  // the two granted patterns hear their event, the refused ones nothing: an
  // event only they would match comes first and is never seen
  bus::Context admin;
  connect(admin);
  ASSERT_EQ(admin.send_event("rfid.tag", {}, true), bus::STATUS_OK);
  ASSERT_EQ(admin.send_event("7J2001000001.fsm", {}, true), bus::STATUS_OK);
  EXPECT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"7J2001000001.fsm", "7J2001000001.fsm"}));
  // nobody's object serves root
  uint32_t id = 0;
  EXPECT_EQ(admin.lookup_id("nobody.svc", id), bus::STATUS_OK);
  // an object no entry names stays unknown when called by its number
  ASSERT_EQ(admin.lookup_id("uci", id), bus::STATUS_OK);
  EXPECT_EQ(c.invoke(id, "get", {}, {}, 5000), bus::STATUS_NOT_FOUND);
  EXPECT_EQ(c.subscribe(id, [](bus::Context &, uint32_t, const std::string &, const bus::Blob &) {}),
            bus::STATUS_NOT_FOUND);
  // the tool as nobody: what it may call, the rest unknown, as OpenWrt's
  struct ToolCase {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<ToolCase> tool_cases = {
      {{"list"}, 0, "7J2001000001.mennekes\nsystem\ntalvend\n", ""},
      {{"list", "-v"}, 0,
       "'7J2001000001.mennekes' @id\n\t\"get_fsm\":{}\n'system' @id\n\t\"board\":{}\n'talvend' @id\n"
       "\t\"get_status\":{}\n",
       ""},
      {{"list", "talvend*"}, 0, "talvend\n", ""},
      {{"list", "talvend.sub"}, 4, "", "Command failed: Not found\n"},
      {{"call", "talvend.sub", "get_status"}, 4, "", "Command failed: Not found\n"},
      {{"call", "talvend", "remove_logged_msg"}, 250, "",
       "Command failed: ubus call talvend remove_logged_msg (Permission denied)\n"},
      {{"call", "nothing", "get"}, 4, "", "Command failed: Not found\n"},
      {{"subscribe", "7J2001000001.mennekes"}, 255, "",
       "Error while registering for event '7J2001000001.mennekes': Not found\n"},
  };
  for (const ToolCase &k : tool_cases) {
    testkit::Run r = tool_as_nobody(k.args);
    EXPECT_EQ(r.code, k.code) << k.args[1];
    EXPECT_EQ(std::regex_replace(r.out, std::regex("@[0-9a-f]{8}"), "@id"), k.out) << k.args[1];
    EXPECT_EQ(r.err, k.err) << k.args[1];
  }
  c.disconnect();

  // the file removed and the lists read again: refused again
  ASSERT_EQ(unlink((acl_dir + "/nobody.json").c_str()), 0);
  reload(2);
  bus::Context again;
  ASSERT_EQ(as_nobody([&] { return again.connect(sock); }), bus::STATUS_OK);
  ASSERT_EQ(admin.lookup_id("talvend", id), bus::STATUS_OK);
  EXPECT_EQ(again.lookup_id("talvend", id), bus::STATUS_NOT_FOUND);
  EXPECT_EQ(again.invoke(id, "get_status", {}, {}, 5000), bus::STATUS_NOT_FOUND);
}

// The decisions OpenWrt's broker makes on the same files, for clients other
// than root: only a file of root:root that only root may write and others
// may not execute counts; a method is named exactly or by "*" (an object
// pattern ending in '*' stays a prefix); a file naming a user grants that
// user alone, whatever group it names, and one naming only a group grants
// its members by primary or supplementary group. An object of which nothing
// is granted is not found, as one that does not exist; a method not granted
// on an object the client sees is refused.
TEST_F(Acl, FilesAndNamesMatchAsOpenWrtsBroker) {
  testkit::BusPeer &objects = peer(R"({"objects":[{"name":"test","methods":{"echo":[],"ping":[]}}]})");
  ASSERT_TRUE(objects.wait_log("\"type\":\"ready\""));
  const group *users_group = getgrnam("users");
  ASSERT_NE(users_group, nullptr);
  const gid_t users = users_group->gr_gid;
  // another user than nobody, and than daemon, to whom other.json grants all
  const passwd *other_user = getpwnam("bin");
  ASSERT_NE(other_user, nullptr);
  const uid_t other = other_user->pw_uid;
  const gid_t other_gid = other_user->pw_gid;
  ASSERT_NE(other_gid, users);
  const std::string echo = R"({"user":"nobody","access":{"test":{"methods":["echo"]}}})";
  auto grant = [](const std::string &who, const std::string &methods) {
    return "{" + who + R"(,"access":{"test":{"methods":[)" + methods + "]}}}";
  };
  const std::string both = grant(R"("user":"nobody","group":"users")", R"("echo")");
  const std::string group_first = grant(R"("group":"users","user":"nobody")", R"("echo")");
  const std::string users_only = grant(R"("group":"users")", R"("echo")");
  // ok; a method not granted (the call's own answer); the object unknown
  const int ok = 0, method_denied = 250, unknown = 4;
  struct Case {
    std::string what, file;
    gid_t file_group;
    mode_t mode;
    bool read;  // the file counts
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string method;
    int code;
  };
  const std::vector<Case> cases = {
      {"root:root 0644 is read", echo, 0, 0644, true, nobody, nogroup, {}, "echo", ok},
      {"root:root 0600 is read", echo, 0, 0600, true, nobody, nogroup, {}, "echo", ok},
      {"root:nogroup 0644 is ignored", echo, nogroup, 0644, false, nobody, nogroup, {}, "echo", unknown},
      {"root:root 0645 is ignored", echo, 0, 0645, false, nobody, nogroup, {}, "echo", unknown},
      {"root:root 0664 is ignored", echo, 0, 0664, false, nobody, nogroup, {}, "echo", unknown},
      {"a method prefix grants nothing", grant(R"("user":"nobody")", R"("ec*")"), 0, 0644, true, nobody, nogroup, {},
       "echo", unknown},
      {"\"*\" grants every method", grant(R"("user":"nobody")", R"("*")"), 0, 0644, true, nobody, nogroup, {}, "ping",
       ok},
      {"an exact name only itself", echo, 0, 0644, true, nobody, nogroup, {}, "ping", method_denied},
      {"an object prefix still matches", R"({"user":"nobody","access":{"te*":{"methods":["echo"]}}})", 0, 0644, true,
       nobody, nogroup, {}, "echo", ok},
      {"group alone: a supplementary group counts", users_only, 0, 0644, true, nobody, nogroup, {users}, "echo", ok},
      {"group alone: the primary group counts", users_only, 0, 0644, true, other, users, {}, "echo", ok},
      {"group alone: not held, nothing", users_only, 0, 0644, true, nobody, nogroup, {}, "echo", unknown},
      {"group alone: another method not granted", users_only, 0, 0644, true, other, users, {}, "ping",
       method_denied},
      {"user and group: the user outside the group", both, 0, 0644, true, nobody, nogroup, {}, "echo", ok},
      {"user and group: the user inside the group", both, 0, 0644, true, nobody, nogroup, {users}, "echo", ok},
      {"user and group: another member, nothing", both, 0, 0644, true, other, other_gid, {users}, "echo", unknown},
      {"user and group: a member by primary group, nothing", both, 0, 0644, true, other, users, {}, "echo", unknown},
      {"user and group: neither, nothing", both, 0, 0644, true, other, other_gid, {}, "echo", unknown},
      {"group named first: the user alone", group_first, 0, 0644, true, other, other_gid, {users}, "echo", unknown},
      {"group named first: the user gets it", group_first, 0, 0644, true, nobody, nogroup, {}, "echo", ok},
      {"user and an unknown group: the user gets it",
       grant(R"("user":"nobody","group":"no-such-group")", R"("echo")"), 0, 0644, true, nobody, nogroup, {}, "echo",
       ok},
  };
  const std::string file = acl_dir + "/case.json";
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    write_acl("case.json", k.file, k.mode);
    ASSERT_EQ(chown(file.c_str(), 0, k.file_group), 0);
    reload(k.read ? 2 : 1);
    testkit::Run r = tool_as(root, k.uid, k.gid, sock, {"call", "test", k.method}, k.groups);
    EXPECT_EQ(r.code, k.code) << r.err;
    if (k.code == unknown) EXPECT_EQ(r.err, "Command failed: Not found\n");
    if (k.code == method_denied)
      EXPECT_EQ(r.err, "Command failed: ubus call test " + k.method + " (Permission denied)\n");
    // the listing shows the object exactly when something of it is granted
    r = tool_as(root, k.uid, k.gid, sock, {"list"}, k.groups);
    EXPECT_EQ(r.out, k.code == unknown ? "" : "test\n");
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
  // each ignored file with its cause
  const group *ng = getgrgid(nogroup);
  ASSERT_NE(ng, nullptr);
  for (const std::string &line : {"its group is " + std::string(ng->gr_name) + " (gid " + std::to_string(nogroup) +
                                      "), not root; skipped",
                                  std::string("its mode 0645 lets others execute it; skipped"),
                                  std::string("its mode 0664 lets its group write it; skipped")})
    EXPECT_NE(broker.log().find("case.json: " + line), std::string::npos) << line << "\n" << broker.log();
}

// A file that is not read says why in plain words, one line each, and the
// files beside it still count.
TEST_F(Acl, SkippedFilesSayWhy) {
  const std::string good = R"({"user":"nobody","access":{"test":{"methods":["echo"]}}})";
  write_acl("good.json", good);
  ASSERT_EQ(symlink((acl_dir + "/good.json").c_str(), (acl_dir + "/link.json").c_str()), 0);
  ASSERT_EQ(mkdir((acl_dir + "/dir.json").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((acl_dir + "/fifo.json").c_str(), 0644), 0);
  write_acl("owner.json", good);
  ASSERT_EQ(chown((acl_dir + "/owner.json").c_str(), nobody, 0), 0);
  write_acl("modes.json", good, 0667);
  write_acl("others.json", good, 0646);
  write_acl("syntax.json", R"({"user":"nobody","access":{"test":{"methods":["echo"]})");
  write_acl("array.json", R"([{"user":"nobody"}])");
  write_acl("field.json", R"({"user":"nobody","access":{"test":{"methods":"echo"}}})");
  write_acl("nouser.json", R"({"user":"no-such-user","access":{"test":{"methods":["echo"]}}})");
  write_acl("nogroup.json", R"({"group":"no-such-group","access":{"test":{"methods":["echo"]}}})");
  write_acl("anyone.json", R"({"access":{"test":{"methods":["echo"]}}})");
  write_acl("big.json", R"({"user":"nobody","x":")" + std::string(bus::Acl::kMaxFile, 'x') + "\"}");
  reload(2);  // other.json and good.json
  const std::string n = std::to_string(nobody);
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"link.json", "is a link, and links are not read; skipped"},
      {"dir.json", "is a directory, not a regular file; skipped"},
      {"fifo.json", "is a FIFO, not a regular file; skipped"},
      {"owner.json", "its owner is nobody (uid " + n + "), not root; skipped"},
      {"modes.json", "its mode 0667 lets its group write it, others write it and others execute it; skipped"},
      {"others.json", "its mode 0646 lets others write it; skipped"},
      {"syntax.json", "is not a valid JSON object; skipped"},
      {"array.json", "is not a valid JSON object; skipped"},
      {"field.json", "\"access\" is malformed; skipped"},
      {"nouser.json", "unknown user \"no-such-user\"; skipped"},
      {"nogroup.json", "unknown group \"no-such-group\"; skipped"},
      {"anyone.json", "names no \"user\" or \"group\"; skipped"},
      {"big.json", "is larger than " + std::to_string(bus::Acl::kMaxFile) + " bytes; skipped"},
  };
  const std::string log = broker.log();
  for (const auto &[file, why] : lines) {
    std::string line = "access list " + acl_dir + "/" + file + ": " + why;
    EXPECT_EQ(testkit::count(log, line), 1) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Too many levels"), std::string::npos) << log;
  EXPECT_EQ(testkit::count(log, "good.json"), 0) << log;
}

// Unlike OpenWrt's broker, which trusts uid 0 alone, ours also trusts its
// own user: a broker run without root rights (a sandboxed station) serves
// its daemons, which run as that user; whoever runs as the broker's user
// can stop or replace it anyway. Anyone else is held to the lists.
TEST_F(Acl, BrokersOwnUserIsTrusted) {
  const passwd *pw = getpwnam("daemon");
  ASSERT_NE(pw, nullptr);
  std::string own = root.path("own"), lists = root.path("own-acl");
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(mkdir(lists.c_str(), 0755), 0);
  std::string sock2 = own + "/ubus.sock", err = root.path("own.err");
  testkit::Process other;
  ASSERT_TRUE(other.start(testkit::as_user(pw->pw_uid, pw->pw_gid, {testkit::ubusd_program(), "-s", sock2, "-A", lists}),
                          {"", err, false, false}));
  ASSERT_TRUE(wait_log(err, "listening on")) << slurp(err);
  testkit::Run r = tool_as(root, pw->pw_uid, pw->pw_gid, sock2, {"send", "own.event", "{}"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = tool_as(root, nobody, nogroup, sock2, {"send", "own.event", "{}"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err, "Command failed: Permission denied\n");
  other.kill(SIGTERM);
  int st = other.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(err);
}

// Writes a whole frame; false when the connection is gone.
bool put_frame(int fd, uint16_t type, uint32_t seq, const bus::Blob &body) {
  std::string f = bus::proto::frame(type, seq, body);
  for (size_t off = 0; off < f.size();) {
    ssize_t w = write(fd, f.data() + off, f.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads STATUS frames until n came (or none for 30 s); their codes.
std::vector<int> statuses(int fd, size_t n) {
  std::vector<int> out;
  std::string buf;
  char chunk[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, testkit::kWaitMs) <= 0) break;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    size_t off = 0;
    while (buf.size() - off >= bus::proto::kHeader) {
      bus::proto::Header h = bus::proto::read_header(buf.data() + off);
      if (buf.size() - off - bus::proto::kHeader < h.len) break;
      if (h.type == bus::proto::STATUS) {
        bus::Blob b;
        b.assign(std::string_view(buf.data() + off + bus::proto::kHeader, h.len));
        out.push_back(static_cast<int>(bus::proto::get_u32(b, "status")));
      }
      off += bus::proto::kHeader + h.len;
    }
    buf.erase(0, off);
  }
  return out;
}

// Sends count event registrations in batches, reading the answers as it
// goes; returns how many were taken and checks the others were refused as
// over the limit.
size_t flood(int fd, int count, size_t pattern_size) {
  size_t taken = 0;
  const int batch = 10000;
  for (int first = 0; first < count; first += batch) {
    std::string frames;
    int n = std::min(batch, count - first);
    for (int i = first; i < first + n; i++) {
      bus::Blob reg;
      std::string p = "flood." + std::to_string(i);
      if (p.size() < pattern_size) p.append(pattern_size - p.size(), 'x');
      reg.add_string("pattern", p);
      reg.add_u32("handler", static_cast<uint32_t>(i + 1));
      bus::proto::append_frame(frames, bus::proto::EVENT_REG, static_cast<uint32_t>(i + 1), reg);
    }
    size_t off = 0;
    while (off < frames.size()) {
      ssize_t w = write(fd, frames.data() + off, frames.size() - off);
      if (w <= 0) return taken;
      off += static_cast<size_t>(w);
    }
    std::vector<int> st = statuses(fd, static_cast<size_t>(n));
    EXPECT_EQ(st.size(), static_cast<size_t>(n));
    for (int s : st) {
      if (s == bus::STATUS_OK) taken++;
      else EXPECT_EQ(s, bus::STATUS_NO_MEMORY);
    }
  }
  return taken;
}

// 400,000 event registrations from nobody: a client keeps 4,096, all of
// nobody's connections 8,192 together; what they held is given back when
// they go, and the broker's memory returns to its idle figure.
TEST_F(Acl, RegistrationFloodBoundedAndMemoryGivenBack) {
  write_acl("nobody.json", R"({"user":"nobody","listen":["*"]})");
  reload(2);
  bus::Context root_client;
  connect(root_client);
  uint32_t id = 0;
  ASSERT_EQ(root_client.lookup_id("none", id), bus::STATUS_NOT_FOUND);
  long idle = rss_kib(broker.pid());
  int a = as_nobody([&] { return raw_connect(sock); });
  int b = as_nobody([&] { return raw_connect(sock); });
  int c = as_nobody([&] { return raw_connect(sock); });
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  EXPECT_EQ(flood(a, 400000, 0), 4096u);
  // long patterns: the second connection holds megabytes
  EXPECT_EQ(flood(b, 6000, 2000), 4096u);
  long peak = rss_kib(broker.pid());
  EXPECT_EQ(flood(c, 10, 0), 0u);
  EXPECT_LT(peak - idle, 64 * 1024) << idle << " KiB idle, " << peak << " KiB at the peak";
  EXPECT_NE(broker.log().find("4096 event patterns is the limit of a client"), std::string::npos) << broker.log();
  EXPECT_NE(broker.log().find("the limit of a user"), std::string::npos) << broker.log();
  // the log stays short however long the flood
  EXPECT_LT(testkit::count(broker.log(), "registration refused"), 50);
  close(a);
  close(b);
  // what they held is the user's again
  EXPECT_TRUE(testkit::wait_until([&] { return flood(c, 1, 0) == 1; }));
  close(c);
  long now = 0;
  EXPECT_TRUE(testkit::wait_until([&] {
    now = rss_kib(broker.pid());
    return now < idle + 4 * 1024;
  })) << idle << " KiB idle, " << peak << " KiB at the peak, " << now << " KiB after";
  // root is bound per client, not per user
  bus::Context r1, r2, r3;
  connect(r1);
  connect(r2);
  connect(r3);
  for (bus::Context *r : {&r1, &r2, &r3}) {
    int h = r->register_event_handler("root.0", [](bus::Context &, const std::string &, const bus::Blob &) {});
    ASSERT_GT(h, 0);
    for (int i = 1; i < 4096; i++) ASSERT_EQ(r->add_event_pattern(h, "root." + std::to_string(i)), bus::STATUS_OK);
    EXPECT_EQ(r->add_event_pattern(h, "root.more"), bus::STATUS_NO_MEMORY);
  }
}

// Objects with methods of which none is granted to a client do not exist
// for it (a subscription granted alone shows nothing), by every way in:
// listing (all, by name, by pattern, verbose), calls by name and by
// number, subscriptions, removal, waiting for it and the broker's events
// about it. An object with some methods granted shows those alone; a
// method not granted on it is refused, a subscription not granted is not
// found. Root sees everything.
TEST_F(Acl, WhatIsNotGrantedDoesNotExist) {
  testkit::BusPeer &objects = peer(R"({"objects":[
    {"name":"whole","methods":{"a":[],"b":[]}},
    {"name":"part","methods":{"a":[],"b":[]}},
    {"name":"named","methods":{"a":[],"b":[]}},
    {"name":"other","methods":{"a":[],"b":[]}},
    {"name":"watched","methods":{"a":[]}},
    {"name":"bare","methods":{}},
    {"name":"unnamed","methods":{"a":[]}}]})");
  ASSERT_TRUE(objects.wait_log("\"type\":\"ready\""));
  // named: an entry without methods; other: a method the object lacks and
  // a subscription; watched: a subscription alone; bare: "*" on an object
  // without methods; secret.*: a subscription granted, but no entry naming
  // the object
  const std::string acl = R"({"user":"nobody","access":{"whole":{"methods":["*"]},"part":{"methods":["a"]},
    "named":{},"other":{"methods":["c"]},"watched":{"methods":[]},"bare":{"methods":["*"]},
    "hid.*":{"methods":[]},"vis.*":{"methods":["a"]},"open.*":{"methods":["a"]}},
    "subscribe":["watched","other","part","secret*","open.*"],"listen":["ubus.object.*"]})";
  write_acl("nobody.json", acl);
  reload(2);
  struct ToolCase {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string none = "Command failed: Not found\n";
  auto method_denied = [](const std::string &o, const std::string &m) {
    return "Command failed: ubus call " + o + " " + m + " (Permission denied)\n";
  };
  const std::vector<ToolCase> tool_cases = {
      {{"list"}, 0, "bare\npart\nwhole\n", ""},
      {{"-v", "list"}, 0, "'bare' @id\n'part' @id\n\t\"a\":{}\n'whole' @id\n\t\"a\":{}\n\t\"b\":{}\n", ""},
      {{"-v", "list", "part"}, 0, "'part' @id\n\t\"a\":{}\n", ""},
      {{"list", "w*"}, 0, "whole\n", ""},
      {{"list", "watched"}, 4, "", none},
      {{"list", "named"}, 4, "", none},
      {{"list", "other"}, 4, "", none},
      {{"list", "unnamed"}, 4, "", none},
      {{"list", "absent"}, 4, "", none},
      {{"list", "n*"}, 4, "", none},
      {{"list", "o*"}, 4, "", none},
      {{"list", "a*"}, 4, "", none},
      {{"call", "whole", "b"}, 0, "", ""},
      {{"call", "part", "a"}, 0, "", ""},
      {{"call", "part", "b"}, 250, "", method_denied("part", "b")},
      {{"call", "part", "c"}, 250, "", method_denied("part", "c")},
      {{"call", "watched", "a"}, 4, "", none},
      {{"call", "named", "a"}, 4, "", none},
      {{"call", "other", "c"}, 4, "", none},
      {{"call", "other", "a"}, 4, "", none},
      {{"call", "unnamed", "a"}, 4, "", none},
      {{"call", "absent", "a"}, 4, "", none},
      {{"-S", "call", "part", "b"}, 6, "", ""},
      {{"subscribe", "whole"}, 255, "", "Error while registering for event 'whole': Not found\n"},
      {{"subscribe", "other"}, 255, "", "Error while registering for event 'other': Not found\n"},
      {{"wait_for", "part", "whole", "bare"}, 0, "", ""},
      {{"-t", "1", "wait_for", "part", "named"}, 7, "", "Command failed: Request timed out\n"},
      {{"-t", "1", "wait_for", "other"}, 7, "", "Command failed: Request timed out\n"},
      {{"-t", "1", "wait_for", "watched"}, 7, "", "Command failed: Request timed out\n"},
  };
  for (const ToolCase &k : tool_cases) {
    testkit::Run r = tool_as_nobody(k.args);
    std::string what;
    for (const std::string &a : k.args) what += a + " ";
    EXPECT_EQ(r.code, k.code) << what << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex("@[0-9a-f]{8}"), "@id"), k.out) << what;
    EXPECT_EQ(r.err, k.err) << what;
  }
  // the granted calls alone reached the object
  EXPECT_TRUE(objects.wait_log("\"type\":\"call\"", 2)) << objects.log();
  EXPECT_EQ(testkit::count(objects.log(), "\"type\":\"call\""), 2) << objects.log();

  // by number, as a client that learnt the numbers elsewhere
  bus::Context admin, c;
  connect(admin);
  ASSERT_EQ(as_nobody([&] { return c.connect(sock); }), bus::STATUS_OK);
  auto id_of = [&](const std::string &name) {
    uint32_t id = 0;
    EXPECT_EQ(admin.lookup_id(name, id), bus::STATUS_OK) << name;
    return id;
  };
  int fd = as_nobody([&] { return raw_connect(sock); });
  ASSERT_GE(fd, 0);
  // root's own objects, which it notifies
  bus::Object secret{.name = "secret.x", .type = "", .methods = {{"a", {}, {}}}, .on_subscribe = {}};
  bus::Object open{.name = "open.x", .type = "", .methods = {{"a", {}, {}}}, .on_subscribe = {}};
  ASSERT_EQ(admin.add_object(secret), bus::STATUS_OK);
  ASSERT_EQ(admin.add_object(open), bus::STATUS_OK);
  std::vector<std::string> notes;
  auto note = [&](bus::Context &, uint32_t, const std::string &type, const bus::Blob &) { notes.push_back(type); };
  // UNSUBSCRIBE and REMOVE go raw, from a second connection that holds no
  // subscription (the library answers itself for one it never took); DROP
  // gives up one of c's own
  enum Op { CALL, SUBSCRIBE, UNSUBSCRIBE, DROP, REMOVE };
  struct Case {
    Op op;
    std::string object, method;
    int want;
  };
  const int ok = bus::STATUS_OK, unknown = bus::STATUS_NOT_FOUND, denied = bus::STATUS_PERMISSION_DENIED;
  const std::vector<Case> cases = {
      {CALL, "part", "a", ok},
      {CALL, "part", "b", denied},
      {CALL, "part", "c", denied},
      {CALL, "named", "a", unknown},
      {CALL, "other", "a", unknown},
      {CALL, "watched", "a", unknown},
      {CALL, "unnamed", "a", unknown},
      {SUBSCRIBE, "watched", "", unknown},
      {SUBSCRIBE, "other", "", unknown},
      {SUBSCRIBE, "part", "", ok},
      {SUBSCRIBE, "whole", "", unknown},
      {SUBSCRIBE, "named", "", unknown},
      {SUBSCRIBE, "secret.x", "", unknown},
      {CALL, "secret.x", "a", unknown},
      {SUBSCRIBE, "open.x", "", ok},
      {UNSUBSCRIBE, "secret.x", "", unknown},
      {UNSUBSCRIBE, "named", "", unknown},
      {UNSUBSCRIBE, "whole", "", unknown},
      {UNSUBSCRIBE, "part", "", unknown},
      {DROP, "part", "", ok},
      {REMOVE, "secret.x", "", unknown},
      {REMOVE, "part", "", bus::STATUS_PERMISSION_DENIED},
      {REMOVE, "named", "", unknown},
      {REMOVE, "unnamed", "", unknown},
  };
  uint32_t seq = 0;
  for (const Case &k : cases) {
    uint32_t id = id_of(k.object);
    int st = -1;
    switch (k.op) {
      case CALL: st = c.invoke(id, k.method, {}, {}, 5000); break;
      case SUBSCRIBE: st = c.subscribe(id, note); break;
      case DROP: st = c.unsubscribe(id); break;
      case UNSUBSCRIBE:
      case REMOVE: {
        bus::Blob b;
        b.add_u32("id", id);
        std::string f =
            bus::proto::frame(k.op == REMOVE ? bus::proto::REMOVE_OBJECT : bus::proto::UNSUBSCRIBE, ++seq, b);
        ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        std::vector<int> got = statuses(fd, 1);
        ASSERT_EQ(got.size(), 1u);
        st = got[0];
        break;
      }
    }
    EXPECT_EQ(st, k.want) << k.op << " " << k.object << " " << k.method;
  }
  close(fd);

  // notifications come from the objects subscribed to alone: in order, what
  // came for secret.x came before open.x's
  ASSERT_EQ(admin.notify(secret, "secret", {}), bus::STATUS_OK);
  ASSERT_EQ(admin.notify(open, "open", {}), bus::STATUS_OK);
  EXPECT_TRUE(pump_until([&] { return !notes.empty(); }));
  EXPECT_EQ(notes, std::vector<std::string>{"open"});

  // access taken away since (SIGHUP): the subscription hears nothing more
  // and its object is not found when it is given up; the broker's event
  // about hid.x's removal below marks that the notification had its turn
  const std::string entry = R"(,"open.*":{"methods":["a"]})";
  std::string without = acl;
  without.erase(without.find(entry), entry.size());
  write_acl("nobody.json", without);
  reload(2);
  ASSERT_EQ(admin.notify(open, "open again", {}), bus::STATUS_OK);

  // the broker's events tell nobody of the objects it sees alone
  std::vector<std::string> heard;
  ASSERT_GT(c.register_event_handler("ubus.object.*",
                                     [&](bus::Context &, const std::string &ev, const bus::Blob &m) {
                                       auto p = m.find("path");
                                       heard.push_back(ev + " " + std::string(p ? p->str() : ""));
                                     }),
            0);
  bus::Object hid{.name = "hid.x", .type = "", .methods = {{"a", {}, {}}}, .on_subscribe = {}};
  bus::Object vis{.name = "vis.x", .type = "", .methods = {{"a", {}, {}}}, .on_subscribe = {}};
  ASSERT_EQ(admin.add_object(hid), bus::STATUS_OK);
  ASSERT_EQ(admin.add_object(vis), bus::STATUS_OK);
  ASSERT_EQ(admin.remove_object(hid), bus::STATUS_OK);
  ASSERT_EQ(admin.remove_object(vis), bus::STATUS_OK);
  // in order: what came for hid.x came before vis.x's removal
  EXPECT_TRUE(pump_until([&] { return heard.size() >= 2 && heard.back() == "ubus.object.remove vis.x"; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"ubus.object.add vis.x", "ubus.object.remove vis.x"}));
  EXPECT_EQ(notes, std::vector<std::string>{"open"});
  EXPECT_EQ(c.unsubscribe(id_of("open.x")), unknown);
  ASSERT_EQ(admin.remove_object(open), bus::STATUS_OK);
  ASSERT_EQ(admin.remove_object(secret), bus::STATUS_OK);

  // root: every object with all its methods
  testkit::Run r = tool({"list"});
  EXPECT_EQ(r.out, "bare\nnamed\nother\npart\nunnamed\nwatched\nwhole\n");
  r = tool({"-v", "list", "named"});
  EXPECT_EQ(std::regex_replace(r.out, std::regex("@[0-9a-f]{8}"), "@id"), "'named' @id\n\t\"a\":{}\n\t\"b\":{}\n");
  r = tool({"call", "named", "b"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// One object under each kind of grant, by name (the tool) and by number:
// what the listing shows, what a call and a subscription answer and whether
// waiting for it ends, as OpenWrt's broker answers. On an object the client
// sees, a method not granted is "Permission denied" and a subscription not
// granted "Not found"; an object of which no method is granted is hidden,
// whatever else is, and answers as one that does not exist.
TEST_F(Acl, PartlyGrantedObjectAnswersAsOpenWrtsBroker) {
  testkit::BusPeer &objects = peer(R"({"objects":[{"name":"test","methods":{"echo":[],"ping":[],"types":[]}}]})");
  ASSERT_TRUE(objects.wait_log("\"type\":\"ready\""));
  bus::Context admin, c;
  connect(admin);
  uint32_t id = 0;
  ASSERT_EQ(admin.lookup_id("test", id), bus::STATUS_OK);
  ASSERT_EQ(as_nobody([&] { return c.connect(sock); }), bus::STATUS_OK);
  const int ok = bus::STATUS_OK, denied = bus::STATUS_PERMISSION_DENIED, unknown = bus::STATUS_NOT_FOUND;
  struct Case {
    std::string what, access, subscribe;  // the "access" entries, the "subscribe" list
    std::string methods;                  // what "-v list" shows under the object; "-" hidden
    int echo, types, sub;                 // a call of echo, of types, a subscription
  };
  const std::string echo = "\t\"echo\":{}\n", ping = "\t\"ping\":{}\n", types = "\t\"types\":{}\n";
  const std::vector<Case> cases = {
      {"one method", R"("test":{"methods":["echo"]})", "", echo, ok, denied, unknown},
      {"one method and a subscription", R"("test":{"methods":["echo"]})", R"("test")", echo, ok, denied, ok},
      {"one method by a prefix", R"("te*":{"methods":["types"]})", "", types, denied, ok, unknown},
      {"every method", R"("test":{"methods":["*"]})", "", echo + ping + types, ok, ok, unknown},
      {"two entries", R"("test":{"methods":["ping"]},"t*":{"methods":["echo"]})", "", echo + ping, ok, denied,
       unknown},
      {"a method it lacks and a subscription", R"("test":{"methods":["nosuch"]})", R"("test")", "-", unknown,
       unknown, unknown},
      {"an entry without methods and a subscription", R"("test":{"methods":[]})", R"("t*")", "-", unknown, unknown,
       unknown},
      {"a subscription alone", "", R"("test")", "-", unknown, unknown, unknown},
      {"another object's method", R"("tests":{"methods":["*"]})", "", "-", unknown, unknown, unknown},
  };
  // a command's code, out and err joined, the object's number masked
  auto run = [&](const std::vector<std::string> &args) {
    testkit::Run r = tool_as_nobody(args);
    return std::to_string(r.code) + " " + std::regex_replace(r.out, std::regex("@[0-9a-f]{8}"), "@id") + r.err;
  };
  auto call_answer = [](int st, const std::string &m) -> std::string {
    if (st == bus::STATUS_OK) return "0 ";
    if (st == bus::STATUS_NOT_FOUND) return "4 Command failed: Not found\n";
    return "250 Command failed: ubus call test " + m + " (Permission denied)\n";
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string file = R"({"user":"nobody","listen":["ubus.object.*"])";
    if (!k.access.empty()) file += R"(,"access":{)" + k.access + "}";
    if (!k.subscribe.empty()) file += R"(,"subscribe":[)" + k.subscribe + "]";
    write_acl("case.json", file + "}");
    reload(2);
    const bool shown = k.methods != "-";
    EXPECT_EQ(run({"list"}), shown ? "0 test\n" : "0 ");
    EXPECT_EQ(run({"-v", "list"}), shown ? "0 'test' @id\n" + k.methods : "0 ");
    EXPECT_EQ(run({"list", "test"}), shown ? "0 test\n" : "4 Command failed: Not found\n");
    EXPECT_EQ(run({"-t", "1", "wait_for", "test"}), shown ? "0 " : "7 Command failed: Request timed out\n");
    EXPECT_EQ(run({"call", "test", "echo"}), call_answer(k.echo, "echo"));
    EXPECT_EQ(run({"call", "test", "types"}), call_answer(k.types, "types"));
    if (k.sub != ok)
      EXPECT_EQ(run({"subscribe", "test"}),
                std::string("255 Error while registering for event 'test': ") + bus::strerror(k.sub) + "\n");
    // by number, as a client that learnt it elsewhere
    EXPECT_EQ(c.invoke(id, "echo", {}, {}, 5000), k.echo);
    EXPECT_EQ(c.invoke(id, "types", {}, {}, 5000), k.types);
    EXPECT_EQ(c.subscribe(id, [](bus::Context &, uint32_t, const std::string &, const bus::Blob &) {}), k.sub);
    if (k.sub == ok) EXPECT_EQ(c.unsubscribe(id), ok);
    ASSERT_EQ(unlink((acl_dir + "/case.json").c_str()), 0);
  }
  // the granted calls alone reached the object: by name and by number
  int granted = 0;
  for (const Case &k : cases) granted += 2 * ((k.echo == ok) + (k.types == ok));
  EXPECT_TRUE(objects.wait_log("\"type\":\"call\"", granted)) << objects.log();
  EXPECT_EQ(testkit::count(objects.log(), "\"type\":\"call\""), granted) << objects.log();
}

// Subscriptions decided as OpenWrt's broker decides them, for each form of
// access list, on an object without methods and on one with methods: what
// the listing shows and what a subscription by name (the tool, as OpenWrt's
// tool looks the name up first) and by number answers. The answers in the
// table are those of OpenWrt's broker: a "subscribe" entry alone shows an
// object without methods and lets the client subscribe to it; an object
// with methods shows once one of them is granted; a subscription not
// granted on an object the client sees is "Not found" (4), as on one it
// does not see. A granted subscription hears its object's notifications.
TEST_F(Acl, SubscriptionsAnswerAsOpenWrtsBroker) {
  bus::Context admin, c;
  connect(admin);
  bus::Object bare{.name = "bare", .type = "", .methods = {}, .on_subscribe = {}};
  bus::Object meth{.name = "meth", .type = "", .methods = {{"echo", {}, {}}}, .on_subscribe = {}};
  ASSERT_EQ(admin.add_object(bare), bus::STATUS_OK);
  ASSERT_EQ(admin.add_object(meth), bus::STATUS_OK);
  ASSERT_EQ(as_nobody([&] { return c.connect(sock); }), bus::STATUS_OK);
  const int ok = bus::STATUS_OK, none = bus::STATUS_NOT_FOUND;
  struct Case {
    std::string what, acl;   // the entries beside "user"
    bool bare_listed;        // OpenWrt's answers for the object without methods
    int bare_sub;
    bool meth_listed;        // and for the one with methods
    int meth_sub;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false, none, false, none},
      {"subscribe alone", R"("subscribe":["bare","meth"])", true, ok, false, none},
      {"subscribe alone by a prefix", R"("subscribe":["ba*","me*"])", true, ok, false, none},
      {"subscribe to another object", R"("subscribe":["other"])", false, none, false, none},
      {"access alone", R"("access":{"bare":{"methods":["*"]},"meth":{"methods":["echo"]}})", true, none, true,
       none},
      {"access without methods", R"("access":{"bare":{},"meth":{}})", true, none, false, none},
      {"access and subscribe", R"("access":{"bare":{"methods":["*"]},"meth":{"methods":["echo"]}},)"
                               R"("subscribe":["bare","meth"])",
       true, ok, true, ok},
      {"access to both, subscribe to one", R"("access":{"bare":{},"meth":{"methods":["*"]}},"subscribe":["bare"])",
       true, ok, true, none},
  };
  std::vector<std::string> heard;
  auto note = [&](bus::Context &, uint32_t, const std::string &type, const bus::Blob &) { heard.push_back(type); };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    write_acl("nobody.json", R"({"user":"nobody")" + (k.acl.empty() ? "" : "," + k.acl) + "}");
    reload(2);
    testkit::Run list = tool_as_nobody({"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out, std::string(k.bare_listed ? "bare\n" : "") + (k.meth_listed ? "meth\n" : ""));
    struct Column {
      bus::Object *obj;
      bool listed;
      int want;
    };
    for (const Column &col : {Column{&bare, k.bare_listed, k.bare_sub}, Column{&meth, k.meth_listed, k.meth_sub}}) {
      bus::Object *obj = col.obj;
      const bool listed = col.listed;
      const int want = col.want;
      SCOPED_TRACE(obj->name);
      // by name, as the tool and OpenWrt's tool do it
      uint32_t id = 0;
      int st = c.lookup_id(obj->name, id);
      EXPECT_EQ(st, listed ? ok : none);
      if (st == ok) st = c.subscribe(id, note);
      EXPECT_EQ(st, want);
      if (want != ok) {
        testkit::Run r = tool_as_nobody({"subscribe", obj->name});
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.err, "Error while registering for event '" + obj->name + "': Not found\n");
      }
      // by number, as a client that learnt it elsewhere
      if (st != ok) {
        EXPECT_EQ(c.subscribe(obj->id, note), want);
      }
      if (want != ok) continue;
      // the subscription hears its object
      heard.clear();
      EXPECT_TRUE(pump_until([&] {
        admin.notify(*obj, obj->name, {});
        return !heard.empty();
      }));
      EXPECT_EQ(heard[0], obj->name);
      EXPECT_EQ(c.unsubscribe(obj->id), ok);
    }
  }
}

// Whether a raw connection is greeted by the broker (false: closed first).
bool greeted(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, testkit::kWaitMs) <= 0) return false;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
    if (buf.size() >= bus::proto::kHeader) return bus::proto::read_header(buf.data()).type == bus::proto::HELLO;
  }
}

// One user other than root holds at most a bounded number of connections:
// one more is closed at once, with one line however many come; another
// user and root still connect, and a connection closed frees its place.
TEST_F(Acl, ConnectionsOfOneUserBounded) {
  const size_t bound = bus::kMaxUserConnections;
  std::vector<int> held;
  for (size_t i = 0; i < bound; i++) {
    int fd = as_nobody([&] { return raw_connect(sock); });
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(greeted(fd)) << i;
    held.push_back(fd);
  }
  const std::string line = "uid " + std::to_string(nobody) + " holds " + std::to_string(bound) +
                            " connections, the most one user may hold";
  // the one over the bound, then a flood: each closed before a word
  for (int i = 0; i < 200; i++) {
    int fd = as_nobody([&] { return raw_connect(sock); });
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(greeted(fd)) << i;
    close(fd);
  }
  EXPECT_EQ(testkit::count(broker.log(), line), 1) << broker.log();
  bus::Context refused;
  EXPECT_EQ(as_nobody([&] { return refused.connect(sock); }), bus::STATUS_CONNECTION_FAILED);
  testkit::Run r = tool_as_nobody({"list"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "Failed to connect to ubus\n");
  // another user is counted apart
  const passwd *bin = getpwnam("bin");
  ASSERT_NE(bin, nullptr);
  r = tool_as(root, bin->pw_uid, bin->pw_gid, sock, {"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // root is not bound
  std::vector<int> roots;
  for (size_t i = 0; i <= bound; i++) {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(greeted(fd)) << i;
    roots.push_back(fd);
  }
  EXPECT_EQ(testkit::count(broker.log(), "holds " + std::to_string(bound) + " connections"), 1) << broker.log();
  // a connection closed frees its place
  close(held.back());
  held.pop_back();
  int again = -1;
  EXPECT_TRUE(testkit::wait_until([&] {
    int fd = as_nobody([&] { return raw_connect(sock); });
    if (greeted(fd)) {
      again = fd;
      return true;
    }
    close(fd);
    return false;
  }));
  held.push_back(again);
  for (int fd : held) close(fd);
  for (int fd : roots) close(fd);
  // and every place is free again
  bus::Context c;
  EXPECT_TRUE(testkit::wait_until([&] { return as_nobody([&] { return c.connect(sock); }) == bus::STATUS_OK; }));
}

// Refusals are logged one line each: at most 16 for one client and 64 in
// a minute for all clients of one user, however often it connects again;
// the rest of the user's are counted in a line a minute. Another user's
// are logged apart.
TEST_F(Acl, RefusalsOfOneUserBounded) {
  bus::Blob ev;
  ev.add_string("event", "x.y");
  const std::string line = "(uid " + std::to_string(nobody) + "): send \"x.y\" refused by the access lists";
  // refused once on each of n new connections, or n times on one
  auto refuse = [&](int n, bool one_connection) {
    int fd = -1;
    for (int i = 0; i < n; i++) {
      if (fd < 0) fd = as_nobody([&] { return raw_connect(sock); });
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(put_frame(fd, bus::proto::EVENT_SEND, 1, ev));
      ASSERT_EQ(statuses(fd, 1), std::vector<int>{bus::STATUS_PERMISSION_DENIED});
      if (!one_connection) {
        close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) close(fd);
  };
  refuse(20, true);
  EXPECT_EQ(testkit::count(broker.log(), line), 16) << broker.log();
  EXPECT_EQ(testkit::count(broker.log(), "further refusals of this client are not logged"), 1);
  refuse(100, false);
  const std::string log = broker.log();
  // a minute may have passed on a slow machine: its count line said so,
  // and the user's refusals were said again after it
  int minutes = testkit::count(log, "more refusals in the last minute");
  if (minutes == 0) EXPECT_EQ(testkit::count(log, line), 64) << log;
  else EXPECT_LE(testkit::count(log, line), 64 * (minutes + 1)) << log;
  EXPECT_EQ(testkit::count(log, "further refusals of uid " + std::to_string(nobody) + " are counted once a minute"),
            minutes + 1)
      << log;
  // another user's are its own
  const passwd *bin = getpwnam("bin");
  ASSERT_NE(bin, nullptr);
  testkit::Run r = tool_as(root, bin->pw_uid, bin->pw_gid, sock, {"send", "x.y", "{}"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_EQ(testkit::count(broker.log(), "(uid " + std::to_string(bin->pw_uid) + "): send \"x.y\" refused"), 1);
}

// ---- clients of other users than root that stop reading ----

// What the broker's resident memory may grow by over its idle figure
// whatever clients of other users than root do (docs/developing.md). The
// sanitizers' allocator pads every block and keeps freed blocks by size,
// and their shadow adds an eighth: a sanitized broker may take twice that.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizers = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kSanitizers = 2;
#else
constexpr long kSanitizers = 1;
#endif
#else
constexpr long kSanitizers = 1;
#endif
constexpr long kBrokerGrowth = kSanitizers * (14l << 20);

// What the connections of one user do in a row of the memory table.
enum class Flood { LOOKUPS, CALLS, LISTENERS, UNFINISHED };
const char *flood_name(Flood f) {
  switch (f) {
    case Flood::LOOKUPS: return "look-ups";
    case Flood::CALLS: return "calls";
    case Flood::LISTENERS: return "listeners and subscribers";
    case Flood::UNFINISHED: return "unfinished messages";
  }
  return "?";
}

// A row of the memory table: how many users, each with the most
// connections a user may hold, and what they do.
struct FloodRow {
  size_t users;
  Flood kind;
};
void PrintTo(const FloodRow &r, std::ostream *os) { *os << r.users << " users x " << flood_name(r.kind); }

// Each row is a case of its own: the rows of eight users alone take most
// of a minute on a busy machine.
class AclFlood : public Acl, public ::testing::WithParamInterface<FloodRow> {};

// Reads frames until the status of request seq (its code) or the end of
// the connection (-1); -2 when neither comes.
int status_or_end(int fd, uint32_t seq) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, testkit::kWaitMs) <= 0) return -2;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return -1;
    if (r < 0) return -2;
    buf.append(chunk, static_cast<size_t>(r));
    size_t off = 0;
    while (buf.size() - off >= bus::proto::kHeader) {
      bus::proto::Header h = bus::proto::read_header(buf.data() + off);
      if (buf.size() - off - bus::proto::kHeader < h.len) break;
      if (h.type == bus::proto::STATUS && h.seq == seq) {
        bus::Blob b;
        b.assign(std::string_view(buf.data() + off + bus::proto::kHeader, h.len));
        return static_cast<int>(bus::proto::get_u32(b, "status"));
      }
      off += bus::proto::kHeader + h.len;
    }
    buf.erase(0, off);
  }
}

// What a socket takes before its writer must wait.
size_t socket_takes() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  size_t takes = 0;
  for (std::string chunk(16384, 's');;) {
    ssize_t w = send(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (w <= 0) break;
    takes += static_cast<size_t>(w);
  }
  close(pair[0]);
  close(pair[1]);
  return takes;
}

// A connection greeted by the broker (one over its user's bound is closed
// before its greeting: tried again until one is free); -1 when none came.
int greeted_connection(const std::string &sock) {
  auto end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
  while (Clock::now() < end) {
    int fd = raw_connect(sock);
    if (fd >= 0 && greeted(fd)) return fd;
    if (fd >= 0) close(fd);
  }
  return -1;
}

struct FloodRun {
  Flood kind;
  std::string sock;
  uint32_t echo = 0, news = 0;  // the object called, the object subscribed to
};

// Child: as uid and gid, holds kMaxUserConnections connections that do
// `kind` and never read what comes for them (listeners read the answers to
// their registrations first). Look-ups and calls go again and again; a
// connection the broker closes is opened again. Writes to `out`: "r" once
// set up, and for look-ups and calls "c" once the broker closed a quarter
// as many as it holds. When `stop` ends, writes "<n>\n": for listeners the bytes
// waiting unread in their sockets, for unfinished messages the connections
// the broker closed.
[[noreturn]] void flood_child(const FloodRun &run, uid_t uid, gid_t gid, int out, int stop) {
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
  auto say = [out](const std::string &s) {
    if (write(out, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(3);
  };
  // A dot tells the test that the broker is still at work (it waits for as
  // long as it hears them: a busy machine slows the broker, nothing else).
  auto progress = [&] { say("."); };
  const size_t n = bus::kMaxUserConnections;
  std::vector<int> fds;
  for (size_t i = 0; i < n; i++) {
    int fd = greeted_connection(run.sock);
    if (fd < 0) _exit(4);
    fds.push_back(fd);
  }
  size_t closed = 0;
  std::string frames;  // what each connection sends again and again
  if (run.kind == Flood::LOOKUPS || run.kind == Flood::CALLS) {
    bus::Blob call;
    call.add_u32("id", run.echo);
    call.add_string("method", "get");
    for (uint32_t seq = 1; seq <= 64; seq++) {
      if (run.kind == Flood::LOOKUPS) bus::proto::append_frame(frames, bus::proto::LOOKUP, seq, bus::Blob());
      else bus::proto::append_frame(frames, bus::proto::INVOKE, seq, call);
    }
  } else if (run.kind == Flood::LISTENERS) {
    bus::Blob reg, sub;
    reg.add_string("pattern", "flow.*");
    reg.add_u32("handler", 1);
    sub.add_u32("id", run.news);
    for (int fd : fds)
      if (!put_frame(fd, bus::proto::EVENT_REG, 1, reg) || !put_frame(fd, bus::proto::SUBSCRIBE, 2, sub) ||
          statuses(fd, 2) != std::vector<int>{bus::STATUS_OK, bus::STATUS_OK})
        _exit(5);
  } else {
    // the start of a message of the largest size: 256 KiB of it
    std::string part(256u << 10, 'u');
    bus::proto::Header h{bus::proto::kMaxBody, bus::proto::LOOKUP, 0, 1};
    std::memcpy(part.data(), &h, sizeof h);
    for (int &fd : fds) {
      for (size_t off = 0; off < part.size();) {
        ssize_t w = send(fd, part.data() + off, part.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
          close(fd);
          fd = -1;
          closed++;
          break;
        }
        off += static_cast<size_t>(w);
      }
      progress();
    }
    // until the broker read all of each or closed it, given up only when
    // it has done neither for a while
    auto end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
    long left = -1;
    size_t closed_then = closed;
    for (bool settled = false; !settled;) {
      if (Clock::now() > end) _exit(8);
      settled = true;
      long waiting = 0;
      for (int &fd : fds) {
        char c;
        int outq = 0;
        if (fd < 0) continue;
        if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
          close(fd);
          fd = -1;
          closed++;
        } else if (ioctl(fd, SIOCOUTQ, &outq) != 0 || outq > 0) {
          settled = false;
          waiting += outq;
        }
      }
      if (waiting != left || closed != closed_then) {
        left = waiting;
        closed_then = closed;
        end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
        progress();
      }
      if (!settled) usleep(10000);
    }
  }
  say("r");
  std::vector<size_t> off(n, 0);
  bool told = false;
  for (;;) {
    std::vector<pollfd> ps{{stop, POLLIN, 0}};
    if (!frames.empty())
      for (int fd : fds) ps.push_back({fd, POLLOUT, 0});
    if (poll(ps.data(), ps.size(), -1) < 0 && errno != EINTR) _exit(6);
    if (ps[0].revents != 0) break;
    for (size_t i = 0; i + 1 < ps.size(); i++) {
      if (ps[i + 1].revents == 0) continue;
      ssize_t w = send(fds[i], frames.data() + off[i], frames.size() - off[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off[i] = (off[i] + static_cast<size_t>(w)) % frames.size();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close(fds[i]);
        closed++;
        if (!told) progress();
        off[i] = 0;
        fds[i] = greeted_connection(run.sock);
        if (fds[i] < 0) _exit(7);
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
      }
    }
    if (!told && closed >= n / 4) {
      say("c");
      told = true;
    }
  }
  size_t waiting = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    int inq = 0;
    if (run.kind == Flood::LISTENERS && ioctl(fd, FIONREAD, &inq) == 0) waiting += static_cast<size_t>(inq);
    char c;
    if (run.kind == Flood::UNFINISHED && recv(fd, &c, 1, MSG_DONTWAIT) == 0) closed++;
  }
  say(std::to_string(run.kind == Flood::LISTENERS ? waiting : closed) + "\n");
  _exit(0);
}

// Reads what a child wrote until `until` is in it (or it ends, or it says
// nothing for kWaitMs); meanwhile `each` runs every few milliseconds.
bool child_says(int fd, std::string &said, const std::string &until, const std::function<void()> &each = {}) {
  auto end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
  while (said.find(until) == std::string::npos && Clock::now() < end) {
    if (each) each();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[64];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    said.append(buf, static_cast<size_t>(r));
    end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
  }
  return said.find(until) != std::string::npos;
}

// The broker's resident memory stays bounded whatever the clients of other
// users than root do without reading what comes for them, however many
// users and connections: 1, 4 and 8 users with 256 connections each that
// send look-ups or calls again and again (the broker closes them, as they
// are owed answers it cannot hold), that listen to events and subscribe to
// an object while events and notifications flow (dropped for them), or
// that each send the start of a message of the largest size (the clients
// holding the most are closed). Its peak (sampled, and its high-water mark)
// stays within kBrokerGrowth of its idle figure; root's object is called
// and answers meanwhile, root's listener and a client of another user that
// reads hear every event.
TEST_P(AclFlood, MemoryBoundedWhateverOtherUsersClientsDo) {
  const FloodRow row = GetParam();
  const std::vector<std::string> names = {"nobody", "daemon", "bin", "sys", "sync", "games", "man", "lp"};
  std::vector<std::pair<uid_t, gid_t>> ids;
  for (const std::string &name : names) {
    const passwd *pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr) << name;
    ids.emplace_back(pw->pw_uid, pw->pw_gid);
    write_acl(name + ".json", R"({"user":")" + name + R"(","access":{"echo":{"methods":["get"]},)" +
                                  R"("big":{"methods":["*"]}},"listen":["flow.*"],"subscribe":["news"]})");
  }
  const passwd *mail = getpwnam("mail");
  ASSERT_NE(mail, nullptr);
  write_acl("mail.json", R"({"user":"mail","listen":["flow.*"]})");
  reload(static_cast<int>(names.size()) + 2);
  testkit::BusPeer &echo_peer =
      peer(R"({"objects":[{"name":"echo","methods":{"get":[{"reply":{"pad":")" + std::string(16000, 'e') +
           R"("}}]}}]})");
  ASSERT_TRUE(echo_peer.wait_log("\"type\":\"ready\""));
  bus::Context admin, listener;
  connect(admin);
  connect(listener);
  bus::Object news{.name = "news", .type = "", .methods = {}, .on_subscribe = {}};
  ASSERT_EQ(admin.add_object(news), bus::STATUS_OK);
  // an object whose description fills a look-up's answer: some 8 KiB
  std::vector<std::string> args;
  for (int i = 0; i < 250; i++) args.push_back("argument_number_" + std::to_string(i));
  bus::Object big{.name = "big", .type = "", .methods = {{"get", {}, {}}}, .on_subscribe = {}};
  for (const std::string &a : args) big.methods[0].policy.push_back({a.c_str(), bus::INT32});
  ASSERT_EQ(admin.add_object(big), bus::STATUS_OK);
  FloodRun run{Flood::LOOKUPS, sock};
  ASSERT_EQ(admin.lookup_id("echo", run.echo), bus::STATUS_OK);
  run.news = news.id;
  size_t heard = 0;
  ASSERT_GT(listener.register_event_handler("flow.ev", [&](bus::Context &, const std::string &,
                                                           const bus::Blob &) { heard++; }),
            0);
  // a client of another user that reads
  testkit::Process probe;
  const std::string probe_out = root.path("probe.out");
  ASSERT_TRUE(probe.start(testkit::as_user(mail->pw_uid, mail->pw_gid,
                                           {testkit::ubus_program(), "-s", sock, "listen", "flow.*"}),
                          {probe_out, root.path("probe.err"), false, false}));
  ASSERT_TRUE(testkit::wait_until([&] {
    admin.send_event("flow.probe", {}, true);
    return testkit::count(slurp(probe_out), "flow.probe") > 0;
  }));
  // events and notifications of 3,900 bytes: held for each receiver apart
  bus::Blob pad;
  pad.add_string("pad", std::string(3900, 'p'));
  bus::Blob ev, note;
  ev.add_string("event", "flow.ev");
  ev.add_table("data", pad);
  note.add_u32("id", news.id);
  note.add_string("type", "flow");
  note.add_table("data", pad);
  const size_t per_round = 2 * bus::proto::kHeader + ev.bytes().size() + note.bytes().size();
  const size_t takes = socket_takes();
  ASSERT_GT(takes, 0u);
  auto answered = [&] { return admin.invoke(run.echo, "get", {}, {}, testkit::kWaitMs) == bus::STATUS_OK; };
  ASSERT_TRUE(answered());
  const long idle = rss_kib(broker.pid());
  size_t sent = 0;
  {
    SCOPED_TRACE(testing::PrintToString(row));
    const size_t connections = row.users * bus::kMaxUserConnections;
    run.kind = row.kind;
    ASSERT_TRUE(reset_peak(broker.pid()));
    long peak = 0;
    auto sample = [&] { peak = std::max(peak, rss_kib(broker.pid())); };
    struct Child {
      pid_t pid;
      int out, stop;
      std::string said;
    };
    std::vector<Child> kids;
    for (size_t u = 0; u < row.users; u++) {
      int out[2], stop[2];
      ASSERT_EQ(pipe(out), 0);
      ASSERT_EQ(pipe(stop), 0);
      pid_t pid = fork();
      if (pid == 0) {
        close(out[0]);
        close(stop[1]);
        // the others' ends are theirs: each sees its stop when it comes
        for (Child &k : kids) {
          close(k.out);
          close(k.stop);
        }
        flood_child(run, ids[u].first, ids[u].second, out[1], stop[0]);
      }
      close(out[1]);
      close(stop[0]);
      kids.push_back({pid, out[0], stop[1], {}});
    }
    for (Child &k : kids) EXPECT_TRUE(child_says(k.out, k.said, "r", sample)) << k.said;
    size_t rounds = 0;
    if (row.kind == Flood::LOOKUPS || row.kind == Flood::CALLS) {
      // until the broker closed a quarter as many of each user's connections
      // as it holds
      for (Child &k : kids) EXPECT_TRUE(child_says(k.out, k.said, "c", sample)) << k.said;
    } else if (row.kind == Flood::LISTENERS) {
      // until what the sockets take and what the broker may hold is passed
      rounds = (2 * takes + bus::kMaxOthersOutput / connections) / per_round + 8;
      for (size_t i = 0; i < rounds; i++) {
        ASSERT_EQ(admin.notify(news, "flow", pad), bus::STATUS_OK);
        ASSERT_EQ(admin.send_event("flow.ev", pad, true), bus::STATUS_OK);
        sample();
      }
      sent += rounds;
    }
    // root is served meanwhile
    EXPECT_TRUE(answered());
    sample();
    peak = std::max(peak, peak_kib(broker.pid()));
    // what the children tell at the end: bytes unread, or connections closed
    size_t told = 0;
    for (Child &k : kids) {
      close(k.stop);
      EXPECT_TRUE(child_says(k.out, k.said, "\n")) << k.said;
      size_t at = k.said.find_first_of("0123456789");
      told += at == std::string::npos ? 0 : std::stoul(k.said.substr(at));
      close(k.out);
      int st = 0;
      EXPECT_EQ(waitpid(k.pid, &st, 0), k.pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_LT(peak - idle, kBrokerGrowth / 1024) << idle << " KiB idle, " << peak << " KiB at the peak";
    if (row.kind == Flood::LISTENERS) {
      // what did not reach their sockets is more than the broker may hold:
      // the rest was dropped
      EXPECT_GT(connections * rounds * per_round - told, bus::kMaxOthersOutput) << told;
      EXPECT_TRUE(pump_until([&] { return heard == sent; })) << heard << " of " << sent;
      auto probe_heard = [&] { return testkit::count(slurp(probe_out), "\"flow.ev\""); };
      EXPECT_TRUE(testkit::wait_until([&] { return probe_heard() == static_cast<int>(sent); }))
          << probe_heard() << " of " << sent;
    }
    if (row.kind == Flood::UNFINISHED) {
      // the broker holds the starts of a few at most
      EXPECT_GE(told, connections - bus::kMaxOthersInput / (256u << 10)) << told;
    }
  }
  EXPECT_EQ(testkit::count(broker.log(), "dropped: not reading, output queue full"), 0) << broker.log();
  probe.kill(SIGTERM);
  probe.wait();
}

std::vector<FloodRow> flood_rows() {
  std::vector<FloodRow> rows;
  for (size_t users : {1, 4, 8})
    for (Flood kind : {Flood::LOOKUPS, Flood::CALLS, Flood::LISTENERS, Flood::UNFINISHED})
      rows.push_back({users, kind});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, AclFlood, ::testing::ValuesIn(flood_rows()),
                         [](const ::testing::TestParamInfo<FloodRow> &i) {
                           std::string name = "Users" + std::to_string(i.param.users);
                           bool word = true;
                           for (const char *w = flood_name(i.param.kind); *w; w++) {
                             const unsigned char c = static_cast<unsigned char>(*w);
                             if (std::isalnum(c)) name += static_cast<char>(word ? std::toupper(c) : c);
                             word = !std::isalnum(c);
                           }
                           return name;
                         });

// Drops and closings of clients that stop reading are said once, then
// counted, however many clients and however often: four rounds of 256
// connections of nobody that listen and never read while events flow, then
// are owed an answer (and closed), give fewer than ten lines. Then, with a
// minute of a few milliseconds, the count comes in one line at the end of
// its minute.
TEST_F(Acl, DropsOfClientsNotReadingSaidOnceThenCounted) {
  write_acl("nobody.json", R"({"user":"nobody","listen":["flow.*"]})");
  reload(2);
  bus::Context admin;
  connect(admin);
  bus::Blob pad;
  pad.add_string("pad", std::string(3900, 'p'));
  bus::Blob ev;
  ev.add_string("event", "flow.ev");
  ev.add_table("data", pad);
  const size_t n = bus::kMaxUserConnections;
  const size_t events =
      (2 * socket_takes() + bus::kMaxOthersOutput / n) / (bus::proto::kHeader + ev.bytes().size()) + 8;
  bus::Blob reg;
  reg.add_string("pattern", "flow.*");
  reg.add_u32("handler", 1);
  auto lines = [&] { return testkit::count(broker.log(), "\n"); };
  const int before = lines();
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    std::vector<int> fds;
    for (size_t i = 0; i < n; i++) {
      int fd = as_nobody([&] { return raw_connect(sock); });
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(put_frame(fd, bus::proto::EVENT_REG, 1, reg));
      ASSERT_EQ(statuses(fd, 1), std::vector<int>{bus::STATUS_OK});
      fds.push_back(fd);
    }
    for (size_t i = 0; i < events; i++) ASSERT_EQ(admin.send_event("flow.ev", pad, true), bus::STATUS_OK);
    // owed an answer that does not fit: closed
    for (int fd : fds) ASSERT_TRUE(put_frame(fd, bus::proto::LOOKUP, 2, bus::Blob()));
    ASSERT_EQ(admin.send_event("flow.end", {}, true), bus::STATUS_OK);
    // each is closed or answers (reading now makes room for the answer)
    int closed = 0, answered = 0;
    for (int fd : fds) {
      int st = status_or_end(fd, 2);
      closed += st < 0;
      answered += st == bus::STATUS_OK;
      close(fd);
    }
    EXPECT_GT(closed, 0);
    EXPECT_EQ(closed + answered, static_cast<int>(n));
  }
  const std::string log = broker.log();
  EXPECT_LT(lines() - before, 10) << log;
  EXPECT_EQ(testkit::count(log, ") is not reading: "), 1) << log;
  EXPECT_EQ(testkit::count(log, ") dropped: not reading, "), 1) << log;

  // a minute of 100 ms: the drops of one client are counted in one line
  std::string small = root.path("small.sock"), err = root.path("small.err");
  testkit::Process b;
  {
    ScopedEnv scale("STATION_TIME_SCALE", "600");
    ScopedEnv level("LIBLOG_LEVEL", "info");
    ASSERT_TRUE(b.start({testkit::ubusd_program(), "-s", small, "-A", acl_dir}, {"", err, false, false}));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return loop::unix_socket_answers(small); }));
  bus::Context sender;
  ASSERT_EQ(sender.connect(small), bus::STATUS_OK);
  int fd = as_nobody([&] { return raw_connect(small); });
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(put_frame(fd, bus::proto::EVENT_REG, 1, reg));
  ASSERT_EQ(statuses(fd, 1), std::vector<int>{bus::STATUS_OK});
  const std::string count = "ubusd: events and notifications dropped for clients not reading: ";
  EXPECT_TRUE(testkit::wait_until([&] {
    for (int i = 0; i < 100; i++) sender.send_event("flow.ev", pad, true);
    return testkit::count(slurp(err), count) > 0;
  })) << slurp(err);
  EXPECT_NE(slurp(err).find(" more in 100 ms"), std::string::npos) << slurp(err);
  close(fd);
  sender.disconnect();
  b.kill(SIGTERM);
  b.wait();
}

}  // namespace
