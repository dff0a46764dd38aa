// A simulated input-event device: a UNIX seqpacket socket at
// dev/input/event<N> that any number of readers connect to, the device name
// in sys/class/input/event<N>/device/name and the key bitmap in
// dev/input/event<N>.keys.
//
// Each connection is a reader and receives every batch (one key record and a
// SYN_REPORT, one message) from its connection on. The bitmap file is
// replaced before a batch goes out and pending connections are taken in
// after that, so a reader that reads the bitmap after connecting misses
// nothing (a change may reach it twice, as with evdev). A reader that stops
// reading gets a bounded queue: the oldest batches are dropped and a
// SYN_DROPPED record goes out in their place; the others are never held up.
#pragma once

#include <linux/input.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "loop.h"

namespace evsim {

struct KeyReader {
  int fd = -1;
  loop::Fd watch;
  std::deque<std::string> queue;  // batches not yet taken by the socket
  bool dropped = false;           // a SYN_DROPPED is owed before the queue
  ~KeyReader();
};

struct KeyDevice {
  // Batches kept for a reader that does not read.
  static constexpr size_t kQueueLimit = 1024;

  int event = 0;
  std::string name;
  devices::KeyBitmap bits{};
  int listen_fd = -1;
  loop::Fd listen_watch;
  std::vector<std::unique_ptr<KeyReader>> readers;
  std::string socket_path;
};

// Makes the socket, the name and the bitmap file (keys pressed set) and
// starts accepting readers. 0, or -1 with a logged reason.
int keydev_start(KeyDevice &d, int event, const std::string &name, const std::vector<int> &pressed);
// Sets key code to value (0 released, 1 pressed, 2 repeat), updates the
// bitmap file and sends the batch to every reader.
void keydev_set(KeyDevice &d, int code, int value);
// The key's current value (0 or 1).
int keydev_get(const KeyDevice &d, int code);
// Closes every reader (they see the end of the device) and the socket.
void keydev_stop(KeyDevice &d);

// Writes a file by temporary file and rename: no reader sees a torn value.
int write_atomic(const std::string &path, const std::string &data);

}  // namespace evsim
