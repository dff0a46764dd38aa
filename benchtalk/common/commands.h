// The handlers of the command table.
#pragma once

#include "scpi.h"

namespace benchtalk {

// settings (common/settings.cpp)
scpi::Result system_comm_tcpip_control_q(scpi::Context &ctx);
scpi::Result scpi_help(scpi::Context &ctx);
scpi::Result tst_enable(scpi::Context &ctx);
scpi::Result tst_disable_daemon(scpi::Context &ctx);
scpi::Result scpi_reset(scpi::Context &ctx);
scpi::Result get_setting(scpi::Context &ctx);
scpi::Result set_setting(scpi::Context &ctx);
scpi::Result set_ubus_setting(scpi::Context &ctx);
scpi::Result get_runtime(scpi::Context &ctx);
scpi::Result scpi_opt(scpi::Context &ctx);
scpi::Result set_date(scpi::Context &ctx);
scpi::Result status_warnings(scpi::Context &ctx);
scpi::Result get_sessions(scpi::Context &ctx);

// hardware (quorra/hardware.cpp)
scpi::Result dig_pin_get(scpi::Context &ctx);
scpi::Result dig_pin_set(scpi::Context &ctx);
scpi::Result analog_pin_get(scpi::Context &ctx);
scpi::Result scpi_pwm_set_duty(scpi::Context &ctx);
scpi::Result tst_i2c(scpi::Context &ctx);
scpi::Result tst_spi_meter(scpi::Context &ctx);
scpi::Result tst_ip3g(scpi::Context &ctx);
scpi::Result tst_display(scpi::Context &ctx);
scpi::Result tst_plc(scpi::Context &ctx);
scpi::Result tst_rs485(scpi::Context &ctx);
scpi::Result tst_pendrive(scpi::Context &ctx);
scpi::Result tst_uid(scpi::Context &ctx);
scpi::Result tst_mac(scpi::Context &ctx);

}  // namespace benchtalk
