// The central system's requests: each file registers its rows of the
// request table.
#pragma once

// SendLocalList, GetLocalListVersion, ClearCache.
void ws_local_list_services_register();
// Every handler of this folder.
void ws_services_register();
