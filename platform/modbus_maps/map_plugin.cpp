// A Modbus map plug-in. The register table of the family is generated from
// its .map file into MAP_TABLE; the entry points look an item up there and
// run the transaction on the caller's context. No state is kept between
// calls.
#include <modbus/modbus.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "modbus_map.h"

namespace {

enum Kind { INPUT, HOLDING, MISC, COIL, FW };

struct Row {
  Kind kind;
  int item;
  int address;
  int words;
  int stride;
};

constexpr Row rows[] = {
#include MAP_TABLE
};

const Row *find(Kind kind, int item) {
  for (const Row &r : rows)
    if (r.kind == kind && r.item == item) return &r;
  return nullptr;
}

// Address of the row for a logical connector (0 or 1), or -1.
int address_of(const Row &r, int lc) {
  if (lc < 0 || lc > 1) return -1;
  int a = r.address + lc * r.stride;
  return a >= 0 && a <= 0xffff ? a : -1;
}

// Runs op up to `attempts` times, pausing `pause_us` before a repeat.
template <class Op>
int attempt(int attempts, int pause_us, Op op) {
  if (attempts < 1) attempts = 1;
  int rc = -1;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
    rc = op();
    if (rc >= 0) return rc;
  }
  return rc;
}

void regs_to_bytes(const uint16_t *regs, int words, void *buf) {
  auto *b = static_cast<uint8_t *>(buf);
  for (int i = 0; i < words; ++i) {
    b[2 * i] = static_cast<uint8_t>(regs[i] & 0xff);
    b[2 * i + 1] = static_cast<uint8_t>(regs[i] >> 8);
  }
}

void bytes_to_regs(const void *buf, int words, uint16_t *regs) {
  const auto *b = static_cast<const uint8_t *>(buf);
  for (int i = 0; i < words; ++i) regs[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

int read_regs(modbus_t *ctx, uint8_t slave, bool input, int address, int words, void *buf, int a,
              int c) {
  if (!ctx || !buf || words <= 0 || 2 * words > MODBUS_MAP_BUF_MAX) return -1;
  if (slave == 0 || modbus_set_slave(ctx, slave) != 0) return -1;
  uint16_t regs[MODBUS_MAP_BUF_MAX / 2] = {};
  int rc = attempt(a, c, [&] {
    return input ? modbus_read_input_registers(ctx, address, words, regs)
                 : modbus_read_registers(ctx, address, words, regs);
  });
  if (rc != words) return -1;
  regs_to_bytes(regs, words, buf);
  return 0;
}

// A broadcast write: the request goes out and no answer is awaited.
int broadcast_regs(modbus_t *ctx, int address, int words, const uint16_t *regs) {
  if (modbus_set_slave(ctx, 0) != 0) return -1;
  std::vector<uint8_t> req = {0, 0x10, static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xff), 0, static_cast<uint8_t>(words),
                              static_cast<uint8_t>(2 * words)};
  for (int i = 0; i < words; ++i) {
    req.push_back(static_cast<uint8_t>(regs[i] >> 8));
    req.push_back(static_cast<uint8_t>(regs[i] & 0xff));
  }
  return modbus_send_raw_request(ctx, req.data(), static_cast<int>(req.size())) > 0 ? 0 : -1;
}

int write_regs(modbus_t *ctx, uint8_t slave, int address, int words, const void *buf, int a, int c) {
  if (!ctx || !buf || words <= 0 || words > 123) return -1;
  std::vector<uint16_t> regs(static_cast<size_t>(words));
  bytes_to_regs(buf, words, regs.data());
  if (slave == 0) return broadcast_regs(ctx, address, words, regs.data());
  if (modbus_set_slave(ctx, slave) != 0) return -1;
  int rc = attempt(a, c, [&] { return modbus_write_registers(ctx, address, words, regs.data()); });
  return rc == words ? 0 : -1;
}

// Report-slave-id answer: id, run byte, 12 serial characters, firmware.
int slave_id(modbus_t *ctx, uint8_t slave, uint8_t *answer, int a, int c) {
  if (!ctx || slave == 0 || modbus_set_slave(ctx, slave) != 0) return -1;
  return attempt(a, c, [&] { return modbus_report_slave_id(ctx, 255, answer); });
}

}  // namespace

extern "C" {

int modbus_get_serial_number(modbus_t *ctx, uint8_t slave, char *buf, int a, int, int c) {
  uint8_t answer[256] = {};
  int n = slave_id(ctx, slave, answer, a, c);
  if (!buf || n < 14 || n > 255) return -1;
  memcpy(buf, answer + 2, 12);
  buf[12] = '\0';
  return 0;
}

int modbus_get_firmware_version(modbus_t *ctx, uint8_t slave, char *buf, int a, int, int c) {
  uint8_t answer[256] = {};
  int n = slave_id(ctx, slave, answer, a, c);
  if (!buf || n < 14 || n > 255) return -1;
  int len = 0;
  while (14 + len < n && len < 32 && answer[14 + len] != 0) ++len;
  memcpy(buf, answer + 14, static_cast<size_t>(len));
  buf[len] = '\0';
  return 0;
}

int modbus_get_input(modbus_t *ctx, uint8_t slave, int item, void *buf, int a, int, int c) {
  const Row *r = find(INPUT, item);
  if (!r) return -1;
  return read_regs(ctx, slave, true, r->address, r->words, buf, a, c);
}

int modbus_get_holding(modbus_t *ctx, uint8_t slave, int item, void *buf, int a, int, int c) {
  const Row *r = find(HOLDING, item);
  if (!r) return -1;
  return read_regs(ctx, slave, false, r->address, r->words, buf, a, c);
}

int modbus_set_holding(modbus_t *ctx, uint8_t slave, int item, const void *buf, int a, int, int c) {
  const Row *r = find(HOLDING, item);
  if (!r) return -1;
  return write_regs(ctx, slave, r->address, r->words, buf, a, c);
}

int modbus_get_misc(modbus_t *ctx, uint8_t slave, int lc, int item, void *buf, int a, int, int c) {
  const Row *r = find(MISC, item);
  int address = r ? address_of(*r, lc) : -1;
  if (address < 0) return -1;
  return read_regs(ctx, slave, false, address, r->words, buf, a, c);
}

int modbus_set_misc(modbus_t *ctx, uint8_t slave, int lc, int item, const void *buf, int a, int, int c) {
  const Row *r = find(MISC, item);
  int address = r ? address_of(*r, lc) : -1;
  if (address < 0) return -1;
  return write_regs(ctx, slave, address, r->words, buf, a, c);
}

int modbus_set_coil(modbus_t *ctx, uint8_t slave, int lc, int coil, int value, int a, int, int c) {
  const Row *r = find(COIL, coil);
  int address = r ? address_of(*r, lc) : -1;
  if (address < 0 || !ctx) return -1;
  if (modbus_set_slave(ctx, slave) != 0) return -1;
  int rc = attempt(a, c, [&] { return modbus_write_bit(ctx, address, value ? 1 : 0); });
  return rc == 1 ? 0 : -1;
}

#ifndef MAP_OMIT_UPDATE_FIRMWARE
int modbus_update_firmware(modbus_t *ctx, uint8_t slave, const char *path) {
  const Row *data = find(FW, 0), *crc = find(FW, 1), *commit = find(FW, 2), *status = find(FW, 3);
  if (!ctx || !path || !data || !crc || !commit || !status || slave == 0) return -1;
  FILE *f = fopen(path, "rb");
  if (!f) return -1;
  std::vector<uint8_t> image;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) image.insert(image.end(), chunk, chunk + n);
  fclose(f);
  if (image.empty()) return -1;
  if (image.size() % 2) image.push_back(0);
  const int max_words = data->words < 123 ? data->words : 123;
  const int total = static_cast<int>(image.size() / 2);
  for (int off = 0; off < total; off += max_words) {
    int words = total - off < max_words ? total - off : max_words;
    if (write_regs(ctx, slave, data->address, words, image.data() + 2 * off, 3, 100000) != 0) return -1;
  }
  uint32_t sum = static_cast<uint32_t>(crc32(0L, image.data(), static_cast<uInt>(image.size())));
  uint8_t crc_bytes[4] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                          static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24)};
  if (write_regs(ctx, slave, crc->address, 2, crc_bytes, 3, 100000) != 0) return -1;
  const uint8_t word[2] = {0xa5, 0xa5};
  if (write_regs(ctx, slave, commit->address, 1, word, 3, 100000) != 0) return -1;
  // The point checks and flashes the image; its status says when it is done.
  for (int i = 0; i < 100; ++i) {
    uint8_t st[MODBUS_MAP_BUF_MAX] = {};
    if (read_regs(ctx, slave, false, status->address, 1, st, 2, 100000) == 0) {
      if (st[0] == 1) return 0;
      if (st[0] == 2) return -1;
    }
    usleep(100000);
  }
  return -1;
}
#endif

}  // extern "C"
