// Loading, checking and patching BIRD firmware files made by the test builder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "Log.h"

using birdtest::BirdBuilder;
using birdtest::Bytes;

namespace {

// Fixture that gives each test a fresh temporary directory for the files it writes, and sends the
// log output of the BirdFile package into a temporary file so that tests can search the messages a
// load produced.
class BirdFileTest : public testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal. The output is set before the package is activated so that every BirdFile
  // message lands in the temporary file.
  void SetUp() override {
    char tmpl[] = "/tmp/bird_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logFile = tmpfile();
    ASSERT_NE(logFile, nullptr);
    Log::SetOutput(logFile);
    Log::ActivatePackage(DEBUG_BirdFile);
  }
  // Steps run in the reverse order of SetUp: logging is deactivated and detached before fclose, so
  // no later message is written to a closed FILE. The directory path is wrapped in single quotes
  // for the shell.
  void TearDown() override {
    Log::DeactivatePackage(DEBUG_BirdFile);
    Log::SetOutput(nullptr);
    fclose(logFile);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  // Writes the bytes under the test directory and returns the path even if the write failed;
  // EXPECT is used because ASSERT cannot return from a function that has a value. Repeated calls
  // with the default name overwrite the same file.
  std::string Write(const Bytes& bytes, const std::string& name = "f.bird") {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(BirdBuilder::WriteBytes(path, bytes));
    return path;
  }
  // Writes whatever the builder serialises with Build().
  std::string Write(const BirdBuilder& b) { return Write(b.Build()); }

  // Flushes first so buffered writes reach the file, then rewinds and reads everything. Each call
  // returns the whole log of the test so far, including messages from earlier loop cases.
  std::string LogText() {
    fflush(logFile);
    std::string text;
    rewind(logFile);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, logFile)) > 0) text.append(buf, n);
    return text;
  }
  // Plain substring search, so a prefix such as "BIRDFILE: Loading File" matches whatever path
  // follows it.
  bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

  // Temporary directory made by SetUp and removed by TearDown.
  std::string dir;
  FILE* logFile = nullptr;
};

// Counting bytes that wrap modulo 256 through the uint8_t cast; for example, Seq(3, 0xFE) gives FE
// FF 00.
Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i);
  return b;
}

// Eight blocks in this order: loader, firmware with flags 5, a raw type-3 block, serial offsets,
// descriptor, entry address, an empty type-31 block with flags 7, and a second firmware block with
// flags 1. The type, flag and length tables in LoadsBlocksInFileOrder follow this order.
BirdBuilder Typical() {
  BirdBuilder b;
  b.Loader(0x10000000, Seq(20, 0x40))
      .Firmware(0x00004000, Seq(100), 5)
      .Block(3, 0, {9, 9})
      .SerialOffsets(0x4010, 0)
      .Descriptor(1234, "2.12.3", 0x40F5849A, "Saffiron")
      .EntryAddress(0x20000400)
      .Block(31, 7, {})
      .Firmware(0x00008000, Seq(8, 0x80), 1);
  return b;
}

}  // namespace

// VerifyFile looks only at the first six bytes: the signature and two nonzero version bytes. What
// follows need not be a zlib stream, as the cases "valid header, no zlib" and "header only" show.
// Five bytes or none fail.
TEST_F(BirdFileTest, VerifyFileReadsOnlyTheHeader) {
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"valid header, no zlib", {'b', 'i', 'r', 'd', 1, 1, 0xde, 0xad}, true},
      {"header only", {'b', 'i', 'r', 'd', 1, 1}, true},
      {"second version byte zero", {'b', 'i', 'r', 'd', 1, 0, 0x78}, false},
      {"first version byte zero", {'b', 'i', 'r', 'd', 0, 1, 0x78}, false},
      {"wrong signature", {'B', 'i', 'r', 'd', 1, 1, 0x78}, false},
      {"five bytes", {'b', 'i', 'r', 'd', 1}, false},
      {"empty", {}, false},
  };
  // Every case is written to the same default file name, each write replacing the last.
  for (const auto& c : cases)
    EXPECT_EQ(BirdFile::VerifyFile(Write(c.bytes)), c.ok) << c.name;
  EXPECT_TRUE(BirdFile::VerifyFile(Write(Typical())));

  // A missing file returns false instead of throwing, and the open error is logged with the path
  // in quotes.
  EXPECT_FALSE(BirdFile::VerifyFile(dir + "/missing.bird"));
  EXPECT_TRUE(Logged("BIRDFILE: Error - cannot open bird file: '" + dir + "/missing.bird'\n"));
}

TEST_F(BirdFileTest, LoadsBlocksInFileOrder) {
  BirdBuilder b = Typical();
  BirdFile f(Write(b));
  // The uncompressed block list the builder made, which Data() must reproduce byte for byte.
  Bytes list = b.BlockList();

  EXPECT_EQ(f.Path(), dir + "/f.bird");
  // The signature is the header bytes 'b','i','r','d' read most significant first, and the format
  // version is the two version bytes 1 and 1.
  EXPECT_EQ(f.Signature(), 0x62697264u);
  EXPECT_EQ(f.FormatVersion(), 0x0101);
  EXPECT_EQ(f.BlockCount(), 8u);
  // ASSERT so that memcmp never reads past a shorter buffer.
  ASSERT_EQ(f.DataSize(), list.size());
  EXPECT_EQ(memcmp(f.Data(), list.data(), list.size()), 0);
  // The checksum is the last four bytes of the block list, read with GetInt.
  EXPECT_EQ(f.Checksum(), BirdFile::GetInt(list.data() + list.size() - 4));

  const auto& blocks = f.Blocks();
  ASSERT_EQ(blocks.size(), 8u);
  const uint8_t types[] = {0, 1, 3, 2, 4, 5, 31, 1};
  const uint8_t flags[] = {0, 5, 0, 0, 0, 0, 7, 1};
  // Loader and firmware lengths include four address bytes: 24 = 4 + 20 and 104 = 4 + 100, and 12
  // = 4 + 8. The serial offsets block holds two 4-byte values (8). Only loader and firmware blocks
  // get a nonzero address.
  const uint32_t lengths[] = {24, 104, 2, 8, 64, 4, 0, 12};
  const uint32_t addresses[] = {0x10000000, 0x4000, 0, 0, 0, 0, 0, 0x8000};
  for (size_t i = 0; i < blocks.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].type, types[i]);
    EXPECT_EQ(blocks[i].flags, flags[i]);
    EXPECT_EQ(blocks[i].length, lengths[i]);
    EXPECT_EQ(blocks[i].address, addresses[i]);
    // Each block's data pointer must lie inside the loaded buffer, along with its whole length.
    EXPECT_GE(blocks[i].data, f.Data());
    EXPECT_LE(blocks[i].data + blocks[i].length, f.Data() + f.DataSize());
  }
  // Data of loader and firmware blocks includes the address bytes.
  EXPECT_EQ(BirdFile::GetInt(blocks[1].data), 0x4000u);
  // Payload() skips the four address bytes, so PayloadSize() is 104 - 4 = 100.
  EXPECT_EQ(Bytes(blocks[1].Payload(), blocks[1].Payload() + blocks[1].PayloadSize()), Seq(100));
  // The entry block holds 0x20000400 in its data, while its address field stays 0 as the table
  // above expects.
  EXPECT_EQ(BirdFile::GetInt(blocks[5].data), 0x20000400u);

  // FindBlocks returns matches in file order, and an absent type gives an empty result.
  auto firmware = f.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[0].address, 0x4000u);
  EXPECT_EQ(firmware[1].address, 0x8000u);
  EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_LOADER).size(), 1u);
  EXPECT_TRUE(f.FindBlocks(6).empty());

  EXPECT_TRUE(f.HasSerialOffsets());
  EXPECT_EQ(f.SerialNumberOffset(), 0x4010u);
  EXPECT_EQ(f.DescriptorOffset(), 0u);

  std::string log = LogText();
  EXPECT_NE(log.find("BIRDFILE: Loading File [" + dir + "/f.bird]\n"), std::string::npos);
  // The log line for block 1 shows its type, flags and length.
  EXPECT_NE(log.find("BIRDFILE:\t\t File reports 8 blocks\n"), std::string::npos);
  EXPECT_NE(log.find("BIRDFILE:\t\t 01   05   104\n"), std::string::npos);
  EXPECT_NE(log.find("BIRDFILE:\t\t \t[Saffiron        ]\n"), std::string::npos);
  // Offsets are logged in decimal: 0x4010 is 16400.
  EXPECT_NE(log.find("BIRDFILE: Offsets: Serial number: 16400, Descriptor: 0\n"),
            std::string::npos);
  // A well-formed file must log no framing mismatch.
  EXPECT_EQ(log.find("mismatch"), std::string::npos);
}

// DescriptorFields writes raw text fields, so parsing can be tested with odd contents. Only the
// first descriptor block counts, which is why "Other" from the second one is rejected.
TEST_F(BirdFileTest, DescriptorReaders) {
  BirdFile f(Write(BirdBuilder()
                       .DescriptorFields("1234", "1.2.3 beta", "00001234zz", "ABCD")
                       .DescriptorFields("99", "9.9.9", "FFFFFFFF", "Other")));
  // The build is parsed as decimal. The version ends at the space, leaving "1.2.3". The serial
  // number is read as hex up to the first non-hex character, so "00001234zz" gives 0x1234.
  EXPECT_EQ(f.GetBuild(), 1234u);
  EXPECT_EQ(f.GetVersion(), "1.2.3");
  EXPECT_EQ(f.GetSerialNumber(), 0x1234u);
  EXPECT_TRUE(f.ValidateSerialNumber(0x1234));
  EXPECT_FALSE(f.ValidateSerialNumber(0xFFFFFFFF));
  // ValidateModel accepts a prefix of the stored model and the model itself, but not a longer
  // name.
  EXPECT_TRUE(f.ValidateModel("AB"));
  EXPECT_TRUE(f.ValidateModel("ABCD"));
  EXPECT_FALSE(f.ValidateModel("ABCDE"));
  EXPECT_FALSE(f.ValidateModel("Other"));
  EXPECT_TRUE(Logged("Model matches model number ([ABCD] == [ABCDE])\n"));

  // Only 15 characters of the build and version fields count.
  BirdFile wide(Write(BirdBuilder().DescriptorFields("0000000000000123", "abcdefghijklmnop",
                                                     "123456789", "Model With Blanks")));
  // Only the first 15 characters count, so "000000000000012" gives 12. The serial number takes at
  // most 8 hex digits, so "123456789" gives 0x12345678.
  EXPECT_EQ(wide.GetBuild(), 12u);
  EXPECT_EQ(wide.GetVersion(), "abcdefghijklmno");
  EXPECT_EQ(wide.GetSerialNumber(), 0x12345678u);
  EXPECT_TRUE(wide.ValidateModel("Model With Blank"));

  // Without a descriptor block, every reader gives zero or an empty string, and even an empty
  // model is rejected.
  BirdFile none(Write(BirdBuilder().Firmware(0, Seq(4))));
  EXPECT_EQ(none.GetBuild(), 0u);
  EXPECT_EQ(none.GetVersion(), "");
  EXPECT_EQ(none.GetSerialNumber(), 0u);
  EXPECT_FALSE(none.ValidateModel(""));
  EXPECT_FALSE(none.HasSerialOffsets());

  // A descriptor block shorter than 64 bytes reads only its own bytes.
  BirdFile shortDesc(Write(BirdBuilder().Block(4, 0, {'4', '2'}).Firmware(0, {'7', '7'})));
  EXPECT_EQ(shortDesc.GetBuild(), 42u);
  EXPECT_EQ(shortDesc.GetVersion(), "");
  EXPECT_EQ(shortDesc.GetSerialNumber(), 0u);
}

// Every failure throws the same runtime_error text, so the log line is the only way to tell the
// causes apart.
TEST_F(BirdFileTest, UnreadableFilesFailToLoad) {
  Bytes valid = Typical().Build();
  // Cutting five bytes from the end leaves the zlib stream incomplete.
  Bytes truncated(valid.begin(), valid.end() - 5);
  Bytes garbage = {'b', 'i', 'r', 'd', 1, 1, 1, 2, 3, 4, 5, 6};
  // Only six header bytes: there is no stream at all, so the test checks just that loading began.
  Bytes headerOnly = {'b', 'i', 'r', 'd', 1, 1};
  const struct {
    const char* name;
    Bytes bytes;
    const char* log;
  } cases[] = {
      {"cut zlib stream", truncated, "BIRDFILE: Error (-3) decompressing bird file.\n"},
      {"not zlib", garbage, "BIRDFILE: Error (-3) decompressing bird file.\n"},
      {"six bytes", headerOnly, "BIRDFILE: Loading File"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.bytes);
    // try/catch instead of EXPECT_THROW so that the exception text can be compared too;
    // ADD_FAILURE fires if the constructor returns normally.
    try {
      BirdFile bad(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
    EXPECT_TRUE(Logged(c.log));
  }
  EXPECT_THROW(BirdFile{dir + "/missing.bird"}, std::runtime_error);
  EXPECT_TRUE(Logged("BIRDFILE: BIRD file not found [" + dir + "/missing.bird]\n"));
  // A directory passes the existence check but still fails to load.
  EXPECT_THROW(BirdFile{dir}, std::runtime_error);  // a directory is not a file
  // A default-constructed BirdFile has no path; Load reports false instead of throwing.
  BirdFile empty;
  EXPECT_FALSE(empty.Load());
}

// The inflated size may be at most 8 times the compressed size. Bytes after
// the end of the zlib stream count as compressed size but are never inflated,
// which places the limit exactly.
TEST_F(BirdFileTest, InflateLimitIsEightTimesTheCompressedSize) {
  // 4000 zero bytes compress well below 512 bytes, and the zero padding up to 4096 sets the
  // inflated size to exactly 4096.
  Bytes list = BirdBuilder().Firmware(0, Bytes(4000, 0)).BlockList();
  list.resize(4096, 0);  // a multiple of 8; the tail parses as a size mismatch
  Bytes packed = BirdBuilder::Compress(list);
  ASSERT_LT(packed.size(), 4096u / 8);

  // Builds the header, then the packed stream, then 0xAA filler, so the file holds exactly
  // compressedSize bytes after the header. The ASSERT above ensures the resize only pads and never
  // cuts the stream.
  auto file = [&](size_t compressedSize) {
    Bytes f = {'b', 'i', 'r', 'd', 1, 1};
    f.insert(f.end(), packed.begin(), packed.end());
    f.resize(6 + compressedSize, 0xAA);
    return f;
  };
  // 512 compressed bytes allow 8 × 512 = 4096 inflated bytes, exactly the list size, so the load
  // succeeds.
  BirdFile atLimit(Write(file(4096 / 8)));
  EXPECT_EQ(atLimit.DataSize(), 4096u);

  // One byte less allows only 4088 bytes, fewer than the 4096 the stream holds, so the load
  // throws.
  EXPECT_THROW(BirdFile{Write(file(4096 / 8 - 1))}, std::runtime_error);
  EXPECT_TRUE(Logged("BIRDFILE: Error (-5) decompressing bird file.\n"));

  // A real bomb: a megabyte of zeros in a few hundred bytes.
  BirdBuilder bomb;
  bomb.Firmware(0, Bytes(1 << 20, 0));
  // VerifyFile still passes because it reads only the header; the full load throws because a
  // megabyte exceeds eight times the small compressed size.
  EXPECT_TRUE(BirdFile::VerifyFile(Write(bomb.Build())));
  EXPECT_THROW(BirdFile{Write(bomb.Build())}, std::runtime_error);
}

// A wrong announced count or a missing or short checksum is logged but does not stop the load. The
// blocks actually parsed are kept, and BlockCount reports those, not the announced number.
TEST_F(BirdFileTest, FramingMismatchesStillLoad) {
  struct Case {
    const char* name;
    BirdBuilder builder;
    size_t blocks;
    const char* log;
  };
  Case cases[] = {
      {"announces 3, holds 2",
       BirdBuilder().Firmware(0x100, Seq(4)).Descriptor(1, "1.0.0", 1, "M").AnnouncedCount(3), 2,
       "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"},
      {"announces 1, holds 2", BirdBuilder().Firmware(0x100, Seq(4)).Block(9, 0, {}).AnnouncedCount(1),
       2, "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 1)\n"},
      {"no checksum", BirdBuilder().Firmware(0x100, Seq(4)).OmitChecksum(), 1,
       "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
      {"checksum cut to 2 bytes", BirdBuilder().Firmware(0x100, Seq(4)).OmitChecksum().Trailing({1, 2}),
       1, "BIRDFILE: Block parsing mismatch in data size. (-2 bytes remaining)\n"},
      {"empty block list", BirdBuilder().OmitChecksum().AnnouncedCount(0), 0,
       "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BirdFile f(Write(c.builder));
    // Counts blocks of the three types these cases use, so the total must equal the blocks
    // actually present.
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() + f.FindBlocks(4).size() +
                  f.FindBlocks(9).size(),
              c.blocks);
    EXPECT_EQ(f.BlockCount(), c.blocks);
    EXPECT_TRUE(Logged(c.log));
  }
  // A block list too short to hold even its count.
  BirdFile tiny(Write(BirdBuilder::Wrap({0, 0})));
  EXPECT_EQ(tiny.BlockCount(), 0u);
  EXPECT_TRUE(tiny.Blocks().empty());
}

TEST_F(BirdFileTest, BlockRunningPastTheEndEndsTheScan) {
  // One length just overruns the data, and the others are large enough that adding them to an
  // offset in 32 bits would wrap. Each must end the scan right after the first firmware block.
  const uint32_t lengths[] = {100, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFB};
  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    BirdBuilder b;
    b.Firmware(0x100, Seq(8)).BlockWithLength(1, length, Seq(10)).Descriptor(7, "1.0.0", 2, "M");
    BirdFile f(Write(b));
    ASSERT_EQ(f.Blocks().size(), 1u);
    EXPECT_EQ(f.Blocks()[0].address, 0x100u);
    EXPECT_EQ(f.BlockCount(), 1u);
    // The scan stopped before the checksum, so it stays 0.
    EXPECT_EQ(f.Checksum(), 0u);  // never read
    EXPECT_EQ(f.GetBuild(), 0u);  // the descriptor after the bad block is not seen
    // The descriptor and any later blocks are never seen, so no serial number can be patched.
    EXPECT_FALSE(f.ReplaceSerialNumber(5));
  }
  // A firmware block too short for its address has no address and no payload.
  BirdFile f(Write(BirdBuilder().Block(1, 0, {1, 2}).SerialOffsets(0x102, 0)));
  ASSERT_EQ(f.Blocks().size(), 2u);
  EXPECT_EQ(f.Blocks()[0].address, 0u);
  EXPECT_EQ(f.Blocks()[0].PayloadSize(), 0u);
  // True even though no block covers 0x102, just as "serial outside every block" is true below.
  // Decoding leaves the two short bytes unchanged.
  EXPECT_TRUE(f.ReplaceSerialNumber(0x11223344));
  EXPECT_TRUE(f.DecodeFirmwareBlocks(std::array<uint32_t, 4>{1, 2, 3, 4}.data()));
  EXPECT_EQ(f.Blocks()[0].data[0], 1);
  EXPECT_EQ(f.Blocks()[0].data[1], 2);
}

TEST_F(BirdFileTest, ReplaceSerialNumberPatchesInsideBlocksOnly) {
  // Firmware at 0x1000 with 64 payload bytes; the descriptor string holds
  // UTF-16LE characters whose high bytes must survive.
  Bytes image(64, 0xEE);
  // Odd bytes of the descriptor area get distinct values that the patch must keep.
  for (int i = 0; i < 8; i++) image[0x20 + 2 * i + 1] = uint8_t(0xA0 + i);
  struct Case {
    const char* name;
    uint32_t serialOffset, descriptorOffset;
    bool result;
    bool serialWritten, descriptorWritten;
  } cases[] = {
      {"both inside", 0x1008, 0x1020, true, true, true},
      {"serial only", 0x1008, 0, true, true, false},
      {"descriptor only", 0, 0x1020, true, false, true},
      {"serial outside every block", 0x9000, 0, true, false, false},
      {"serial word straddles the end", 0x103E, 0, true, false, false},
      {"serial word ends at the end", 0x103C, 0, true, true, false},
      {"descriptor straddles the end", 0, 0x1031, false, false, false},
      {"descriptor before the block", 0, 0x0FFF, false, false, false},
      {"both zero", 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BirdBuilder b;
    b.Firmware(0x1000, image).SerialOffsets(c.serialOffset, c.descriptorOffset);
    BirdFile f(Write(b));
    // Snapshot of the whole buffer, so the test also proves no byte outside the patch changed.
    Bytes before(f.Data(), f.Data() + f.DataSize());
    EXPECT_EQ(f.ReplaceSerialNumber(0x40F5849A), c.result);

    Bytes expected = before;
    // Points into the expected copy at the same block: the block's offset from Data(), plus four
    // address bytes.
    uint8_t* payload = expected.data() + (f.Blocks()[0].data - f.Data()) + 4;
    if (c.serialWritten) {
      const uint8_t le[] = {0x9A, 0x84, 0xF5, 0x40};
      memcpy(payload + (c.serialOffset - 0x1000), le, 4);
    }
    if (c.descriptorWritten)
      for (int i = 0; i < 8; i++) payload[0x20 + 2 * i] = uint8_t("40F5849A"[i]);
    EXPECT_EQ(Bytes(f.Data(), f.Data() + f.DataSize()), expected);
  }
  // The old value is read from the 0xEE bytes at the serial offset before being replaced.
  EXPECT_TRUE(Logged("BIRDFILE: updating serial number from EEEEEEEE ==> 40F5849A\n"));

  // No firmware block at all.
  BirdFile noFirmware(Write(BirdBuilder().Loader(0x1000, image).SerialOffsets(0x1008, 0x1020)));
  EXPECT_FALSE(noFirmware.ReplaceSerialNumber(1));
}

TEST_F(BirdFileTest, ReplaceSerialNumberAcrossBlocksAndAtTheTopOfMemory) {
  BirdBuilder b;
  // The top block covers 0xFFFFFFF0 to the very end of the 32-bit space; the serial offset falls
  // in the second block, 4 bytes into its payload.
  b.Firmware(0xFFFFFFF0, Seq(16)).Firmware(0x2000, Seq(32)).SerialOffsets(0x2004, 0xFFFFFFF0);
  BirdFile f(Write(b));
  EXPECT_TRUE(f.ReplaceSerialNumber(0x0000ABCD));
  const auto blocks = f.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const uint8_t* top = blocks[0].Payload();
  const uint8_t* low = blocks[1].Payload();
  // Little-endian 0x0000ABCD, with the neighbouring Seq bytes 3 and 8 untouched.
  EXPECT_EQ(Bytes(low + 4, low + 8), (Bytes{0xCD, 0xAB, 0x00, 0x00}));
  EXPECT_EQ(low[3], 3);
  EXPECT_EQ(low[8], 8);
  const char* digits = "0000ABCD";
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(top[2 * i], uint8_t(digits[i]));
    EXPECT_EQ(top[2 * i + 1], 2 * i + 1);
  }
  // A descriptor string that would run past 0xFFFFFFFF is never written.
  BirdFile wrap(Write(BirdBuilder().Firmware(0xFFFFFFF0, Seq(16)).SerialOffsets(0, 0xFFFFFFF8)));
  EXPECT_FALSE(wrap.ReplaceSerialNumber(1));
}

TEST_F(BirdFileTest, DecodeFirmwareBlocks) {
  // With a zero key, each output byte is its input byte XOR the previous output: 11, 22^11=33,
  // 44^33=77, 88^77=FF, 0F^FF=F0.
  Bytes c = {0x11, 0x22, 0x44, 0x88, 0x0F};
  BirdBuilder b;
  b.Loader(0x500, c).Firmware(0x1000, c).Firmware(0x2000, c);
  BirdFile f(Write(b));
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_TRUE(f.DecodeFirmwareBlocks(zero));
  const Bytes prefix = {0x11, 0x33, 0x77, 0xFF, 0xF0};
  for (const auto& block : f.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    EXPECT_EQ(BirdFile::GetInt(block.data), block.address);  // address bytes untouched
    EXPECT_EQ(Bytes(block.Payload(), block.Payload() + block.PayloadSize()), prefix);
  }
  // Loader blocks are not decoded.
  const auto loader = f.FindBlocks(BirdFile::BLOCK_LOADER)[0];
  EXPECT_EQ(Bytes(loader.Payload(), loader.Payload() + loader.PayloadSize()), c);

  // A real key: the key stream is the words' bytes, most significant first,
  // repeating every 16 bytes. Scrambling with the builder must undo exactly.
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
  Bytes image = BirdBuilder::Random(1000, 7);
  BirdFile g(Write(BirdBuilder().Firmware(0, BirdBuilder::Scramble(image, key))));
  // The builder's Scramble with the same key must be undone exactly.
  EXPECT_TRUE(g.DecodeFirmwareBlocks(key));
  const auto fw = g.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_EQ(Bytes(fw.Payload(), fw.Payload() + fw.PayloadSize()), image);

  // First bytes by hand: P0 ^ K0, then P1 ^ K1 ^ new P0.
  BirdFile h(Write(BirdBuilder().Firmware(0, {0x00, 0x00, 0xFF})));
  h.DecodeFirmwareBlocks(key);
  const uint8_t* p = h.Blocks()[0].Payload();
  EXPECT_EQ(p[0], 0x01);
  EXPECT_EQ(p[1], 0x23 ^ 0x01);
  // The key bytes are 01, 23, 45 from the first word. The new P1 is 0x23 ^ 0x01 = 0x22, so P2 =
  // 0xFF ^ 0x45 ^ 0x22.
  EXPECT_EQ(p[2], 0xFF ^ 0x45 ^ 0x22);
}

TEST_F(BirdFileTest, DumpBlocksPrintsHexAndText) {
  Bytes data = Seq(52, 'A' - 4);  // 4 address bytes then 'A'...
  // Only the firmware block is dumped; the type-0 block after it must not appear.
  BirdFile f(Write(BirdBuilder().Block(1, 0, data).Block(0, 0, {1})));
  testing::internal::CaptureStdout();
  // The dump goes to stdout, and from the expected text it covers the whole block data including
  // its address bytes. It prints 50 bytes per row under a decimal 6-digit offset, and then the
  // same bytes as text with unprintable bytes shown as spaces.
  EXPECT_TRUE(f.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
  std::string out = testing::internal::GetCapturedStdout();

  std::string expected = "BIRDFILE: BLOCK DUMP [" + f.Path() + "]\n";
  expected += " \r\n000000: ";
  std::string text;
  for (int i = 0; i < 50; i++) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02X ", data[i]);
    expected += hex;
    text += isprint(data[i]) ? char(data[i]) : ' ';
  }
  // The last row holds the remaining 2 of 52 bytes at offset 50.
  expected += " " + text + "\r\n000050: 6F 70  op\n\n";
  EXPECT_EQ(out, expected);
}

TEST_F(BirdFileTest, CopiesAndMovesKeepTheirOwnData) {
  BirdFile original(Write(BirdBuilder().Firmware(0x1000, Bytes(16, 0)).SerialOffsets(0x1000, 0)));
  // Copying duplicates the buffer, and the copy's block pointers refer to its own data, so
  // patching the copy leaves the original at zero.
  BirdFile copy = original;
  EXPECT_TRUE(copy.ReplaceSerialNumber(0xAABBCCDD));
  EXPECT_EQ(original.Blocks()[0].Payload()[0], 0);
  // 0xAABBCCDD stored little-endian puts 0xDD first.
  EXPECT_EQ(copy.Blocks()[0].Payload()[0], 0xDD);
  EXPECT_NE(copy.Blocks()[0].data, original.Blocks()[0].data);

  const uint8_t* data = copy.Data();
  // Moving keeps the same buffer address and leaves the source with no blocks.
  BirdFile moved(std::move(copy));
  EXPECT_EQ(moved.Data(), data);
  EXPECT_EQ(moved.Blocks()[0].Payload()[0], 0xDD);
  EXPECT_TRUE(copy.Blocks().empty());  // NOLINT: moved-from state is defined as empty

  BirdFile assigned;
  assigned = std::move(moved);
  // Block pointers survive move assignment and still point into the same buffer.
  EXPECT_EQ(assigned.Blocks()[0].data, data + 9);  // after the count and the block header
  EXPECT_TRUE(assigned.HasSerialOffsets());
}

// The birdtool program makes test firmware for other tests; check that what
// it writes loads and decodes back to what was asked for.
TEST_F(BirdFileTest, BirdtoolWritesLoadableFiles) {
  // BINARY_DIR comes from the build; the test is skipped instead of failing when the tool is
  // missing.
  std::string tool = std::string(BINARY_DIR) + "/tools/birdtool/birdtool";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "birdtool not built: " << tool;
  Bytes image = Seq(300);
  ASSERT_TRUE(BirdBuilder::WriteBytes(dir + "/image.bin", image));
  std::string out = dir + "/t.bird";
  // Asks for a 2048-byte random loader, firmware at 0x4000 with flags 3 from the image, 16 zero
  // bytes at 0x9000, and firmware scrambled with the key used below.
  std::string cmd = tool + " -o " + out +
                    " --serial 40F5849A --model Brin --build 1300 --version 2.15.1"
                    " --loader 0x10000000:random:2k --firmware 0x4000/3:" + dir + "/image.bin" +
                    " --firmware 0x9000:zero:16 --serial-offsets 0x4010:0x4020 --entry 0x20000400"
                    " --scramble 01234567:89ABCDEF:DEADBEEF:0BADF00D";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  BirdFile f(out);
  EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
  EXPECT_EQ(f.GetBuild(), 1300u);
  EXPECT_EQ(f.GetVersion(), "2.15.1");
  EXPECT_TRUE(f.ValidateModel("Brin"));
  EXPECT_EQ(f.SerialNumberOffset(), 0x4010u);
  EXPECT_EQ(f.DescriptorOffset(), 0x4020u);
  EXPECT_EQ(BirdFile::GetInt(f.FindBlocks(BirdFile::BLOCK_ENTRY_ADDRESS).at(0).data), 0x20000400u);
  auto loader = f.FindBlocks(BirdFile::BLOCK_LOADER);
  ASSERT_EQ(loader.size(), 1u);
  EXPECT_EQ(loader[0].address, 0x10000000u);
  EXPECT_EQ(loader[0].PayloadSize(), 2048u);

  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
  // The same key as --scramble, so the payloads must come back as the image and the zeros.
  f.DecodeFirmwareBlocks(key);
  auto fw = f.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 2u);
  EXPECT_EQ(fw[0].address, 0x4000u);
  EXPECT_EQ(fw[0].flags, 3);
  EXPECT_EQ(Bytes(fw[0].Payload(), fw[0].Payload() + fw[0].PayloadSize()), image);
  EXPECT_EQ(Bytes(fw[1].Payload(), fw[1].Payload() + fw[1].PayloadSize()), Bytes(16, 0));

  // An unparsable --firmware argument must make the tool exit with a nonzero status.
  EXPECT_NE(system((tool + " --firmware nonsense -o " + out + " 2>/dev/null").c_str()), 0);
}
