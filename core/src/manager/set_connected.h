// Installing a race winner as the connection's transport.
#pragma once

#include "manager/app_state.h"

namespace korvanta {

// Called with the lock held: stores the winner (a transport stored before is stopped), marks the
// state Connected and gives the new connection its generation.
void set_connected(AppStateData& state, RunningTransport winner);

}  // namespace korvanta
