// The diagnostics and log upload script <root>/usr/sbin/get_diagnostics.sh:
// started by its absolute path from an argument vector (no shell, no search
// path), one job per run, watched by the event loop until it ends. Both
// bindings' GetDiagnostics and the OCPP-J GetLog use it.
#pragma once

#include <functional>
#include <string>
#include <vector>

inline constexpr const char *kUploadScript = "/usr/sbin/get_diagnostics.sh";

// Starts the script with args, each handed over as one argument whatever
// its length. done(ok) runs once when the script ended: ok only when it
// exited with status 0 (killed by a signal or any other status is not).
// 0, or -1 (logged; done is not called) when it could not be started.
int upload_script_start(const std::vector<std::string> &args, std::function<void(bool ok)> done);
// Jobs still running.
int upload_script_jobs();
