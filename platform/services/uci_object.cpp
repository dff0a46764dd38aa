// "uci": the configuration service of the board on the bus. Every call works
// on a fresh store context, so it sees what the daemons and the uci tool
// saved or committed before it; set saves its changes to the delta files and
// commit merges them into the package files, as the tool does. Only packages
// of the configuration directory under the root prefix are reached: names
// are checked before use, so no argument can name a path.
#include <memory>
#include <string>

#include "log.h"
#include "services.h"
#include "uci.h"

namespace services {
namespace {

enum { CONFIG, SECTION, OPTION, VALUES };
constexpr bus::Policy kPolicy[] = {
    {"config", bus::STRING},
    {"section", bus::STRING},
    {"option", bus::STRING},
    {"values", bus::TABLE},
};

int status_of(int err) {
  switch (err) {
    case uci::OK: return bus::STATUS_OK;
    case uci::ERR_NOTFOUND: return bus::STATUS_NOT_FOUND;
    case uci::ERR_INVAL:
    case uci::ERR_PARSE: return bus::STATUS_INVALID_ARGUMENT;
    default: return bus::STATUS_UNKNOWN_ERROR;
  }
}

// A section name as callers give it: a plain name or "@type[index]".
bool valid_section(std::string_view s) {
  if (uci::valid_name(s)) return true;
  if (s.size() < 4 || s[0] != '@' || s.back() != ']') return false;
  size_t open = s.find('[');
  if (open == std::string_view::npos || open < 2) return false;
  std::string_view index = s.substr(open + 1, s.size() - open - 2);
  if (index.empty() || index.find_first_not_of("-0123456789") != std::string_view::npos) return false;
  return uci::valid_type(s.substr(1, open - 1)) && s.substr(1, open - 1).find_first_of("[].") == std::string_view::npos;
}

// Resolves config[.section[.option]] from checked names.
int resolve(uci::Context &c, std::string_view config, std::string_view section, std::string_view option,
            uci::Ptr &ptr) {
  if (!uci::valid_package_name(config)) return uci::ERR_INVAL;
  if (!option.empty() && (section.empty() || !uci::valid_name(option))) return uci::ERR_INVAL;
  if (!section.empty() && !valid_section(section)) return uci::ERR_INVAL;
  std::string expr(config);
  if (!section.empty()) expr.append(".").append(section);
  if (!option.empty()) expr.append(".").append(option);
  return uci::lookup(c, expr, ptr);
}

void add_option(bus::Blob &b, const uci::Option &o) {
  if (!o.is_list) {
    b.add_string(o.name, o.value);
    return;
  }
  size_t arr = b.open_array(o.name);
  for (const std::string &v : o.values) b.add_string("", v);
  b.close(arr);
}

// One section as a table: its meta members first, then the options.
void add_section(bus::Blob &b, const uci::Section &s, int index) {
  size_t t = b.open_table(s.name);
  b.add_bool(".anonymous", s.anonymous);
  b.add_string(".type", s.type);
  b.add_string(".name", s.name);
  if (index >= 0) b.add_int(".index", index);
  for (const uci::Option &o : s.options) add_option(b, o);
  b.close(t);
}

int get(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[CONFIG]) return bus::STATUS_INVALID_ARGUMENT;
  auto c = uci::make_context();
  uci::Ptr ptr;
  int r = resolve(*c, a[CONFIG]->str(), a[SECTION] ? a[SECTION]->str() : "", a[OPTION] ? a[OPTION]->str() : "",
                  ptr);
  if (r != uci::OK) return status_of(r);
  if (!ptr.complete()) return bus::STATUS_NOT_FOUND;
  bus::Blob reply;
  if (ptr.o) {
    if (ptr.o->is_list) {
      size_t arr = reply.open_array("value");
      for (const std::string &v : ptr.o->values) reply.add_string("", v);
      reply.close(arr);
    } else {
      reply.add_string("value", ptr.o->value);
    }
  } else if (ptr.s) {
    size_t t = reply.open_table("values");
    bus::Blob section;
    add_section(section, *ptr.s, -1);
    for (const bus::Attr &m : section.begin()->children()) reply.add(m);
    reply.close(t);
  } else {
    size_t t = reply.open_table("values");
    int index = 0;
    for (const uci::Section &s : ptr.p->sections) add_section(reply, s, index++);
    reply.close(t);
  }
  ctx.reply(req, reply);
  return bus::STATUS_OK;
}

// Text of a value given to set: strings as they are, numbers and booleans
// written out; anything else is refused.
bool value_text(const bus::Attr &a, std::string &out) {
  switch (a.type) {
    case bus::STRING: out = a.str(); break;
    case bus::BOOL: out.assign(1, a.boolean() ? '1' : '0'); break;
    case bus::INT8:
    case bus::INT16:
    case bus::INT32:
    case bus::INT64: out = std::to_string(a.integer()); break;
    case bus::DOUBLE: out = bus::value_json(a); break;
    default: return false;
  }
  return uci::valid_text(out);
}

int set(bus::Context &, bus::Request &, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[CONFIG] || !a[SECTION] || !a[VALUES]) return bus::STATUS_INVALID_ARGUMENT;
  std::string_view config = a[CONFIG]->str(), section = a[SECTION]->str();
  // Every value is checked before anything changes.
  for (const bus::Attr &v : a[VALUES]->children()) {
    std::string text;
    if (!uci::valid_name(v.name)) return bus::STATUS_INVALID_ARGUMENT;
    if (v.type == bus::ARRAY) {
      for (const bus::Attr &e : v.children())
        if (!value_text(e, text)) return bus::STATUS_INVALID_ARGUMENT;
    } else if (!value_text(v, text)) {
      return bus::STATUS_INVALID_ARGUMENT;
    }
  }
  auto c = uci::make_context();
  uci::Ptr sec;
  int r = resolve(*c, config, section, "", sec);
  if (r != uci::OK) return status_of(r);
  if (!sec.s) return bus::STATUS_NOT_FOUND;
  const std::string name = sec.s->name;  // "@type[n]" resolved
  for (const bus::Attr &v : a[VALUES]->children()) {
    uci::Ptr ptr;
    r = resolve(*c, config, name, v.name, ptr);
    if (r != uci::OK) return status_of(r);
    if (v.type == bus::ARRAY) {
      // A list replaces whatever the option held.
      if (ptr.o) r = uci::remove(*c, ptr);
      for (const bus::Attr &e : v.children()) {
        if (r != uci::OK) break;
        uci::Ptr item;
        r = resolve(*c, config, name, v.name, item);
        if (r != uci::OK) break;
        value_text(e, item.value);
        item.has_value = true;
        r = uci::add_list(*c, item);
      }
    } else {
      value_text(v, ptr.value);
      ptr.has_value = true;
      if (ptr.o && !ptr.o->is_list && ptr.o->value == ptr.value) continue;  // no change
      if (!ptr.value.empty())
        r = uci::set(*c, ptr);
      else if (ptr.o)  // an empty value deletes the option
        r = uci::remove(*c, ptr);
    }
    if (r != uci::OK) return status_of(r);
  }
  return status_of(uci::save(*c, config));
}

int commit(bus::Context &, bus::Request &, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[CONFIG]) return bus::STATUS_INVALID_ARGUMENT;
  auto c = uci::make_context();
  uci::Ptr ptr;
  int r = resolve(*c, a[CONFIG]->str(), "", "", ptr);
  if (r == uci::OK) r = uci::commit(*c, ptr.package);
  if (r != uci::OK) LOGERR("uci commit %s: %s %s", ptr.package.c_str(), uci::error_text(r), c->error.c_str());
  return status_of(r);
}

int configs(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  auto c = uci::make_context();
  bus::Blob reply;
  size_t arr = reply.open_array("configs");
  for (const std::string &name : uci::list_packages(*c)) reply.add_string("", name);
  reply.close(arr);
  ctx.reply(req, reply);
  return bus::STATUS_OK;
}

bus::Object uci_object{
    .name = "uci",
    .type = "uci",
    .methods = {{"configs", {}, checked("uci", configs)},
                {"get", {kPolicy[CONFIG], kPolicy[SECTION], kPolicy[OPTION]}, checked("uci", get)},
                {"set", {kPolicy[CONFIG], kPolicy[SECTION], kPolicy[VALUES]}, checked("uci", set)},
                {"commit", {kPolicy[CONFIG]}, checked("uci", commit)}},
    .on_subscribe = {}};

}  // namespace

int uci_init(bus::Context &ctx) { return ctx.add_object(uci_object); }

}  // namespace services
