#include "os/testing/instrument.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace instrument {

namespace {

// The two markers the OS_CALLS list uses instead of a failure value.
struct NoFault {};
struct FaultError {};
#define FAULT_ERROR FaultError()

bool canFailValue(NoFault) { return false; }
template <class V>
bool canFailValue(const V&) {
  return true;
}
bool returnsErrorValue(FaultError) { return true; }
template <class V>
bool returnsErrorValue(const V&) {
  return false;
}

#define INSTRUMENT_NAME(ret, name, params, args, fault) #name,
const char* const kNames[kCallCount] = {OS_CALLS(INSTRUMENT_NAME, NoFault())};
#undef INSTRUMENT_NAME

struct State {
  const OsTable* base = nullptr;
  const OsTable* previous = nullptr;
  bool installed = false;
  Fault fault;
  u32 counts[kCallCount] = {};
  u32 total = 0;
  bool journalOn = false;
  std::vector<Entry> journal;
  long inFlight = -1;  // the journal entry of the call now in the table below
  // The error of the last faulted call, reported by GetLastError until a
  // call goes through to the table below.
  bool errorPending = false;
  u32 pendingError = 0;
  std::function<void(Call, const std::string&)> before;
};

State& S() {
  static State* state = new State();
  return *state;
}

OsTable layer;

// --- the text of a call: its NUL-terminated string arguments. Output
// buffers (char*) are not read: they hold nothing before the call.
void describeOne(std::string& out, const char* s) {
  out += ' ';
  if (!s) {
    out += "null";
  } else if ((uintptr_t)s < 0x10000) {
    out += '#' + std::to_string((uintptr_t)s);  // a resource number
  } else {
    out += '"';
    out += s;
    out += '"';
  }
}
void describeOne(std::string&, char*) {}
// A wide text as the fake's file system names it: units below 256 as
// bytes, others as UTF-8.
void describeOne(std::string& out, const OsWideChar* s) {
  out += ' ';
  if (!s) {
    out += "null";
    return;
  }
  out += '"';
  for (; *s; ++s) {
    u32 c = *s;
    if (c < 0x100) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  out += '"';
}
void describeOne(std::string&, OsWideChar*) {}
template <class T>
void describeOne(std::string&, const T&) {}

struct Describer {
  std::string& out;
  void operator()() {}
  template <class T, class... Rest>
  void operator()(const T& first, const Rest&... rest) {
    describeOne(out, first);
    (*this)(rest...);
  }
};

// The number arguments of a call; the lengths behind RegEnumKeyExA's
// pointers only, as other calls' pointers to numbers are outputs.
template <Call C>
struct NumberCollector {
  std::vector<long long>& out;
  void operator()() {}
  template <class T, class... Rest>
  void operator()(const T& first, const Rest&... rest) {
    if constexpr (std::is_integral<T>::value)
      out.push_back((long long)first);
    else if constexpr (C == kRegEnumKeyExA && std::is_same<T, u32*>::value)
      out.push_back(first ? (long long)*first : -1);
    (*this)(rest...);
  }
};

template <class R>
long long number(R value) {
  if constexpr (std::is_pointer<R>::value)
    return (long long)(intptr_t)value;
  else
    return (long long)value;
}

struct Gate {
  bool fail;
  bool alter;  // the call goes through, with the armed effect
  long index;  // journal position, -1 when not recorded
};

template <class TextOf, class NumbersOf>
Gate enter(Call call, TextOf textOf, NumbersOf numbersOf) {
  State& s = S();
  s.counts[call]++;
  s.total++;
  Gate gate = {false, false, -1};
  Fault& f = s.fault;
  if (f.call == call) {
    f.seen++;
    if (f.seen == f.nth || (f.persistent && f.seen > f.nth)) {
      (f.effect == kFails ? gate.fail : gate.alter) = true;
      f.fired++;
    }
  }
  if (s.journalOn || s.before) {
    std::string text;
    textOf(text);
    if (s.before) s.before(call, text);
    if (s.journalOn) {
      Entry e = {call, s.counts[call], gate.fail || gate.alter, text, 0, std::string(), {}};
      numbersOf(e.numbers);
      gate.index = (long)s.journal.size();
      s.journal.push_back(e);
    }
  }
  s.inFlight = gate.fail ? -1 : gate.index;
  return gate;
}

void noteResult(const Gate& gate, long long result) {
  if (gate.index >= 0) S().journal[(size_t)gate.index].result = result;
}

// A failing call: the list's failure value, with the error where GetLastError
// or the result itself reports it.
template <class R>
R failed(const Gate&, NoFault) {
  return R();  // never reached: NOFAULT kinds are never armed
}
template <class R>
R failed(const Gate& gate, FaultError) {
  R result = (R)S().fault.error;
  noteResult(gate, number(result));
  return result;
}
template <class R, class V>
R failed(const Gate& gate, const V& value) {
  State& s = S();
  s.errorPending = true;
  s.pendingError = s.fault.error;
  R result = (R)value;
  noteResult(gate, number(result));
  return result;
}

// What a failed call leaves in its outputs, where the caller may look.
template <Call C>
struct OnFail {
  template <class... A>
  static void clear(A...) {}
};
template <>
struct OnFail<kReadFile> {
  static void clear(OsHandle, void*, u32, u32* done, void*) {
    if (done) *done = 0;
  }
};
template <>
struct OnFail<kWriteFile> {
  static void clear(OsHandle, const void*, u32, u32* done, void*) {
    if (done) *done = 0;
  }
};
template <>
struct OnFail<kRegOpenKeyExA> {
  static void clear(OsKey, const char*, u32, u32, OsKey* result) {
    if (result) *result = nullptr;
  }
};

// The effects other than failing: the call is made, its arguments or its
// outputs changed on the way.
template <class R, class F>
struct Unaltered {
  F f;
  template <class... A>
  R operator()(A&...) {
    return f();
  }
};
template <Call C>
struct Alter {
  template <class R, class F>
  static Unaltered<R, F> bind(F f) {
    return {f};
  }
};

template <class R, class F>
struct ShortRead {
  F f;
  R operator()(OsHandle&, void*&, u32& bytes, u32*&, void*&) {
    bytes /= 2;
    return f();
  }
};
template <>
struct Alter<kReadFile> {
  template <class R, class F>
  static ShortRead<R, F> bind(F f) {
    return {f};
  }
};

// Whatever the call wrote, nothing from its count to the buffer's end is a
// terminator; a count that fills the buffer loses its last terminator too.
template <class C>
void unterminate(C* buffer, u32 count, u32 size) {
  if (!buffer || size == 0) return;
  for (u32 i = count < size ? count : size - 1; i < size; ++i) buffer[i] = (C)'X';
}
template <class R, class F>
struct Unterminated {
  F f;
  template <class C>
  R operator()(OsInstance&, C*& buffer, u32& size) {  // GetModuleFileNameA / W
    R n = f();
    unterminate(buffer, (u32)n, size);
    return n;
  }
  R operator()(char*& buffer, unsigned& size) {  // GetWindowsDirectoryA
    R n = f();
    if (n < size) unterminate(buffer, (u32)n, size);
    return n;
  }
  R operator()(const char*&, char*& buffer, u32& size) {  // GetShortPathNameA
    R n = f();
    if (n < size) unterminate(buffer, (u32)n, size);
    return n;
  }
};
#define INSTRUMENT_UNTERMINATED(call)     \
  template <>                             \
  struct Alter<call> {                    \
    template <class R, class F>           \
    static Unterminated<R, F> bind(F f) { \
      return {f};                         \
    }                                     \
  };
INSTRUMENT_UNTERMINATED(kGetModuleFileNameA)
INSTRUMENT_UNTERMINATED(kGetModuleFileNameW)
INSTRUMENT_UNTERMINATED(kGetWindowsDirectoryA)
INSTRUMENT_UNTERMINATED(kGetShortPathNameA)
#undef INSTRUMENT_UNTERMINATED

template <class R>
struct Pass {
  template <class F>
  static R call(const Gate& gate, F f) {
    R result = f();
    S().inFlight = -1;
    noteResult(gate, number(result));
    return result;
  }
};
template <>
struct Pass<void> {
  template <class F>
  static void call(const Gate&, F f) {
    f();
    S().inFlight = -1;
  }
};

template <class R>
R pendingError(const Gate& gate) {
  if constexpr (std::is_integral<R>::value) {
    R result = (R)S().pendingError;
    noteResult(gate, number(result));
    return result;
  } else {
    return R();
  }
}

#define INSTRUMENT_WRAP(ret, name, params, args, fault)                                                   \
  ret Wrap##name params {                                                                                 \
    Gate gate = enter(                                                                                    \
        k##name, [&](std::string& text) { Describer{text} args; },                                        \
        [&](std::vector<long long>& numbers) { NumberCollector<k##name>{numbers} args; });                \
    if (gate.fail) {                                                                                      \
      OnFail<k##name>::clear args;                                                                        \
      return failed<ret>(gate, fault);                                                                    \
    }                                                                                                     \
    if (k##name == kGetLastError && S().errorPending) return pendingError<ret>(gate);                     \
    S().errorPending = false;                                                                             \
    auto made = [&]() { return S().base->name args; };                                                    \
    if (gate.alter) return Pass<ret>::call(gate, [&]() { return Alter<k##name>::bind<ret>(made) args; }); \
    return Pass<ret>::call(gate, made);                                                                   \
  }
OS_CALLS(INSTRUMENT_WRAP, NoFault())
#undef INSTRUMENT_WRAP

}  // namespace

const char* CallName(Call call) { return call < kCallCount ? kNames[call] : "?"; }

bool CanFail(Call call) {
#define INSTRUMENT_CAN_FAIL(ret, name, params, args, fault) canFailValue(fault),
  static const bool table[kCallCount] = {OS_CALLS(INSTRUMENT_CAN_FAIL, NoFault())};
#undef INSTRUMENT_CAN_FAIL
  return call < kCallCount && table[call];
}

bool ReturnsError(Call call) {
#define INSTRUMENT_RETURNS_ERROR(ret, name, params, args, fault) returnsErrorValue(fault),
  static const bool table[kCallCount] = {OS_CALLS(INSTRUMENT_RETURNS_ERROR, NoFault())};
#undef INSTRUMENT_RETURNS_ERROR
  return call < kCallCount && table[call];
}

Call FindCall(const char* name) {
  for (int c = 0; c < kCallCount; ++c)
    if (name && strcmp(kNames[c], name) == 0) return (Call)c;
  return kCallCount;
}

bool Install(const OsTable* base) {
  State& s = S();
  if (s.installed) return false;
  s.previous = g_os;
  s.base = base ? base : g_os;
#define INSTRUMENT_ENTRY(ret, name, params, args, fault) layer.name = Wrap##name;
  OS_CALLS(INSTRUMENT_ENTRY, NoFault())
#undef INSTRUMENT_ENTRY
  s.fault = Fault();
  ResetCounts();
  s.journal.clear();
  s.journalOn = false;
  s.inFlight = -1;
  s.errorPending = false;
  s.installed = true;
  g_os = &layer;
  return true;
}

void Uninstall() {
  State& s = S();
  if (!s.installed) return;
  g_os = s.previous;
  s.installed = false;
  s.fault = Fault();
  s.journalOn = false;
  s.before = nullptr;
  s.errorPending = false;
}

bool Installed() { return S().installed; }

bool Arm(Call call, u32 nth, u32 error, bool persistent) {
  Fault f;
  if (!CanFail(call) || nth == 0) {
    S().fault = f;
    return false;
  }
  f.call = call;
  f.nth = nth;
  f.error = error;
  f.persistent = persistent;
  S().fault = f;
  return true;
}

bool CanAlter(Call call, Effect effect) {
  switch (effect) {
    case kFails:
      return CanFail(call);
    case kShortRead:
      return call == kReadFile;
    case kUnterminated:
      return call == kGetModuleFileNameA || call == kGetModuleFileNameW || call == kGetWindowsDirectoryA ||
             call == kGetShortPathNameA;
  }
  return false;
}

bool ArmEffect(Call call, u32 nth, Effect effect, bool persistent) {
  if (!CanAlter(call, effect) || !Arm(call, nth, 0, persistent)) {
    S().fault = Fault();
    return false;
  }
  S().fault.effect = effect;
  return true;
}

void Disarm() {
  // Keep what fired for the caller to read; just stop firing.
  S().fault.call = kCallCount;
}

const Fault& Armed() { return S().fault; }

u32 Count(Call call) { return call < kCallCount ? S().counts[call] : 0; }
u32 TotalCalls() { return S().total; }

void ResetCounts() {
  State& s = S();
  for (u32& c : s.counts) c = 0;
  s.total = 0;
}

void StartJournal() {
  S().journal.clear();
  S().inFlight = -1;
  S().journalOn = true;
}

void StopJournal() { S().journalOn = false; }

const std::vector<Entry>& Journal() { return S().journal; }

std::vector<std::string> Described() {
  std::vector<std::string> out;
  for (const Entry& e : S().journal)
    if (!e.detail.empty()) out.push_back(e.detail);
  return out;
}

void Describe(const std::string& detail) {
  State& s = S();
  if (!s.journalOn) return;
  Call call = FindCall(detail.substr(0, detail.find(' ')).c_str());
  if (s.inFlight >= 0) {
    Entry& e = s.journal[(size_t)s.inFlight];
    if (e.call == call && e.detail.empty()) {
      e.detail = detail;
      return;
    }
  }
  Entry e = {call, 0, false, std::string(), 0, detail, {}};
  s.journal.push_back(e);
}

void SetBeforeCall(std::function<void(Call call, const std::string& text)> hook) { S().before = std::move(hook); }

}  // namespace instrument
