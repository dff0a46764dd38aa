// The command table the bench speaks, in matching order.
#include "commands.h"

#include "benchtalk.h"

namespace benchtalk {

std::vector<scpi::Command> scpi_commands() {
  std::vector<scpi::Command> t = scpi::common_commands();  // *CLS .. STATus:PRESet
  std::vector<scpi::Command> own = {
      {"SYSTem:COMMunication:TCPIP:CONTROL?", system_comm_tcpip_control_q},
      {"*HELP", scpi_help},
      {"TST:ENABLE", tst_enable},
      {"TST:DISABLE", tst_disable_daemon},
      {"DIG:PIN", dig_pin_set},
      {"DIG:PIN?", dig_pin_get},
      {"ANALOG:PIN?", analog_pin_get},
      {"*RST", scpi_reset},
      {"GET:SETTING", get_setting},
      {"SET:SETTING", set_setting},
      {"SET:UBUS_SETTING", set_ubus_setting},
      {"GET:RUNTIME", get_runtime},
      {"*OPT?", scpi_opt},
      {"TST:I2C?", tst_i2c},
      {"TST:SPI_METER?", tst_spi_meter},
      {"TST:IP3G?", tst_ip3g},
      {"TST:DISPLAY?", tst_display},
      {"TST:PLC?", tst_plc},
      {"TST:RS485?", tst_rs485},
      {"TST:PENDRIVE?", tst_pendrive},
      {"TST:UID?", tst_uid},
      {"TST:MAC?", tst_mac},
      {"PWM:DUTY", scpi_pwm_set_duty},
      {"*SET_DATE?", set_date},
      {"STATUS:WARNINGS?", status_warnings},
      {"GET:SESSIONS", get_sessions},
  };
  t.insert(t.end(), own.begin(), own.end());
  return t;
}

}  // namespace benchtalk
