#include "qvusb.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aFile.h"
#include "aHints.h"
#include "aTrace.h"
#include "aStream.h"

// The IN transfer of a libusb connection and where it puts its bytes. Kept
// apart from the connection: a transfer that cannot be reaped at close is
// left with its buffer rather than freed under the kernel.
struct qvusb_in_read {
  libusb_transfer* transfer = nullptr;
  int done = 0;          // set by the completion callback (on any thread handling events)
  bool pending = false;  // submitted and not yet reaped by a read
  uint8_t buffer[QVUSB_RECEIVE_BUFFER];
};

namespace {

std::mutex sContextLock;
libusb_context* sContext = nullptr;
unsigned sContextHolds = 0;  // open connections and enumerations using sContext

// The devices this process holds open, with their serial numbers: a search
// among the attached devices need not open them again to learn what they
// are (with many links, every search would otherwise open every device).
struct HeldDevice {
  libusb_device* device;  // referenced while held
  std::string serial;
};
std::mutex sHeldLock;
std::vector<HeldDevice> sHeld;

void sHold(libusb_device* device, const char* serial) {
  std::lock_guard<std::mutex> hold(sHeldLock);
  sHeld.push_back({libusb_ref_device(device), serial});
}

void sRelease(libusb_device* device) {
  std::lock_guard<std::mutex> hold(sHeldLock);
  for (auto it = sHeld.begin(); it != sHeld.end(); ++it) {
    if (it->device != device) continue;
    libusb_unref_device(it->device);
    sHeld.erase(it);
    return;
  }
}

constexpr unsigned kOutTimeoutMs = 50;
// A transfer of many packets gets this much longer per packet: ample even
// for a full-speed bus (about 19 packets of 64 bytes per millisecond).
constexpr unsigned kOutPacketMs = 1;
constexpr unsigned kCancelWaitMs = 1000;
constexpr size_t kUnsplitPacket = 512;
constexpr int kMaxFailedChunks = 10;
constexpr int kMaxKernelWrites = 1000;
constexpr uint8_t kAbsorbedErrors = 4;

int64_t sNowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void LIBUSB_CALL sInTransferDone(libusb_transfer* transfer) {
  auto* read = static_cast<qvusb_in_read*>(transfer->user_data);
  __atomic_store_n(&read->done, 1, __ATOMIC_RELEASE);
}

bool sInDone(qvusb_in_read* read) { return __atomic_load_n(&read->done, __ATOMIC_ACQUIRE) != 0; }

// Handles the context's events until the IN transfer has completed, the
// wait is over (at least one pass, so a wait of 0 still reaps what is there)
// or wake is set.
bool sAwaitIn(libusb_context* ctx, qvusb_in_read* read, unsigned waitMs,
              const std::atomic<bool>* wake = nullptr) {
  const int64_t deadline = sNowUs() + static_cast<int64_t>(waitMs) * 1000;
  do {
    if (wake != nullptr && wake->load()) break;
    int64_t left = deadline - sNowUs();
    if (left < 0) left = 0;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (libusb_handle_events_timeout_completed(ctx, &tv, &read->done) == LIBUSB_ERROR_INTERRUPTED) continue;
  } while (!sInDone(read) && sNowUs() < deadline);
  return sInDone(read);
}

// Four consecutive I/O errors are absorbed; the fifth fails the connection for good.
aErr _handleErrorTolerance(qvusb_connection* c, aErr result) {
  if (result != aErrIO) {
    c->errorCount = 0;
    return result;
  }
  // Reader and writer both count: one atomic step, saturating so it never wraps to absorbing.
  uint8_t before = c->errorCount.load();
  while (before < 0xFF &&
         !c->errorCount.compare_exchange_weak(before, static_cast<uint8_t>(before + 1))) {
  }
  if (before < kAbsorbedErrors && c->state != qvusbStateFailed) return aErrNone;
  c->state = qvusbStateFailed;
  return aErrIO;
}

aErr sStateError(uint32_t state) {
  if (state == qvusbStateClosed) return aErrConnection;
  if (state == qvusbStateCreated || state == qvusbStateOpened) return aErrNotReady;
  if (state == qvusbStateReady) return aErrNone;
  return aErrIO;
}

bool find_usb_endpoints(qvusb_connection* c) {
  libusb_device* dev = libusb_get_device(c->handle);
  libusb_device_descriptor dd;
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_device_descriptor(dev, &dd) != 0) return false;
  if (libusb_get_config_descriptor(dev, 0, &cfg) != 0) return false;
  bool haveIn = false, haveOut = false;
  for (int i = 0; i < cfg->bNumInterfaces; i++) {
    const libusb_interface& itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting; a++) {
      const libusb_interface_descriptor& s = itf.altsetting[a];
      if (s.bInterfaceClass != QVUSB_INTERFACE_CLASS || s.bInterfaceSubClass != QVUSB_INTERFACE_SUBCLASS ||
          s.bInterfaceProtocol != QVUSB_INTERFACE_PROTOCOL)
        continue;
      c->interfaceNumber = s.bInterfaceNumber;
      for (int e = 0; e < s.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor& ep = s.endpoint[e];
        if (!(ep.bmAttributes & 0x02)) continue;  // bulk or interrupt
        if (ep.bEndpointAddress & 0x80) {
          c->inEndpoint = ep.bEndpointAddress;
          c->inMaxPacket = ep.wMaxPacketSize;
          haveIn = true;
          aQuorvelleTrace(aDEBUG_USB, "In Endpoint Max packet: %d\n", ep.wMaxPacketSize);
        } else {
          c->outEndpoint = ep.bEndpointAddress;
          c->outMaxPacket = ep.wMaxPacketSize;
          haveOut = true;
          aQuorvelleTrace(aDEBUG_USB, "Out Endpoint Max packet: %d\n", ep.wMaxPacketSize);
        }
      }
    }
  }
  libusb_free_config_descriptor(cfg);
  return haveIn && haveOut;
}

aErr sClaimError(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
      return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
      return aErrPermission;
    default:
      return aErrUnknown;
  }
}

// Cancels the pending IN transfer and reaps it. One that does not end in
// time stays with its buffer (left allocated) instead of being freed under
// the kernel.
void sCancelIn(qvusb_connection* c) {
  qvusb_in_read* read = c->inRead;
  if (!read || !read->pending) return;
  libusb_cancel_transfer(read->transfer);
  if (sAwaitIn(c->context, read, kCancelWaitMs)) {
    read->pending = false;
    return;
  }
  aQuorvelleTrace(aDEBUG_USB, "libusb READ transfer not cancelled at close\n");
  c->inRead = nullptr;
}

// Size of the next OUT transfer: all that remains, except that a transfer of
// several packets never ends on a full one (a device may wait for the short
// packet that ends a transfer) and none has exactly 512 bytes; the last byte
// then follows in a transfer of its own.
size_t sTransferSize(size_t remaining, size_t packet) {
  if (remaining == kUnsplitPacket || (remaining > packet && remaining % packet == 0)) return remaining - 1;
  return remaining;
}

// Bytes for an empty receive buffer: the pending IN transfer (submitted now
// when none is) gets the stream's short wait to complete. aErrNone with the
// bytes in the buffer, aErrNotReady, or aErrIO.
aErr sReadIn(qvusb_connection* c) {
  qvusb_in_read* read = c->inRead;
  if (!read) return aErrIO;
  if (!read->pending) {
    libusb_fill_bulk_transfer(read->transfer, c->handle, c->inEndpoint, read->buffer, sizeof read->buffer,
                              sInTransferDone, read, 0);
    read->done = 0;
    int rc = libusb_submit_transfer(read->transfer);
    if (rc == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(c->handle, c->inEndpoint);
      return aErrNotReady;
    }
    if (rc != 0) {
      aQuorvelleTrace(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", rc);
      return aErrIO;
    }
    read->pending = true;
  }
  // Each pass through libusb's event handling costs more than a socket's
  // poll, and bytes or a wake end the wait at once: an idle reader need not
  // come back every short wait.
  const uint32_t shortWait = aStream_GetIdleWait();
  const unsigned wait = shortWait == 0 ? 0 : std::max<uint32_t>(shortWait, QVUSB_IDLE_READ_MS);
  if (!sAwaitIn(c->context, read, wait, &c->wake)) {
    c->wake.store(false);
    return aErrNotReady;
  }
  read->pending = false;
  const libusb_transfer* t = read->transfer;
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
      if (t->actual_length <= 0) return aErrNotReady;
      std::memcpy(c->receive, read->buffer, static_cast<size_t>(t->actual_length));
      c->readPosition = c->receive;
      c->unread = t->actual_length;
      return aErrNone;
    case LIBUSB_TRANSFER_STALL:
      libusb_clear_halt(c->handle, c->inEndpoint);
      return aErrNotReady;
    case LIBUSB_TRANSFER_NO_DEVICE:
      aQuorvelleTrace(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", LIBUSB_ERROR_NO_DEVICE);
      return aErrIO;
    case LIBUSB_TRANSFER_OVERFLOW:
      aQuorvelleTrace(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", LIBUSB_ERROR_OVERFLOW);
      return aErrIO;
    default:
      aQuorvelleTrace(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", LIBUSB_ERROR_IO);
      return aErrIO;
  }
}

void sCloseHandle(qvusb_connection* c) {
  sCancelIn(c);
  if (c->state == qvusbStateReady || c->state == qvusbStateFailed) sRelease(libusb_get_device(c->handle));
  libusb_close(c->handle);
  c->handle = nullptr;
  if (c->context) qvusb_release_context();
  c->context = nullptr;
}

}  // namespace

libusb_context* Quorvelle_libusb_context(void) {
  std::lock_guard<std::mutex> hold(sContextLock);
  if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
  return sContext;
}

libusb_context* Quorvelle_libusb_init(void) { return Quorvelle_libusb_context(); }

void Quorvelle_libusb_exit(void) {
  std::lock_guard<std::mutex> hold(sContextLock);
  if (sContextHolds > 0) {
    aQuorvelleTrace(aDEBUG_USB, "libusb context in use (%u), not refreshed\n", sContextHolds);
    return;
  }
  if (sContext) libusb_exit(sContext);
  sContext = nullptr;
}

libusb_context* qvusb_hold_context(void) {
  std::lock_guard<std::mutex> hold(sContextLock);
  if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
  if (sContext) sContextHolds++;
  return sContext;
}

void qvusb_release_context(void) {
  std::lock_guard<std::mutex> hold(sContextLock);
  if (sContextHolds > 0) sContextHolds--;
}

bool qvusb_held_serial(libusb_device* device, char* serial, size_t size) {
  std::lock_guard<std::mutex> hold(sHeldLock);
  for (const HeldDevice& held : sHeld) {
    if (held.device != device) continue;
    if (serial && size) snprintf(serial, size, "%s", held.serial.c_str());
    return true;
  }
  return false;
}

bool is_quorvelle_device(uint16_t vendor, uint16_t product) {
  return vendor == QVUSB_VENDOR_ID && !(product & 0x8000);
}

bool qvusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char path[64];
  snprintf(path, sizeof path, "/dev/quorvelle.%08X", serialNumber);
  return aFile_Exists(path);
}

qvusb_connection* qvusb_create_usb(bool useLibusb) {
  if (useLibusb && !Quorvelle_libusb_context()) return nullptr;
  auto* c = new (std::nothrow) qvusb_connection();  // value-initialised: everything zero
  if (!c) return nullptr;
  c->accessPath = useLibusb ? qvusbPathLibusb : qvusbPathKernel;
  c->state = qvusbStateCreated;
  c->readPosition = c->receive;
  if (useLibusb) {
    c->inRead = new (std::nothrow) qvusb_in_read();
    if (c->inRead) c->inRead->transfer = libusb_alloc_transfer(0);
    if (!c->inRead || !c->inRead->transfer) {
      delete c->inRead;
      delete c;
      return nullptr;
    }
  }
  return c;
}

aErr qvusb_destroy(qvusb_connection** connection) {
  if (!connection || !*connection) return aErrParam;
  qvusb_connection* c = *connection;
  if (c->handle) sCloseHandle(c);
  if (c->fd > 0) close(c->fd);
  if (c->inRead) {
    libusb_free_transfer(c->inRead->transfer);
    delete c->inRead;
  }
  delete c;
  *connection = nullptr;
  return aErrNone;
}

// --- dispatch -------------------------------------------------------------------

aErr qvusb_open_quorvelle_device(qvusb_connection* c, const char* serial) {
  if (!c || !serial) return aErrParam;
  return c->accessPath == qvusbPathLibusb ? qvusb_open_quorvelle_USBlib_device(c, serial)
                                          : qvusb_open_quorvelle_kernel_device(c, serial);
}

aErr qvusb_write_to_device(qvusb_connection* c, const uint8_t* data, size_t count) {
  if (!c || (!data && count)) return aErrParam;
  return c->accessPath == qvusbPathLibusb ? qvusb_write_to_USBlib_device(c, data, count)
                                          : qvusb_write_to_kernel_device(c, data, count);
}

aErr qvusb_get_from_device(qvusb_connection* c, uint8_t* byte) {
  if (!c || !byte) return aErrParam;
  return c->accessPath == qvusbPathLibusb ? qvusb_get_from_USBlib_device(c, byte)
                                          : qvusb_get_from_kernel_device(c, byte);
}

void qvusb_wake(qvusb_connection* c) {
  if (c == nullptr || c->accessPath != qvusbPathLibusb || c->context == nullptr) return;
  c->wake.store(true);
  libusb_interrupt_event_handler(c->context);
}

aErr qvusb_close_quorvelle_device(qvusb_connection* c) {
  if (!c) return aErrParam;
  return c->accessPath == qvusbPathLibusb ? qvusb_close_quorvelle_USBlib_device(c)
                                          : qvusb_close_quorvelle_kernel_device(c);
}

// --- libusb path ------------------------------------------------------------------

aErr qvusb_open_quorvelle_USBlib_device(qvusb_connection* c, const char* serial) {
  if (!c || !serial) return aErrParam;
  if (c->accessPath != qvusbPathLibusb) return aErrMode;
  if (c->handle) return aErrBusy;
  // Held while the list is walked and, after success, as long as the device is open.
  libusb_context* ctx = qvusb_hold_context();
  if (!ctx) return aErrResource;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  aErr result = aErrNotFound;
  bool handedOver = false;  // the hold went to the connection (released when its handle closes)
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(list[i], &dd) != 0 || !is_quorvelle_device(dd.idVendor, dd.idProduct))
      continue;
    // One this process holds is not the one to open: a device is opened once.
    if (qvusb_held_serial(list[i], nullptr, 0)) continue;
    libusb_device_handle* h = nullptr;
    int opened = libusb_open(list[i], &h);
    if (opened == LIBUSB_ERROR_ACCESS)
      aHint_USBAccessDenied(dd.idVendor, dd.idProduct, libusb_get_bus_number(list[i]),
                            libusb_get_device_address(list[i]));
    if (opened != 0) continue;
    unsigned char text[256] = {0};
    int len = dd.iSerialNumber ? libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text - 1) : -1;
    if (len <= 0 || strcmp(reinterpret_cast<char*>(text), serial) != 0) {
      libusb_close(h);
      continue;
    }
    c->handle = h;
    c->context = ctx;
    handedOver = true;
    c->state = qvusbStateOpened;
    snprintf(c->serial, sizeof c->serial, "%s", serial);
    if (!find_usb_endpoints(c)) {
      c->state = qvusbStateClosed;
      sCloseHandle(c);
      result = aErrConfiguration;
    } else if (int rc = libusb_claim_interface(h, c->interfaceNumber); rc != 0) {
      c->state = qvusbStateClosed;
      sCloseHandle(c);
      result = sClaimError(rc);
    } else {
      c->state = qvusbStateReady;
      c->errorCount = 0;
      sHold(list[i], c->serial);
      result = aErrNone;
    }
    break;
  }
  if (list) libusb_free_device_list(list, 1);
  if (!handedOver) qvusb_release_context();
  return result;
}

aErr qvusb_write_to_USBlib_device(qvusb_connection* c, const uint8_t* data, size_t count) {
  if (!c || (!data && count)) return aErrParam;
  if (c->accessPath != qvusbPathLibusb) return aErrMode;
  uint32_t state = c->state;
  aErr result = sStateError(state);
  if (result == aErrIO) aQuorvelleTrace(aDEBUG_USB, "libusb WRITE error dev state: %d\n", static_cast<int>(state));
  if (result != aErrNone) return _handleErrorTolerance(c, result);
  // A descriptor without a packet size still gets a packet size.
  const size_t packet = c->outMaxPacket ? c->outMaxPacket : 64;
  size_t sent = 0;
  int failed = 0;
  while (sent < count && failed < kMaxFailedChunks) {
    const size_t chunk = sTransferSize(count - sent, packet);
    const unsigned timeout = kOutTimeoutMs + kOutPacketMs * static_cast<unsigned>((chunk + packet - 1) / packet);
    int done = 0;
    int rc = libusb_bulk_transfer(c->handle, c->outEndpoint, const_cast<uint8_t*>(data + sent),
                                  static_cast<int>(chunk), &done, timeout);
    // Bytes that went out count even when the transfer then failed: sending them again would duplicate them.
    if (done > 0) sent += static_cast<size_t>(done);
    aQuorvelleTrace(aDEBUG_USB, "libusb lenSent: %d - nSize: %d\n", done, static_cast<int>(chunk));
    if (rc == 0 && done > 0) continue;
    failed++;
    aQuorvelleTrace(aDEBUG_USB, "libusb error: %d\n", rc);
    if (rc == LIBUSB_ERROR_PIPE) {
      int cleared = libusb_clear_halt(c->handle, c->outEndpoint);
      if (cleared != 0) {
        aQuorvelleTrace(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
        result = aErrIO;
      }
    }
  }
  if (sent < count) result = aErrWrite;
  return _handleErrorTolerance(c, result);
}

aErr qvusb_get_from_USBlib_device(qvusb_connection* c, uint8_t* byte) {
  if (!c || !byte) return aErrParam;
  if (c->accessPath != qvusbPathLibusb) return aErrMode;
  aErr result = aErrNone;
  if (c->unread <= 0) {
    uint32_t state = c->state;
    result = sStateError(state);
    if (result == aErrIO) aQuorvelleTrace(aDEBUG_USB, "libusb READ error dev state: %d\n", static_cast<int>(state));
    if (result == aErrNone) result = sReadIn(c);
  }
  bool delivered = false;
  if (result == aErrNone && c->unread > 0) {
    *byte = *c->readPosition++;
    c->unread--;
    delivered = true;
  }
  result = _handleErrorTolerance(c, result);
  if (result == aErrNone && !delivered) result = aErrNotReady;
  return result;
}

aErr qvusb_close_quorvelle_USBlib_device(qvusb_connection* c) {
  if (!c) return aErrParam;
  if (c->accessPath != qvusbPathLibusb || !c->handle) return aErrMode;
  sCancelIn(c);
  libusb_release_interface(c->handle, c->interfaceNumber);
  sCloseHandle(c);
  c->state = qvusbStateClosed;
  c->interfaceNumber = c->inEndpoint = c->outEndpoint = 0;
  return aErrNone;
}

// --- kernel driver path -------------------------------------------------------------

aErr qvusb_open_quorvelle_kernel_device(qvusb_connection* c, const char* serial) {
  if (!c || !serial) return aErrParam;
  if (c->accessPath != qvusbPathKernel) return aErrMode;
  snprintf(c->serial, sizeof c->serial, "%s", serial);
  char path[QVUSB_SERIAL_TEXT + 32];
  snprintf(path, sizeof path, "/dev/quorvelle.%s", c->serial);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES) aHint_NodeAccessDenied(path);
    return err == EBUSY ? aErrBusy : aErrIO;
  }
  if (fd == 0) {  // 0 means "not open": move it
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return aErrIO;
    fd = moved;
  }
  c->fd = fd;  // the kernel path keeps state "created" until it is closed
  return aErrNone;
}

aErr qvusb_write_to_kernel_device(qvusb_connection* c, const uint8_t* data, size_t count) {
  if (!c || (!data && count)) return aErrParam;
  if (c->accessPath != qvusbPathKernel || c->fd <= 0) return aErrMode;
  size_t sent = 0;
  for (int calls = 0; sent < count && calls < kMaxKernelWrites; calls++) {
    ssize_t n = write(c->fd, data + sent, count - sent);
    if (n < 0) return aErrIO;
    sent += static_cast<size_t>(n);
  }
  return sent < count ? aErrIO : aErrNone;
}

aErr qvusb_get_from_kernel_device(qvusb_connection* c, uint8_t* byte) {
  if (!c || !byte) return aErrParam;
  if (c->accessPath != qvusbPathKernel || c->fd <= 0) return aErrMode;
  ssize_t n = read(c->fd, byte, 1);
  if (n == 1) return aErrNone;
  if (n == 0 || errno == EFAULT) return aErrNotReady;
  return aErrIO;
}

aErr qvusb_close_quorvelle_kernel_device(qvusb_connection* c) {
  if (!c) return aErrParam;
  if (c->accessPath != qvusbPathKernel) return aErrMode;
  if (c->fd > 0) {
    if (close(c->fd) != 0) return aErrCancel;
  }
  c->fd = 0;
  c->state = qvusbStateClosed;
  return aErrNone;
}
