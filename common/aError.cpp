/*
 * Turns an aErr code into the name of its enumerator or into a one-line description, through two
 * tables indexed by the code. Any code above aErrUnknown gets the aErrUnknown entry, so both
 * lookups always return a string.
 */
#include "aError.h"

namespace {
// The position in each table is the code's value, so entries must follow the order of the enum.
const char* const kNames[] = {
    "aErrNone",          "aErrMemory",        "aErrParam",        "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",         "aErrIO",           "aErrMode",
    "aErrWrite",         "aErrRead",          "aErrEOF",          "aErrNotReady",
    "aErrPermission",    "aErrRange",         "aErrSize",         "aErrOverrun",
    "aErrParse",         "aErrConfiguration", "aErrTimeout",      "aErrInitialization",
    "aErrVersion",       "aErrUnimplemented", "aErrDuplicate",    "aErrCancel",
    "aErrPacket",        "aErrConnection",    "aErrIndexRange",   "aErrShortCommand",
    "aErrInvalidEntity", "aErrInvalidOption", "aErrResource",     "aErrMedia",
    "aErrAsyncReturn",   "aErrStreamStale",   "aErrUnknown",
};

const char* const kDescriptions[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Quorvelle command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// Adding a code to aErr without adding a name and a description breaks the build here.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == aErrUnknown + 1, "one name per code");
static_assert(sizeof(kDescriptions) / sizeof(kDescriptions[0]) == aErrUnknown + 1,
              "one description per code");
}  // namespace

const char* aError_GetErrorText(aErr code) {
  // A code above aErrUnknown, for example aErrUnknown + 5, is clamped and yields "aErrUnknown".
  return kNames[code > aErrUnknown ? aErrUnknown : code];
}

const char* aError_GetErrorDescription(aErr code) {
  return kDescriptions[code > aErrUnknown ? aErrUnknown : code];
}
