// The objects "paymerd" (connection A) and "requests" (connection B).
#pragma once

namespace paymerd {

// Fills in and registers both objects. 0 or a bus status.
int objects_add();

}  // namespace paymerd
