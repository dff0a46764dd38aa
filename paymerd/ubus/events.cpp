#include "events.h"

#include <cstdlib>

#include "cptable.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "taskqueue.h"

namespace paymerd {

void send_card_holder_detected(bool detected) {
  bus::Blob b;
  b.add_bool("detected", detected);
  daemon().a.send_event("paymerd.card_holder_detected", b);
}

void send_visa_error(bus::Context &ctx, const std::string &conn, int32_t state, const std::string &ref) {
  bus::Blob b;
  b.add_int("state", state);
  b.add_string("ref", ref);
  ctx.send_event(conn + ".visa_error", b);
}

void send_visa_detected(const std::string &conn) { daemon().b.send_event(conn + ".visa_detected", bus::Blob{}); }

void send_task_request_run(const std::string &conn, const char *type) {
  bus::Blob b;
  b.add_string("type", type);
  daemon().b.send_event(conn + ".task_request_run", b);
}

void send_task_request_complete(const std::string &conn, const char *type, int32_t opn) {
  bus::Blob b;
  b.add_string("type", type);
  b.add_int("opn", opn);
  daemon().b.send_event(conn + ".task_request_complete", b);
}

namespace {
void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"id", bus::INT32}, {"path", bus::STRING}};
  auto tb = bus::parse(msg, policy);
  if (!tb[1]) return;
  std::string path(tb[1]->str());
  if (path.empty() || path[0] != '7') return;
  if (path.size() > 12 && path[12] == '/') {
    LOGVERBOSE("local cp method %s, it's not under paymerd", path.c_str());
    return;
  }
  LOGINFO("sn %s", split_sn(path).c_str());
  if (path.find('.') == std::string::npos) return;
  if (!check_if_connectors_are_already_found(0, path)) {
    LOGINFO("new logical/physical/connector[%s]: discover whole plant again, be simple", path.c_str());
    lconnfsm::refuse_waiting_payments("charger");
    exit(0);
  }
  LOGINFO("Object detected already exists\n");
}

void register_on(bus::Context &ctx, const std::string &name, bus::EventHandler cb, const char *failure,
                 bool log = true) {
  if (ctx.register_event_handler(name, std::move(cb)) < 0) {
    LOGERR("%s", failure);
    return;
  }
  if (log) LOGINFO("event register: %s\n", name.c_str());
}
}  // namespace

void register_object_add() {
  if (daemon().a.register_event_handler("ubus.object.add", ubusobjectadd_event_handler_cb) < 0) {
    LOGINFO("Couldn't register to ubusobjectadd events");
    return;
  }
  LOGINFO("event register: ubus.object.add\n");
}

void register_new_task_request(const std::string &pconn) {
  register_on(daemon().b, pconn + ".new_task_request", new_task_request_event_handler_cb,
              "Couldn't register to new_task_request_event events");
}

}  // namespace paymerd
