// A layer over any OS table: per-call counters, an optional journal, and a
// countdown fault record ("make the Nth call of kind K fail with error E").
//
// Install() puts the layer in g_os in front of the table in force and
// Uninstall() puts that table back, so the same setup serves the fake on the
// host and, should a test want it, the real table. A failing call returns the
// value the OS_CALLS list gives for it: the Reg* calls return the error
// itself; every other call returns its failure value and GetLastError reports
// the error until the next call goes through to the table below.
//
// Not for the product: the layer keeps its books in std::string and
// std::vector.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "os/os.h"

namespace instrument {

// One kind per entry of OS_CALLS, in list order.
enum Call {
#define INSTRUMENT_KIND(ret, name, params, args, fault) k##name,
  OS_CALLS(INSTRUMENT_KIND, 0)
#undef INSTRUMENT_KIND
      kCallCount
};

const char* CallName(Call call);
// False for the calls that the list marks NOFAULT.
bool CanFail(Call call);
// True for the calls whose result is the error (the Reg* family).
bool ReturnsError(Call call);
// The kind with this name; kCallCount when there is none.
Call FindCall(const char* name);

// What an armed call does instead of its ordinary result.
enum Effect {
  kFails,         // fails with `error`, as the OS_CALLS list says
  kShortRead,     // ReadFile succeeds with half the bytes asked for (rounded down)
  kUnterminated,  // a call that fills a text buffer gives its usual count, but the
                  // buffer holds no terminator from the count on (as Windows XP's
                  // GetModuleFileNameA leaves a path that fills the buffer)
};

// The countdown record. Arming restarts `seen` and `fired`.
struct Fault {
  Call call = kCallCount;  // kCallCount: nothing armed
  Effect effect = kFails;
  u32 nth = 0;              // the nth call of that kind after arming fails (1 = the next one)
  u32 error = 0;            // the Windows error number the failure reports
  bool persistent = false;  // every later call of the kind fails as well
  u32 seen = 0;             // calls of the kind since arming
  u32 fired = 0;            // calls that failed; 0 tells "never reached"
};

// Wraps `base` (the table in force when null). Counters and journal start
// empty; nothing is armed. Installing twice is an error (returns false).
bool Install(const OsTable* base = nullptr);
void Uninstall();
bool Installed();

// False (and nothing armed) for a kind that never fails.
bool Arm(Call call, u32 nth, u32 error, bool persistent = false);
// The same countdown with another effect; false (nothing armed) for a kind
// the effect does not apply to (see CanAlter).
bool ArmEffect(Call call, u32 nth, Effect effect, bool persistent = false);
// Whether the effect applies to the kind: kFails to every kind that can
// fail, kShortRead to ReadFile, kUnterminated to the calls that fill a text
// buffer (GetModuleFileNameA and W, GetWindowsDirectoryA, GetShortPathNameA).
bool CanAlter(Call call, Effect effect);
void Disarm();
const Fault& Armed();

// Calls of each kind since Install or ResetCounts.
u32 Count(Call call);
u32 TotalCalls();
void ResetCounts();

// The journal: every call in order, with its text arguments and its result.
// The table below may add its own account of a call (Describe): the fake
// describes each call it answers, with what it knows of handles and
// windows. A described call that did not come through the layer (none is
// installed, or a test calls the table below directly) is an entry of its
// own, with ordinal 0 and no text or result.
struct Entry {
  Call call;
  u32 ordinal;         // this call's number among the calls of its kind, from 1
  bool faulted;        // the layer made it fail
  std::string text;    // its NUL-terminated string arguments, space-separated
  long long result;    // its result as a number (pointers by address; 0 for void)
  std::string detail;  // the table's account, as "Name arg ... = result"; may be empty
  // Its number arguments in order; for RegEnumKeyExA also the lengths its
  // in-out arguments hold on the way in (-1 for a null one), so that the
  // buffer the walk offers can be checked.
  std::vector<long long> numbers;
};
void StartJournal();  // clears and starts recording
void StopJournal();
const std::vector<Entry>& Journal();
// The accounts of the journaled calls, in order, leaving out the calls that
// had none.
std::vector<std::string> Described();

// For a table below the layer: its account of the call it is answering.
// Recorded while the journal is on, whether or not the layer is installed.
void Describe(const std::string& detail);

// Called before every call goes through the layer, faulted or not: lets a
// test look at the machine at a given moment (the call itself is not yet made).
void SetBeforeCall(std::function<void(Call call, const std::string& text)> hook);

}  // namespace instrument
