// Serving the thread's message queue between the run's steps.
#pragma once

#include "os/os.h"

// Dispatches the waiting messages without waiting for new ones. A quit
// request it meets is taken out of the queue and ends the call.
void PumpMessages();

// Hands over the quit request that PumpMessages took out of the queue (the
// user closed the progress window while the phases ran): true, with its
// code when `code` is given, once per request; the request is then
// forgotten. False when the pump took none.
bool TakePumpedQuit(uintptr_t* code);
