// uci: command-line access to the configuration store, with the commands,
// options, output and exit codes that OpenWrt's uci tool has.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "uci.h"

namespace {

using Args = std::vector<std::string>;

const char *appname = "uci";
std::string delimiter = " ";
bool quiet = false;
bool merge = false;     // -m: import merges into the package as changes
bool nocommit = false;  // -P: commit does nothing
bool in_batch = false;
bool show_ext = true;   // show names anonymous sections @type[n]
FILE *input = stdin;
uci::Context *ctx = nullptr;
uci::ArgReader *batch_reader = nullptr;  // while a batch runs

// Exit code of a command line that is not understood: the usage is printed.
constexpr int kUsage = 255;

void usage() {
  fprintf(stderr,
          "Usage: %s [<options>] <command> [<arguments>]\n\n"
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
          "\tdelete     <config>[.<section>[[.<option>][=<id>]]]\n"
          "\trename     <config>.<section>[.<option>]=<name>\n"
          "\trevert     <config>[.<section>[.<option>]]\n"
          "\treorder    <config>.<section>=<position>\n"
          "\n"
          "Options:\n"
          "\t-c <path>  set the search path for config files (default: /etc/config)\n"
          "\t-C <path>  set the search path for config override files (default: /var/run/uci)\n"
          "\t-d <str>   set the delimiter for list values in uci show\n"
          "\t-f <file>  use <file> as input instead of stdin\n"
          "\t-m         when importing, merge data into an existing package\n"
          "\t-n         name unnamed sections on export (default)\n"
          "\t-N         don't name unnamed sections\n"
          "\t-p <path>  add a search path for config change files\n"
          "\t-P <path>  add a search path for config change files and use as default\n"
          "\t-t <path>  set save path for config change files\n"
          "\t-q         quiet mode (don't print error messages)\n"
          "\t-s         force strict mode (stop on parser errors, default)\n"
          "\t-S         disable strict mode\n"
          "\t-X         do not use extended syntax on 'show'\n"
          "\n",
          appname);
}

__attribute__((format(printf, 1, 2))) void cli_error(const char *fmt, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// "uci: Entry not found"; a parse error of a file or of the input says
// where, an I/O error which call failed on which file.
void cli_perror(int err, const uci::ParseError *where = nullptr) {
  if (quiet) return;
  std::string detail;
  if (err == uci::ERR_PARSE && where)
    detail = " (" + where->reason + ") at line " + std::to_string(where->line) + ", byte " +
             std::to_string(where->byte);
  else if (err == uci::ERR_IO && !ctx->error.empty())
    detail = " (" + ctx->error + ")";
  fprintf(stderr, "%s: %s%s\n", appname, uci::error_text(err), detail.c_str());
}

// Address parse plus look-up, reporting a failure.
bool resolve(const std::string &tuple, uci::Ptr &ptr) {
  int r = uci::parse_ptr(tuple, ptr);
  if (r != uci::OK) {
    // In a batch the reader's position is reported with it.
    uci::ParseError where{"unknown", batch_reader ? batch_reader->line() : 0, 0, 0};
    cli_perror(r, batch_reader ? &where : nullptr);
    return false;
  }
  ctx->error.clear();
  r = uci::lookup(*ctx, ptr);
  if (r != uci::OK) {
    cli_perror(r, &ctx->parse);
    return false;
  }
  return true;
}

bool line_from_input(std::string &line) {
  line.clear();
  int c;
  while ((c = fgetc(input)) != EOF) {
    line += char(c);
    if (c == '\n') break;
  }
  return !line.empty();
}

void print_value(const std::string &v) { fputs(uci::quote(v).c_str(), stdout); }

void show_value(const uci::Option &o, bool quote) {
  if (!o.is_list) {
    if (quote)
      print_value(o.value);
    else
      fputs(o.value.c_str(), stdout);
    putchar('\n');
    return;
  }
  bool sep = false;
  for (const auto &v : o.values) {
    if (sep) fputs(delimiter.c_str(), stdout);
    if (!quote && v.find_first_of(" \t\r\n") == std::string::npos)
      fputs(v.c_str(), stdout);
    else
      print_value(v);
    sep = true;
  }
  putchar('\n');
}

void show_option(const std::string &pkg, const std::string &label, const uci::Option &o) {
  printf("%s.%s.%s=", pkg.c_str(), label.c_str(), o.name.c_str());
  show_value(o, true);
}

void show_section(const std::string &pkg, const std::string &label, const uci::Section &s) {
  printf("%s.%s=%s\n", pkg.c_str(), label.c_str(), s.type.c_str());
  for (const auto &o : s.options) show_option(pkg, label, o);
}

// Anonymous sections as @type[n], n counting every section of the type.
void show_package(const uci::Package &p) {
  std::vector<std::pair<std::string, int>> counts;
  for (const auto &s : p.sections) {
    std::string label = s.name;
    if (show_ext) {
      int *n = nullptr;
      for (auto &c : counts)
        if (c.first == s.type) n = &c.second;
      if (!n) {
        counts.emplace_back(s.type, 0);
        n = &counts.back().second;
      }
      if (s.anonymous) label = "@" + s.type + "[" + std::to_string(*n) + "]";
      (*n)++;
    }
    show_section(p.name, label, s);
  }
}

void show_changes(const uci::Package &p) {
  for (const auto &d : p.saved) {
    const char *prefix = "", *op = "=";
    if (d.cmd == uci::Cmd::Remove) prefix = "-";
    if (d.cmd == uci::Cmd::AddList && !d.option.empty()) op = "+=";
    if (d.cmd == uci::Cmd::DelList) op = "-=";
    printf("%s%s.%s", prefix, p.name.c_str(), d.section.c_str());
    if (!d.option.empty()) printf(".%s", d.option.c_str());
    if (d.cmd != uci::Cmd::Remove) {
      fputs(op, stdout);
      print_value(d.value);
    }
    putchar('\n');
  }
}

enum class Cmd { Get, Set, AddList, DelList, Delete, Rename, Revert, Reorder, Show, Changes, Export, Commit };

// Commits the package from its files, without loading it first (a large
// package is then held in memory once). (With -S the package is loaded
// first all the same, so that its skipped statements are printed by the
// load and again by the commit, as with OpenWrt's tool.)
int commit_package(const std::string &package) {
  ctx->error.clear();
  if (int r = uci::commit(*ctx, package); r != uci::OK) {
    cli_perror(r, &ctx->parse);
    return 1;
  }
  return 0;
}

int package_cmd(Cmd cmd, const std::string &tuple) {
  uci::Ptr ptr;
  if (cmd == Cmd::Commit && !nocommit && !ctx->print_parse_errors && uci::parse_ptr(tuple, ptr) == uci::OK && ptr.section.empty() &&
      !ptr.extended && !ptr.has_value)
    return commit_package(ptr.package);
  if (!resolve(tuple, ptr)) return 1;
  int ret = 0;
  switch (cmd) {
    case Cmd::Changes: show_changes(*ptr.p); break;
    case Cmd::Commit:
      if (nocommit) break;
      ctx->error.clear();
      if (int r = uci::commit(*ctx, ptr.package); r != uci::OK) {
        cli_perror(r, &ctx->parse);
        ret = 1;
      }
      break;
    case Cmd::Export:
      fputs(uci::export_package(*ptr.p, true, ctx->export_names).c_str(), stdout);
      break;
    case Cmd::Show:
      if (!ptr.complete()) {
        cli_perror(uci::ERR_NOTFOUND);
        ret = 1;
      } else if (ptr.o) {
        show_option(ptr.package, ptr.s->name, *ptr.o);
      } else if (ptr.s) {
        show_section(ptr.package, ptr.s->name, *ptr.s);
      } else {
        show_package(*ptr.p);
      }
      break;
    default: break;
  }
  fflush(stdout);
  uci::unload(*ctx, ptr.package);
  return ret;
}

// show, changes, export, commit: one package, or each in turn. A package that
// fails is reported and the others still done; the exit code then says so,
// except for show and export, which succeed as OpenWrt's do.
int package_cmds(Cmd cmd, const Args &args) {
  if (args.size() > 2) return kUsage;
  if (args.size() == 2) return package_cmd(cmd, args[1]);
  std::vector<std::string> names = uci::list_packages(*ctx);
  if (names.empty()) {
    cli_perror(uci::ERR_NOTFOUND);
    return 1;
  }
  int ret = 0;
  for (const auto &name : names)
    if (package_cmd(cmd, name) != 0 && cmd != Cmd::Show && cmd != Cmd::Export) ret = 1;
  return ret;
}

int section_cmd(Cmd cmd, const Args &args) {
  if (args.size() != 2) return kUsage;
  uci::Ptr ptr;
  if (!resolve(args[1], ptr)) return 1;
  if (ptr.has_value && (cmd == Cmd::Get || cmd == Cmd::Revert)) return 1;
  int r = uci::OK;
  ctx->error.clear();
  switch (cmd) {
    case Cmd::Get:
      if (!ptr.complete()) {
        cli_perror(uci::ERR_NOTFOUND);
        return 1;
      }
      if (ptr.o)
        show_value(*ptr.o, false);
      else if (ptr.s)
        printf("%s\n", ptr.s->type.c_str());
      return 0;
    case Cmd::Revert:
      r = uci::revert(*ctx, ptr);
      if (r != uci::OK) {
        cli_perror(r, &ctx->parse);
        return 1;
      }
      return 0;
    case Cmd::Rename:
      r = !ptr.complete() ? uci::ERR_NOTFOUND
          : ptr.section.empty() || !ptr.has_value ? uci::ERR_INVAL
                                                  : uci::rename(*ctx, ptr);
      break;
    case Cmd::Set:
      if (!ptr.has_value)
        r = uci::ERR_INVAL;
      else if (ptr.o && !ptr.o->is_list && ptr.o->value == ptr.value)
        r = uci::OK;  // no change
      else if (!ptr.value.empty())
        r = uci::set(*ctx, ptr);
      else if (ptr.complete())  // setting nothing deletes
        r = uci::remove(*ctx, ptr);
      else if (!ptr.s && !ptr.option.empty())
        r = uci::ERR_INVAL;
      break;
    case Cmd::AddList: r = ptr.has_value ? uci::add_list(*ctx, ptr) : uci::ERR_INVAL; break;
    case Cmd::DelList: r = ptr.has_value ? uci::del_list(*ctx, ptr) : uci::ERR_INVAL; break;
    case Cmd::Reorder:
      if (!ptr.s || !ptr.has_value) {
        cli_perror(uci::ERR_NOTFOUND);
        return 1;
      }
      r = uci::reorder(*ctx, ptr);
      break;
    case Cmd::Delete: {
      int index;
      if (ptr.has_value && !ptr.value.empty() && sscanf(ptr.value.c_str(), "%d", &index) != 1) return 1;
      r = uci::remove(*ctx, ptr);
      break;
    }
    default: break;
  }
  if (r == uci::OK) r = uci::save(*ctx, ptr.package);
  if (r != uci::OK) {
    cli_perror(r);
    return 1;
  }
  return 0;
}

int cmd_add(const Args &args) {
  if (args.size() != 3) return kUsage;
  uci::Package *p = nullptr;
  std::string name;
  ctx->error.clear();
  int r = uci::load(*ctx, args[1], &p);
  if (r == uci::OK) r = uci::add_section(*ctx, *p, args[2], &name);
  if (r == uci::OK) r = uci::save(*ctx, args[1]);
  if (r != uci::OK) {
    cli_perror(r, &ctx->parse);
    return r;
  }
  printf("%s\n", name.c_str());
  return 0;
}

int cmd_import(const Args &args) {
  if (args.size() > 2) return kUsage;
  std::string name = args.size() == 2 ? args[1] : "";
  if (name.empty() && merge) return kUsage;  // merging needs a package
  if (!name.empty() && !uci::valid_package_name(name)) {
    cli_perror(uci::ERR_INVAL);
    return 1;
  }
  uci::Package *target = nullptr;
  if (merge && uci::load(*ctx, name, &target) != uci::OK) target = nullptr;
  uci::ParseOptions opts;
  opts.strict = ctx->strict;
  opts.print_errors = ctx->print_parse_errors;
  opts.merge = target;
  std::vector<uci::Package> pkgs;
  ctx->error.clear();
  int r = uci::parse_stream(line_from_input, name, pkgs, ctx->parse, opts);
  if (r == uci::OK && target) {
    r = uci::save(*ctx, name);
  } else if (r == uci::OK) {
    for (auto &p : pkgs) {
      auto slot = std::make_unique<uci::Package>(std::move(p));
      slot->has_delta = false;
      slot->path.clear();
      std::string pname = slot->name;
      ctx->packages[pname] = std::move(slot);
      r = uci::commit(*ctx, pname, true);
      if (r != uci::OK) break;
    }
  }
  if (r != uci::OK) {
    cli_perror(r, &ctx->parse);
    return 1;
  }
  return 0;
}

int run(const Args &args);

// Commands from the input, one per line (a quoted argument may go on over
// line ends), until the input ends or a command "exit". A command that fails
// says so and the rest still run; the batch itself succeeds, as OpenWrt's.
int cmd_batch() {
  in_batch = true;
  uci::ArgReader reader(line_from_input);
  batch_reader = &reader;
  while (!reader.at_end()) {
    Args argv;
    for (int i = 0;; i++) {
      if (i == 4) {
        cli_error("Too many arguments\n");
        argv.clear();
        break;
      }
      std::string arg;
      uci::ParseError where;
      if (!reader.next(i == 0, arg, where)) {
        cli_perror(uci::ERR_PARSE, &where);
        argv.clear();
        break;
      }
      if (arg.empty()) break;
      argv.push_back(arg);
    }
    if (!argv.empty()) {
      if (strcasecmp(argv[0].c_str(), "exit") == 0) break;
      unsigned loads = ctx->loads;
      int ret = run(argv);
      if (ctx->loads != loads) reader.restart_line_count();
      if (ret == kUsage) cli_error("Unknown command\n");
    }
    ctx->packages.clear();
  }
  in_batch = false;
  batch_reader = nullptr;
  return 0;
}

int run(const Args &args) {
  const char *c = args[0].c_str();
  auto is = [&](const char *name) { return strcasecmp(c, name) == 0; };
  if (is("batch") && !in_batch) return cmd_batch();
  if (is("show")) return package_cmds(Cmd::Show, args);
  if (is("changes")) return package_cmds(Cmd::Changes, args);
  if (is("export")) return package_cmds(Cmd::Export, args);
  if (is("commit")) return package_cmds(Cmd::Commit, args);
  if (is("get")) return section_cmd(Cmd::Get, args);
  if (is("set")) return section_cmd(Cmd::Set, args);
  if (is("ren") || is("rename")) return section_cmd(Cmd::Rename, args);
  if (is("revert")) return section_cmd(Cmd::Revert, args);
  if (is("reorder")) return section_cmd(Cmd::Reorder, args);
  if (is("del") || is("delete")) return section_cmd(Cmd::Delete, args);
  if (is("add_list")) return section_cmd(Cmd::AddList, args);
  if (is("del_list")) return section_cmd(Cmd::DelList, args);
  if (is("import")) return cmd_import(args);
  if (is("add")) return cmd_add(args);
  if (is("help")) {
    usage();
    return 0;
  }
  return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
  appname = argv[0];
  auto context = uci::make_context();
  ctx = context.get();
  // A folder or file of changes set aside is reported once on stderr.
  ctx->report = [](const std::string &line) { cli_error("%s: %s\n", appname, line.c_str()); };
  // Options may also follow the command; the C library reports an unknown
  // one, and the usage follows with exit code 0, as with OpenWrt's tool.
  int c;
  while ((c = getopt(argc, argv, "c:C:d:f:mnNp:P:qsSt:X")) != -1) {
    switch (c) {
      case 'c': ctx->confdir = optarg; break;
      case 'C': ctx->conf2dir = optarg; break;
      case 'd': delimiter = optarg; break;
      case 'f':
        if (input != stdin) {
          fclose(input);
          cli_error("Too many input files.\n");
          return 1;
        }
        input = fopen(optarg, "r");
        if (!input) {
          cli_error("uci: %s", strerror(errno));
          return 1;
        }
        break;
      case 'm': merge = true; break;
      case 'n': ctx->export_names = true; break;
      case 'N': ctx->export_names = false; break;
      case 'p': uci::add_delta_path(*ctx, optarg); break;
      case 'P':
        uci::set_savedir(*ctx, optarg);
        nocommit = true;
        break;
      case 'q': quiet = true; break;
      case 's': ctx->strict = true; break;
      case 'S':
        ctx->strict = false;
        ctx->print_parse_errors = true;
        break;
      case 't': uci::set_savedir(*ctx, optarg); break;
      case 'X': show_ext = false; break;
      default:
        usage();
        return 0;
    }
  }
  if (optind >= argc) {
    usage();
    return 0;
  }
  Args args(argv + optind, argv + argc);
  int ret = run(args);
  if (input != stdin) fclose(input);
  if (ret == kUsage) usage();
  return ret;
}
