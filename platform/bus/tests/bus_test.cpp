// The bus with real processes: the broker, test peers and the command-line
// tool on a temporary socket, and this process as a further client.
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "loop.h"
#include "proto.h"
#include "bus_fixture.h"
#include "testing.h"

namespace {

using namespace bustest;

// The peer most tests here call. A case without "match" answers what earlier cases did not: id 1
// gets the charging reply, while id 2 or no id falls through to "available". The names "duration"
// and "amps" repeat inside one reply on purpose, as a test checks that they survive. "slow"
// answers after 300 ms, and "hang" takes 60 s, longer than the 30 s bounds of the calls made to
// it, so no reply can end those.
const char *kPoint = R"({"objects":[{"name":"7A1234567890","type":"point","methods":{
  "get_fsm":[{"match":{"id":1},"reply":{"state":"charging","duration":60,"amps":16.5,"duration":120,"amps":6.0}},
             {"reply":{"state":"available"}}],
  "slow":[{"delay_ms":300,"reply":{"late":true}}],
  "hang":[{"delay_ms":60000}],
  "fail":[{"status":6}]}}],
  "listen":["test.*"]})";

// Looks the object up by name and calls it, turning JSON into a message and the answer back into
// JSON. If the lookup fails, *status holds the error of the lookup, nothing is invoked and the
// result is empty. The timeout bounds the invoke alone. If several replies came, the last would be
// returned.
std::string call_json(bus::Context &c, const std::string &obj, const std::string &method,
                      const std::string &args, int *status, int timeout = testkit::kWaitMs) {
  bus::Blob msg;
  EXPECT_TRUE(bus::from_json(args, msg));
  uint32_t id = 0;
  *status = c.lookup_id(obj, id);
  if (*status != bus::STATUS_OK) return {};
  std::string out;
  *status = c.invoke(id, method, msg, [&](const bus::Blob &r) { out = bus::to_json(r); }, timeout);
  return out;
}

// Runs each case over two connections of this process, so the answers must not depend on which
// client asks. The failing cases expect an empty string because the reply callback must not run
// for them.
TEST_F(Bus, CallsRepliesAndStatusesBetweenProcesses) {
  std::string log = peer(kPoint).log_path();
  bus::Context a, b;
  connect(a);
  connect(b);
  struct Case {
    const char *method, *args;
    int status;
    const char *reply;
  } cases[] = {
      // repeated names survive config JSON -> peer -> bus -> JSON
      {"get_fsm", R"({"id":1})", 0,
       R"({"state":"charging","duration":60,"amps":16.5,"duration":120,"amps":6.0})"},
      {"get_fsm", R"({"id":2})", 0, R"({"state":"available"})"},
      {"fail", "{}", bus::STATUS_PERMISSION_DENIED, ""},
      {"nope", "{}", bus::STATUS_METHOD_NOT_FOUND, ""},
  };
  for (const Case &k : cases) {
    for (bus::Context *c : {&a, &b}) {
      int st;
      EXPECT_EQ(call_json(*c, "7A1234567890", k.method, k.args, &st), k.reply) << k.method;
      EXPECT_EQ(st, k.status) << k.method;
    }
  }
  int st;
  // This name differs from the registered one in its last digit, so the lookup ends the call with
  // NOT_FOUND and the method is not reached.
  call_json(a, "7A1234567891", "get_fsm", "{}", &st);
  EXPECT_EQ(st, bus::STATUS_NOT_FOUND);
  // Another process writes the log, so the test waits for the entry. It shows that the arguments
  // reached the peer unchanged.
  EXPECT_TRUE(wait_log(log, R"("method":"get_fsm","args":{"id":2}})"));
}

// The peer answers "slow" after 300 ms and the first call gives up after 10 ms. The 400 ms sleep
// that follows passes that point, so the late reply is there before the next call starts.
TEST_F(Bus, TimeoutOfTenMillisecondsAndLateReplyDropped) {
  peer(kPoint);
  bus::Context c;
  connect(c);
  uint32_t id = 0;
  ASSERT_EQ(c.lookup_id("7A1234567890", id), bus::STATUS_OK);
  bool got_data = false;
  auto t0 = Clock::now();
  int st = c.invoke(id, "slow", {}, [&](const bus::Blob &) { got_data = true; }, 10);
  auto took = Clock::now() - t0;
  EXPECT_EQ(st, bus::STATUS_TIMEOUT);
  EXPECT_GE(took, std::chrono::milliseconds(10));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // the late reply arrives while the next call waits and is dropped
  usleep(400000);
  std::string out;
  // If the late answer to "slow" were taken for the answer to this call, out would be
  // {"late":true}. The callback of the call that timed out must not run either, which got_data
  // shows at the end.
  st = c.invoke(id, "get_fsm", {}, [&](const bus::Blob &r) { out = bus::to_json(r); }, 2000);
  EXPECT_EQ(st, bus::STATUS_OK);
  EXPECT_EQ(out, R"({"state":"available"})");
  EXPECT_FALSE(got_data);
  // asynchronous calls time out as well
  int async_status = -1;
  // The return value only says that the call was started. The outcome comes through the last
  // callback while pump_until() runs the loop, and -1 stands for no outcome yet.
  ASSERT_EQ(c.invoke_async(id, "slow", {}, {}, [&](int s) { async_status = s; }, 10), bus::STATUS_OK);
  EXPECT_TRUE(pump_until([&] { return async_status != -1; }));
  EXPECT_EQ(async_status, bus::STATUS_TIMEOUT);
  int ok_status = -1;
  std::string data;
  // The test waits for the status and only then looks at data, so it relies on the reply being
  // delivered before the status.
  ASSERT_EQ(c.invoke_async(id, "get_fsm", {}, [&](const bus::Blob &r) { data = bus::to_json(r); },
                           [&](int s) { ok_status = s; }, 2000),
            bus::STATUS_OK);
  EXPECT_TRUE(pump_until([&] { return ok_status != -1; }));
  EXPECT_EQ(ok_status, bus::STATUS_OK);
  EXPECT_EQ(data, R"({"state":"available"})");
}

// Kills the peer while its method hangs. The call is bounded at 30 s and the method would take 60
// s, so an end that is neither OK nor TIMEOUT must come from the death of the peer. Which other
// status it is stays open.
TEST_F(Bus, PeerDyingMidCallEndsTheCallAtOnce) {
  pid_t pid = peer(kPoint).pid();
  bus::Context c;
  connect(c);
  uint32_t id = 0;
  ASSERT_EQ(c.lookup_id("7A1234567890", id), bus::STATUS_OK);
  // invoke() blocks this thread, so a second one does the killing. The 100 ms give the call time
  // to reach the peer first.
  std::thread killer([pid] {
    usleep(100000);
    kill(pid, SIGKILL);
  });
  int st = c.invoke(id, "hang", {}, {}, 30000);
  killer.join();
  EXPECT_NE(st, bus::STATUS_TIMEOUT);
  EXPECT_NE(st, bus::STATUS_OK);
  // The broker must also have removed the objects of the dead peer, or the name would still
  // resolve.
  EXPECT_EQ(c.lookup_id("7A1234567890", id), bus::STATUS_NOT_FOUND);
}

// Uses a second broker on its own socket, because TearDown() expects the broker of the fixture to
// exit normally with status 0 and a killed one would not. The peer is a local declared after that
// broker, so it is destroyed before it.
TEST_F(Bus, BrokerGoneEndsTheCallAndTellsTheClient) {
  testkit::BusBroker other{root, root.path("other.sock")};
  ASSERT_TRUE(other.start());
  testkit::BusPeer p{root, other};
  ASSERT_TRUE(p.start(kPoint));
  bus::Context c;
  ASSERT_TRUE(other.connect(c));
  bool told = false;
  c.on_disconnect = [&](bus::Context &) { told = true; };
  uint32_t id = 0;
  ASSERT_EQ(c.lookup_id("7A1234567890", id), bus::STATUS_OK);
  std::thread killer([pid = other.pid()] {
    usleep(100000);
    kill(pid, SIGKILL);
  });
  int st = c.invoke(id, "hang", {}, {}, 30000);
  killer.join();
  EXPECT_EQ(st, bus::STATUS_CONNECTION_FAILED);
  EXPECT_FALSE(c.connected());
  // The failed call reports the loss through its status. The callback may come only from the loop,
  // so the test pumps until it has run.
  EXPECT_TRUE(pump_until([&] { return told; }));
}

// The peer registers its names out of order, so the sorted result cannot come from the order of
// registration. In byte order the bare name precedes its extensions, and "." (0x2E) sorts before
// "/" (0x2F), which puts ".mennekesright" ahead of "/uci". A pattern without a star must match the
// whole name: "talven" does not find "talvend".
TEST_F(Bus, WildcardLookupInByteOrder) {
  peer(R"({"objects":[{"name":"7B0000000001"},{"name":"7A1234567890.mennekesright"},
    {"name":"7A1234567890"},{"name":"7A1234567890/uci"},{"name":"8X"},{"name":"7A1234567890.ccs"},
    {"name":"talvend"}]})");
  bus::Context c;
  connect(c);
  struct Case {
    const char *pattern;
    int status;
    std::vector<std::string> names;
  } cases[] = {
      {"7A1234567890*", 0,
       {"7A1234567890", "7A1234567890.ccs", "7A1234567890.mennekesright", "7A1234567890/uci"}},
      {"7*", 0,
       {"7A1234567890", "7A1234567890.ccs", "7A1234567890.mennekesright", "7A1234567890/uci",
        "7B0000000001"}},
      {"talvend", 0, {"talvend"}},
      {"talven", bus::STATUS_NOT_FOUND, {}},
      {"9*", bus::STATUS_NOT_FOUND, {}},
  };
  for (const Case &k : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(c.lookup(k.pattern, [&](const bus::ObjectInfo &o) { got.push_back(o.path); }), k.status);
    EXPECT_EQ(got, k.names) << k.pattern;
  }
}

TEST_F(Bus, EventsSkipTheSenderAndReachEachHandler) {
  testkit::BusPeer &in = peer(kPoint);
  std::string log = in.log_path();
  bus::Context c;
  connect(c);
  std::vector<std::string> got;
  ASSERT_GT(c.register_event_handler("test.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    got.push_back("wild " + e + " " + bus::to_json(m));
  }), 0);
  // This handler overlaps the wildcard above, so one "test.ev" must give two entries, the
  // wildcard's first as it was registered first. The returned id is kept to unregister this
  // handler alone.
  int exact = c.register_event_handler("test.ev", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    got.push_back("exact " + e + " " + bus::to_json(m));
  });
  ASSERT_GT(exact, 0);
  // our own event reaches the peer but not us
  bus::Blob m;
  m.add_int("n", 1);
  ASSERT_EQ(c.send_event("test.ev", m), bus::STATUS_OK);
  EXPECT_TRUE(wait_log(log, R"({"type":"event","event":"test.ev","data":{"n":1}})"));
  command(in, R"({"cmd":"send","event":"test.ev","data":{"n":2}})");
  command(in, R"({"cmd":"send","event":"other.ev","data":{"n":3}})");
  // This last event also works as a marker. "other.ev" was sent before it by the same peer, so if
  // a handler had wrongly matched that one, its entry would stand ahead of "test.end".
  command(in, R"({"cmd":"send","event":"test.end","data":{}})");
  EXPECT_TRUE(pump_until([&] { return got.size() >= 3; }));
  // Three entries have come by now. Running the loop for another 50 ms gives a surplus one the
  // chance to show up and fail the comparison below.
  pump_until([] { return false; }, 50);
  EXPECT_EQ(got, (std::vector<std::string>{"wild test.ev {\"n\":2}", "exact test.ev {\"n\":2}",
                                           "wild test.end {}"}));
  // the peer's own events are not logged back to it
  EXPECT_EQ(slurp(log).find("\"n\":2"), std::string::npos);
  // Only the handler with this id may go. The next "test.ev" must still reach the wildcard
  // handler, and reach it once.
  EXPECT_EQ(c.unregister_event_handler(exact), bus::STATUS_OK);
  got.clear();
  command(in, R"({"cmd":"send","event":"test.ev","data":{"n":4}})");
  EXPECT_TRUE(pump_until([&] { return !got.empty(); }));
  pump_until([] { return false; }, 50);
  EXPECT_EQ(got, (std::vector<std::string>{"wild test.ev {\"n\":4}"}));
}

// A scripted broker on one connection, for orders of frames that the real
// broker gives only by chance: greets the client as connection 7, then runs
// the script with the connection.
struct FakeBroker {
  // Set by the thread that accepts the connection and closed by it as well; the struct itself does
  // not close it.
  int fd = -1;
  // The next request of the client (its body skipped).
  bus::proto::Header next() {
    bus::proto::Header h{};
    std::string buf(bus::proto::kHeader, '\0');
    // A header that does not come whole in one read counts as the end of the connection, and the
    // caller gets a zeroed header, so type, length and sequence number are 0.
    if (read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return h;
    h = bus::proto::read_header(buf.data());
    std::string body(h.len, '\0');
    // A body may arrive in pieces, so it is read until h.len bytes are in. It has to be taken off
    // the stream even though nobody looks at it, or the next call of next() would read body bytes
    // as a header.
    for (size_t got = 0; got < body.size();) {
      ssize_t n = read(fd, body.data() + got, body.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return h;
  }
  // Frames written in one go.
  void write_all(const std::string &frames) { (void)!write(fd, frames.data(), frames.size()); }
  // A STATUS frame with status 0, which is success. The client matches answers to requests by seq,
  // so it must be the number that next() returned for that request.
  static std::string status(uint32_t seq) {
    bus::Blob ok;
    ok.add_u32("status", 0);
    return bus::proto::frame(bus::proto::STATUS, seq, ok);
  }
};

// Binds and listens in the calling thread before it starts the new one, so a client can connect as
// soon as this returns. The script is copied into the thread, but what it captures by reference
// must live until the thread is joined.
std::thread fake_broker(const std::string &path, std::function<void(FakeBroker &)> script) {
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) ADD_FAILURE() << path;
  return std::thread([lfd, script] {
    FakeBroker b;
    b.fd = accept(lfd, nullptr, nullptr);
    // One client is enough, so the listening socket goes as soon as it is accepted.
    close(lfd);
    bus::Blob hello;
    hello.add_u32("id", 7);
    b.write_all(bus::proto::frame(bus::proto::HELLO, 0, hello));
    script(b);
    char c;
    // Keeps the connection open after the script, so the client does not see a disconnect in the
    // middle of its checks. The thread ends only when the client closes, which is why the tests
    // keep their Context in an inner block that ends before join().
    while (read(b.fd, &c, 1) > 0) {}  // until the client goes
    close(b.fd);
  });
}

// The answer to a synchronous call and an event after it, read at once: the
// event is served from the loop, not left for the next message to come.
TEST(BusClient, EventReadWithASynchronousAnswerIsServed) {
  testkit::TempRoot root{"bus_client"};
  std::thread fake = fake_broker(root.path("fake.sock"), [](FakeBroker &b) {
    b.write_all(FakeBroker::status(b.next().seq));  // the event handler
    bus::Blob ev, data;
    ev.add_string("event", "x.fsm");
    data.add_string("fsm", "charging");
    ev.add_table("data", data);
    // Both frames go out in a single write, so the client can find the event already in its buffer
    // when it takes the answer. No later message comes to wake it.
    b.write_all(FakeBroker::status(b.next().seq) + bus::proto::frame(bus::proto::EVENT, 0, ev));
  });
  {
    bus::Context c;
    ASSERT_EQ(c.connect(root.path("fake.sock")), bus::STATUS_OK);
    std::vector<std::string> got;
    ASSERT_GT(c.register_event_handler("x.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
      got.push_back(e + " " + bus::to_json(m));
    }), 0);
    EXPECT_EQ(c.invoke(1, "get_fsm", bus::Blob{}, [](const bus::Blob &) {}, 2000), bus::STATUS_OK);
    // Nothing else arrives on the socket, so an event left in the buffer of the client would keep
    // got empty until this wait runs out.
    EXPECT_TRUE(testkit::pump_until([&] { return !got.empty(); }));
    EXPECT_EQ(got, (std::vector<std::string>{R"(x.fsm {"fsm":"charging"})"}));
  }
  fake.join();
  loop::done();
}

// A call of our own object served while a call waits makes a call of its
// own; the broker answers both at once, the outer one first: each wait gets
// its answer.
TEST(BusClient, NestedCallsGetTheirAnswers) {
  testkit::TempRoot root{"bus_client"};
  std::thread fake = fake_broker(root.path("fake.sock"), [](FakeBroker &b) {
    bus::Blob id;
    id.add_u32("id", 5);
    uint32_t add = b.next().seq;
    // Registering an object is answered by two frames with the same seq: DATA with the id given to
    // the object, here 5, then STATUS.
    b.write_all(bus::proto::frame(bus::proto::DATA, add, id) + FakeBroker::status(add));
    uint32_t outer = b.next().seq;
    bus::Blob call, none;
    call.add_u32("id", 5);
    call.add_u32("caller", 7);
    call.add_string("method", "m");
    call.add_table("data", none);
    // The client is inside its outer call when this arrives. The number 100 belongs to the
    // broker's own request, and caller 7 is the id that the greeting gave this client.
    b.write_all(bus::proto::frame(bus::proto::INVOKE, 100, call));
    // The handler makes its call before it returns, so the next frame from the client is the inner
    // request and not the answer to number 100.
    uint32_t inner = b.next().seq;
    // The inner wait is the one running and it reads the answer to the outer call first. It has to
    // keep that answer for the outer wait instead of dropping it.
    b.write_all(FakeBroker::status(outer) + FakeBroker::status(inner));
  });
  {
    bus::Context c;
    ASSERT_EQ(c.connect(root.path("fake.sock")), bus::STATUS_OK);
    int inner = -1;
    bus::Object obj{.name = "own", .type = "t",
                    .methods = {{"m", {}, [&](bus::Context &ctx, bus::Request &, const std::string &, const bus::Blob &) {
                      inner = ctx.invoke(1, "x", bus::Blob{}, [](const bus::Blob &) {}, 2000);
                      return int{bus::STATUS_OK};
                    }}},
                    .on_subscribe = {}};
    ASSERT_EQ(c.add_object(obj), bus::STATUS_OK);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.invoke(1, "outer", bus::Blob{}, [](const bus::Blob &) {}, 2000), bus::STATUS_OK);
    EXPECT_EQ(inner, bus::STATUS_OK);
    // Had the answer to the outer call been lost, that call would run into its bound of 2000 ms.
    // The limit of 1500 ms lies below it, so the two outcomes can be told apart.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << "the outer call waited out";
  }
  fake.join();
  loop::done();
}

// Events sent while the broker takes nothing stay queued in the client once
// the socket is full; drain() writes them out before the client goes, and
// says so when the broker took nothing within its bound (what was left is
// lost with the connection).
TEST(BusClient, DrainWritesOutWhatTheFullSocketHeld) {
  // With 128 KiB of padding each, 16 events make 2 MiB, meant to be more than the socket takes
  // while nobody reads.
  constexpr int kEvents = 16;
  struct Case {
    const char *name;
    bool reads_while_draining;  // else the broker reads only once the client went
    int bound_ms;
    bool drained;
  };
  const Case cases[] = {
      {"broker reads", true, testkit::kWaitMs, true},
      {"broker reads nothing within the bound", false, 200, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempRoot root{"bus_client"};
    // Holds the broker back from reading until the test lets it, which decides whether drain()
    // meets a reader or a full socket.
    std::promise<void> go;
    std::shared_future<void> read_now = go.get_future().share();
    int events = 0;
    std::thread fake = fake_broker(root.path("fake.sock"), [&](FakeBroker &b) {
      read_now.wait();
      std::string in;
      char buf[65536];
      for (ssize_t n; (n = read(b.fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
      // Counts only whole EVENT_SEND frames. If the connection ended in the middle of a frame, the
      // length check stops the loop, so an event cut short is not counted. Other frames are
      // stepped over by their length.
      for (size_t at = 0; in.size() - at >= bus::proto::kHeader;) {
        bus::proto::Header h = bus::proto::read_header(in.data() + at);
        if (in.size() - at - bus::proto::kHeader < h.len) break;
        if (h.type == bus::proto::EVENT_SEND) events++;
        at += bus::proto::kHeader + h.len;
      }
    });
    {
      bus::Context ctx;
      ASSERT_EQ(ctx.connect(root.path("fake.sock")), bus::STATUS_OK);
      bus::Blob big;
      big.add_string("pad", std::string(128 * 1024, 'x'));
      for (int i = 0; i < kEvents; i++) EXPECT_EQ(ctx.send_event("test.ev", big), bus::STATUS_OK);
      // The broker is released before drain() in the first case and after it in the second. It
      // must be released in both, or its thread would wait forever and join() would not return.
      if (c.reads_while_draining) go.set_value();
      EXPECT_EQ(ctx.drain(c.bound_ms), c.drained);
      if (!c.reads_while_draining) go.set_value();
    }
    // events is a plain int written by the broker thread, so it may be read only after this join.
    fake.join();
    if (c.drained) {
      EXPECT_EQ(events, kEvents);
    } else {
      EXPECT_LT(events, kEvents);
    }
    loop::done();
  }
}

// A case with "publish" announces an event as it answers, delayed cases
// with their reply; other cases of the same method send nothing.
TEST_F(Bus, PeerPublishesTheEventOfTheCaseThatAnswers) {
  // "reserved" announces its event without delay, "standby" 200 ms later and without a "reply" of
  // its own, and any other word falls to the last case, which announces nothing. The three calls
  // below must therefore give exactly two events, in the order of the calls.
  peer(R"({"objects":[{"name":"7J2001000001.mennekes","methods":{"set_fsm":[
      {"match":{"fsm":"reserved"},"reply":{},"publish":{"event":"7J2001000001.mennekes.fsm","data":{"fsm":"reserved"}}},
      {"match":{"fsm":"standby"},"delay_ms":200,"publish":{"event":"7J2001000001.mennekes.fsm","data":{"fsm":"standby"}}},
      {"reply":{}}]}}]})");
  bus::Context c;
  connect(c);
  std::vector<std::string> got;
  ASSERT_GT(c.register_event_handler("7J2001000001.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    got.push_back(e + " " + bus::to_json(m));
  }), 0);
  uint32_t id = 0;
  ASSERT_EQ(c.lookup_id("7J2001000001.mennekes", id), bus::STATUS_OK);
  auto set_fsm = [&](const char *word) {
    bus::Blob m;
    m.add_string("fsm", word);
    return c.invoke(id, "set_fsm", m, [](const bus::Blob &) {}, 2000);
  };
  for (const char *word : {"available", "reserved", "standby"}) EXPECT_EQ(set_fsm(word), bus::STATUS_OK) << word;
  EXPECT_TRUE(pump_until([&] { return got.size() >= 2; }));
  pump_until([] { return false; }, 50);
  EXPECT_EQ(got, (std::vector<std::string>{"7J2001000001.mennekes.fsm {\"fsm\":\"reserved\"}",
                                           "7J2001000001.mennekes.fsm {\"fsm\":\"standby\"}"}));
}

TEST_F(Bus, SubscribeNotifyAndRemoval) {
  testkit::BusPeer &in = peer("{}");
  std::string log = in.log_path();
  bus::Context c;
  connect(c);
  std::vector<std::string> adds;
  // Collects what the broker announces when objects come and go. The object added below is this
  // client's own, and its events still reach it because the broker sends them, not the client.
  c.register_event_handler("ubus.object.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    auto p = m.find("path");
    if (p) adds.push_back(e + " " + std::string(p->str()));
  });
  std::vector<bool> states;
  bus::Object obj;
  obj.name = "7A1234567890.mennekesright";
  obj.type = "connector";
  obj.on_subscribe = [&](bus::Context &, bus::Object &o) { states.push_back(o.has_subscribers); };
  ASSERT_EQ(c.add_object(obj), bus::STATUS_OK);
  // the command-line tool subscribes first, then the peer
  std::string out = dir + "/subscribe.out";
  testkit::Process tool_proc;
  ASSERT_TRUE(broker.spawn_tool(tool_proc, {"subscribe", obj.name}, out));
  EXPECT_TRUE(pump_until([&] { return !states.empty(); }));
  // Checked before the peer subscribes, so this one entry can only come from the tool.
  EXPECT_EQ(states, std::vector<bool>{true});
  command(in, R"({"cmd":"subscribe","object":"7A1234567890.mennekesright"})");
  // The peer must be known to be subscribed before notify(), since a notification sent earlier
  // would pass it by.
  ASSERT_TRUE(wait_log(log, R"("type":"subscribed","object":"7A1234567890.mennekesright","status":0)"));
  bus::Blob m;
  m.add_string("state", "charging");
  ASSERT_EQ(c.notify(obj, "fsm", m), bus::STATUS_OK);
  EXPECT_TRUE(wait_log(log, R"({"type":"notify","object":"7A1234567890.mennekesright","kind":"fsm","data":{"state":"charging"}})"));
  // The tool must have printed its line before the object is removed; the exact text is compared
  // after the tool has ended.
  EXPECT_TRUE(wait_log(out, "\n"));
  ASSERT_EQ(c.remove_object(obj), bus::STATUS_OK);
  EXPECT_TRUE(wait_log(log, R"({"type":"gone","object":"7A1234567890.mennekesright"})"));
  EXPECT_TRUE(pump_until([&] { return adds.size() >= 2; }));
  // the tool keeps running when its object goes away, until a signal (or -t)
  EXPECT_TRUE(tool_proc.running());
  tool_proc.kill(SIGTERM);
  int st = tool_proc.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The whole output is compared, so the removal of the object must not have printed anything.
  EXPECT_EQ(slurp(out), "{ \"fsm\": {\"state\":\"charging\"} }\n");
  EXPECT_EQ(adds, (std::vector<std::string>{"ubus.object.add 7A1234567890.mennekesright",
                                            "ubus.object.remove 7A1234567890.mennekesright"}));
}

TEST_F(Bus, OwnerToldWhetherItHasSubscribers) {
  bus::Context owner, sub;
  connect(owner);
  connect(sub);
  std::vector<bool> states;
  bus::Object obj;
  obj.name = "7A1234567890";
  obj.on_subscribe = [&](bus::Context &, bus::Object &o) { states.push_back(o.has_subscribers); };
  ASSERT_EQ(owner.add_object(obj), bus::STATUS_OK);
  // Runs an action and compares the full history of states, not just the newest entry, so a
  // repeated or missing report fails as well. Owner and subscriber share the loop of this process,
  // so it is pumped until the history is long enough.
  auto step = [&](const std::function<int()> &action, std::vector<bool> want) {
    EXPECT_EQ(action(), bus::STATUS_OK);
    pump_until([&] { return states.size() >= want.size(); });
    EXPECT_EQ(states, want);
  };
  step([&] { return sub.subscribe(obj.id, {}); }, {true});
  step([&] { return sub.unsubscribe(obj.id); }, {true, false});
  step([&] { return sub.subscribe(obj.id, {}); }, {true, false, true});
  // a subscriber that goes away counts as unsubscribed
  step([&] {
    sub.disconnect();
    return 0;
  }, {true, false, true, false});
  // sub is disconnected by now, so this fails with CONNECTION_FAILED although the object still
  // exists.
  EXPECT_EQ(sub.subscribe(obj.id, {}), bus::STATUS_CONNECTION_FAILED);
}

TEST_F(Bus, SyncCallsFromHandlersQueueWhatArrives) {
  // peers is a std::list, so this reference stays valid when the second peer is added further
  // down.
  testkit::BusPeer &in = peer(kPoint);
  std::string log = in.log_path();
  bus::Context c;
  connect(c);
  int events = 0;
  c.register_event_handler("test.note", [&](bus::Context &, const std::string &, const bus::Blob &) { events++; });
  // an event arriving during a synchronous call waits until the loop runs
  command(in, R"({"cmd":"send","event":"test.note","data":{}})");
  uint32_t id = 0;
  ASSERT_EQ(c.lookup_id("7A1234567890", id), bus::STATUS_OK);
  // "slow" takes 300 ms, time enough for the event to arrive during the wait. Its handler must not
  // run inside invoke(), so events is still 0 afterwards and turns 1 once the loop runs.
  EXPECT_EQ(c.invoke(id, "slow", {}, {}, 2000), bus::STATUS_OK);
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(pump_until([&] { return events == 1; }));
  // a handler that looks up and calls another peer synchronously
  bus::Object relay;
  relay.name = "relay";
  // Serves a call by making two blocking ones on the same connection. The data goes out through
  // reply() and the returned number becomes the status. Both returns must have type int, as the
  // lambda names no return type; hence the int{...} around the constant.
  relay.methods.push_back(bus::Method{"get", {}, [](bus::Context &ctx, bus::Request &req, const std::string &,
                                                   const bus::Blob &) {
    uint32_t pid = 0;
    if (ctx.lookup_id("7A1234567890", pid) != bus::STATUS_OK) return int{bus::STATUS_NOT_FOUND};
    bus::Blob args, out;
    args.add_int("id", 1);
    int st = ctx.invoke(pid, "get_fsm", args, [&](const bus::Blob &r) { out = r; }, 2000);
    if (st == bus::STATUS_OK) ctx.reply(req, out);
    return st;
  }});
  ASSERT_EQ(c.add_object(relay), bus::STATUS_OK);
  // a synchronous call to our own object does not wait for itself
  std::string own;
  // The handler of this call lives in the same client, so it has to be served while invoke()
  // waits. Its own lookup and call then nest inside that wait.
  EXPECT_EQ(c.invoke(relay.id, "get", {}, [&](const bus::Blob &r) { own = bus::to_json(r); }, 2000),
            bus::STATUS_OK);
  EXPECT_EQ(own.rfind(R"({"state":"charging")", 0), 0u) << own;
  testkit::BusPeer &in2 = peer("{}");
  std::string log2 = in2.log_path();
  command(in2, R"({"cmd":"call","object":"relay","method":"get","data":{},"timeout":3000})");
  // The relay belongs to this process, so the loop has to run for the peer to get its answer.
  EXPECT_TRUE(pump_until([&] { return slurp(log2).find("\"reply\"") != std::string::npos; }));
  EXPECT_NE(slurp(log2).find(R"("status":0,"data":{"state":"charging","duration":60)"), std::string::npos)
      << slurp(log2);
}

TEST_F(Bus, BrokerSurvivesMisbehavingClients) {
  peer(kPoint);
  bus::Context good;
  connect(good);
  // (a longer bound after the flood below: tens of MB through the broker on
  // a busy machine)
  auto still_serving = [&](int timeout = testkit::kWaitMs) {
    int st;
    call_json(good, "7A1234567890", "get_fsm", "{}", &st, timeout);
    return st == bus::STATUS_OK;
  };
  bus::proto::Header bad_zero{0, bus::proto::LOOKUP, 7, 1};
  // Only the header is sent, announcing one byte more than the limit, so the broker must refuse it
  // without waiting for the body.
  bus::proto::Header oversized{bus::proto::kMaxBody + 1, bus::proto::LOOKUP, 0, 1};
  struct Case {
    const char *what;
    std::string bytes;
    bool dropped;
  } cases[] = {
      {"bad header", std::string(reinterpret_cast<char *>(&bad_zero), sizeof bad_zero), true},
      {"oversized", std::string(reinterpret_cast<char *>(&oversized), sizeof oversized), true},
      {"truncated", bus::proto::frame(bus::proto::LOOKUP, 1, bus::Blob()).substr(0, 5), false},
      {"garbage body", bus::proto::frame(bus::proto::INVOKE, 1, bus::Blob()) + "", false},
  };
  {
    // a body that does not decode
    bus::proto::Header h{3, bus::proto::INVOKE, 0, 9};
    // Replaces the placeholder of the fourth case, so the order of the table matters. The body is
    // three bytes, as the header says: the escape ends before the first "z", which is not a hex
    // digit.
    cases[3].bytes = std::string(reinterpret_cast<char *>(&h), sizeof h) + "\x63zz";
  }
  // A frame cut short or a body that does not decode need not cost the client its connection, so
  // EOF is expected only where dropped is set. The connection stays open while the good client is
  // served.
  for (const Case &k : cases) {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, k.bytes.data(), k.bytes.size()), static_cast<ssize_t>(k.bytes.size()));
    if (k.dropped) {
      EXPECT_TRUE(sees_eof(fd)) << k.what;
    }
    EXPECT_TRUE(still_serving()) << k.what;
    close(fd);
  }
  // a client that registers for every event and stops reading is dropped
  int lazy = raw_connect(sock);
  bus::Blob reg;
  reg.add_string("pattern", "*");
  reg.add_u32("handler", 1);
  std::string f = bus::proto::frame(bus::proto::EVENT_REG, 1, reg);
  ASSERT_EQ(write(lazy, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  // registered (its answer read) before the flood
  ASSERT_TRUE(sees_frame(lazy, bus::proto::STATUS));
  bus::Blob big;
  big.add_string("pad", std::string(64 * 1024, 'x'));
  // 400 events of 64 KiB are 25 MiB for a client that no longer reads, and the broker must not
  // hold that back for it without end.
  for (int i = 0; i < 400; i++) ASSERT_EQ(good.send_event("flood", big), bus::STATUS_OK);
  EXPECT_TRUE(still_serving(3 * testkit::kWaitMs));
  // Reads off what was still on its way to the lazy client until the end of the connection shows
  // that the broker dropped it.
  EXPECT_TRUE(sees_eof(lazy));
  close(lazy);
  // thousands of objects
  std::vector<bus::Object> many(3000);
  for (size_t i = 0; i < many.size(); i++) {
    char name[32];
    // Zero padding gives all names the same length, so byte order equals number order:
    // "many.00002" comes before "many.00010".
    std::snprintf(name, sizeof name, "many.%05zu", i);
    many[i].name = name;
    ASSERT_EQ(good.add_object(many[i]), bus::STATUS_OK);
  }
  size_t n = 0;
  std::string last;
  EXPECT_EQ(good.lookup("many.*", [&](const bus::ObjectInfo &o) {
    // last starts empty, which is less than any of these names. The strict comparison catches a
    // name listed twice as well as a wrong order.
    EXPECT_LT(last, o.path);
    last = o.path;
    n++;
  }), bus::STATUS_OK);
  EXPECT_EQ(n, many.size());
  EXPECT_TRUE(still_serving());
}

// The owner of an object learns who really called, whatever the call says.
TEST_F(Bus, CallerCannotBeForged) {
  bus::Context owner;
  connect(owner);
  uint32_t seen = 0;
  bus::Object obj;
  obj.name = "who";
  obj.methods.push_back(bus::Method{"ask", {}, [&](bus::Context &, bus::Request &req, const std::string &,
                                                   const bus::Blob &) {
    seen = req.caller;
    return int{bus::STATUS_OK};
  }});
  ASSERT_EQ(owner.add_object(obj), bus::STATUS_OK);
  // A raw connection lets the test write the "caller" field itself.
  int fd = raw_connect(sock);
  ASSERT_GE(fd, 0);
  char head[bus::proto::kHeader];
  ASSERT_EQ(read(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
  bus::proto::Header h = bus::proto::read_header(head);
  std::string body(h.len, '\0');
  ASSERT_EQ(read(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  bus::Blob hello;
  ASSERT_TRUE(hello.assign(body));
  // The greeting carries the id the broker gave this connection, the one the owner must see.
  uint32_t raw_id = bus::proto::get_u32(hello, "id");
  bus::Blob call;
  // The forged value is the id of the owner. If the broker passed it on, seen would equal
  // owner.id() instead of raw_id.
  call.add_u32("caller", owner.id());
  call.add_u32("id", obj.id);
  call.add_string("method", "ask");
  call.add_table("data", {});
  std::string f = bus::proto::frame(bus::proto::INVOKE, 1, call);
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  // 0 means that the method has not run yet. The owner lives in this process, so its handler runs
  // only while the loop is pumped.
  EXPECT_TRUE(pump_until([&] { return seen != 0; }));
  EXPECT_EQ(seen, raw_id);
  close(fd);
}

}  // namespace
