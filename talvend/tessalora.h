// The customer variant of client 2: the "ChargeComplete" and
// "TxTimeLimitReached" DataTransfers (vendor "TESSALORA") sent when a
// connector's timer expires during metering, and the readers of the
// "TxEnergyLimit" and "TxTimelimit" payloads the central system sends.
#pragma once

#include <cstdint>

#include "loop.h"

// Installs charge_complete_cb on the connector's charge-complete timer
// (not started here).
void charge_complete_init_cb(int cp, int lc);
void charge_complete_cb(loop::Timeout &t);
void time_limit_charge_cb(loop::Timeout &t);

// Reads the optional <idTransaction>, <connectorId> and <energyLimit> /
// <timeLimit> elements of a DataTransfer's data: 0, or -1 (logged) on a
// value that is not a 32-bit decimal number. Outputs of absent elements are
// left as they were.
int get_tessalora_deserialize_data_transfer_energy_limit(const char *data, int32_t *connector_id,
                                                         int32_t *transaction_id, int32_t *energy_limit);
int get_tessalora_deserialize_data_transfer_time_limit(const char *data, int32_t *connector_id,
                                                       int32_t *transaction_id, int32_t *time_limit);
