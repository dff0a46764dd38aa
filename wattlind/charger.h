// The charger products the daemon knows: whether it serves the unit, and
// the model whose hooks create the meter slots.
#pragma once

#include <string>

// 1 when the daemon serves the product of this serial number, else 0.
int get_enabled_wattlind_from_serialnumber(const char *serial);
// Fills the model's hooks and flags of the context: 1, or 0 for an unknown
// model.
int selectCharger();
// 1 on model codes 7J and 7H.
int serialnumber_is_quorra(const char *serial);
int get_undefined_modbusid_from_serialnumber(const char *serial);
// The connector word of the AC charger's meter at position 1 or 2: from the
// connector objects on the bus, else from the factory code.
void get_logical_connector_from_modbusid(int position, std::string &out);

void zefra50_trenna_init_charger();
void zefra50_binna_init_charger();
void zefra50_one_init_charger();
void zefra50_oneplus_init_charger();
void quorra_init_charger();
void zefra_st_init_charger();
void zefra180_init_charger();
void zefra60_init_charger();
