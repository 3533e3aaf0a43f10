/*
 * Exposes a qvusb connection to one device, chosen by serial number, as a stream. Create allocates
 * a state tagged with a check value, makes the connection, opens the device and registers get,
 * put, write, delete and a wake hook. Every hook first checks that tag: wake then does nothing for
 * a reference that fails it, and the others answer aErrParam. Delete closes the device and frees
 * the state.
 */
#include "aStream_USB.h"

#include <cstdio>
#include <new>

#include "qvusb.h"

#define aUSBSTREAMCHECK 0xDEAD
#define aVALIDUSBS(s) ((s) != nullptr && (s)->check == aUSBSTREAMCHECK)

namespace {

struct USBStreamState {
  uint32_t serialNumber;
  qvusb_connection* connection;
  uint16_t check;
};

USBStreamState* sState(void* ref) {
  auto* s = static_cast<USBStreamState*>(ref);
  return aVALIDUSBS(s) ? s : nullptr;
}

aErr sUSBStreamGet(uint8_t* byte, void* ref) {
  USBStreamState* s = sState(ref);
  return s ? qvusb_get_from_device(s->connection, byte) : aErrParam;
}

aErr sUSBStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  USBStreamState* s = sState(ref);
  return s ? qvusb_write_to_device(s->connection, data, static_cast<size_t>(count)) : aErrParam;
}

aErr sUSBStreamPut(uint8_t byte, void* ref) { return sUSBStreamWrite(&byte, 1, ref); }

void sUSBStreamWake(void* ref) {
  USBStreamState* s = sState(ref);
  if (s) qvusb_wake(s->connection);
}

// Clearing the check makes a stale reference fail sState afterwards.
void sRelease(USBStreamState* s) {
  qvusb_destroy(&s->connection);
  s->check = 0;
  delete s;
}

// The state is released even when closing fails, so a failed close leaks
// nothing; the close result is still reported.
aErr sUSBStreamDelete(void* ref) {
  USBStreamState* s = sState(ref);
  if (!s) return aErrParam;
  aErr result = qvusb_close_quorvelle_device(s->connection);
  sRelease(s);
  return result;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream) {
  // Cleared first, so *stream is null after every failure when a handle address is given.
  if (stream) *stream = nullptr;
  bool kernel = qvusb_is_kernel_driver_installed(serialNumber);
  if (!stream || serialNumber == 0) return aErrParam;
  auto* s = new (std::nothrow) USBStreamState();
  if (!s) return aErrMemory;
  s->serialNumber = serialNumber;
  s->check = aUSBSTREAMCHECK;
  char serial[16];
  // The serial is written as eight uppercase hex digits, 0x1A2B giving 00001A2B, which fits the
  // 16-byte buffer.
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  s->connection = qvusb_create_usb(!kernel);
  if (!s->connection) {
    sRelease(s);
    return aErrResource;
  }
  aErr err = qvusb_open_quorvelle_device(s->connection, serial);
  if (err != aErrNone) {
    sRelease(s);
    return err;
  }
  aStreamRef created = aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, s);
  // The device is already open here, so it is closed before the state is released.
  if (!created) {
    qvusb_close_quorvelle_device(s->connection);
    sRelease(s);
    return aErrMemory;
  }
  aStream_SetWake(created, sUSBStreamWake);
  *stream = created;
  return aErrNone;
}
