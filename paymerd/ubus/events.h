// Events the payment daemon sends and the handlers it registers.
#pragma once

#include <cstdint>
#include <string>

#include "bus.h"

namespace paymerd {

// "paymerd.card_holder_detected" {detected} on connection A.
void send_card_holder_detected(bool detected);
// "<conn>.visa_error" {state, ref} on the given connection.
void send_visa_error(bus::Context &ctx, const std::string &conn, int32_t state, const std::string &ref);
// "<conn>.visa_detected" on connection B.
void send_visa_detected(const std::string &conn);
// "<conn>.task_request_run" {type} on connection B.
void send_task_request_run(const std::string &conn, const char *type);
// "<conn>.task_request_complete" {type, opn} on connection B.
void send_task_request_complete(const std::string &conn, const char *type, int32_t opn);

// "ubus.object.add" on connection A.
void register_object_add();
// "<pconn>.new_task_request" on connection B.
void register_new_task_request(const std::string &pconn);

}  // namespace paymerd
