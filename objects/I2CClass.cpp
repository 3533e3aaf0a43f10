// I2CClass: the I2C bus entity (command 8) with its raw packet layout.
#include <algorithm>
#include <cstring>

#include "Entity.h"

namespace Telmorix {
namespace Quorvelle {

namespace {
const uint8_t kCmdI2C = 8;
const uint8_t kI2CMax = 23;
const uint8_t kI2CPullup = 1;
const uint8_t kI2CStatusError = 0x80;
const uint8_t kI2CSpeedMax = 3;
}  // namespace

I2CClass::I2CClass() : m_speed(0) {}

void I2CClass::init(Module* module, uint8_t index) { EntityClass::init(module, kCmdI2C, index); }

aErr I2CClass::setSpeed(uint8_t code) {
  if (code > kI2CSpeedMax) return aErrParam;
  m_speed = code;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) {
  if (code == nullptr) return aErrParam;
  *code = m_speed;
  return aErrNone;
}

// Sends request (command byte first) and waits for the reply whose first
// matchLength data bytes equal the request's: 8, index, address, count,
// status, then the bytes read. Up to wanted bytes go to buffer.
aErr I2CClass::transfer(const uint8_t* request, uint8_t length, uint8_t matchLength,
                        uint8_t* buffer, uint8_t wanted) {
  aErr err = sendPacket(request[0], (uint8_t)(length - 1), request + 1);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = matchLength;
  err = receivePacket(request, &replyLength, reply);
  if (err != aErrNone) return err;
  if (replyLength < 5) return aErrPacket;
  if (reply[4] & kI2CStatusError) return reply[4] & 0x7F;
  if (buffer != nullptr) {
    uint8_t count = std::min<uint8_t>(reply[3], (uint8_t)(replyLength - 5));
    memcpy(buffer, reply + 5, std::min(count, wanted));
  }
  return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kI2CMax) return aErrSize;
  if (buffer == nullptr && length > 0) return aErrParam;
  const uint8_t request[5] = {kCmdI2C, getIndex(), (uint8_t)(address | 1), length, m_speed};
  return transfer(request, sizeof request, 3, buffer, length);
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kI2CMax) return aErrSize;
  if (data == nullptr && length > 0) return aErrParam;
  uint8_t request[aPACKETMAXDATA] = {kCmdI2C, getIndex(), address, length, m_speed};
  if (length > 0) memcpy(request + 5, data, length);
  // The reply echoes 8, index, address and a count of 0.
  uint8_t match[4] = {kCmdI2C, getIndex(), address, 0};
  aErr err = sendPacket(kCmdI2C, (uint8_t)(4 + length), request + 1);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = sizeof match;
  err = receivePacket(match, &replyLength, reply);
  if (err != aErrNone) return err;
  if (replyLength < 5) return aErrPacket;
  if (reply[4] & kI2CStatusError) return reply[4] & 0x7F;
  return aErrNone;
}

aErr I2CClass::setPullup(uint8_t enable) {
  const uint8_t request[4] = {kCmdI2C, getIndex(), kI2CPullup, (uint8_t)(enable ? 1 : 0)};
  return transfer(request, sizeof request, 3, nullptr, 0);
}

}  // namespace Quorvelle
}  // namespace Telmorix
