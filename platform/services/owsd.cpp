// "owsd.ubusproxy": the websocket proxy that joins the units of an
// installation. "list" answers one member per remote unit, named by its
// serial number; a single unit has none. The remote units come from the
// layout given on the command line (-r), for installation tests.
#include <string>
#include <vector>

#include "services.h"

namespace services {
namespace {

std::vector<std::string> units;

int list(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  for (const std::string &u : units) {
    size_t t = r.open_table(u);
    r.close(t);
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

bus::Object proxy{.name = "owsd.ubusproxy", .type = "owsd", .methods = {{"list", {}, list}}, .on_subscribe = {}};

}  // namespace

int owsd_init(bus::Context &ctx, const std::vector<std::string> &remote_units) {
  units = remote_units;
  return ctx.add_object(proxy);
}

}  // namespace services
