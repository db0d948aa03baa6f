// The status text database. Each level is an array indexed by its number:
// subsystems by subsystem, modules by module within a subsystem, texts by
// code within a module; nullptr marks a number without a text. Everything is
// constant-initialised, so a lookup costs three bounds checks and three loads,
// allocates nothing and may run in a signal handler.
#include "error/error_db.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace corvane::error {
namespace {

// One row of a hand-written code list. The row form lets gaps stay unwritten, and by_code() turns
// the rows into the array that lookups index, so nothing searches these lists at run time.
struct CodeEntry {
  // The low 16 bits of a full status, as the headings over the lists show: 0x000Dxxxx leaves xxxx
  // for the code. The type is wider than that, so ascending_from_one() enforces the upper limit.
  unsigned code;
  // Points to a string literal. The lookups hand this same pointer to callers, so a returned text
  // lasts for the whole run and must not be freed.
  const char* text;
};

// Code lists are written in ascending order, without code 0 (success has no
// text) and without repeats.
template <std::size_t N>
constexpr bool ascending_from_one(const CodeEntry (&list)[N]) {
  // Starting from 0 makes the <= test below reject a code 0 in the first row, so slot 0 of a
  // finished table stays nullptr without a separate check.
  unsigned previous = 0;
  // An array reference cannot have zero length, so a list has at least one row and by_code() can
  // read its last element.
  for (const CodeEntry& e : list) {
    // The null test has to come before *e.text, because reading through a null pointer is not
    // allowed in constant evaluation. An empty text is refused too. For order, rows 0x0007, 0x000A
    // pass because gaps are legal, while 0x0007, 0x0007 fail on <=.
    if (e.code <= previous || e.code > 0xFFFF || e.text == nullptr || *e.text == '\0') return false;
    previous = e.code;
  }
  // Success also tells by_code() that the last row holds the highest code, which is what it sizes
  // its array from.
  return true;
}

// The code list turned into an array indexed by code, one past its highest.
template <const auto& List>
constexpr auto by_code() {
  // The list is a template parameter and not a function argument because its values are needed
  // here and in the array size below, and a function parameter is not a constant expression. A
  // list out of order stops the build; otherwise the last row might not be the highest, and the
  // table would be too short.
  static_assert(ascending_from_one(List));
  // The size comes from the last code, not from the number of rows. kDrmList ends at 0x0030, so
  // its table has 49 slots for 34 texts. The braces set the slots to nullptr first, so those that
  // get no text, here 0 and 0x0022 to 0x002F, read as unknown codes.
  std::array<const char*, List[std::size(List) - 1].code + 1> table{};
  // Codes do not repeat, so no row overwrites another, and the highest code lands exactly in the
  // last slot.
  for (const CodeEntry& e : List) table[e.code] = e.text;
  return table;
}

// A view of one code table that owns nothing. The by_code() arrays have different lengths and so
// are different types; a pointer and a count give them one common type that can sit in a single
// array.
struct Module {
  const char* text;  // nullptr: no module of this number
  // The first slot of a by_code() table. Slots may be nullptr, so a code inside the range can
  // still have no text.
  const char* const* codes;
  // Counts slots, not texts, and is the exclusive upper bound for a code. For the Kerberos table
  // it is 256, although only 46 of those slots are filled.
  std::size_t code_count;
};

// N is deduced from the array type, so the count cannot drift from the table it describes. The
// result keeps a pointer into codes, which therefore has to be a table with static storage; the
// compiler refuses to store a pointer to a local or temporary array in a constexpr list.
template <std::size_t N>
constexpr Module module(const char* text, const std::array<const char*, N>& codes) {
  return {text, codes.data(), N};
}

// One row of a module list, the counterpart of CodeEntry one level up. by_module() copies the
// Module part into the slot given by the number.
struct ModuleEntry {
  unsigned number;
  Module module;
};

// The module counterpart of ascending_from_one(). Here number 0 is legal, as VRX under corvane
// shows, so rows are compared with their neighbour and not with a running value that starts at 0,
// which would refuse it.
template <std::size_t N>
constexpr bool ascending(const ModuleEntry (&list)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    // A module number fills one byte of the status, hence the limit of 0xFF. A null text would
    // make the module look like an empty slot and hide all its codes from lookups, so it is
    // refused.
    if (list[i].number > 0xFF || list[i].module.text == nullptr) return false;
    // The i > 0 test must come first: with i equal to 0, i - 1 would wrap round to a huge index.
    // Using <= refuses repeats as well as rows out of order.
    if (i > 0 && list[i].number <= list[i - 1].number) return false;
  }
  return true;
}

// Does for modules what by_code() does for codes. List must name a constexpr array at namespace
// scope, since its address is the template argument and its last number sets the size of the
// result.
template <const auto& List>
constexpr auto by_module() {
  // Without ascending order the last row might not carry the highest number, and the copy loop
  // could then write past the end of the table.
  static_assert(ascending(List));
  // kOsList ends at 0x18, so its table has 25 slots, five of them filled. An empty slot is a
  // Module with null text, null codes and a count of 0, and find_module() recognises it by the
  // null text.
  std::array<Module, List[std::size(List) - 1].number + 1> table{};
  // Copies the small view, not the texts: the slot ends up pointing at the same code table as the
  // row.
  for (const ModuleEntry& e : List) table[e.number] = e.module;
  return table;
}

// A view of one module table, built like Module, so that subsystems with module tables of
// different lengths fit into kSubsystems.
struct Subsystem {
  const char* text;  // nullptr: no subsystem of this number
  // The first slot of a by_module() table, or nullptr in an empty subsystem slot.
  const Module* modules;
  // The number of slots including empty ones, and the exclusive bound for a module number. The
  // socket manager has one module, numbered 2, so this is 3.
  std::size_t module_count;
};

// Like module(), it takes the count from the array type and keeps a pointer into the array, so
// modules has to be one of the by_module() constants below and not a temporary.
template <std::size_t N>
constexpr Subsystem subsystem(const char* text, const std::array<Module, N>& modules) {
  return {text, modules.data(), N};
}

// OS / time manager: 0x000Dxxxx.
constexpr CodeEntry kTimeManagerList[] = {
    {0x0001, "no timer queue entry"},
    {0x0002, "entry to be cancelled not found"},
    {0x0003, "quit while waiting for event"},
    {0x0004, "bad timer interrupt"},
    {0x0005, "bad timer key"},
    {0x0006, "alarm fault"},
    {0x0007, "real interval timer fault"},
    {0x0008, "virtual interval timer fault"},
    {0x0009, "queue element not in use"},
    {0x000A, "queue element not found"},
    {0x000B, "cpu time limit exceeded"},
    {0x000C, "time adjustment out of range"},
    {0x000D, "queue element already in use"},
    {0x000E, "relative time is too large"},
};
// Gaps are legal, so ascending_from_one() cannot notice a row that was dropped by mistake; this
// count does. Adding or removing a row means changing this number and also the total in the
// kCensus.codes check near the end.
static_assert(std::size(kTimeManagerList) == 14);
// The table needs a name at namespace scope because module() stores a pointer to its data. The
// last code is 0x000E, which gives 15 slots: the empty slot 0 and 14 texts.
constexpr auto kTimeManager = by_code<kTimeManagerList>();

// OS / naming server: 0x000Exxxx.
constexpr CodeEntry kNamingServerList[] = {
    {0x0002, "directory is full"},
    {0x0003, "name already exists"},
    {0x0004, "invalid pathname"},
    {0x0005, "invalid link"},
    {0x0006, "not a link"},
    {0x0007, "name not found"},
    {0x000A, "invalid link operation"},
    {0x000B, "invalid leaf"},
    {0x000C, "node is unavailable"},
    {0x000D, "bad directory"},
    {0x000E, "branch is not a directory"},
    {0x000F, "directory is not empty"},
    {0x0010, "name is not a file"},
    {0x0011, "illegal directory operation"},
    {0x0012, "bad type"},
    {0x0013, "no rights"},
    {0x0014, "insufficient rights"},
    {0x0015, "unable to delete system bootstrap (sysboot)"},
    {0x0016, "directory is in use (locked)"},
    {0x0017, "name server helpers clocks are skewed"},
    {0x0018, "illegal request made of name server helper"},
    {0x0019, "cannot find entry in replicated root"},
    {0x001A, "last entry in replicated root returned"},
    {0x001B, "name server helper is shutdown"},
    {0x001C, "name server helper sent packet with errors"},
    {0x001D, "clocks skewed"},
    {0x001E, "cant find name server helper"},
    {0x001F, "directory must be root"},
    {0x0020, "directory not found in pathname"},
    {0x0021, "too many components in pathname"},
    {0x0022, "cache entry is stale"},
    {0x0023, "cache entry was stale and was updated"},
    {0x0024, "name server helper is uninitialized"},
    {0x0025, "internal error"},
    {0x0026, "bad request header version"},
    {0x0027, "bad request code"},
    {0x0028, "bad request body version"},
    {0x0029, "request ignored"},
    {0x002A, "directories not neighbors"},
    {0x002B, "directory not local"},
    {0x002C, "pathname truncated"},
    {0x002D, "leaf truncated"},
    {0x002E, "bad buffer size"},
    {0x002F, "object is not an acl object"},
    {0x0030, "volume has been mounted read-only"},
    {0x0031, "write-protected volume prevents recovery of a damaged directory"},
    {0x0032, "too many hard links exist to file"},
    {0x0033, "directory object not found"},
    {0x0034, "ran out of address space"},
};
// The codes run up to 0x0034, which is 52, yet there are 49 rows: 0x0001, 0x0008 and 0x0009 are
// not listed.
static_assert(std::size(kNamingServerList) == 49);
// Has 53 slots. Code 0x0008 passes the bounds check in code_text() but finds nullptr, so the
// caller gets the same answer as for a code past the end.
constexpr auto kNamingServer = by_code<kNamingServerList>();

// OS / file server: 0x000Fxxxx.
constexpr CodeEntry kFileServerList[] = {
    {0x0001, "object not found"},
    {0x0002, "object is remote"},
    {0x0003, "bad reply received from remote node"},
    {0x0004, "communications problem with remote node"},
    {0x0005, "object is not locked by this process"},
    {0x0006, "object is in use"},
    {0x0007, "illegal lock request"},
    {0x0008, "lock violation detected"},
    {0x0009, "local lock table is full"},
    {0x000A, "remote lock table is full"},
    {0x000B, "operation cannot be done from here"},
    {0x000C, "no more lock table entries"},
    {0x000D, "volume uid is unavailable"},
    {0x000E, "locking files is blocked for this volume"},
    {0x000F, "locking is already blocked for this volume"},
    {0x0010, "no rights"},
    {0x0011, "insufficient rights"},
    {0x0012, "wrong type - can't operate on system objects"},
    {0x0013, "objects are on different volumes"},
    {0x0014, "invalid argument"},
    {0x0015, "incompatible request"},
    {0x0016, "volume has been mounted read-only"},
};
// The last code, 0x0016, is 22, so this list has no gaps and a new row at its end would take
// 0x0017.
static_assert(std::size(kFileServerList) == 22);
constexpr auto kFileServer = by_code<kFileServerList>();

// OS / fault handler: 0x0012xxxx.
constexpr CodeEntry kFaultHandlerList[] = {
    {0x0001, "odd address error"},
    {0x0002, "illegal instruction"},
    {0x0003, "integer divide by zero"},
    {0x0004, "CHK instruction trapped - value out of range?"},
    {0x0005, "arithmetic overflow"},
    {0x0006, "privileged instruction violation"},
    {0x0007, "invalid SVC code"},
    {0x0008, "invalid SVC procedure name"},
    {0x0009, "undefined TRAP instruction"},
    {0x000A, "unimplemented instruction"},
    {0x000B, "protection boundary violation"},
    {0x000C, "bus time-out"},
    {0x000D, "invalid user stack pointer"},
    {0x000E, "correctable memory error detected"},
    {0x000F, "uncorrectable memory error detected"},
    {0x0010, "process quit"},
    {0x0011, "access violation"},
    {0x0012, "CPU B enabled with MMU valid bit reset"},
    {0x0013, "null process running on CPU B"},
    {0x0014, "OS-internal quit (with display return)"},
    {0x0015, "single step completed"},
    {0x0016, "invalid user-generated fault (subsystem code = 0)"},
    {0x0017, "fault in user-space interrupt handler for pbu device"},
    {0x0018, "process stop"},
    {0x0019, "process BLAST"},
    {0x001A, "cache parity error"},
    {0x001B, "PEB WCS parity error"},
    {0x001C, "unimplemented SVC"},
    {0x001D, "invalid stack format"},
    {0x001E, "memory parity error"},
    {0x001F, "process interrupt"},
    {0x0020, "supervisor fault while resource lock(s) set"},
    {0x0021, "spurious parity error"},
    {0x0022, "floating point inexact result (loss of significance)"},
    {0x0023, "floating point divide by zero"},
    {0x0024, "floating point underflow"},
    {0x0025, "floating point operand error"},
    {0x0026, "floating point overflow"},
    {0x0027, "process suspend fault"},
    {0x0028, "process suspend from keyboard"},
    {0x0029, "process suspend due to background read"},
    {0x002A, "process suspend due to background write"},
    {0x002B, "process continue fault"},
    {0x002C, "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch?"},
    {0x002D, "coprocessor protocol violation"},
    {0x002E, "floating point branch/set on unordered condition"},
    {0x002F, "floating point signalling not-a-number"},
    {0x0030, "invalid thread during parity error check"},
    {0x0031, "illegal page fault in user gpio interrupt routine"},
    {0x0032, "bus error while running on cpu B"},
    {0x0033, "spurious interrupt"},
    {0x0034, "unexpected bus error during system initialization"},
    {0x0035, "cleanup handler set"},
    {0x0036, "cleanup handler released out of order"},
    {0x0037, "ac power failure"},
    {0x0038, "fpx parity error"},
    {0x0039, "unknown fpa exception"},
    {0x003A, "VME bus error on bus error"},
    {0x003B, "AT bus parity error -- (I/O channel chk)"},
    {0x003C, "Breakpoint"},
    {0x003D, "Translate Error"},
    {0x003E, "Illegal Lock"},
    {0x003F, "Lock Timeout"},
    {0x0040, "Unknown Status"},
    {0x0041, "Floating Point Exception"},
    {0x0042, "Q88K FPU Internal Error: Specific code in FPCSR<6:0>"},
    {0x0043, "pause interrupt received by cpu"},
    {0x0044, "halt interrupt received by cpu"},
    {0x0045, "trap occurred while already in trap mode"},
    {0x0046, "unaligned instruction"},
    {0x0047, "floating point hardware error -- incorrect data stored to memory"},
    {0x0048, "integer processor hardware error -- incorrect data stored to memory"},
};
// No gaps here either: 0x0048 is 72. The row for 0x002C holds the longest code text of the
// database, 70 characters, so changing its wording can break the longest_code check.
static_assert(std::size(kFaultHandlerList) == 72);
constexpr auto kFaultHandler = by_code<kFaultHandlerList>();

// OS / level 2 eventcount manager: 0x0018xxxx.
constexpr CodeEntry kEventcountManagerList[] = {
    {0x0001, "internal table exhausted"},
    {0x0002, "internal error"},
    {0x0003, "asynchronous fault occurred while waiting"},
    {0x0004, "bad eventcount"},
    {0x0005, "unable to allocate level 1 eventcount"},
    {0x0006, "level 1 eventcount not allocated"},
};
static_assert(std::size(kEventcountManagerList) == 6);
constexpr auto kEventcountManager = by_code<kEventcountManagerList>();

// display manager / DM process: 0x0201xxxx.
constexpr CodeEntry kDmProcessList[] = {
    {0x0001, "Command syntax error"},
    {0x0002, "Unknown command name"},
    {0x0003, "Too many command arguments"},
    {0x0004, "Position specification syntax error"},
    {0x0005, "Key definition incomplete"},
    {0x0006, "File not found"},
    {0x0007, "Unable to access file"},
    {0x0008, "Text is read-only"},
    {0x0009, "No text under cursor"},
    {0x000A, "Too many windows"},
    {0x000B, "Too many pads"},
    {0x000C, "Display manager internal error #1"},
    {0x000D, "Unable to write new file"},
    {0x000E, "You must finish current command input request before making another"},
    {0x000F, "Key definition too long"},
    {0x0010, "Cursor is not in any window"},
    {0x0011, "Line too long - truncated"},
    {0x0012, "CC command requires position mark"},
    {0x0013, "Unable to create new process"},
    {0x0014, "Unable to create new pad"},
    {0x0015, "Input pads cannot be replicated"},
    {0x0016, "Bad font file"},
    {0x0017, "Font table full"},
    {0x0018, "Unknown function key name"},
    {0x0019, "Window too small for any text"},
    {0x001A, "Display manager internal error #2"},
    {0x001B, "Pad deleted by client process"},
    {0x001C, "Pad still active"},
    {0x001D, "Illegal grow coordinates"},
    {0x001E, "Display manager pads cannot be named"},
    {0x001F, "File is not an ascii file"},
    {0x0020, "Processes still active"},
    {0x0021, "Bad text range"},
    {0x0022, "Paste buffer empty"},
    {0x0023, "Invalid regular expression pattern"},
    {0x0024, "Pattern too long"},
    {0x0025, "Illegal substitution expression"},
    {0x0026, "No match"},
    {0x0027, "DM input window cannot be deleted"},
    {0x0028, "No room for more text at that position"},
    {0x0029, "Invalid hexadecimal digit"},
    {0x002A, "Invalid tabstop value"},
    {0x002B, "Edit pad already open on that file"},
    {0x002C, "File already modified"},
    {0x002D, "No window selected for grow or move"},
    {0x002E, "Line contains non-editable controls"},
    {0x002F, "Cannot delete .bak file"},
    {0x0030, "Heap file inconsistent during recovery"},
    {0x0031, "A process with that name already exists"},
    {0x0032, "Search aborted"},
    {0x0033, "Operation illegal during search or substitute"},
    {0x0034, "Argument value out of range"},
    {0x0035, "User logging out"},
    {0x0036, "Error processing user_data/key_defs"},
    {0x0037, "Previous fatal error prevents typing (try RW -R)"},
    {0x0038, "Nothing left to UNDO"},
    {0x0039, "Command illegal except during node startup"},
    {0x003A, "Can not create paste buffer"},
    {0x003B, "You cannot edit this pad"},
    {0x003C, "Pathname has changed -- close window and reread"},
    {0x003D, "Can not edit that object type"},
    {0x003E, "Invalid paste buffer name"},
    {0x003F, "Operation is illegal on an icon"},
    {0x0040, "Maximum file size has been exceeded"},
    {0x0041, "Echo mode is already on; ABRT will end echoing"},
    {0x0042, "Echo mode aborted"},
    {0x0043, "Name does not correspond to a window"},
    {0x0044, "Command aborted"},
    {0x0045, "Command is not allowed during login"},
    {0x0046, "Logout has been disabled"},
    {0x0047, "Insufficient memory for operation. Try closing pads"},
    {0x0048, "Paste error"},
    {0x0049, "Previous attempt to read file failed. Try reopening"},
    {0x004A, "Cannot set privileged environment variable"},
    {0x004B, "Variable not defined"},
    {0x004C, "Command illegal after login"},
    {0x004D, "No balancing character found"},
    {0x004E, "Too many open characters"},
    {0x004F, "Too many close characters"},
    {0x0050, "Current color map usage prevents turning MONO off"},
    {0x0051, "Mailbox data not available; pad request lost."},
    {0x0052, "Commands cdm and mono are mutually exclusive"},
    {0x0053, "Window no longer exists"},
    {0x0054, "Command illegal when WMGR -OFF"},
    {0x0055, "Command illegal in foreign windows"},
    {0x0056, "WARNING: Paste buffer is too large for undo buffer"},
    {0x0057, "Unable to save file until no one else is reading it"},
    {0x0058, "Command valid by super user only"},
    {0x0059, "Command disabled while window is offscreen"},
    {0x005A, "Command illegal in obscured window & DM is not window manager"},
    {0x005B, "Can't logout from DM.  Use 'ex' to exit DM."},
    {0x005C, "Invalid display unit number"},
    {0x005D, "-U option ignored when de-iconizing windows"},
    {0x005E, "Loading user preferred key defs from ~/user_data/key_defs"},
    {0x005F, "Insufficient rights for SHUT/EX"},
};
// The codes are contiguous, with 0x005F equal to 95. This is the largest list, though not the
// largest table.
static_assert(std::size(kDmProcessList) == 95);
constexpr auto kDmProcess = by_code<kDmProcessList>();

// process manager / process fault manager: 0x0304xxxx.
constexpr CodeEntry kProcessFaultManagerList[] = {
    {0x0001, "cleanup handler released out of order"},
    {0x0002, "invalid cleanup record"},
    {0x0003, "cleanup handler established successfully"},
    {0x0004, "pfm__cleanup_set was signalled"},
    {0x0005, "no rws space to create static cleanup handler"},
    {0x0006, "static cleanup handler not found"},
    {0x0007, "attempt to release non-existent fault handler"},
    {0x0008, "attempt to release fault handler at wrong level"},
    {0x000A, "stranded or corrupted cleanup handler record"},
    {0x000B, "unable to unwind stack because of invalid stack frame"},
};
// Ten rows reach 0x000B, or 11, because 0x0009 is not listed.
static_assert(std::size(kProcessFaultManagerList) == 10);
// Twelve slots, of which 0 and 9 stay nullptr.
constexpr auto kProcessFaultManager = by_code<kProcessFaultManagerList>();

// socket manager / address manipulation: 0x1002xxxx.
constexpr CodeEntry kAddressManipulationList[] = {
    {0x0001, "input buffer too large"},
    {0x0002, "output buffer too small"},
    {0x0003, "bad numeric format name"},
    {0x0004, "can't find host name"},
    {0x0005, "can't convert address to host name"},
    {0x0006, "can't get name for local host"},
    {0x0007, "can't create socket for internal use"},
    {0x0008, "can't get network interface configuration information"},
    {0x0009, "internal error"},
    {0x000A, "address family invalid"},
    {0x000B, "invalid name format"},
};
static_assert(std::size(kAddressManipulationList) == 11);
constexpr auto kAddressManipulation = by_code<kAddressManipulationList>();

// corvane / VRX: 0x1C00xxxx.
constexpr CodeEntry kVrxList[] = {
    {0x0001, "division by zero"},
    {0x0002, "address error"},
    {0x0003, "floating point division by zero"},
    {0x0004, "floating point underflow"},
    {0x0005, "floating point overflow"},
    {0x0006, "invalid tag in discriminated union value"},
    {0x0007, "invalid array bound"},
};
static_assert(std::size(kVrxList) == 7);
// This table belongs to module 0 of its subsystem. Module 0 is an ordinary number, while code 0
// within it still has no text.
constexpr auto kVrx = by_code<kVrxList>();

// corvane / RPC runtime: 0x1C01xxxx.
constexpr CodeEntry kRpcRuntimeList[] = {
    {0x0001, "communications failure"},
    {0x0002, "operation number out of range"},
    {0x0003, "unknown interface"},
    {0x0004, "can't create socket"},
    {0x0005, "can't bind socket"},
    {0x0006, "wrong boot time"},
    {0x0007, "too many interfaces defined"},
    {0x0008, "not in call"},
    {0x0009, "you crashed"},
    {0x000A, "no port specified in sockaddr or interface specification"},
    {0x000B, "protocol error"},
    {0x000C, "too many sockets allocated"},
    {0x000D, "invalid interface re-register"},
    {0x000E, "can't recv"},
    {0x000F, "bad packet"},
    {0x0010, "no location in handle"},
    {0x0011, "address in use"},
    {0x0012, "input arguments too big"},
    {0x0013, "output arguments too big"},
    {0x0014, "server is too busy to handle call"},
    {0x0015, "string parameter longer than declared maximum length"},
    {0x0016, "tried to register too many objects"},
    {0x0017, "invalid handle"},
    {0x0018, "client isn't authenticated"},
    {0x0019, "invalid authentication type"},
    {0x001A, "can't allocate heap storage"},
    {0x001B, "can't allocate near heap storage"},
};
static_assert(std::size(kRpcRuntimeList) == 27);
constexpr auto kRpcRuntime = by_code<kRpcRuntimeList>();

// corvane / locating broker: 0x1C02xxxx.
constexpr CodeEntry kLocatingBrokerList[] = {
    {0x0001, "database format out of date"},
    {0x0002, "database in use in an incompatible manner"},
    {0x0003, "no matching entry available"},
    {0x0004, "unable to complete registration operation"},
    {0x0005, "can't access database"},
    {0x0006, "can't reach location server"},
    {0x0007, "bad entry"},
};
static_assert(std::size(kLocatingBrokerList) == 7);
constexpr auto kLocatingBroker = by_code<kLocatingBrokerList>();

// corvane / DRM: 0x1C03xxxx.
constexpr CodeEntry kDrmList[] = {
    {0x0001, "incorrect software or database version"},
    {0x0002, "resource locked"},
    {0x0003, "resource not available"},
    {0x0004, "data file full"},
    {0x0005, "propagation file full"},
    {0x0006, "replica unconfigured"},
    {0x0007, "replica uninitialized"},
    {0x0008, "replica deleted"},
    {0x0009, "replica closed"},
    {0x000A, "replica reset"},
    {0x000B, "program error"},
    {0x000C, "replica already exists"},
    {0x000D, "replica not found"},
    {0x000E, "too many replicas"},
    {0x000F, "bad replica address"},
    {0x0010, "bad remote replica state"},
    {0x0011, "earlier timestamp"},
    {0x0012, "clocks skewed"},
    {0x0013, "no such entry"},
    {0x0014, "entry not found"},
    {0x0015, "entry already exists"},
    {0x0016, "bad entry length"},
    {0x0017, "bad entry"},
    {0x0018, "bad record number"},
    {0x0019, "object already open"},
    {0x001A, "too many objects opened"},
    {0x001B, "object not open"},
    {0x001C, "bad argument"},
    {0x001D, "create failed"},
    {0x001E, "file io error"},
    {0x001F, "too many keys"},
    {0x0020, "object already exists"},
    {0x0021, "bad protocol family"},
    {0x0030, "no default replica specified"},
};
// The codes are contiguous up to 0x0021, which is 33; the 34th row jumps to 0x0030. A row added
// for a code in between must go before that last one to keep the order.
static_assert(std::size(kDrmList) == 34);
constexpr auto kDrm = by_code<kDrmList>();

// corvane / Registry Server: 0x1C04xxxx.
constexpr CodeEntry kRegistryServerList[] = {
    {0x0001, "Operation not yet implemented"},
    {0x0002, "Operation not supported on specified domain"},
    {0x0003, "Entry already exists"},
    {0x0004, "Name already exists"},
    {0x0005, "Unix id changed or incorrect"},
    {0x0006, "Entry is an alias"},
    {0x0007, "No more matching entries"},
    {0x0008, "Entry not found"},
    {0x0009, "Registry server unavailable"},
    {0x000A, "Person is not a member of specified group"},
    {0x000B, "Person is not a member of specified org"},
    {0x000C, "Person is not a member of specified group and org"},
    {0x000D, "Incomplete account name"},
    {0x000E, "Password incorrect"},
    {0x000F, "User not authorized to perform operation"},
    {0x0010, "Registry is read only or operation performed at a slave"},
    {0x0011, "PGO alias entry has invalid owner"},
    {0x0012, "Invalid data - record too long"},
};
static_assert(std::size(kRegistryServerList) == 18);
constexpr auto kRegistryServer = by_code<kRegistryServerList>();

// corvane / Registry Server Replication: 0x1C05xxxx.
constexpr CodeEntry kRegistryReplicationList[] = {
    {0x0001, "Program error"},
    {0x0002, "Invalid database version"},
    {0x0003, "Unable to create database"},
    {0x0004, "Unable to open database"},
    {0x0005, "Unable to read database"},
    {0x0006, "Unable to save database"},
    {0x0007, "Unable to rename database"},
    {0x0008, "Master registry site not found"},
    {0x0009, "Registry site is the master"},
    {0x000A, "Registry site is a slave"},
    {0x000B, "Update is not from master"},
    {0x000C, "Replica is in a bad state"},
    {0x000D, "Replica name is unavailable"},
    {0x000E, "Replica has bad address"},
    {0x000F, "Replica is in the deleted state"},
    {0x0010, "Database is locked"},
    {0x0011, "Clocks are skewed"},
    {0x0012, "Update arrived out of sequence"},
    {0x0013, "Initialization partner unavailable"},
};
static_assert(std::size(kRegistryReplicationList) == 19);
constexpr auto kRegistryReplication = by_code<kRegistryReplicationList>();

// corvane / RPROC: 0x1C06xxxx.
constexpr CodeEntry kRprocList[] = {
    {0x0001, "Can't run specified program"},
    {0x0002, "Can't create a new process for program"},
    {0x0003, "Server internal error"},
    {0x0004, "Too many arguments specified"},
    {0x0005, "Server won't create a process"},
    {0x0006, "Server can't change identity of new process"},
};
static_assert(std::size(kRprocList) == 6);
constexpr auto kRproc = by_code<kRprocList>();

// corvane / Kerberos: 0x1C07xxxx.
constexpr CodeEntry kKerberosList[] = {
    {0x0001, "Principal expired"},
    {0x0002, "Service expired"},
    {0x0003, "Authentication expired"},
    {0x0004, "Unknown protocol version number"},
    {0x0005, "Principal: Incorrect master key version"},
    {0x0006, "Service: Incorrect master key version"},
    {0x0007, "Bad byte order"},
    {0x0008, "Principal unknown"},
    {0x0009, "Principal not unique"},
    {0x000A, "Principal has null key"},
    {0x0014, "Permission Denied"},
    {0x0015, "Can't read ticket file"},
    {0x0016, "Can't find ticket"},
    {0x001A, "Ticket granting ticket expired"},
    {0x001F, "Can't decode authenticator"},
    {0x0020, "Ticket expired"},
    {0x0021, "Ticket issue date too far in the future"},
    {0x0022, "Repeat request"},
    {0x0023, "Ticket for wrong server"},
    {0x0024, "Request inconsistent"},
    {0x0025, "Time is out of bounds"},
    {0x0026, "Incorrect network address"},
    {0x0027, "Protocol version mismatch"},
    {0x0028, "Illegal message type"},
    {0x0029, "Message integrity error"},
    {0x002A, "Message duplicate or out of order"},
    {0x002B, "Unauthorized request"},
    {0x0033, "Current password is NULL"},
    {0x0034, "Current password incorrect"},
    {0x0035, "Protocol error"},
    {0x0036, "Error returned by KDC"},
    {0x0037, "Null ticket returned by KDC"},
    {0x0038, "Retry count exceeded"},
    {0x0039, "Can't send request"},
    {0x003D, "Warning: Not ALL tickets returned"},
    {0x003E, "Password incorrect"},
    {0x003F, "Protocol error"},
    {0x0046, "Generic error"},
    {0x0047, "Don't have ticket granting ticket"},
    {0x004C, "No ticket file"},
    {0x004D, "Can't access ticket file"},
    {0x004E, "Can't lock ticket file; try later"},
    {0x004F, "Bad ticket file format"},
    {0x0050, "Read ticket file before tf_init"},
    {0x0051, "Bad Kerberos name format"},
    {0x00FF, "Generic kerberos error"},
};
// This list has many gaps, so the count is the main guard against a lost row: the numbering gives
// no hint that one is missing.
static_assert(std::size(kKerberosList) == 46);
// The single row 0x00FF stretches the table to 256 pointers for 46 texts, leaving 210 of them
// null. The other tables are far denser; the cost here is a little constant data, and the lookup
// stays a plain index.
constexpr auto kKerberos = by_code<kKerberosList>();

// corvane / Authentication: 0x1C08xxxx.
constexpr CodeEntry kAuthenticationList[] = {
    {0x0001, "Intruder alert"},
    {0x0002, "Non-IP address families not supported, sorry"},
    {0x0003, "Authentication is of wrong type"},
    {0x0004, "Encryption key is weak"},
    {0x0005, "Encryption Key parity error"},
};
static_assert(std::size(kAuthenticationList) == 5);
constexpr auto kAuthentication = by_code<kAuthenticationList>();

// corvane / Location Broker Cache Manager: 0x1C09xxxx.
constexpr CodeEntry kLbCacheManagerList[] = {
    {0x0001, "Location entry not found"},
    {0x0002, "Entry handle is no longer valid"},
    {0x0003, "No more room in cache for entry"},
    {0x0004, "No servers found"},
    {0x0005, "Latency period has not expired"},
    {0x0006, "No socket families found"},
    {0x0007, "Can't open lbcm cache"},
    {0x0008, "Can't map lbcm cache"},
    {0x0009, "Can't allocate memory for cache"},
    {0x000A, "Cache ID doesn't match existing cache"},
};
static_assert(std::size(kLbCacheManagerList) == 10);
constexpr auto kLbCacheManager = by_code<kLbCacheManagerList>();

// corvane / data access manager: 0x1C0Axxxx.
constexpr CodeEntry kDataAccessManagerList[] = {
    {0x0001, "invalid key count"},
    {0x0002, "invalid record length"},
    {0x0003, "invalid key length"},
    {0x0004, "memory allocation failed"},
    {0x0005, "record not found"},
    {0x0006, "invalid key number"},
    {0x0007, "no more entries"},
    {0x0008, "internal error"},
    {0x0009, "invalid handle"},
    {0x000A, "record already exists"},
    {0x000B, "handle is read-only"},
    {0x000C, "file I/O error"},
};
static_assert(std::size(kDataAccessManagerList) == 12);
constexpr auto kDataAccessManager = by_code<kDataAccessManagerList>();

// corvane / data store manager: 0x1C0Bxxxx.
constexpr CodeEntry kDataStoreManagerList[] = {
    {0x0001, "could not create database file"},
    {0x0002, "file I/O error"},
    {0x0003, "could not open database file"},
    {0x0004, "incompatible format version"},
    {0x0005, "memory allocation failed"},
    {0x0006, "attempt to write same block twice"},
    {0x0007, "specified header size too large"},
    {0x0008, "no more entries"},
    {0x0009, "invalid handle"},
    {0x000A, "invalid pointer"},
    {0x000B, "info text too long"},
    {0x000C, "file is already in use"},
    {0x000D, "invalid marker"},
};
static_assert(std::size(kDataStoreManagerList) == 13);
constexpr auto kDataStoreManager = by_code<kDataStoreManagerList>();

// corvane / attribute broker: 0x1C0Cxxxx.
constexpr CodeEntry kAttributeBrokerList[] = {
    {0x0001, "All entries have been returned"},
    {0x0002, "Attempt to set attr. to inconsistent value"},
    {0x0003, "Can't read entry in known attribute table"},
    {0x0004, "Can't add entry to the known attribute table"},
    {0x0005, "Can't read entry in the known object table"},
    {0x0006, "Can't add entry to the known object table"},
    {0x0007, "Can't store attr value record"},
    {0x0008, "Can't retrieve attr value record"},
    {0x0009, "Invalid lookup marker parameter"},
    {0x000A, "Invalid expression tree parameter"},
    {0x000B, "Stale marker (i.e. has expired)"},
    {0x000C, "Can't add entry to the object list table"},
    {0x000D, "Can't create an object list"},
    {0x000E, "Can't delete entry from the object list table"},
    {0x000F, "Can't delete an object list"},
    {0x0010, "Invalid attribute expression"},
    {0x0011, "Can't add entry to an object list"},
    {0x0012, "Can't delete entry from an object list"},
    {0x0013, "Can't read entry in an object list"},
};
static_assert(std::size(kAttributeBrokerList) == 19);
constexpr auto kAttributeBroker = by_code<kAttributeBrokerList>();

// corvane / attribute broker client agent: 0x1C0Dxxxx.
constexpr CodeEntry kAttributeBrokerAgentList[] = {
    {0x0001, "Bad token in attribute expression"},
    {0x0002, "Malformed attribute expression"},
    {0x0003, "Can't convert attribute name to UUID"},
};
static_assert(std::size(kAttributeBrokerAgentList) == 3);
constexpr auto kAttributeBrokerAgent = by_code<kAttributeBrokerAgentList>();

// The numbers repeat the second byte of the headings over the code lists, so 0x000Dxxxx becomes
// 0x0D here. Nothing checks that a number and its table belong together: a row pointing at another
// module's table would still compile.
constexpr ModuleEntry kOsList[] = {
    {0x0D, module("time manager", kTimeManager)},
    {0x0E, module("naming server", kNamingServer)},
    {0x0F, module("file server", kFileServer)},
    {0x12, module("fault handler", kFaultHandler)},
    {0x18, module("level 2 eventcount manager", kEventcountManager)},
};
// A list with one row still goes through by_module(). Number 0x01 gives two slots, and slot 0 is
// empty.
constexpr ModuleEntry kDisplayManagerList[] = {
    {0x01, module("DM process", kDmProcess)},
};
// Number 0x04 gives five slots with the first four empty, so a lookup of modules 0 to 3 finds no
// text.
constexpr ModuleEntry kProcessManagerList[] = {
    {0x04, module("process fault manager", kProcessFaultManager)},
};
constexpr ModuleEntry kSocketManagerList[] = {
    {0x02, module("address manipulation", kAddressManipulation)},
};
// The numbers run from 0 without a gap, so the 14 rows fill 14 slots. The two longest module
// names, at 29 characters, are both here: the entries for 0x09 and 0x0D.
constexpr ModuleEntry kCorvaneList[] = {
    {0x00, module("VRX", kVrx)},
    {0x01, module("RPC runtime", kRpcRuntime)},
    {0x02, module("locating broker", kLocatingBroker)},
    {0x03, module("DRM", kDrm)},
    {0x04, module("Registry Server", kRegistryServer)},
    {0x05, module("Registry Server Replication", kRegistryReplication)},
    {0x06, module("RPROC", kRproc)},
    {0x07, module("Kerberos", kKerberos)},
    {0x08, module("Authentication", kAuthentication)},
    {0x09, module("Location Broker Cache Manager", kLbCacheManager)},
    {0x0A, module("data access manager", kDataAccessManager)},
    {0x0B, module("data store manager", kDataStoreManager)},
    {0x0C, module("attribute broker", kAttributeBroker)},
    {0x0D, module("attribute broker client agent", kAttributeBrokerAgent)},
};

// These tables are named constants for the same reason as the code tables: subsystem() keeps a
// pointer into each. Constants must be declared before use, so the file runs from code lists to
// module lists to kSubsystems.
constexpr auto kOs = by_module<kOsList>();
constexpr auto kDisplayManager = by_module<kDisplayManagerList>();
constexpr auto kProcessManager = by_module<kProcessManagerList>();
constexpr auto kSocketManager = by_module<kSocketManagerList>();
constexpr auto kCorvane = by_module<kCorvaneList>();

// The lambda is called on the spot, which allows the slots to be filled by assignment while the
// result stays constexpr. Its 29 slots reach up to 0x1C; a subsystem with a higher number needs a
// larger size, as an index past the end is an error in constant evaluation.
constexpr auto kSubsystems = [] {
  std::array<Subsystem, 0x1C + 1> table{};
  // The numbers in these assignments are written by hand and do not pass through ascending(). If
  // two assignments used the same number, the later would replace the earlier, and the subsystem
  // count checked against kCensus would come out too low.
  table[0x00] = subsystem("OS", kOs);
  table[0x02] = subsystem("display manager", kDisplayManager);
  table[0x03] = subsystem("process manager", kProcessManager);
  table[0x10] = subsystem("socket manager", kSocketManager);
  // The number 0x1C is the top byte of the corvane headings, 0x1C00xxxx to 0x1C0Dxxxx. It is the
  // highest in use and so sets the size of the array.
  table[0x1C] = subsystem("corvane", kCorvane);
  return table;
}();

// Whole-database properties: how many texts each level holds and how long
// the longest is. The formatting code's 100-byte parts rely on the lengths.
struct Census {
  // Counts of filled slots, not of array sizes; empty numbers are left out at all three levels.
  std::size_t subsystems = 0, modules = 0, codes = 0;
  // Lengths in characters without the terminating null, so a buffer for the longest code text
  // needs one byte more than longest_code.
  std::size_t longest_subsystem = 0, longest_module = 0, longest_code = 0;
};

// std::string_view can measure a literal in constant evaluation, which std::strlen does not
// promise. The argument must not be null, so census() skips empty slots before it calls this.
constexpr std::size_t length(const char* s) { return std::string_view(s).size(); }
constexpr std::size_t max(std::size_t a, std::size_t b) { return a < b ? b : a; }

// Walks the same pointers and counts that the lookups use, and not the source lists, so it proves
// that the texts can be reached through the finished tables. A module list left out of kSubsystems
// would lower the totals.
constexpr Census census() {
  Census c;
  for (const Subsystem& s : kSubsystems) {
    // An empty slot must be skipped before length() sees its null text; the same holds for the two
    // tests further in.
    if (s.text == nullptr) continue;
    ++c.subsystems;
    c.longest_subsystem = max(c.longest_subsystem, length(s.text));
    for (std::size_t m = 0; m < s.module_count; ++m) {
      const Module& mod = s.modules[m];
      if (mod.text == nullptr) continue;
      ++c.modules;
      c.longest_module = max(c.longest_module, length(mod.text));
      // The loop begins at slot 0 although code 0 has no text. That slot is null in these tables,
      // so the test below drops it: the time manager has 15 slots and adds 14 to the total.
      for (std::size_t k = 0; k < mod.code_count; ++k) {
        if (mod.codes[k] == nullptr) continue;
        ++c.codes;
        c.longest_code = max(c.longest_code, length(mod.codes[k]));
      }
    }
  }
  return c;
}

// Being constexpr, this forces the whole walk to happen during compilation, and the checks below
// can use the result. A null text that reached length() would stop the build here.
constexpr Census kCensus = census();
// The 22 modules are 5 for OS, one each for the display, process and socket managers, and 14 for
// corvane. The 505 codes are the sum of the counts checked after each list, so a change to a list
// has to be carried over to here.
static_assert(kCensus.subsystems == 5 && kCensus.modules == 22 && kCensus.codes == 505);
// These test for equality and not for an upper limit, so a new longest text fails the build even
// when it would fit. Before raising a number, compare it with the 100-byte parts: 70 characters
// and a terminator take 71 bytes, which leaves 29.
static_assert(kCensus.longest_subsystem == 15 && kCensus.longest_module == 29 &&
              kCensus.longest_code == 70);

// The shared first half of module_text() and code_text(). It returns nullptr both for a number out
// of range and for an empty slot, so its callers need one test. A result that is not null points
// into a constant table and has a text.
const Module* find_module(unsigned subsystem, unsigned module) {
  // This must come before the array is indexed. The size is 29, so 0x1C is accepted and 0x1D
  // refused; the argument is unsigned, so there is no lower bound to test.
  if (subsystem >= kSubsystems.size()) return nullptr;
  const Subsystem& s = kSubsystems[subsystem];
  // The bound differs between subsystems: module 0x0D is in range for OS, which has 25 slots, but
  // not for the socket manager, which has 3. An empty subsystem stops here before its null modules
  // pointer is used.
  if (s.text == nullptr || module >= s.module_count) return nullptr;
  const Module& m = s.modules[module];
  // Filters gaps inside the range: module 0x10 of OS is below 25, but its slot is empty, so the
  // result is nullptr and not a pointer to a blank Module.
  return m.text == nullptr ? nullptr : &m;
}

}  // namespace

// Needs no helper, because an empty slot already holds nullptr as its text: 0x01 is in range and
// gives nullptr from the table, while 0x1D gives it from the bounds check.
const char* subsystem_text(unsigned subsystem) {
  return subsystem < kSubsystems.size() ? kSubsystems[subsystem].text : nullptr;
}

// A module is found only under its own subsystem, so the same number can name different things:
// 0x02 is "address manipulation" under 0x10 and "locating broker" under 0x1C.
const char* module_text(unsigned subsystem, unsigned module) {
  const Module* m = find_module(subsystem, module);
  return m == nullptr ? nullptr : m->text;
}

// Takes the status already split into its three numbers. Status 0x1C010003 is subsystem 0x1C,
// module 0x01 and code 0x0003, which gives "unknown interface". A null result does not tell an
// unknown module from an unknown code; module_text() answers that.
const char* code_text(unsigned subsystem, unsigned module, unsigned code) {
  const Module* m = find_module(subsystem, module);
  // The null test has to stand first, since code_count is read through m. The bound is the
  // module's own, so code 0x00FF is in range for Kerberos and past the end for the other modules.
  if (m == nullptr || code >= m->code_count) return nullptr;
  // Can still be nullptr, for code 0 or for a gap such as Kerberos 0x000B, so callers must test
  // the result even when the module is known.
  return m->codes[code];
}

}  // namespace corvane::error
