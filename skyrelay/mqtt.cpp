#include "mqtt.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "link_guard.h"
#include "log.h"
#include "loop.h"
#include "root.h"
#include "sample.h"
#include "skyrelay.h"
#include "storage.h"
#include "uci_skyrelay.h"
#include "util.h"

namespace skyrelay {

uint8_t connected = 0;
namespace {
uint8_t prov_state = 0;
}
uint8_t get_prov_state() { return prov_state; }
void set_prov_state(uint8_t v) {
  prov_state = v;
  LOGINFO("prov_state %d", v);
}

namespace {

constexpr const char *kProvRequest = "/provision/request";
constexpr const char *kProvResponse = "/provision/response";

mosquitto *mosq = nullptr;
bool lib_ready = false;
bool prov_outstanding = false;
// A provisioning reply was accepted: this process never provisions again.
bool prov_done = false;
// CONNACK accepted and no loss seen since: publications can go out.
bool link_up = false;
int exit_code = 0;
loop::Fd watch;
loop::Timeout misc_timer;
loop::Timeout reconnect_timer;
loop::Timeout registration_retry_timer;
loop::Timeout lost_timer;
loop::Timeout folder_timer;
loop::Timeout prov_retry_timer;

// How often a link that waits for its folder, or a provisioning request
// that could not be written, is tried again.
constexpr int64_t kWaitRetryMs = 60000;
// The longest access token stored as the user name.
constexpr size_t kMaxToken = 256;

// An access token goes into the package as it comes: 1 to kMaxToken
// printable ASCII characters, no space, quote or control byte.
bool token_ok(const std::string &t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (char c : t)
    if (c <= ' ' || c > '~' || c == '\'' || c == '"') return false;
  return true;
}

void update_watch() {
  if (!mosq || watch.fd < 0) return;
  watch.add(loop::READ | (mosquitto_want_write(mosq) ? loop::WRITE : 0u));
}

void connection_lost() {
  if (lost_timer.pending()) return;
  std::printf("connection error!\n");
  link_up = false;
  watch.remove();
  watch.fd = -1;
  // The link is rebuilt 5 s later; the loop goes on meanwhile.
  lost_timer.cb = [](loop::Timeout &) { reconnect_after(0); };
  lost_timer.set(5000);
}

void on_fd(loop::Fd &, unsigned events) {
  if (!mosq) return;
  int rc = MOSQ_ERR_SUCCESS;
  if (events & loop::READ) rc = mosquitto_loop_read(mosq, 2);
  if (rc == MOSQ_ERR_SUCCESS && (events & loop::WRITE)) rc = mosquitto_loop_write(mosq, 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    connection_lost();
    return;
  }
  update_watch();
}

void misc_cb(loop::Timeout &t) {
  if (!mosq) return;
  if (mosquitto_loop_misc(mosq) != MOSQ_ERR_SUCCESS && watch.fd >= 0) {
    connection_lost();
    return;
  }
  update_watch();
  t.set(1000);
}

void connect_cb(mosquitto *, void *, int rc) {
  if (rc != 0) {
    LOGERR("CONNECTION_ERROR\n");
    reconnect_after(5000);
    return;
  }
  connected = 1;
  link_up = true;
  LOGINFO("CONNECTED\n");
}

void publish_cb(mosquitto *, void *, int mid) { pack_acknowledged(mid); }

// The provisioning reply: only on its topic, only while a request is out.
void message_cb(mosquitto *, void *, const mosquitto_message *m) {
  LOGINFO("Incoming Message\n");
  if (!m->topic || std::string(m->topic) != kProvResponse || !prov_outstanding) return;
  if (m->payloadlen < 0 || static_cast<size_t>(m->payloadlen) > kMaxReplyBytes) {
    LOGERR("provisioning reply of %d bytes refused: more than %u", m->payloadlen,
           static_cast<unsigned>(kMaxReplyBytes));
    return;
  }
  std::string text(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen > 0 ? m->payloadlen : 0));
  std::string status, type, token;
  if (!parse_provisioning_reply(text, status, type, token)) return;
  LOGINFO("provisioning reply: status %.31s, type %.31s", status.c_str(), type.c_str());
  if (status != "SUCCESS") return;
  // A token the package could not rightly hold is refused before anything
  // changes: the stored user stays and the request stays open.
  if (type == "ACCESS_TOKEN" && !token_ok(token)) {
    LOGERR("provisioning reply refused: access token of %u bytes is not 1 to %u printable characters",
           static_cast<unsigned>(token.size()), static_cast<unsigned>(kMaxToken));
    return;
  }
  prov_outstanding = false;
  prov_done = true;
  set_prov_state(0);
  if (type == "ACCESS_TOKEN") {
    uci_skyrelay_device_user_add(token.c_str());
    uci_skyrelay_device_user_set(token.c_str());
    uci_skyrelay_commit();
  }
  // The client is rebuilt outside its own callback.
  reconnect_after(0);
}

void reconnect_event_cb(loop::Timeout &) {
  LOGINFO("reconnect_event_cb\n");
  mqtt_cleanup();
  if (mqtt_init() != 0 || mqtt_connect() != 0) {
    exit_code = 255;
    loop::end();
  }
}

void sample_sendig_error_event_cb(loop::Timeout &) {
  LOGINFO("SAMPLE SENDIG ERROR EVENT, reconnecting skyrelay!\n");
  reconnect_after(1000);
}

void send_provisioning_request() {
  nlohmann::ordered_json req;
  req["deviceName"] = charging_point_info.serial;
  req["provisionDeviceKey"] = uci_skyrelay_device_provision_key_get();
  req["provisionDeviceSecret"] = uci_skyrelay_device_provision_secret_get();
  std::string text = to_text(req);
  // The request holds the provisioning secret: it waits rather than go out
  // unrecorded when its file in the connector's own folder cannot be written.
  if (!write_file("/tmp/mqtt/prov_req.json", text, 0600)) {
    LOGERR("provisioning request waits: /tmp/mqtt/prov_req.json cannot be written");
    prov_retry_timer.cb = [](loop::Timeout &) {
      if (mosq && get_prov_state()) send_provisioning_request();
    };
    prov_retry_timer.set(kWaitRetryMs);
    return;
  }
  LOGINFO("PROV REQUEST\n");
  mosquitto_subscribe(mosq, nullptr, kProvResponse, 1);
  int rc = mosquitto_publish(mosq, nullptr, kProvRequest, static_cast<int>(text.size()), text.data(), 1, false);
  prov_outstanding = rc == MOSQ_ERR_SUCCESS;
  update_watch();
}

}  // namespace

int exit_status() { return exit_code; }

bool parse_provisioning_reply(const std::string &text, std::string &status, std::string &type, std::string &value) {
  if (!json_depth_ok(text)) {
    LOGERR("provisioning reply nested too deep");
    return false;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto str = [&](const char *k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  status = str("status");
  type = str("credentialsType");
  value = str("credentialsValue");
  return true;
}

void reconnect_after(int64_t ms) {
  reconnect_timer.cb = reconnect_event_cb;
  reconnect_timer.set(ms);
}

int mqtt_init() {
  if (!lib_ready) {
    mosquitto_lib_init();
    lib_ready = true;
  }
  std::string id = uci_skyrelay_device_client_id_get();
  LOGINFO("client_id: %s", id.c_str());
  mosq = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, nullptr);
  if (!mosq) {
    LOGWARN("Mosquitto Error\n");
    return -1;
  }
  mosquitto_connect_callback_set(mosq, connect_cb);
  mosquitto_message_callback_set(mosq, message_cb);
  mosquitto_publish_callback_set(mosq, publish_cb);
  std::string user = uci_skyrelay_device_user_get();
  std::string password = uci_skyrelay_device_password_get();
  if (user == "provision" && !prov_done) set_prov_state(1);
  mosquitto_username_pw_set(mosq, user.empty() ? nullptr : user.c_str(), password.empty() ? nullptr : password.c_str());
  // The access token is the user name: it is never logged.
  if (user == "provision") LOGINFO("user %s\n", user.c_str());
  if (std::string(uci_skyrelay_device_version_protocol_get()) == "MQTT_PROTOCOL_V311") {
    if (mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != MOSQ_ERR_SUCCESS) {
      LOGWARN("Error: opts_set protocol version");
      return -1;
    }
    LOGWARN("Setting up options OK");
  }
  guard_tls_clear();
  std::string ca = uci_skyrelay_device_ca_certificate_get();
  if (ca.empty()) return 0;
  std::string cert = uci_skyrelay_device_client_certificate_get();
  std::string key = uci_skyrelay_device_client_privatekey_get();
  LOGWARN("ca_cert %s", ca.c_str());
  LOGWARN("client_cert %s", cert.c_str());
  LOGWARN("private_key %s", key.c_str());
  // The files are system paths, under the station root. The guard does the
  // TLS: the library speaks plain MQTT to it.
  int rc = guard_tls_set(station::path(ca), cert.empty() ? "" : station::path(cert),
                         key.empty() ? "" : station::path(key));
  if (rc != MOSQ_ERR_SUCCESS) {
    LOGWARN("%i TLS_ERROR\n", rc);
    return -1;
  }
  LOGINFO("tls: %d\n", rc);
  return 0;
}

namespace {

// The longest a connection attempt (name look-up and TCP connection
// together) may take, and the pause before the next one.
constexpr int64_t kConnectMs = 10000;
constexpr int64_t kConnectRetryMs = 5000;

// The attempt failed: the connector goes on and tries again.
void connection_failed(int rc, const std::string &why) {
  guard_detach();
  LOGERR("ERROR in the connection attempt. EXIT -1 (%d): %s", rc, why.c_str());
  LOGINFO("next connection attempt in %d s", static_cast<int>(kConnectRetryMs / 1000));
  reconnect_after(kConnectRetryMs);
}

// The guard reached the broker: the library connects through it.
void library_connect(int local) {
  int rc = mosquitto_connect(mosq, "127.0.0.1", local, 60);
  // The guard bounds the broker's packets on every link.
  if (rc == MOSQ_ERR_SUCCESS && guard_attach(mosquitto_socket(mosq)) != 0) rc = MOSQ_ERR_ERRNO;
  if (rc != MOSQ_ERR_SUCCESS) return connection_failed(rc, mosquitto_strerror(rc));
  // Up only once the loop serves the link: the stored samples wait otherwise.
  if (mqtt_add_uloop() != 0) return connection_failed(MOSQ_ERR_NO_CONN, "the client has no socket");
  connected = 1;
}

}  // namespace

int mqtt_connect() {
  registration_retry_timer.cb = sample_sendig_error_event_cb;
  std::string host = uci_skyrelay_device_host_get();
  int port = uci_skyrelay_device_port_get();
  LOGINFO("connecting to the MQTT broker %s port %d", host.c_str(), port);
  // The look-up and the connection run beside the loop; the library is
  // attached once the broker answered.
  guard_dial(host, port, kConnectMs, [](int local, const std::string &why) {
    if (local < 0) {
      std::string host = uci_skyrelay_device_host_get();
      return connection_failed(MOSQ_ERR_NO_CONN, "MQTT broker " + host + ": " + why);
    }
    library_connect(local);
  });
  return 0;
}

int mqtt_start() {
  // The folder, or its private twin when another user took it (logged).
  if (open_tmp_dir(station::path("/tmp/mqtt"), true, 0700))
    return mqtt_init() == 0 && mqtt_connect() == 0 ? 0 : -1;
  // Neither can be used: nothing is written there, and the link
  // (provisioning, registration, samples) waits until one can.
  folder_timer.cb = [](loop::Timeout &t) {
    if (open_tmp_dir(station::path("/tmp/mqtt"), true, 0700))
      reconnect_after(0);
    else
      t.set(kWaitRetryMs);
  };
  folder_timer.set(kWaitRetryMs);
  return 0;
}

int mqtt_add_uloop() {
  LOGINFO("mqtt_add_uloop\n");
  int fd = mosquitto_socket(mosq);
  if (fd < 0) return -1;
  watch.fd = fd;
  watch.cb = on_fd;
  update_watch();
  misc_timer.cb = misc_cb;
  misc_timer.set(1000);
  pack_reset();
  if (get_prov_state()) {
    send_provisioning_request();
  } else {
    registration_timer.set(2000);
  }
  return 0;
}

void mqtt_cleanup() {
  misc_timer.cancel();
  lost_timer.cancel();
  prov_retry_timer.cancel();
  registration_timer.cancel();
  sample_timer.cancel();
  if (watch.registered()) watch.remove();
  watch.fd = -1;
  prov_outstanding = false;
  link_up = false;
  if (mosq) {
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
  guard_detach();
  guard_tls_clear();
  connected = 0;
}

int mqtt_publish_text(const std::string &text, int *mid) {
  // The library would queue a message while the link is down and report
  // success; such a publication counts as failed.
  if (!mosq || !link_up) return MOSQ_ERR_NO_CONN;
  int rc = mosquitto_publish(mosq, mid, uci_skyrelay_device_default_topic_get(), static_cast<int>(text.size()),
                             text.data(), 1, false);
  update_watch();
  return rc;
}

void publication_failed() {
  connected = 0;
  arm_local_sample(1000);
  reconnect_after(5000);
}

void registration_failed() { registration_retry_timer.set(900000); }

}  // namespace skyrelay
