#pragma once
// Advice for the problems a fresh installation runs into: a USB device or a
// serial port the user may not open, an update server that cannot be reached,
// a store directory that cannot be written. Each names the remedy.
#include <cstdint>
#include <string>

// Shown by the updater through its display, right after the error they explain.
extern const char* const aHINT_SERVER;
extern const char* const aHINT_STORE;

// The device library writes these through the debug log with package 0, so the
// updater always shows them on standard error; each kind once per process, as a
// device that is retried would repeat it.
void aHint_USBAccessDenied(uint16_t vendor, uint16_t product, uint8_t bus, uint8_t address);
void aHint_NodeAccessDenied(const char* node);  // the kernel driver's /dev/quorvelle.SERIAL
void aHint_SerialAccessDenied(const char* port);

// After a device failed to open by vendor and product id (the boot ROM's HID
// device through hidapi): gives the USB hint when such a device is attached
// but its node may not be opened.
void aHint_CheckUSBAccess(uint16_t vendor, uint16_t product);

// The texts themselves, for callers that report elsewhere and for tests.
std::string aHint_USBText(uint16_t vendor, uint16_t product, uint8_t bus, uint8_t address);
std::string aHint_NodeText(const char* node);
std::string aHint_SerialText(const char* port);
