// The mount service in the simulation. A USB stick is a directory under the
// root prefix, <root>/mnt/usb/<device> (made on first use, its contents kept
// between insertions). "sim.mountd" insert puts it in place under
// <root>/tmp/run/mountd/<device>, as the board mounts a stick, and remove
// takes it away; each sends the mount service's events: "mountd.mount" or
// "mountd.remove" with the device, and "mountd" with a mount or remove member.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "log.h"
#include "root.h"
#include "services.h"

namespace services {
namespace {

bus::Context *bus_ctx = nullptr;
constexpr bus::Policy kPolicy[] = {{"device", bus::STRING}};

// Device names as the kernel gives them ("sda1"): nothing that can climb
// out of a folder.
bool valid_device(std::string_view d) {
  return !d.empty() && d.size() <= 32 &&
         d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
             std::string_view::npos;
}

void send(const char *event, const char *key, const std::string &device) {
  bus::Blob a;
  a.add_string("device", device);
  bus_ctx->send_event(std::string("mountd.") + event, a);
  bus::Blob b;
  b.add_string(key, device);
  bus_ctx->send_event("mountd", b);
}

int insert(bus::Context &, bus::Request &, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[0] || !valid_device(a[0]->str())) return bus::STATUS_INVALID_ARGUMENT;
  const std::string device(a[0]->str());
  const std::string stick = station::path("/mnt/usb/" + device);
  const std::string point = station::path("/tmp/run/mountd/" + device);
  std::error_code ec;
  std::filesystem::create_directories(stick, ec);
  std::filesystem::create_directories(station::path("/tmp/run/mountd"), ec);
  struct stat st {};
  if (lstat(point.c_str(), &st) == 0) return bus::STATUS_OK;  // in place already
  if (symlink(stick.c_str(), point.c_str()) != 0) {
    LOGERR("mount %s: %s", point.c_str(), strerror(errno));
    return bus::STATUS_SYSTEM_ERROR;
  }
  LOGINFO("stick %s inserted: %s", device.c_str(), point.c_str());
  send("mount", "mount", device);
  return bus::STATUS_OK;
}

int remove(bus::Context &, bus::Request &, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[0] || !valid_device(a[0]->str())) return bus::STATUS_INVALID_ARGUMENT;
  const std::string device(a[0]->str());
  const std::string point = station::path("/tmp/run/mountd/" + device);
  struct stat st {};
  if (lstat(point.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return bus::STATUS_NOT_FOUND;
  if (unlink(point.c_str()) != 0) {
    LOGERR("remove %s: %s", point.c_str(), strerror(errno));
    return bus::STATUS_SYSTEM_ERROR;
  }
  LOGINFO("stick %s removed", device.c_str());
  send("remove", "remove", device);
  return bus::STATUS_OK;
}

bus::Object control{.name = "sim.mountd",
                    .type = "sim",
                    .methods = {{"insert", {kPolicy[0]}, checked("sim.mountd", insert)}, {"remove", {kPolicy[0]}, checked("sim.mountd", remove)}},
                    .on_subscribe = {}};

}  // namespace

int mountd_init(bus::Context &ctx) {
  bus_ctx = &ctx;
  return ctx.add_object(control);
}

}  // namespace services
