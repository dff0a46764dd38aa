// Parser generations of the station-identity module.
//
// The daemons of the station were released with different generations of the
// factory-code parsers. Each deliverable links the library target built with
// its generations (see CMakeLists.txt); the target passes them as compile
// definitions, so the headers declare exactly what that build offers.
#pragma once

#define SN_GEN_NONE 0      // parser not carried
#define SN_GEN_CURRENT 1   // the current parser
#define SN_GEN_OLDER 2     // the older, single-layout parser
#define SN_GEN_OLDEST 3    // the oldest parser (load manager and registry)
#define SN_GEN_PILOTRIX 4  // the AC charge controller's zefra180 parser

// Serial-number module: SN_GEN_CURRENT, or SN_GEN_OLDEST (side from
// "voltaris%s"/"v2g%s" program names, no 7G).
#ifndef SERIALNUMBER_SERIAL_GEN
#define SERIALNUMBER_SERIAL_GEN SN_GEN_CURRENT
#endif
// Whether serialnumber_one_physical_per_logical() is built.
#ifndef SERIALNUMBER_ONE_PHYSICAL
#define SERIALNUMBER_ONE_PHYSICAL 1
#endif
#ifndef SERIALNUMBER_ZEFRA180_GEN
#define SERIALNUMBER_ZEFRA180_GEN SN_GEN_CURRENT
#endif
#ifndef SERIALNUMBER_ZEFRA60_GEN
#define SERIALNUMBER_ZEFRA60_GEN SN_GEN_CURRENT
#endif
#ifndef SERIALNUMBER_ZEFRAST_GEN
#define SERIALNUMBER_ZEFRAST_GEN SN_GEN_CURRENT
#endif
