#pragma once
// USB device streams: a Quorvelle device opened by its serial number, through
// the kernel driver's node when it exists, else through libusb.
#include <cstdint>

#include "aError.h"
#include "aStream.h"

// Opens the device and returns a stream over it in *stream (cleared first).
// aErrParam for serial number 0 or no handle address; aErrNotFound when no
// attached device carries the serial; aErrConfiguration without the vendor
// interface; aErrBusy, aErrPermission, aErrUnknown when claiming fails;
// aErrIO when the kernel node cannot be opened.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);
