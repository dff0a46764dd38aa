// Nested tables that the point object forwards to other daemons or relays
// from them: copied attribute by attribute (types kept), with the fields the
// registry patches, and secrets kept out of logs and replies.
#include <cctype>

#include "daemon.h"

namespace plinthd {

namespace {

// Matches any part of the name without regard to case: "WifiPassword" becomes "wifipassword",
// which contains "password". The words themselves must be given in lower case. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
bool name_has(std::string_view name, std::initializer_list<const char *> words) {
  std::string low(name);
  for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char *w : words)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

bool password_name(std::string_view name) { return name_has(name, {"password"}); }

enum class Mode { mask_secrets, mask_passwords, drop_masked };

// Walks tables and arrays to any depth, so a field inside a nested table gets the same treatment
// as one at the top. Containers are reopened under their own name and kind, and the mode is
// applied to the plain values in them.
void copy(bus::Blob &out, bus::Range in, Mode mode) {
  for (const bus::Attr &a : in) {
    if (a.type == bus::TABLE || a.type == bus::ARRAY) {
      size_t c = a.type == bus::TABLE ? out.open_table(a.name) : out.open_array(a.name);
      copy(out, a.children(), mode);
      out.close(c);
      continue;
    }
    switch (mode) {
      case Mode::mask_secrets:
        if (secret_name(a.name)) {
          // The mask is a string whatever type the value had, so a numeric secret changes type in
          // the copy.
          out.add_string(a.name, kMask);
          continue;
        }
        break;
      case Mode::mask_passwords:
        if (password_name(a.name)) {
          out.add_string(a.name, kMask);
          continue;
        }
        break;
      case Mode::drop_masked:
        // Goes by the value and not the name: any string equal to the mask is left out, whatever
        // its field is called.
        if (a.type == bus::STRING && a.str() == kMask) continue;
        break;
    }
    out.add(a);
  }
}

bus::Blob copied(const bus::Blob &table, Mode mode) {
  bus::Blob out;
  copy(out, table.range(), mode);
  return out;
}

void add_patch(bus::Blob &out, const Patch &p) {
  if (p.type == bus::BOOL)
    out.add_bool(p.name, p.value != 0);
  else
    out.add_int(p.name, p.value);
}

}  // namespace

std::string loggable(const bus::Blob &table) { return bus::to_json(copied(table, Mode::mask_secrets)); }

bus::Blob without_masked(const bus::Blob &table) { return copied(table, Mode::drop_masked); }

bus::Blob with_passwords_masked(const bus::Blob &table) { return copied(table, Mode::mask_passwords); }

// Works on the top level only. A patched field keeps its place, later duplicates of it are
// dropped, and patches that matched nothing are added at the end. With client 5 and
// connection_timeout 60, {"a":1,"client":2,"client":3} becomes
// {"a":1,"client":5,"connection_timeout":60}.
bus::Blob patched(const bus::Blob &table, std::initializer_list<Patch> patches) {
  bus::Blob out;
  std::vector<bool> done(patches.size(), false);
  for (const bus::Attr &a : table) {
    size_t i = 0;
    bool hit = false;
    for (const Patch &p : patches) {
      if (a.name == p.name) {
        if (!done[i]) add_patch(out, p);
        done[i] = true;
        hit = true;
        break;
      }
      ++i;
    }
    if (!hit) out.add(a);
  }
  size_t i = 0;
  for (const Patch &p : patches)
    if (!done[i++]) add_patch(out, p);
  return out;
}

}  // namespace plinthd
