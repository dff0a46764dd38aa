/* Tests only, loaded with LD_PRELOAD: a pseudo-terminal has no RS-485
 * settings, so TIOCGRS485 and TIOCSRS485 succeed here (reading zeros) and
 * every other request goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (request == TIOCGRS485) {
    if (arg) memset(arg, 0, sizeof(struct serial_rs485));
    return 0;
  }
  if (request == TIOCSRS485) return 0;
  static int (*next)(int, unsigned long, ...);
  if (!next) next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return next(fd, request, arg);
}
