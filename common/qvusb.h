#pragma once
// USB device connections: a Quorvelle device reached through libusb (vendor
// interface, two bulk endpoints) or through the maker's kernel driver node
// "/dev/quorvelle.%08X". Also owns the process-wide libusb context.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aError.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct qvusb_in_read;

#define QVUSB_VENDOR_ID 0x5E19
#define QVUSB_INTERFACE_CLASS 0xFF
#define QVUSB_INTERFACE_SUBCLASS 0x88
#define QVUSB_INTERFACE_PROTOCOL 0x10
#define QVUSB_RECEIVE_BUFFER 1024
#define QVUSB_SERIAL_TEXT 256
#define QVUSB_IDLE_READ_MS 100

// Access paths.
enum : uint32_t { qvusbPathKernel = 0, qvusbPathLibusb = 1 };

// Connection states.
enum : uint32_t {
  qvusbStateCreated = 1,
  qvusbStateClosed = 2,   // also after a failed open
  qvusbStateOpened = 3,   // device open, interface not yet claimed
  qvusbStateReady = 4,
  qvusbStateFailed = 5,   // too many consecutive I/O errors
};

// One USB device connection. The reading side alone owns the receive buffer,
// unread count, read position and the IN transfer; state and error count are
// shared by the reading and the writing thread.
struct qvusb_connection {
  uint32_t accessPath;
  char serial[QVUSB_SERIAL_TEXT];
  int32_t fd;                       // kernel path; 0 when not open
  libusb_device_handle* handle;     // libusb path; nullptr when closed
  std::atomic<uint32_t> state;
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  uint8_t receive[QVUSB_RECEIVE_BUFFER];
  int32_t unread;
  uint8_t* readPosition;
  std::atomic<uint8_t> errorCount;  // consecutive aErrIO results of the libusb path
  uint16_t inMaxPacket;
  uint16_t outMaxPacket;
  // libusb path: the IN transfer kept pending from one read to the next, so
  // that a read waits only the stream's short wait and no byte is lost to a
  // cancelled transfer; and the context the open connection holds.
  qvusb_in_read* inRead;
  libusb_context* context;
  // Set by qvusb_wake: the waiting read (or the next) ends without bytes.
  std::atomic<bool> wake;
};

// The process-wide libusb context, created on first use; nullptr when libusb
// cannot initialise (the next call tries again).
libusb_context* Quorvelle_libusb_context(void);
libusb_context* Quorvelle_libusb_init(void);
// Destroys the context so that the next user creates a fresh one (which sees
// devices attached or re-enumerated since without hotplug events). While a
// connection or an enumeration holds the context nothing happens: a refresh
// never pulls the context from under another link.
void Quorvelle_libusb_exit(void);
// Holds the shared context (created when needed) until the matching release,
// so that no refresh destroys it meanwhile; nullptr (and nothing held) when
// libusb cannot initialise. Any thread.
libusb_context* qvusb_hold_context(void);
void qvusb_release_context(void);

// True when this process holds the device open through a connection, with
// the serial number text it was opened by copied into serial (when given).
// Searches use it instead of opening such a device again. Any thread.
bool qvusb_held_serial(libusb_device* device, char* serial, size_t size);

// Vendor 0x5E19 with bit 15 of the product id clear.
bool is_quorvelle_device(uint16_t vendor, uint16_t product);

// True when the kernel driver's node for this serial number exists (not a directory).
bool qvusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new connection in state created; the libusb path makes sure the shared
// context exists and prepares its IN transfer. nullptr when memory or the
// context cannot be had.
qvusb_connection* qvusb_create_usb(bool useLibusb);
// Closes a handle still open, releases the connection and clears *connection.
aErr qvusb_destroy(qvusb_connection** connection);

// Each dispatches on the access path; a variant called on a connection of the
// other path answers aErrMode. Get is the reading side (one thread), write the
// writing side (another thread may write while one reads); open and close
// run while neither reads nor writes.
//
// libusb path: a read waits for bytes at most QVUSB_IDLE_READ_MS (at most
// the stream's short wait, aStream_GetIdleWait, when that is longer; none
// when it is 0) and then answers aErrNotReady, leaving its IN transfer
// pending for the next read; close cancels it. Bytes, a transfer's failure
// and qvusb_wake end the wait at once, so an idle reader wakes seldom.
// A write sends the whole block as one bulk transfer (the bus cuts it into
// packets), except that no transfer of several packets ends on a full one
// and none has exactly 512 bytes: such a block goes as all but its last
// byte, then that byte.
aErr qvusb_open_quorvelle_device(qvusb_connection* c, const char* serial);
aErr qvusb_write_to_device(qvusb_connection* c, const uint8_t* data, size_t count);
aErr qvusb_get_from_device(qvusb_connection* c, uint8_t* byte);
aErr qvusb_close_quorvelle_device(qvusb_connection* c);
// Makes a libusb-path read that is waiting, or the next read, answer
// aErrNotReady at once (its transfer stays pending). Nothing on the kernel
// path. Any thread, while the connection is open.
void qvusb_wake(qvusb_connection* c);

aErr qvusb_open_quorvelle_USBlib_device(qvusb_connection* c, const char* serial);
aErr qvusb_open_quorvelle_kernel_device(qvusb_connection* c, const char* serial);
aErr qvusb_write_to_USBlib_device(qvusb_connection* c, const uint8_t* data, size_t count);
aErr qvusb_write_to_kernel_device(qvusb_connection* c, const uint8_t* data, size_t count);
aErr qvusb_get_from_USBlib_device(qvusb_connection* c, uint8_t* byte);
aErr qvusb_get_from_kernel_device(qvusb_connection* c, uint8_t* byte);
aErr qvusb_close_quorvelle_USBlib_device(qvusb_connection* c);
aErr qvusb_close_quorvelle_kernel_device(qvusb_connection* c);
