/*
 * Lists reachable devices per transport kind and builds single-device lookups on top of that
 * listing. USB is walked here: the shared libusb context is held, and each device with a matching
 * ID and an 8-character serial number fills a fresh specifier. That specifier goes to the callback
 * and is destroyed right after, so callbacks must copy it. TCP/IP and aNexo kinds go to the
 * network enumerators. The find functions pass their own specifier as ref, and their callbacks
 * copy the match over it and stop the walk.
 */
#include "aDiscovery.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>

#include "aDiscovery_Network.h"
#include "aHints.h"
#include "qvusb.h"

namespace {

constexpr int kSerialLength = 8;

// Fills spec from one qualifying device; false when the device is skipped.
bool sDescribeUSBDevice(libusb_device* dev, linkSpec* spec) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(dev, &dd) != 0 || !is_quorvelle_device(dd.idVendor, dd.idProduct))
    return false;
  unsigned char text[32] = {0};
  int len = -1;
  // A device already opened by a link of this process is not opened again; its serial number comes
  // from that link.
  if (qvusb_held_serial(dev, reinterpret_cast<char*>(text), sizeof text)) {
    // Held open by a link of this process: its serial number is known.
    len = static_cast<int>(strlen(reinterpret_cast<char*>(text)));
  } else {
    libusb_device_handle* h = nullptr;
    int opened = libusb_open(dev, &h);
    if (opened == LIBUSB_ERROR_ACCESS)
      aHint_USBAccessDenied(dd.idVendor, dd.idProduct, libusb_get_bus_number(dev), libusb_get_device_address(dev));
    if (opened != 0) return false;
    // A device without a serial string descriptor gets length -1 and is skipped below.
    len = dd.iSerialNumber ? libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text) : -1;
    libusb_close(h);
  }
  // Both the returned length and strlen must be 8, so a serial number with an embedded NUL is
  // rejected.
  if (len != kSerialLength || strlen(reinterpret_cast<char*>(text)) != kSerialLength) return false;
  // Leading hexadecimal digits give the value; a string without any gives 0.
  uint32_t serial = static_cast<uint32_t>(strtoul(reinterpret_cast<char*>(text), nullptr, 16));
  spec->serialNumber = serial;
  // The model is the low byte of the USB product ID.
  spec->model = dd.idProduct & 0xFF;
  spec->address = serial;
  return true;
}

uint8_t sEnumerateUSB(linkType type, aDiscoveryModuleFoundProc callback, void* ref) {
  // Held for the walk, so that a context refresh elsewhere cannot pull it away.
  libusb_context* ctx = qvusb_hold_context();
  if (!ctx) return 0;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  uint8_t count = 0;
  bool goOn = true;
  // A negative count from libusb_get_device_list means no device is visited.
  for (ssize_t i = 0; i < n && goOn; i++) {
    linkSpec* spec = aLinkSpec_Create(type);
    // If a specifier cannot be made, the walk stops and the count so far is returned.
    if (!spec) break;
    if (sDescribeUSBDevice(list[i], spec)) {
      bool accepted = false;
      goOn = callback(spec, &accepted, ref);
      // count is 8 bits, so the 256th acceptance wraps it to 0.
      if (accepted) count++;
    }
    aLinkSpec_Destroy(&spec);
  }
  if (list) libusb_free_device_list(list, 1);
  qvusb_release_context();
  return count;
}

bool cbSNCallback(const linkSpec* found, bool* accepted, void* ref) {
  auto* wanted = static_cast<linkSpec*>(ref);
  if (found->serialNumber != wanted->serialNumber) return true;
  // The found specifier replaces the caller's whole specifier; returning false ends the
  // enumeration at the first match.
  memcpy(wanted, found, sizeof *wanted);
  *accepted = true;
  return false;
}

bool cbFirstCallback(const linkSpec* found, bool* accepted, void* ref) {
  // Devices whose serial number parsed to 0 are passed over.
  if (found->serialNumber == 0) return true;
  memcpy(ref, found, sizeof(linkSpec));
  *accepted = true;
  return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, aDiscoveryModuleFoundProc callback, uint32_t networkInterface) {
  linkSpec* spec = aLinkSpec_Create(type);
  if (!spec) return nullptr;
  spec->serialNumber = serialNumber;
  // With no accepted device, the specifier is released through aLinkSpec_Destroy, which gets its
  // address.
  if (aDiscovery_EnumerateModules(type, callback, spec, networkInterface) == 0) aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
  if (!callback) return 0;
  switch (type) {
    case linkTypeUSB:
      return sEnumerateUSB(type, callback, ref);
    case linkTypeTCPIP:
      return aDiscovery_EnumerateTCPIPModules(callback, ref, networkInterface);
    case linkTypeANexo:
    case linkTypeANexoUSB:
    case linkTypeANexoTCPIP:
    case linkTypeANexoSerial:
      return aDiscovery_Enumerate_aNexoModules(callback, ref, networkInterface);
    default:
      return 0;  // unset, serial and unknown kinds have no enumeration
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return sFind(type, serialNumber, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, cbFirstCallback, networkInterface);
}
