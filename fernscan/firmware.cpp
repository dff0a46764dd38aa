// Firmware updates of the polled points: images dropped into /lib/firmware
// are flashed, from the polling state, into every point whose firmware
// belongs to the image's product.
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "cp_table.h"
#include "daemon.h"
#include "log.h"
#include "polled.h"
#include "rkh/fernscanfsm/fernscanfsm.h"
#include "root.h"
#include "ubus/events.h"

namespace fernscan {

namespace {

// One board product: its application image, the text that its firmware
// version carries, and the companion image it shares with others.
struct update_row {
  const char *application;
  const char *pattern;
  const char *companion;
  bool companion_seen = false;
  bool application_seen = false;
};

std::array<update_row, 12> updateinfo = {{
    {"FSC-1W01-APP.bin", "FSC-1W01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1W02-APP.bin", "FSC-1W02-APP", "FSC-BOOT-A.bin"},
    {"FSC-1V01-APP.bin", "FSC-1V01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1U01-APP.bin", "FSC-1U01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1N01-APP.bin", "FSC-1N01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1T01-APP.bin", "FSC-1T01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1L01-APP.bin", "FSC-1L01-APP", "FSC-BOOT-A.bin"},
    {"FSC-1L02-APP.bin", "FSC-1L02-APP", "FSC-BOOT-A.bin"},
    {"FSC-2K01-APP.bin", "FSC-2K01-APP", "FSC-BOOT-B.bin"},
    {"FSC-2K02-APP.bin", "FSC-2K02-APP", "FSC-BOOT-B.bin"},
    {"FSC-1X01-APP.bin", "FSC-1X01-APP", "FSC-BOOT-A.bin"},
    {"FSC-2X01-APP.bin", "FSC-2X01-APP", "FSC-BOOT-B.bin"},
}};

loop::Fd update_firmware_fd;
loop::Timeout launch_fw;

void launch_fw_cb(loop::Timeout &) {
  if (fernscanfsm.current == &update_firmware) return;
  rkh_sma_post_fifo(&fernscanfsm, &event_UPDATE_FIRMWARE);
}

void update_firmware_check_new_firmware_files_cb(loop::Fd &f, unsigned) {
  alignas(inotify_event) char buf[32768];
  bool matched = false;
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (off > n || ev->len == 0) continue;
      std::string name(ev->name, strnlen(ev->name, ev->len));
      LOGINFO("name: %s", name.c_str());
      for (update_row &r : updateinfo) {
        if (name == r.companion) {
          r.companion_seen = true;
          matched = true;
        } else if (name == r.application) {
          r.application_seen = true;
          matched = true;
        }
      }
    }
  }
  if (matched) {
    LOGINFO("launch fw in 5 seconds...");
    launch_fw.cb = launch_fw_cb;
    launch_fw.set(5000);
  }
}

}  // namespace

void update_firmware_init() {
  if (update_firmware_fd.registered()) return;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  std::string dir = station::path("/lib/firmware");
  if (inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    LOGERR("failed to inotify on %s: %s\n", dir.c_str(), strerror(errno));
    close(fd);
    return;
  }
  update_firmware_fd.fd = fd;
  update_firmware_fd.cb = update_firmware_check_new_firmware_files_cb;
  update_firmware_fd.add(loop::READ);
}

int update_firmware_all_cps() {
  LOGINFO("%s", __func__);
  // Every entry holding a point, from the last one down.
  for (int i = cp_table_size - 1; i >= 0; --i) {
    int id = cp_table_get_modbus_id(i);
    if (id <= 0) continue;
    const char *sn = cp_table_get_serial(i);
    LOGINFO("[%d]%s modbus id %d", i, sn, id);
    const char *fw = cp_table_get_fw_version(i);
    const update_row *row = nullptr;
    for (const update_row &r : updateinfo)
      if (strstr(fw, r.pattern)) {
        row = &r;
        break;
      }
    if (!row) {
      LOGINFO("fw not found, continue");
      continue;
    }
    LOGINFO("  fw %s at [%s]=%s", fw, row->pattern, row->application);
    if (!row->application_seen) continue;
    std::string path = station::path(std::string("/lib/firmware/") + row->application);
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done && !stopping(); ++attempt) {
      LOGINFO("update %s with %s", sn, path.c_str());
      send_fsm(sn, "installing_firmware");
      if (map_update_firmware(cp_table_get_map(i), fernscan.modbus, id, path.c_str()) == 0) {
        LOGINFO("%s updated!!", sn);
        send_fsm(sn, "installed");
        done = true;
      } else {
        LOGINFO("%s update failed!!", sn);
      }
    }
    if (!done && stopping()) return -1;
    if (!done) {
      LOGERR("update firmware failed at %s %d", sn, id);
      LOGERR("dont do anything else");
      send_fsm(sn, "installation_failed");
      return -1;
    }
  }
  return 0;
}

}  // namespace fernscan
