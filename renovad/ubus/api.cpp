#include "api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

#include "feed.h"
#include "files.h"
#include "log.h"
#include "loop.h"
#include "root.h"
#include "runner.h"
#include "spawn.h"

namespace renovad {

namespace {

constexpr size_t kConfigMax = 2047;

using Handler = bus::Handler;

int run(bus::Context &ctx, bus::Request &req, std::vector<std::string> argv) {
  return run_command(ctx, req, argv);
}

int delete_file(const char *sys_path) {
  if (unlink(station::path(sys_path).c_str()) != 0) return errno_status(errno);
  return 0;
}

int config_get(bus::Context &ctx, bus::Request &req, const char *sys_path) {
  std::string text;
  if (read_file(sys_path, kConfigMax, text) != 0) return errno_status(errno);
  bus::Blob r;
  r.add_string("config", text);
  ctx.reply(req, r);
  return 0;
}

int config_set(const bus::Blob &msg, const char *sys_path) {
  static const bus::Policy policy[] = {{"data", bus::STRING}};
  auto a = bus::parse(msg, policy);
  if (!a[0]) return 2;
  std::string_view data = a[0]->str();
  if (data.size() >= kConfigMax) {
    LOGERR("%s: %zu bytes refused", sys_path, data.size());
    return 8;
  }
  if (write_file(sys_path, std::string(data)) != 0) return errno_status(errno);
  return 0;
}

// Lines of a package list: each line counts; those from offset on, at most
// limit of them, become rows of two or three strings.
size_t list_reader(Job &job, std::string_view text, bool final) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos && !final) return 0;
  std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf);
  size_t used = lf == std::string_view::npos ? text.size() : lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return used;
  if (job.total >= job.offset && job.taken < job.limit) {
    size_t c = job.rows.open_array("");
    for (const std::string &part : split_package_line(line)) job.rows.add_string("", part);
    job.rows.close(c);
    job.taken++;
  }
  job.total++;
  return used;
}

int list_finisher(Job &job, bus::Blob &reply) {
  if (job.taken == 0) return 5;
  reply.add_array("packages", job.rows);
  reply.add_int("total", job.total);
  return 0;
}

int list(bus::Context &ctx, bus::Request &req, const bus::Blob &msg, const char *command) {
  static const bus::Policy policy[] = {{"limit", bus::INT32}, {"offset", bus::INT32}, {"pattern", bus::STRING}};
  auto a = bus::parse(msg, policy);
  int32_t limit = a[0] ? a[0]->i32() : 0;
  int32_t offset = a[1] ? a[1]->i32() : 0;
  if (limit < 1 || limit > 100) limit = 100;
  if (offset < 0) offset = 0;
  std::vector<std::string> argv = {"opkg", command, "-nocase"};
  if (a[2]) argv.emplace_back(a[2]->str());
  return run_command(ctx, req, argv, list_reader, list_finisher, [&](Job &j) {
    j.limit = limit;
    j.offset = offset;
  });
}

int package_command(bus::Context &ctx, bus::Request &req, const bus::Blob &msg, const char *option,
                    const char *command) {
  static const bus::Policy policy[] = {{"package", bus::STRING}};
  auto a = bus::parse(msg, policy);
  if (!a[0]) return 2;
  return run(ctx, req, {"opkg", option, command, std::string(a[0]->str())});
}

int backup_list_finisher(Job &job, bus::Blob &reply) {
  bus::Blob files;
  int n = 0;
  size_t start = 0;
  const std::string &t = job.out_text;
  while (start < t.size()) {
    size_t lf = t.find('\n', start);
    if (lf == std::string::npos) lf = t.size();
    if (lf > start) {
      files.add_string("", t.substr(start, lf - start));
      n++;
    }
    start = lf + 1;
  }
  if (n == 0) return 5;
  reply.add_array("files", files);
  return 0;
}

bool reset_supported() {
  struct stat st {};
  if (stat(station::path("/sbin/mtd").c_str(), &st) != 0 || !(st.st_mode & S_IXUSR)) return false;
  std::string mtd;
  if (read_file("/proc/mtd", 1u << 16, mtd) != 0) return false;
  // The quoted name holds no line end: a match lies within one line.
  return mtd.find("\"rootfs_data\"") != std::string::npos;
}

// Detached children of reset_start and reboot, reaped when they end.
std::list<std::unique_ptr<loop::Process>> g_detached;

// A child that changes to "/", closes its standard streams, waits a second
// and executes the program under the root prefix.
int start_delayed(const char *sys_program, std::vector<std::string> argv) {
  std::string program = station::path(sys_program);
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return errno_status(errno);
  if (pid == 0) {
    if (chdir("/") != 0) _exit(1);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    close_range(3, ~0U, 0);
    sleep(1);
    execv(program.c_str(), args.data());
    _exit(1);
  }
  auto p = std::make_unique<loop::Process>();
  loop::Process *raw = p.get();
  p->pid = pid;
  p->cb = [raw](loop::Process &, int) {
    for (auto it = g_detached.begin(); it != g_detached.end(); ++it)
      if (it->get() == raw) {
        g_detached.erase(it);
        return;
      }
  };
  loop::process_add(*p);
  g_detached.push_back(std::move(p));
  return 0;
}

bus::Method method(const char *name, std::vector<bus::Policy> policy,
                   std::function<int(bus::Context &, bus::Request &, const bus::Blob &)> f) {
  return bus::Method{name, std::move(policy),
                     [f](bus::Context &c, bus::Request &r, const std::string &, const bus::Blob &m) { return f(c, r, m); }};
}

bus::Object system_object{
    .name = "renovad.system",
    .type = "luci-rpc-renovad-system",
    .methods =
        {
            method("upgrade_test", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     return run(c, r, {"sysupgrade", "--test", station::path("/tmp/firmware.bin")});
                   }),
            method("upgrade_start", {{"keep", bus::BOOL}},
                   [](bus::Context &, bus::Request &, const bus::Blob &) { return 0; }),
            method("upgrade_clean", {},
                   [](bus::Context &, bus::Request &, const bus::Blob &) { return delete_file("/tmp/firmware.bin"); }),
            method("backup_restore", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     return run(c, r, {"sysupgrade", "--restore-backup", station::path("/tmp/backup.tar.gz")});
                   }),
            method("backup_clean", {},
                   [](bus::Context &, bus::Request &, const bus::Blob &) { return delete_file("/tmp/backup.tar.gz"); }),
            method("backup_config_get", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     return config_get(c, r, "/etc/sysupgrade.conf");
                   }),
            method("backup_config_set", {{"data", bus::STRING}},
                   [](bus::Context &, bus::Request &, const bus::Blob &m) {
                     return config_set(m, "/etc/sysupgrade.conf");
                   }),
            method("backup_list", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     return run_command(c, r, {"sysupgrade", "--list-backup"}, {}, backup_list_finisher);
                   }),
            method("reset_test", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     bus::Blob b;
                     b.add_bool("supported", reset_supported());
                     c.reply(r, b);
                     return 0;
                   }),
            method("reset_start", {},
                   [](bus::Context &, bus::Request &, const bus::Blob &) {
                     return start_delayed("/sbin/mtd", {"/sbin/mtd", "-r", "erase", "rootfs_data"});
                   }),
            method("reboot", {},
                   [](bus::Context &, bus::Request &, const bus::Blob &) {
                     return start_delayed("/sbin/reboot", {"/sbin/reboot"});
                   }),
        },
    .on_subscribe = {}};

const std::vector<bus::Policy> kListPolicy = {{"limit", bus::INT32}, {"offset", bus::INT32}, {"pattern", bus::STRING}};

bus::Object opkg_object{
    .name = "renovad.opkg",
    .type = "luci-rpc-renovad-network",
    .methods =
        {
            method("list", kListPolicy,
                   [](bus::Context &c, bus::Request &r, const bus::Blob &m) { return list(c, r, m, "list"); }),
            method("list_installed", kListPolicy,
                   [](bus::Context &c, bus::Request &r, const bus::Blob &m) {
                     return list(c, r, m, "list-installed");
                   }),
            method("find", kListPolicy,
                   [](bus::Context &c, bus::Request &r, const bus::Blob &m) { return list(c, r, m, "find"); }),
            method("install", {{"package", bus::STRING}},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &m) {
                     return package_command(c, r, m, "--force-overwrite", "install");
                   }),
            method("remove", {{"package", bus::STRING}},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &m) {
                     return package_command(c, r, m, "--force-removal-of-dependent-packages", "remove");
                   }),
            method("update", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) { return run(c, r, {"opkg", "update"}); }),
            method("upgrade", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) { return run(c, r, {"opkg", "upgrade"}); }),
            method("config_get", {},
                   [](bus::Context &c, bus::Request &r, const bus::Blob &) {
                     return config_get(c, r, "/etc/opkg/opkg.conf");
                   }),
            method("config_set", {{"data", bus::STRING}},
                   [](bus::Context &, bus::Request &, const bus::Blob &m) {
                     return config_set(m, "/etc/opkg/opkg.conf");
                   }),
        },
    .on_subscribe = {}};

}  // namespace

int renovad_api_init(bus::Context &ctx) {
  int st = ctx.add_object(system_object);
  if (st != bus::STATUS_OK) return st;
  return ctx.add_object(opkg_object);
}

}  // namespace renovad
