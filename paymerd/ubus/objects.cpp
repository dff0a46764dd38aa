#include "objects.h"

#include "cptable.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "uci_paymerd.h"

namespace paymerd {

namespace {
int get_visa_status(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  Daemon &d = daemon();
  bus::Blob r;
  r.add_string("ingenico terminal status", !d.clts ? "disconnected" : d.com ? "connected" : "only local");
  int n = get_logical_connector_count(0);
  r.add_int("number of logical connectors", n);
  for (int i = 0; i < n; i++) {
    r.add_string("Checking SMA status for ", get_logical_connector_name(0, i));
    int slot = get_logical_connector_rkh_index(0, i);
    int idx = slot >= 0 && slot < lconnfsm::kMachines ? lconnfsm::paymerdlconnfsms[static_cast<size_t>(slot)].state_index : 0;
    r.add_int("       Status is -->", idx);
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

int get_pending_transactions(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  for (const std::string &e : uci_paymerd_internal_pending_transactions_list_get()) r.add_string("transactions_list", e);
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

int send_request(bus::Context &, bus::Request &, const std::string &, const bus::Blob &) { return bus::STATUS_OK; }

void log_subscribers(bus::Context &, bus::Object &o) { LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0); }
}  // namespace

int objects_add() {
  Daemon &d = daemon();
  d.obj_paymerd.name = "paymerd";
  d.obj_paymerd.type = "paymerd_object";
  d.obj_paymerd.methods = {{"get_visa_status", {}, get_visa_status},
                           {"get_pending_transactions", {}, get_pending_transactions}};
  d.obj_paymerd.on_subscribe = log_subscribers;
  d.obj_requests.name = "requests";
  d.obj_requests.type = "requests_object";
  d.obj_requests.methods = {{"send_request", {}, send_request}};
  d.obj_requests.on_subscribe = log_subscribers;
  int rc = d.a.add_object(d.obj_paymerd);
  if (rc != bus::STATUS_OK) return rc;
  return d.b.add_object(d.obj_requests);
}

}  // namespace paymerd
