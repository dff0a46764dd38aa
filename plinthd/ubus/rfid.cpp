// The card reader's package "norvid": its protocols, password and local
// validation set from a configuration tool, and the reader restarted when
// anything changed. The password is never logged or read back.
#include <list>
#include <memory>

#include "daemon.h"
#include "log.h"
#include "root.h"
#include "ucix.h"

namespace plinthd {

namespace {

const char *kPkg = "norvid";
const char *kSection = "reader";

// Restarts of the reader still running; the loop reaps them.
std::list<std::unique_ptr<loop::Process>> restarts;

void restart_reader() {
  // Entries whose process has ended are removed here, at the next restart, and not in the exit
  // callback. The callback runs on the Process object itself, and erasing it there would destroy
  // it while still in use.
  restarts.remove_if([](const std::unique_ptr<loop::Process> &p) { return p->pid == 0; });
  auto p = std::make_unique<loop::Process>();
  p->cb = [](loop::Process &self, int) { self.pid = 0; };
  loop::ProcessOptions o;
  o.argv = {station::path("/etc/init.d/norvid"), "restart"};
  // On failure the unique_ptr frees the process record on return, so the list holds started
  // processes only. Once started, the record must stay at a fixed address for the loop, which the
  // heap allocation gives even when the pointer moves into the list.
  if (loop::process_start(*p, o) != 0) {
    LOGWARN("cannot start %s", o.argv[0].c_str());
    return;
  }
  restarts.push_back(std::move(p));
}

// Returns true when the new text differs from the stored one or none is stored. An equal value is
// not written, so sending the same settings again does not restart the reader. The warning names
// the option and leaves out its value.
bool write_string(ucix_context *uci, const char *option, const bus::Attr &a) {
  std::string old;
  std::string v(a.str());
  if (ucix_get_option_string(uci, kPkg, kSection, option, old) == 0 && old == v) return false;
  if (ucix_set_option_string(uci, kPkg, kSection, option, v.c_str()) < 0) LOGWARN("error set %s", option);
  return true;
}

}  // namespace

int uci_rfid_set_configuration(const bus::Blob &table) {
  ucix_context *uci = ucix_init(kPkg);
  if (!uci) {
    LOGINFO("/etc/config/norvid is missing or corrupt\n");
    return -1;
  }
  bool changed = false;
  for (const bus::Attr &a : table) {
    std::string name(a.name);
    LOGVERBOSE("name %s", name.c_str());
    if (a.type == bus::STRING && name == "protocols") {
      changed |= write_string(uci, "protocols", a);
    } else if (a.type == bus::STRING && name == "password") {
      if (a.str() == kMask) continue;  // the masked value read back: unchanged
      changed |= write_string(uci, "password", a);
    } else if (a.type == bus::INT32 && name == "local_validation") {
      int32_t v = a.i32();
      int32_t old = 0;
      // An option that cannot be read counts as different, so the first value given is stored even
      // when it is 0.
      if (ucix_get_option_int(uci, kPkg, kSection, "local_validation", &old) == 0 && old == v) continue;
      // One request field drives two options, which are written with the same value.
      if (ucix_set_option_int(uci, kPkg, kSection, "local_validation", v) < 0 ||
          ucix_set_option_int(uci, kPkg, kSection, "desfire_local_validation", v) < 0)
        LOGWARN("error set local_validation");
      changed = true;
    }
  }
  // The commit comes before the restart, so the reader starts with the new settings in its
  // package.
  ucix_commit(uci, kPkg);
  ucix_cleanup(uci);
  if (changed) restart_reader();
  return 0;
}

// When the package cannot be opened, nothing is added to the reply, so the caller's answer simply
// has no "rfid" table.
int uci_rfid_get_configuration(bus::Blob &reply) {
  ucix_context *uci = ucix_init(kPkg);
  if (!uci) return -1;
  // The callback below captures nothing and gets its state through a void pointer, so the context
  // and the reply travel together in this struct. It lives on the stack, which is enough because
  // the sections are walked before this function returns.
  struct Out {
    ucix_context *uci;
    bus::Blob *b;
  } out{uci, &reply};
  size_t t = reply.open_table("rfid");
  ucix_for_each_section_type(
      uci, kPkg, "reader",
      [](const char *section, void *data) {
        auto *o = static_cast<Out *>(data);
        std::string protocols;
        if (ucix_get_option_string(o->uci, kPkg, section, "protocols", protocols) == 0)
          o->b->add_string("protocols", protocols);
        int32_t lv = 0;
        if (ucix_get_option_int(o->uci, kPkg, section, "local_validation", &lv) == 0)
          o->b->add_int("local_validation", lv);
        return 0;
      },
      &out);
  reply.close(t);
  ucix_cleanup(uci);
  return 0;
}

}  // namespace plinthd
