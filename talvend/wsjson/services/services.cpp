#include "services.h"

void ws_services_register() {
  ws_local_list_services_register();
  ws_data_transfer_services_register();
  ws_smart_charging_services_register();
}
