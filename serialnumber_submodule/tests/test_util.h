// Helpers of the station-identity tests: the unit's host name and the
// process's program name, and readable records in failure messages.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "zefra180_factorycode.h"
#include "zefra60_factorycode.h"
#include "zefrast_factorycode.h"

inline void set_host(const char *serial) { setenv("STATION_HOSTNAME", serial, 1); }

// Runs the test body under another program name (the side of a daemon).
class ProgramName {
 public:
  explicit ProgramName(const char *name) : saved_(program_invocation_short_name) {
    program_invocation_short_name = const_cast<char *>(name);
  }
  ~ProgramName() { program_invocation_short_name = saved_; }

 private:
  char *saved_;
};

inline void PrintTo(const zefra180_factorycode_record &r, std::ostream *os) {
  *os << "{ver " << r.codeVersion << " model " << r.model << " ac " << r.ACsocket << " prot "
      << r.protectionsDCside << " power " << r.power << " left " << r.leftConnection << " right "
      << r.rightConnection << " holders " << r.DCholders << " adv " << +r.advertisingScreen21
      << " retract " << +r.retractableCables << " cable " << r.cableLength << " visa " << r.visa
      << " com " << r.comunication << " modules " << r.numModulesLeft << "+"
      << r.numModulesRight << " park " << +r.parkingDetector << " meter " << r.dcMeter
      << " emerg " << r.emergencyButton << " vynils " << r.vynils << " kit " << r.kitEnvolvente
      << " sw '" << r.configurationSW << "'}";
}

#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE
inline void PrintTo(const zefra60_factorycode_record &r, std::ostream *os) {
  *os << "{ver '" << r.codeVersion << "' model " << r.model << " power " << r.power << " prot "
      << r.protectionsDCside << " cert " << r.DCMeterCertification << " ac " << r.ACsocket
      << " left " << r.leftConnection << " right " << r.rightConnection << " holders "
      << r.DCholders << " cable " << r.cableLength << " visa " << r.visa << " flags "
      << +r.option24 << +r.option25 << +r.option26 << " sw '" << r.configurationSW << "'}";
}
#endif

inline void PrintTo(const zefrast_factorycode_record &r, std::ostream *os) {
  *os << "{ver " << r.codeVersion << " model " << r.model << " power " << r.power << " left "
      << r.leftConnection << " right " << r.rightConnection << " holders " << r.DCholders
      << " adv " << +r.advertisingScreen21 << " retract " << +r.retractableCables << " visa "
      << +r.visa << " com " << r.comunication << " kit " << r.kitEnvolvente << " sw '"
      << r.configurationSW << "'}";
}
