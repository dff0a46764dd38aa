// The RS-485 line: libmodbus RTU master, 8 data bits, 1 stop bit, with the
// kernel's RS-485 mode when the port has it.
#pragma once

// Opens `device` (a system path, resolved under the root prefix) at `baud`
// with parity 'N', 'E' or 'O' into wattlind.modbus. 1, or a negative value
// (the context is then freed and wattlind.modbus is null).
int connect_modbus_rtu_rs485(const char *device, int baud, char parity);
// Closes the line and frees the context; 1.
int modbus_rtu_close();
// Library trace of the frames on or off.
void modbus_rtu_set_debug(bool on);
// Run in the handler of TERM and INT: the library's link recovery, which
// retries a request without end on a line that went away, is switched off,
// so that the exchange under way ends within its time-out.
void modbus_rtu_stop_hook();
