// Handlers of the charging side's events for the connector machines, the
// terminal errors they are told of, and the recovery after a lost link.
#pragma once

#include <string>

namespace paymerd {

// Registers on connection A, before the daemon shows its objects, the one
// handler of the payment requests ("<pconn>.enable_visa_reader" and
// "<pconn>.disable_visa_reader") of every connector of the unit: a request
// that comes before the connectors are known is kept, not lost.
void register_payment_requests();
// Registers on connection A the events of logical connector lc and of its
// physical connectors.
void register_connector_handlers(int lc);
// Terminal answer to the cancel frame sent when a reader is disabled.
void cancel_answer_cb(const std::string &frame);
// Terminal answer to the last-operation query after the link came back.
void last_operation_cb(const std::string &frame);

}  // namespace paymerd
