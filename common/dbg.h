// The trace log: a verbosity mask read from the registry, trace operations that append lines
// to the driver's log file, and the registry reader that loads the mask.
//
// The module is built into each driver with that driver's settings, and each driver has its
// own copy of its state, in its own namespace, as two driver images would. A driver's trace
// header (root/trace.h, slot/trace.h) defines these, then includes this file:
//
//   RVQ8_TRACE_NAMESPACE  the driver's namespace
//   RVQ8_TRACE_CONTEXT    what a trace call names its device or reader with
//   RVQ8_TRACE_TAG        the driver's routine that turns a context into a line tag
//   RVQ8_TRACE_TWO_TEXTS  1 when the driver offers dbg_TwoTexts
//
// No include guard: a program that holds both drivers expands it once per driver.
//
// Line format (column numbers from 0), every line ending in CR LF:
//   0-11   time stamp in ms, 10 decimal digits and 2 spaces; 12 spaces when it equals the
//          previous line's
//   12-20  tag, 8 hex digits and 1 space; " ---     " for no device; 9 spaces when it equals
//          the previous line's
//   21-    the text
//
// Locking: the lines of one driver are written one at a time under that driver's writer
// mutex, which also guards the last-time and last-tag memories. The log file is opened without
// sharing for each line, so a line is lost, silently, only while something outside the driver
// holds the file open. Lines are written at PASSIVE_LEVEL only; above it they are dropped.
//
// Composed lines (dbg_TwoTexts, dbg_WideText, dbg_Number, dbg_FileLine) hold at most
// dbg_MaxText characters of text. What follows the leading text (the second text, the
// narrowed wide text, the digits, " : " and the line number) is kept whole, and the leading
// text is cut at its end to the room left. Lines that are not composed (dbg_Text, a text on a
// line of its own) are written as given.

#if !defined(RVQ8_TRACE_NAMESPACE) || !defined(RVQ8_TRACE_CONTEXT) || \
    !defined(RVQ8_TRACE_TAG) || !defined(RVQ8_TRACE_TWO_TEXTS)
#error "include a driver's trace header, not common/dbg.h"
#endif

#include <atomic>

#include "platform/kernel/nt_types.h"

namespace RVQ8_TRACE_NAMESPACE {

// The tag of a line about no device.
constexpr ULONG dbg_NoDevice = 0xFFFFFFFF;
// Characters of text a composed line holds.
constexpr ULONG dbg_MaxText = 255;

// Verbosity bits: a trace is written when its mask shares a bit with VerboseMask. Read from
// the value "Verbose" of the driver's service key at load and at every add-device; read
// everywhere without a lock.
extern std::atomic<ULONG> VerboseMask;

// What differs between the drivers' copies; each driver defines its own TraceSettings.
struct dbg_Settings {
  PCWSTR LogPath;          // "\??\C:\<driver>.log"
  PCWSTR ServiceKey;       // the driver's service key, which holds "Verbose"
  PCSTR Banner;            // first line written at load
  ULONG RegistryPoolTag;   // tag of the registry reader's paged pool; POOL_TAG_NONE: untagged
};
extern const dbg_Settings TraceSettings;

// The tag of a line about `context`; dbg_NoDevice when it names no device.
ULONG RVQ8_TRACE_TAG(RVQ8_TRACE_CONTEXT context);

// Appends one line to the log file. No mask test.
void dbg_WriteLine(ULONG tag, PCSTR text);
// Milliseconds since the system started, cut to 32 bits.
ULONG dbg_UptimeMs();
// Sets *value to 0, then to the data of the REG_DWORD `valueName` under `keyPath` when there
// is one. Does nothing when an argument is null.
void ReadRegistryDword(PCWSTR keyPath, PCWSTR valueName, PULONG value);
// The same read, telling how it went: STATUS_SUCCESS when the value was read;
// STATUS_OBJECT_NAME_NOT_FOUND when the key or the value is missing, or the value is no
// REG_DWORD; otherwise the status of the step that failed (STATUS_INSUFFICIENT_RESOURCES
// without a buffer). *value is 0 unless the value was read. STATUS_INVALID_PARAMETER for a
// null argument.
NTSTATUS ReadRegistryDwordStatus(PCWSTR keyPath, PCWSTR valueName, PULONG value);

// Driver entry, before anything else: sets up the module's state, reads VerboseMask and, when
// it is not 0, writes the load banner and "Verbose level = ".
void dbg_LoadDriver();
// Add-device, before its first trace: reads VerboseMask again.
void dbg_ReloadVerbose();
// Unload: writes "Unloading driver" when VerboseMask is not 0.
void dbg_UnloadDriver();

// The bodies of the trace operations, reached only when the mask test has passed.
namespace dbg_detail {
void Text(RVQ8_TRACE_CONTEXT context, PCSTR text);
#if RVQ8_TRACE_TWO_TEXTS
void TwoTexts(RVQ8_TRACE_CONTEXT context, PCSTR first, PCSTR second);
#endif
void WideText(RVQ8_TRACE_CONTEXT context, PCSTR text, PCWSTR wide);
void Status(RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG status);
void Number(RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG value, UCHAR digits);
void Dump(RVQ8_TRACE_CONTEXT context, PCSTR text, const UCHAR* data, ULONG length);
void FileLine(RVQ8_TRACE_CONTEXT context, PCSTR message, PCSTR file, ULONG line);
inline bool Enabled(ULONG mask) {
  return (mask & VerboseMask.load(std::memory_order_relaxed)) != 0;
}
}  // namespace dbg_detail

// The trace operations. Each tests its mask first and does nothing else when no bit is set.

// One line: the text.
inline void dbg_Text(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR text) {
  if (dbg_detail::Enabled(mask)) dbg_detail::Text(context, text);
}

#if RVQ8_TRACE_TWO_TEXTS
// One line: `first` (may be null) directly followed by `second`.
inline void dbg_TwoTexts(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR first, PCSTR second) {
  if (dbg_detail::Enabled(mask)) dbg_detail::TwoTexts(context, first, second);
}
#endif

// One line: `text` (may be null) directly followed by the low byte of each code unit of
// `wide`, up to the first unit whose low byte is 0, at most 128 units.
inline void dbg_WideText(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR text, PCWSTR wide) {
  if (dbg_detail::Enabled(mask)) dbg_detail::WideText(context, text, wide);
}

// `text` as a line of its own when not null, then "Status = XXXXXXXX <decimal>".
inline void dbg_Status(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG status) {
  if (dbg_detail::Enabled(mask)) dbg_detail::Status(context, text, status);
}

// One line: `text` (may be null) then the low `digits` hex digits of `value` (1 to 8; any
// other count gives 8).
inline void dbg_Number(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG value,
                       UCHAR digits) {
  if (dbg_detail::Enabled(mask)) dbg_detail::Number(context, text, value, digits);
}

// A hex dump of `length` bytes, 32 to a line from column 12 of the text; a text of at most
// 10 characters heads the first line, a longer one has a line of its own.
inline void dbg_Dump(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR text, const UCHAR* data,
                     ULONG length) {
  if (dbg_detail::Enabled(mask)) dbg_detail::Dump(context, text, data, length);
}

// `message` as a line of its own when not null, then "<file> : <line>".
inline void dbg_FileLine(ULONG mask, RVQ8_TRACE_CONTEXT context, PCSTR message, PCSTR file,
                         ULONG line) {
  if (dbg_detail::Enabled(mask)) dbg_detail::FileLine(context, message, file, line);
}

}  // namespace RVQ8_TRACE_NAMESPACE

// The module's own source keeps the settings; everyone else gets them out of the way so that
// the next driver's trace header can define its own.
#if !defined(RVQ8_TRACE_MODULE)
#undef RVQ8_TRACE_NAMESPACE
#undef RVQ8_TRACE_CONTEXT
#undef RVQ8_TRACE_TAG
#undef RVQ8_TRACE_TWO_TEXTS
#endif
