// Cabinet fans on the RS-485 line: ebm-papst (fan_type 0) and Delta HPAM
// (fan_type 1); 999 is no fan.
#pragma once

#include <cstdint>

// Fills the context's fan operations for the configured fan_type.
void selectFan();
// 1 when a fan is configured.
int fan_configured();
// 0 -> 1, anything else -> 0.
int fan_type_rotate(int type);
const char *fan_type_name(int type);

int ebm_papst_baud_code(int baud);
int ebm_papst_parity_code(char parity, int stop_bits);
int delta_hpam_baud_code(int baud);
int delta_hpam_uart_mode_code(char parity, int stop_bits);

// The parameter-write password of the ebm-papst fans, from the root-only file
// <root>/etc/wattlind/fan_password (12 hexadecimal digits; made with the
// built-in default when missing). Never logged.
bool ebm_papst_password(uint16_t out[3]);
