// uci: command-line access to the configuration store.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "uci.h"

namespace {

bool quiet = false;

void usage() {
  fprintf(stderr,
          "Usage: uci [<options>] <command> [<arguments>]\n\n"
          "Commands:\n"
          "\tbatch\n"
          "\texport     [<config>]\n"
          "\timport     [<config>]\n"
          "\tchanges    [<config>]\n"
          "\tcommit     [<config>]\n"
          "\tadd        <config> <section-type>\n"
          "\tadd_list   <config>.<section>.<option>=<string>\n"
          "\tdel_list   <config>.<section>.<option>=<string>\n"
          "\tshow       [<config>[.<section>[.<option>]]]\n"
          "\tget        <config>.<section>[.<option>]\n"
          "\tset        <config>.<section>[.<option>]=<value>\n"
          "\tdelete     <config>.<section>[.<option>]\n"
          "\trename     <config>.<section>[.<option>]=<name>\n"
          "\trevert     <config>[.<section>[.<option>]]\n"
          "\treorder    <config>.<section>=<position>\n\n"
          "Options:\n"
          "\t-c <path>  set the search path for config files (default: /etc/config)\n"
          "\t-p <path>  add a search path for config change files\n"
          "\t-P <path>  add a search path for config change files and use as default\n"
          "\t-q         quiet mode (don't print error messages)\n");
}

int fail(uci::Context &ctx, int err) {
  if (!quiet) {
    if (err == uci::ERR_PARSE && !ctx.error.empty())
      fprintf(stderr, "uci: Parse error (%s)\n", ctx.error.c_str());
    else
      fprintf(stderr, "uci: %s\n", uci::error_text(err));
  }
  return 1;
}

// "pkg.sec" with anonymous sections shown as @type[n].
std::string section_label(const uci::Package &pkg, const uci::Section &s) {
  if (!s.anonymous) return pkg.name + "." + s.name;
  int idx = 0;
  for (const auto &o : pkg.sections) {
    if (&o == &s) break;
    if (o.type == s.type) idx++;
  }
  return pkg.name + ".@" + s.type + "[" + std::to_string(idx) + "]";
}

void show_option(const std::string &label, const uci::Option &o) {
  std::string line = label + "." + o.name + "=";
  if (o.is_list) {
    for (size_t i = 0; i < o.values.size(); i++) {
      if (i) line += ' ';
      line += uci::quote(o.values[i]);
    }
  } else {
    line += uci::quote(o.value);
  }
  std::cout << line << '\n';
}

void show_section(const uci::Package &pkg, const uci::Section &s) {
  std::string label = section_label(pkg, s);
  std::cout << label << '=' << s.type << '\n';
  for (const auto &o : s.options) show_option(label, o);
}

// One line of "changes": "-" before a removal, "+=" and "-=" for list
// values; everything else (set, new section, rename, reorder) as addr='value'.
std::string change_line(const std::string &pkg, const uci::Delta &d) {
  std::string addr = pkg + "." + d.section + (d.option.empty() ? "" : "." + d.option);
  switch (d.cmd) {
    case uci::Cmd::Remove: return "-" + addr;
    case uci::Cmd::AddList:
      return d.option.empty() ? addr + "=" + uci::quote(d.value) : addr + "+=" + uci::quote(d.value);
    case uci::Cmd::DelList: return addr + "-=" + uci::quote(d.value);
    default: return addr + "=" + uci::quote(d.value);
  }
}

bool has_changes(uci::Context &ctx, const std::string &pkg) { return !uci::changes(ctx, pkg).empty(); }

int cmd_show(uci::Context &ctx, const std::vector<std::string> &args) {
  if (args.empty()) {
    for (const auto &name : uci::list_packages(ctx)) {
      uci::Package *pkg = nullptr;
      int r = uci::load(ctx, name, &pkg);
      if (r != uci::OK) return fail(ctx, r);
      for (const auto &s : pkg->sections) show_section(*pkg, s);
    }
    return 0;
  }
  uci::Ptr ptr;
  int r = uci::lookup(ctx, args[0], ptr);
  if (r != uci::OK) return fail(ctx, r);
  if (ptr.has_value || !ptr.complete()) return fail(ctx, uci::ERR_NOTFOUND);
  if (ptr.section.empty()) {
    for (const auto &s : ptr.p->sections) show_section(*ptr.p, s);
  } else if (ptr.option.empty()) {
    show_section(*ptr.p, *ptr.s);
  } else {
    show_option(section_label(*ptr.p, *ptr.s), *ptr.o);
  }
  return 0;
}

int cmd_get(uci::Context &ctx, const std::vector<std::string> &args) {
  if (args.size() != 1) return fail(ctx, uci::ERR_INVAL);
  uci::Ptr ptr;
  int r = uci::lookup(ctx, args[0], ptr);
  if (r != uci::OK) return fail(ctx, r);
  if (ptr.has_value || ptr.section.empty()) return fail(ctx, uci::ERR_INVAL);
  if (!ptr.complete()) return fail(ctx, uci::ERR_NOTFOUND);
  if (ptr.option.empty()) {
    std::cout << ptr.s->type << '\n';
  } else if (ptr.o->is_list) {
    std::string line;
    for (size_t i = 0; i < ptr.o->values.size(); i++) {
      if (i) line += ' ';
      line += ptr.o->values[i];
    }
    std::cout << line << '\n';
  } else {
    std::cout << ptr.o->value << '\n';
  }
  return 0;
}

// set, add_list, del_list, delete, rename, reorder: one address, then save.
int cmd_change(uci::Context &ctx, const std::string &cmd, const std::vector<std::string> &args) {
  if (args.size() != 1) return fail(ctx, uci::ERR_INVAL);
  uci::Ptr ptr;
  int r = uci::lookup(ctx, args[0], ptr);
  if (r != uci::OK) return fail(ctx, r);
  bool needs_value = cmd != "delete";
  if ((needs_value && !ptr.has_value) || ptr.section.empty()) return fail(ctx, uci::ERR_INVAL);
  if (cmd == "set")
    r = uci::set(ctx, ptr);
  else if (cmd == "add_list")
    r = uci::add_list(ctx, ptr);
  else if (cmd == "del_list" || (cmd == "delete" && ptr.has_value && !ptr.option.empty()))
    r = uci::del_list(ctx, ptr);
  else if (cmd == "delete")
    r = uci::remove(ctx, ptr);
  else if (cmd == "rename")
    r = uci::rename(ctx, ptr);
  else
    r = uci::reorder(ctx, ptr);
  if (r == uci::OK) r = uci::save(ctx, ptr.package);
  return r == uci::OK ? 0 : fail(ctx, r);
}

int cmd_add(uci::Context &ctx, const std::vector<std::string> &args) {
  if (args.size() != 2) return fail(ctx, uci::ERR_INVAL);
  uci::Ptr ptr;
  int r = uci::lookup(ctx, args[0], ptr);
  if (r != uci::OK) return fail(ctx, r);
  if (!ptr.section.empty() || ptr.has_value) return fail(ctx, uci::ERR_INVAL);
  std::string name;
  r = uci::add_section(ctx, *ptr.p, args[1], &name);
  if (r == uci::OK) r = uci::save(ctx, ptr.package);
  if (r != uci::OK) return fail(ctx, r);
  std::cout << name << '\n';
  return 0;
}

int cmd_revert(uci::Context &ctx, const std::vector<std::string> &args) {
  if (args.size() != 1) return fail(ctx, uci::ERR_INVAL);
  uci::Ptr ptr;
  int r = uci::lookup(ctx, args[0], ptr);
  if (r == uci::OK && ptr.has_value) r = uci::ERR_INVAL;
  if (r == uci::OK) r = uci::revert(ctx, ptr);
  return r == uci::OK ? 0 : fail(ctx, r);
}

std::vector<std::string> packages_or(uci::Context &ctx, const std::vector<std::string> &args) {
  if (!args.empty()) return {args[0]};
  return uci::list_packages(ctx);
}

int cmd_commit(uci::Context &ctx, const std::vector<std::string> &args) {
  for (const auto &name : packages_or(ctx, args)) {
    if (args.empty() && !has_changes(ctx, name)) continue;
    uci::Ptr ptr;
    int r = uci::lookup(ctx, name, ptr);
    if (r == uci::OK && (!ptr.section.empty() || ptr.has_value)) r = uci::ERR_INVAL;
    if (r == uci::OK) r = uci::commit(ctx, name, false);
    if (r != uci::OK) return fail(ctx, r);
  }
  return 0;
}

int cmd_changes(uci::Context &ctx, const std::vector<std::string> &args) {
  if (!args.empty() && !uci::valid_package_name(args[0])) return fail(ctx, uci::ERR_INVAL);
  for (const auto &name : packages_or(ctx, args))
    for (const auto &d : uci::changes(ctx, name)) std::cout << change_line(name, d) << '\n';
  return 0;
}

int cmd_export(uci::Context &ctx, const std::vector<std::string> &args) {
  for (const auto &name : packages_or(ctx, args)) {
    uci::Ptr ptr;
    int r = uci::lookup(ctx, name, ptr);
    if (r == uci::OK && (!ptr.section.empty() || ptr.has_value)) r = uci::ERR_INVAL;
    if (r != uci::OK) return fail(ctx, r);
    std::cout << uci::export_package(*ptr.p) << std::flush;
  }
  return 0;
}

int cmd_import(uci::Context &ctx, const std::vector<std::string> &args) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string name = args.empty() ? "" : args[0];
  if (!name.empty() && !uci::valid_package_name(name)) return fail(ctx, uci::ERR_INVAL);
  std::vector<uci::Package> pkgs;
  int r = uci::parse(text, "-", name, pkgs, ctx.error);
  if (r != uci::OK) return fail(ctx, r);
  for (auto &p : pkgs) {
    auto slot = std::make_unique<uci::Package>(std::move(p));
    std::string pname = slot->name;
    ctx.packages[pname] = std::move(slot);
    r = uci::commit(ctx, pname, true);
    if (r != uci::OK) return fail(ctx, r);
  }
  return 0;
}

int run(uci::Context &ctx, const std::vector<std::string> &argv, bool in_batch);

int cmd_batch(uci::Context &ctx) {
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    if (!uci::split_words(line, words)) {
      status = fail(ctx, uci::ERR_PARSE);
      continue;
    }
    if (words.empty()) continue;
    if (words[0] == "uci") words.erase(words.begin());
    if (words.empty()) continue;
    if (run(ctx, words, true) != 0) status = 1;
  }
  return status;
}

int run(uci::Context &ctx, const std::vector<std::string> &argv, bool in_batch) {
  const std::string &cmd = argv[0];
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (cmd == "show") return cmd_show(ctx, args);
  if (cmd == "get") return cmd_get(ctx, args);
  if (cmd == "set" || cmd == "add_list" || cmd == "del_list" || cmd == "delete" ||
      cmd == "rename" || cmd == "reorder")
    return cmd_change(ctx, cmd, args);
  if (cmd == "add") return cmd_add(ctx, args);
  if (cmd == "revert") return cmd_revert(ctx, args);
  if (cmd == "commit") return cmd_commit(ctx, args);
  if (cmd == "changes") return cmd_changes(ctx, args);
  if (cmd == "export") return cmd_export(ctx, args);
  if (cmd == "import") return cmd_import(ctx, args);
  if (cmd == "batch" && !in_batch) return cmd_batch(ctx);
  if (in_batch) return fail(ctx, uci::ERR_INVAL);
  usage();
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  auto ctx = uci::make_context();
  int c;
  while ((c = getopt(argc, argv, "c:p:P:q")) != -1) {
    switch (c) {
      case 'c': ctx->confdir = optarg; break;
      case 'p': ctx->delta_paths.push_back(optarg); break;
      case 'P':
        ctx->delta_paths.push_back(ctx->savedir);
        ctx->savedir = optarg;
        break;
      case 'q': quiet = true; break;
      default: usage(); return 1;
    }
  }
  if (optind >= argc) {
    usage();
    return 1;
  }
  std::vector<std::string> words(argv + optind, argv + argc);
  return run(*ctx, words, false);
}
