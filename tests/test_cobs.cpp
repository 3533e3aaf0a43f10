// CRC-8/MAXIM, the COBS codec and the COBS framing stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "aCRC8.h"
#include "aStream.h"
#include "aStream_COBS.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "123456789" is the usual check input, for which CRC-8/MAXIM gives 0xA1. No bytes gives the
// initial value 0.
TEST(Crc8, CheckValue) {
  const char* text = "123456789";
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(text), 9), 0xA1);
  EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>(text), 9, 0xA1));
  EXPECT_FALSE(crc8_check(reinterpret_cast<const uint8_t*>(text), 9, 0xA0));
  EXPECT_EQ(crc8_create(nullptr, 0), 0);
}

// Every single byte (which is the whole table) and a spread of longer inputs,
// checked against python3-crcmod's predefined 'crc-8-maxim'.
TEST(Crc8, MatchesAnIndependentImplementation) {
  // All 256 single bytes, then 21 pseudo-random inputs of lengths 2, 5, ..., 62 from a linear
  // congruential generator, taking bits 16 to 23 of each step.
  std::vector<Bytes> inputs;
  for (int b = 0; b < 256; b++) inputs.push_back({static_cast<uint8_t>(b)});
  uint32_t seed = 12345;
  for (int len = 2; len <= 64; len += 3) {
    Bytes in(len);
    for (auto& b : in) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    inputs.push_back(in);
  }
  // Inputs go one per line as hex into a temporary file, whose path the script receives as
  // sys.argv[1].
  char path[] = "/tmp/crc8-inputs-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const Bytes& in : inputs) {
    for (uint8_t b : in) std::fprintf(f, "%02x", b);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  std::string cmd =
      "/usr/bin/python3 -c \"import sys, crcmod.predefined as p; "
      "c = p.mkCrcFun('crc-8-maxim'); "
      "[print(c(bytes.fromhex(l.strip()))) for l in open(sys.argv[1])]\" ";
  // Reads one decimal CRC per input line, in input order.
  FILE* py = popen((cmd + path).c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::vector<int> expected;
  int v;
  while (std::fscanf(py, "%d", &v) == 1) expected.push_back(v);
  // The status is checked after reading; it is nonzero when python3 or crcmod is missing.
  int status = pclose(py);
  unlink(path);
  ASSERT_EQ(status, 0) << "python3-crcmod is needed (scripts/install-deps.sh installs it)";
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++)
    EXPECT_EQ(crc8_create(inputs[i].data(), inputs[i].size()), expected[i]) << "input " << i;
  // An update from 0 over one byte must equal that byte's CRC, which checks every table entry.
  for (int b = 0; b < 256; b++) EXPECT_EQ(crc8_update(0, static_cast<uint8_t>(b)), expected[b]);
}

// Cheshire and Baker's byte stuffing, written block by block: every run of up
// to 254 non-zero bytes is preceded by its length + 1; a zero (or the end)
// closes the run, and a full run of 254 closes itself with code 0xFF.
Bytes referenceCobs(const Bytes& in) {
  // For example, {0x11, 0x00, 0x22} gives 02 11 02 22. A run of 254 bytes is flushed with 0xFF and
  // no zero consumed, so input ending right after such a run gets a final code 01.
  Bytes out, run;
  auto flush = [&](uint8_t code) {
    out.push_back(code);
    out.insert(out.end(), run.begin(), run.end());
    run.clear();
  };
  for (uint8_t b : in) {
    if (b == 0) {
      flush(static_cast<uint8_t>(run.size() + 1));
      continue;
    }
    run.push_back(b);
    if (run.size() == 254) flush(0xFF);
  }
  flush(static_cast<uint8_t>(run.size() + 1));
  return out;
}

// Lengths 0 to 31. The base bytes i*37%255+1 are never zero, so the zeros come only from the
// all-zero input, each single zero position and each adjacent pair.
std::vector<Bytes> codecInputs() {
  std::vector<Bytes> inputs;
  for (size_t len = 0; len <= 31; len++) {
    Bytes base(len);
    for (size_t i = 0; i < len; i++) base[i] = static_cast<uint8_t>(i * 37 % 255 + 1);
    inputs.push_back(base);
    inputs.push_back(Bytes(len, 0));
    for (size_t p = 0; p < len; p++) {
      Bytes z = base;
      z[p] = 0;
      inputs.push_back(z);
      if (p + 1 < len) {  // two zeros side by side
        z[p + 1] = 0;
        inputs.push_back(z);
      }
    }
  }
  // The zero at 300 splits the run into 300 and 299 bytes, each longer than 254, so both need a
  // 0xFF code.
  Bytes longRun(600, 0x55);  // runs past 254 bytes
  longRun[300] = 0;
  inputs.push_back(longRun);
  return inputs;
}

TEST(Cobs, MatchesTheReferenceAndDecodesBack) {
  for (const Bytes& in : codecInputs()) {
    SCOPED_TRACE("length " + std::to_string(in.size()));
    // Room for worst-case growth: one extra code byte per 254 input bytes, plus 2.
    Bytes buf(in.size() + in.size() / 254 + 2, 0xAA);
    std::copy(in.begin(), in.end(), buf.begin());
    size_t n = cobs_encode_inplace(buf.data(), in.size());
    Bytes encoded(buf.begin(), buf.begin() + n);
    ASSERT_EQ(encoded, referenceCobs(in));
    // No zero may remain in the encoding, so a zero can end a frame.
    for (uint8_t b : encoded) ASSERT_NE(b, 0);

    Bytes decoded(encoded.size());
    ASSERT_EQ(cobs_decode(encoded.data(), encoded.size(), decoded.data()), in.size());
    decoded.resize(in.size());
    ASSERT_EQ(decoded, in);
    // The in-place decode leaves the decoded bytes at the start of the buffer.
    ASSERT_EQ(cobs_decode_inplace(encoded.data(), n), in.size());
    ASSERT_TRUE(std::equal(in.begin(), in.end(), encoded.begin()));
  }
}

TEST(Cobs, DecodeRefusesCodesPastTheEnd) {
  // Each case has a code reaching past the data: 05 needs four bytes but has two, 02 has none, 03
  // needs two but has one, and the last has a zero where a code is expected. Decode reports 0 for
  // each.
  const Bytes cases[] = {{0x05, 1, 2}, {0x02}, {0x01, 0x03, 9}, {0x02, 7, 0x00, 1}};
  for (const Bytes& c : cases) {
    Bytes out(c.size() + 4);
    EXPECT_EQ(cobs_decode(c.data(), c.size(), out.data()), 0u);
  }
}

// An inner kind made of two byte queues: what the framing stream writes, and
// what it reads.
struct Wire {
  // Bytes the stream may read, and every byte it writes, whether through put or write.
  std::deque<uint8_t> incoming;
  Bytes written;
  int writes = 0, puts = 0, deletes = 0;
  static aErr get(uint8_t* b, void* ref) {
    auto* w = static_cast<Wire*>(ref);
    // An empty queue answers aErrNotReady, which receive treats as idle.
    if (w->incoming.empty()) return aErrNotReady;
    *b = w->incoming.front();
    w->incoming.pop_front();
    return aErrNone;
  }
  static aErr put(uint8_t b, void* ref) {
    auto* w = static_cast<Wire*>(ref);
    w->puts++;
    w->written.push_back(b);
    return aErrNone;
  }
  static aErr write(const uint8_t* d, uint64_t n, void* ref) {
    auto* w = static_cast<Wire*>(ref);
    w->writes++;
    w->written.insert(w->written.end(), d, d + n);
    return aErrNone;
  }
  static aErr del(void* ref) {
    static_cast<Wire*>(ref)->deletes++;
    // Returns aErrBusy so a test can check that destroying the stream hands back the inner
    // delete's result.
    return aErrBusy;
  }
};

struct Framed {
  Wire wire;
  aStreamRef s = nullptr;
  Framed() {
    // The wire is passed as the reference each callback receives.
    EXPECT_EQ(aStream_CreateCobsEncoding(Wire::get, Wire::put, Wire::write, Wire::del, &wire, &s),
              aErrNone);
  }
  ~Framed() { aStream_Destroy(&s); }
  aErr send(const Bytes& b) { return aStream_Write(s, b.data(), b.size()); }
  void arrive(const Bytes& b) { wire.incoming.insert(wire.incoming.end(), b.begin(), b.end()); }
  // Reads until the wire is drained; returns the bytes delivered and counts the
  // frames refused.
  Bytes receive(int* refused = nullptr) {
    Bytes got;
    int bad = 0;
    for (int idle = 0; idle < 3;) {
      uint8_t b;
      aErr e = aStream_Read(s, &b, 1);
      if (e == aErrNone) got.push_back(b);
      else if (e == aErrPacket) bad++;
      else EXPECT_EQ(e, aErrNotReady);
      idle = (e == aErrNotReady && wire.incoming.empty()) ? idle + 1 : 0;
    }
    if (refused) *refused = bad;
    return got;
  }
};

// Address byte, length byte, then that many data bytes with a zero at every index i%4==1, so the
// framing has to carry zeros.
Bytes packet(uint8_t address, size_t length, uint8_t seed) {
  Bytes p{address, static_cast<uint8_t>(length)};
  for (size_t i = 0; i < length; i++)
    p.push_back(static_cast<uint8_t>((i % 4 == 1) ? 0 : seed + i));  // zeros inside
  return p;
}

// The expected wire frame is the COBS encoding of the packet plus its CRC, followed by a 0
// delimiter.
Bytes frameOf(const Bytes& wire) {
  Bytes body = wire;
  body.push_back(crc8_create(wire.data(), wire.size()));
  Bytes f = referenceCobs(body);
  f.push_back(0);
  return f;
}

TEST(CobsStream, FramesTheShortestPacket) {
  Framed f;
  EXPECT_EQ(f.send({0x02, 0x00}), aErrNone);
  // CRC-8/MAXIM of 02 00 is 0x91 (python3-crcmod).
  EXPECT_EQ(f.wire.written, (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
  EXPECT_EQ(f.wire.writes, 1);
  f.arrive(f.wire.written);
  EXPECT_EQ(f.receive(), (Bytes{0x02, 0x00}));
}

TEST(CobsStream, EveryPacketSizeCrossesUnchanged) {
  Framed tx, rx;
  Bytes all;
  for (size_t len = 0; len <= 27; len++) {
    // Data lengths 0 to 27, each with a distinct even address.
    Bytes p = packet(static_cast<uint8_t>(2 + 2 * len), len, static_cast<uint8_t>(len * 9));
    ASSERT_EQ(tx.send(p), aErrNone);
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(tx.wire.writes, 28);
  // Each frame is data length + 5: 2 header bytes, CRC, one code byte and the delimiter, since
  // bodies this short need exactly one extra code. 28 × 5 + (0 + ... + 27) = 518.
  EXPECT_EQ(tx.wire.written.size(), 28u * 5 + (27 * 28) / 2);  // body + CRC + code + delimiter
  rx.arrive(tx.wire.written);
  int refused = -1;
  EXPECT_EQ(rx.receive(&refused), all);
  EXPECT_EQ(refused, 0);
}

TEST(CobsStream, WriteAssemblesWholePackets) {
  Framed f;
  Bytes p = packet(0x10, 6, 1);
  // Three bytes do not complete the packet its length byte announces, so nothing is sent yet.
  ASSERT_EQ(f.send(Bytes(p.begin(), p.begin() + 3)), aErrNone);
  EXPECT_TRUE(f.wire.written.empty());
  ASSERT_EQ(f.send(Bytes(p.begin() + 3, p.end())), aErrNone);
  EXPECT_EQ(f.wire.written, frameOf(p));

  f.wire.written.clear();
  Bytes two = packet(0x04, 1, 7), second = packet(0x06, 0, 0);
  two.insert(two.end(), second.begin(), second.end());
  two.insert(two.begin(), 0x00);  // a stray byte the assembly refuses is skipped
  ASSERT_EQ(f.send(two), aErrNone);
  Bytes expected = frameOf(packet(0x04, 1, 7));
  Bytes f2 = frameOf(second);
  expected.insert(expected.end(), f2.begin(), f2.end());
  EXPECT_EQ(f.wire.written, expected);
}

// 28 data bytes need a 33-byte frame: the packet is dropped, reported, and the
// packets around it still go out.
TEST(CobsStream, DropsAPacketTooLongForAFrame) {
  Framed f;
  Bytes block = packet(0x08, 28, 3);
  Bytes after = packet(0x0A, 2, 5);
  block.insert(block.end(), after.begin(), after.end());
  // The long packet makes the write return aErrSize, yet the packet after it is still framed.
  EXPECT_EQ(f.send(block), aErrSize);
  EXPECT_EQ(f.wire.written, frameOf(after));
  f.wire.written.clear();
  EXPECT_EQ(f.send(packet(0x0C, 27, 1)), aErrNone);
  // 27 data bytes give 27 + 5 = 32 bytes, the largest frame accepted.
  EXPECT_EQ(f.wire.written.size(), 32u);
}

TEST(CobsStream, RefusesDamagedFrames) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  Bytes p = packet(0x04, 3, 0x41);
  Bytes badCrc = p;
  badCrc.push_back(static_cast<uint8_t>(crc8_create(p.data(), p.size()) ^ 0x01));
  // The CRC is computed over the wrong body, so only the length check can reject the frame.
  Bytes badLength = {0x04, 0x05, 0x41};  // says 5 data bytes, carries 1
  badLength.push_back(crc8_create(badLength.data(), badLength.size()));
  auto wrap = [](Bytes body) {
    Bytes fr = referenceCobs(body);
    fr.push_back(0);
    return fr;
  };
  // 40 nonzero bytes then a delimiter.
  Bytes overlong(40, 0x33);
  overlong.push_back(0);
  const std::vector<Case> cases = {
      {"CRC byte altered", wrap(badCrc)},
      {"length byte does not match", wrap(badLength)},
      {"frame longer than any packet's", overlong},
      {"code byte pointing past the end", {0x09, 0x04, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f;
    f.arrive(c.frame);
    f.arrive({0x00, 0x00});  // empty frames are ignored
    Bytes good = packet(0x06, 2, 9);
    f.arrive(frameOf(good));
    int refused = 0;
    // Exactly one refusal per case: the double delimiter forms empty frames that are not counted,
    // and the good frame after it arrives whole.
    EXPECT_EQ(f.receive(&refused), good);
    EXPECT_EQ(refused, 1);
  }
}

// A frame with any one bit flipped in any byte (delimiter included) never
// delivers a packet other than the one sent, and the next good frame is
// delivered intact.
TEST(CobsStream, RejectsAFrameWithAnyBitFlipped) {
  // Packets of 2, 7 and 29 bytes give frames of 5, 10 and 32 bytes, which is where the 8 × 47
  // count below comes from.
  const Bytes sent[] = {packet(0x02, 0, 0), packet(0x20, 5, 0x80), packet(0xFE, 27, 0x11)};
  Bytes next = packet(0x30, 4, 0x22);
  int flips = 0;
  for (const Bytes& p : sent) {
    Bytes frame = frameOf(p);
    for (size_t i = 0; i < frame.size(); i++) {
      for (int bit = 0; bit < 8; bit++) {
        SCOPED_TRACE("packet length " + std::to_string(p.size()) + " byte " + std::to_string(i) +
                     " bit " + std::to_string(bit));
        Bytes damaged = frame;
        damaged[i] ^= static_cast<uint8_t>(1 << bit);
        Framed f;
        f.arrive(damaged);
        // If the flipped byte was the delimiter, the frame runs on; an extra zero ends it so the
        // next frame starts clean.
        if (i + 1 == frame.size()) f.arrive({0x00});  // a lost delimiter merges with noise
        f.arrive(frameOf(next));
        // Only next may come out, so a damaged frame must deliver nothing at all.
        EXPECT_EQ(f.receive(), next);
        flips++;
      }
    }
  }
  EXPECT_EQ(flips, 8 * (5 + 10 + 32));
}

TEST(CobsStream, PutPassesThroughAndDeleteClosesTheInnerKind) {
  Wire wire;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateCobsEncoding(Wire::get, Wire::put, Wire::write, Wire::del, &wire, &s),
            aErrNone);
  // A single-byte write goes straight to the inner put, with no framing, CRC or delimiter.
  const uint8_t one = 0x7E;
  EXPECT_EQ(aStream_Write(s, &one, 1), aErrNone);
  EXPECT_EQ(wire.written, Bytes{0x7E});
  EXPECT_EQ(wire.puts, 1);
  EXPECT_EQ(aStream_Destroy(&s), aErrBusy);  // the inner delete's result
  EXPECT_EQ(wire.deletes, 1);
  // Without a place to store the new stream, creation fails with aErrParam.
  EXPECT_EQ(aStream_CreateCobsEncoding(Wire::get, Wire::put, Wire::write, Wire::del, &wire,
                                       nullptr),
            aErrParam);
}

}  // namespace
