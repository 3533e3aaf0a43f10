// COBS framing stream with CRC-8/MAXIM frame check.
#include "aStream_COBS.h"

#include <cstring>
#include <new>
#include <vector>

#include "aCRC8.h"
#include "aPacket.h"

namespace {

// Inner bytes one get may consume before it answers aErrNotReady, so that a
// line full of noise cannot hold the reader.
constexpr int kGetBurst = 2 * aCOBS_TX_SIZE;

struct CobsState {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  void* ref;
  uint16_t check;
  // Reading side.
  uint8_t rx[aCOBS_RX_SIZE];
  uint64_t rxCount;
  bool rxOverflow;  // the frame being received is longer than any packet's
  bool frameReady;
  uint64_t deliver;
  // Writing side.
  aPacket* assembly;
  uint8_t tx[aCOBS_TX_SIZE];
  uint64_t txLength;
};

CobsState* sState(void* ref) {
  CobsState* st = static_cast<CobsState*>(ref);
  return (st && st->check == aCOBSCHECK) ? st : nullptr;
}

size_t sEncode(const uint8_t* src, size_t length, uint8_t* dst) {
  size_t codeAt = 0, out = 1;
  uint8_t code = 1;
  for (size_t i = 0; i < length; i++) {
    if (src[i] == 0) {
      dst[codeAt] = code;
      codeAt = out++;
      code = 1;
      continue;
    }
    dst[out++] = src[i];
    if (++code == 0xFF) {
      dst[codeAt] = code;
      codeAt = out++;
      code = 1;
    }
  }
  dst[codeAt] = code;
  return out;
}

// Takes the decoded frame in rx as the waiting packet when it is sound.
bool sAcceptFrame(CobsState* st, size_t n) {
  if (n <= 2 || n != static_cast<size_t>(st->rx[1]) + 3) return false;
  if (!crc8_check(st->rx, n - 1, st->rx[n - 1])) return false;
  st->rxCount = n - 1;
  st->deliver = 0;
  st->frameReady = true;
  return true;
}

aErr sDeliver(CobsState* st, uint8_t* byte) {
  *byte = st->rx[st->deliver++];
  if (st->deliver >= st->rxCount) {
    st->frameReady = false;
    st->deliver = 0;
    st->rxCount = 0;
  }
  return aErrNone;
}

aErr sCobsStreamGet(uint8_t* byte, void* ref) {
  CobsState* st = sState(ref);
  if (!st || !byte) return aErrParam;
  if (st->frameReady) return sDeliver(st, byte);
  if (!st->get) return aErrNotReady;
  // Keep taking inner bytes while they come, so that a frame arriving in one
  // piece reads as an unbroken run of packet bytes.
  for (int i = 0; i < kGetBurst; i++) {
    uint8_t b;
    if (st->get(&b, st->ref) != aErrNone) return aErrNotReady;
    if (b != 0) {
      if (st->rxCount < aCOBS_RX_SIZE)
        st->rx[st->rxCount++] = b;
      else
        st->rxOverflow = true;
      continue;
    }
    if (st->rxCount == 0 && !st->rxOverflow) continue;  // empty frame
    size_t n = st->rxOverflow ? 0 : cobs_decode_inplace(st->rx, st->rxCount);
    st->rxCount = 0;
    st->rxOverflow = false;
    if (!sAcceptFrame(st, n)) return aErrPacket;
    return sDeliver(st, byte);
  }
  return aErrNotReady;
}

aErr sCobsStreamPut(uint8_t byte, void* ref) {
  CobsState* st = sState(ref);
  if (!st) return aErrParam;
  if (!st->put) return aErrMode;
  return st->put(byte, st->ref);
}

aErr sCobsSendFrame(CobsState* st) {
  size_t n = 0;
  aErr e = aPacket_GetBytes(st->assembly, st->tx, aCOBS_RX_SIZE, &n);
  aPacket_Reset(st->assembly);
  if (e != aErrNone) return e;
  // Packet bytes, CRC, one code byte and the delimiter must fit the frame
  // buffer: a packet of 28 data bytes cannot cross the link and is dropped.
  if (n + 3 > aCOBS_TX_SIZE) return aErrSize;
  st->tx[n] = crc8_create(st->tx, n);
  st->txLength = cobs_encode_inplace(st->tx, n + 1);
  st->tx[st->txLength++] = 0;
  if (st->write) return st->write(st->tx, st->txLength, st->ref);
  if (!st->put) return aErrMode;
  for (uint64_t i = 0; i < st->txLength; i++) {
    e = st->put(st->tx[i], st->ref);
    if (e != aErrNone) return e;
  }
  return aErrNone;
}

aErr sCobsStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  CobsState* st = sState(ref);
  if (!st || !data) return aErrParam;
  aErr result = aErrNone;
  for (uint64_t i = 0; i < count; i++) {
    if (aPacket_AddByte(st->assembly, data[i]) != aErrNone) {
      // A refused byte leaves the assembly unusable: start the next packet afresh.
      aPacket_Reset(st->assembly);
      continue;
    }
    if (!aPacket_IsComplete(st->assembly)) continue;
    aErr e = sCobsSendFrame(st);
    if (e != aErrNone) result = e;
  }
  return result;
}

aErr sCobsStreamDelete(void* ref) {
  CobsState* st = sState(ref);
  if (!st) return aErrParam;
  aErr result = st->del ? st->del(st->ref) : aErrNone;
  aPacket_Destroy(&st->assembly);
  st->check = 0;
  delete st;
  return result;
}

}  // namespace

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
  if (!buffer) return 0;
  uint8_t local[256];
  if (length <= sizeof local) {
    std::memcpy(local, buffer, length);
    return sEncode(local, length, buffer);
  }
  std::vector<uint8_t> copy(buffer, buffer + length);
  return sEncode(copy.data(), length, buffer);
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
  if (!source || !destination) return 0;
  size_t in = 0, out = 0;
  while (in < length) {
    uint8_t code = source[in++];
    if (code == 0 || in + code - 1 > length) return 0;
    // Output never runs ahead of input, so source and destination may coincide.
    std::memmove(destination + out, source + in, code - 1);
    out += code - 1;
    in += code - 1;
    if (code != 0xFF && in < length) destination[out++] = 0;
  }
  return out;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
  return cobs_decode(buffer, length, buffer);
}

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* ref, aStreamRef* stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  CobsState* st = new (std::nothrow) CobsState{};
  if (!st) return aErrMemory;
  st->get = get;
  st->put = put;
  st->write = write;
  st->del = del;
  st->ref = ref;
  st->check = aCOBSCHECK;
  st->assembly = aPacket_Create();
  if (!st->assembly) {
    delete st;
    return aErrMemory;
  }
  aStreamRef s = aStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite,
                                sCobsStreamDelete, st);
  if (!s) {
    aPacket_Destroy(&st->assembly);
    delete st;
    return aErrResource;
  }
  *stream = s;
  return aErrNone;
}
