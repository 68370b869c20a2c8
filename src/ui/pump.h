// Serving the thread's message queue between the run's steps.
#pragma once

#include "os/os.h"

// Dispatches the waiting messages without waiting for new ones. A quit
// request it meets is taken out of the queue and ends the call.
void PumpMessages();

// Whether PumpMessages has taken a quit request out of the queue, and its
// code: the user closed the progress window while the phases ran.
bool QuitTakenByPump(uintptr_t* code);
