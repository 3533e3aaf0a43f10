// Parts of the update-server tool on their own: reading BIRD files in pieces,
// build replies produced piece by piece, the ready-reply cache and the
// escaping of logged text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "BirdBuilder.h"
#include "BirdFile.h"
#include "BirdScan.h"
#include "BuildReply.h"
#include "Diagnostics.h"
#include "HTTPRequest.h"
#include "Protocol.h"
#include "ReplyCache.h"

namespace {

namespace fs = std::filesystem;
using birdtest::BirdBuilder;
using birdtest::Bytes;

// Each process gets its own temporary directory, so test runs in parallel do not collide; TearDown
// removes it with everything in it.
class ServerParts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_server_parts_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes under the fixture directory, records a failure if they could not be written,
  // and returns the full path.
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(BirdBuilder::WriteBytes(path, bytes));
    return path;
  }

  // The entry the repository would make for the file as it is now.
  static BuildEntry entry_for(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    BuildEntry e;
    e.path = path;
    e.size = uint64_t(st.st_size);
    // Nanosecond modification time, seconds × 10^9 plus nanoseconds: 2 s and 5 ns give 2000000005.
    // Together with size and inode it identifies this exact version of the file.
    e.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.inode = st.st_ino;
    return e;
  }

  static std::string expected_body(const Bytes& file) {
    size_t n = 0;
    // n receives the encoded length, which is used instead of searching the text for its end.
    std::unique_ptr<char[]> text(base64_encode(file.data(), file.size(), &n));
    // Body layout: "ok\n", the base64 text, then "\n", so the body is 4 bytes longer than the
    // encoding.
    return "ok\n" + std::string(text.get(), n) + "\n";
  }

  fs::path dir_;
};

bool scan(const std::string& path, BirdSummary& out, std::string& why) {
  // A failed open gives false with why left empty. The descriptor is closed whether or not the
  // scan succeeds.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ScanBirdFile(fd, out, why);
  if (fd >= 0) close(fd);
  return ok;
}

TEST_F(ServerParts, ScansFilesInPiecesAsTheUpdaterReadsThemWhole) {
  // A 64-byte descriptor of spaces with the fields copied over its front, for blocks built by hand
  // rather than through Descriptor().
  Bytes descriptor(64, ' ');
  const std::string fields = "1234            1.2.3 beta      40F5849A        QV-HUB 8";
  std::copy(fields.begin(), fields.end(), descriptor.begin());
  // 1 MiB of zeros compresses to very little, which is what makes the "inflates too far" case
  // exceed the ratio the scanner allows.
  const Bytes zeros(1 << 20, 0);
  struct Case {
    const char* name;
    Bytes file;
    bool usable;
    const char* why;  // part of the reason when refused
  };
  const Case cases[] = {
      {"plain", BirdBuilder().Descriptor(1234, "1.2.3", 0x40F5849A, "QV-HUB 8").Build(), true, ""},
      // The descriptor after a block that ends just short of a 64 KiB inflate piece: it straddles two.
      {"straddling", BirdBuilder().Firmware(0, BirdBuilder::Random(65536 - 4 - 5 - 5 - 20, 1))
                         .Block(BirdBuilder::DESCRIPTOR, 0, descriptor).Build(), true, ""},
      {"after much data", BirdBuilder().Firmware(0x4000, BirdBuilder::Random(300000, 2))
                              .Descriptor(77, "2.0.0", 0, "LIVELOADER").Build(), true, ""},
      {"second descriptor ignored", BirdBuilder().Descriptor(5, "1.0.0", 0, "A").Descriptor(6, "9.0.0", 0, "B").Build(),
       true, ""},
      {"short descriptor", BirdBuilder().Block(BirdBuilder::DESCRIPTOR, 0, Bytes{'4', '2'}).Build(), true, ""},
      {"no signature", BirdBuilder().Signature("brid").Descriptor(1, "1.0.0", 0, "A").Build(), false, "signature"},
      {"zero version byte", BirdBuilder().FormatVersion(0x0100).Descriptor(1, "1.0.0", 0, "A").Build(), false,
       "signature"},
      {"not zlib", Bytes{'b', 'i', 'r', 'd', 1, 1, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}, false, "damaged"},
      {"cut short", [] {
         // A well-formed file with its last 100 bytes removed, so the compressed stream ends
         // early.
         Bytes b = BirdBuilder().Firmware(0, BirdBuilder::Random(5000, 3)).Descriptor(1, "1.0.0", 0, "A").Build();
         b.resize(b.size() - 100);
         return b;
       }(), false, "damaged"},
      {"inflates too far", BirdBuilder().Firmware(0, zeros).Descriptor(1, "1.0.0", 0, "A").Build(), false,
       "eight times"},
      {"no descriptor", BirdBuilder().Firmware(0, BirdBuilder::Random(100, 4)).Build(), false, "no descriptor"},
      {"build 0", BirdBuilder().Descriptor(0, "1.0.0", 0, "A").Build(), false, "no build number"},
      {"descriptor past the end", BirdBuilder().BlockWithLength(BirdBuilder::DESCRIPTOR, 1000, descriptor).Build(),
       false, "no descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("scan.bird", c.file);
    BirdSummary summary;
    std::string why;
    EXPECT_EQ(scan(path, summary, why), c.usable) << why;
    // For usable cases c.why is "", which find always locates, so this check only constrains
    // refused files.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The updater's own reader, which loads the whole file, agrees.
    bool loads = BirdFile::VerifyFile(path);
    // The whole-file reader can throw on files it cannot read; a throw counts as not loadable.
    try {
      BirdFile bird(path);
      // A build number of 0 counts as unusable for this reader too, matching the scanner's "no
      // build number".
      loads = loads && bird.GetBuild() != 0;
      if (loads && c.usable) {
        EXPECT_EQ(summary.build, bird.GetBuild());
        EXPECT_EQ(summary.version, bird.GetVersion());
      }
    } catch (const std::exception&) {
      loads = false;
    }
    // The two readers must reach the same verdict in every case.
    EXPECT_EQ(loads, c.usable);
  }
  BirdSummary summary;
  std::string why;
  // A file holding only the hand-built descriptor shows how build, version and model are read from
  // their fixed positions.
  ASSERT_TRUE(scan(write("m.bird", BirdBuilder().Block(BirdBuilder::DESCRIPTOR, 0, descriptor).Build()), summary, why));
  EXPECT_EQ(summary.build, 1234u);
  EXPECT_EQ(summary.version, "1.2.3");
  EXPECT_EQ(summary.model, "QV-HUB 8");
}

TEST_F(ServerParts, BuildRepliesComeOutWholeInPiecesOfAnySize) {
  // File sizes around the 3-byte groups and the 48 KiB pieces.
  for (size_t size : {1u, 2u, 3u, 4u, 100u, 49151u, 49152u, 49153u, 200000u}) {
    // Seeding with the size gives each file different content.
    const Bytes file = BirdBuilder::Random(size, uint32_t(size));
    const std::string path = write("r.bird", file);
    const std::string want = expected_body(file);
    for (size_t piece : {1u, 5u, 4096u, 65536u}) {
      if (piece < 16 && size > 50000) continue;  // slow, and no different
      SCOPED_TRACE("file " + std::to_string(size) + " piece " + std::to_string(piece));
      std::string why;
      // A reply opened from the entry as listed, read separately for each piece size.
      auto reply = BuildReply::Open(entry_for(path), why);
      ASSERT_TRUE(reply) << why;
      // Size is known before any read. A 1-byte file has a 4-character encoding, so 4 + 4 = 8.
      EXPECT_EQ(reply->Size(), want.size());
      std::string got;
      std::vector<char> buffer(piece);
      // Each read starts where the text so far ends, and the loop stops on 0 (end) or a negative
      // error. A failed read leaves got short, which the comparison then catches.
      for (ssize_t n; (n = reply->Read(got.size(), buffer.data(), piece)) > 0;) got.append(buffer.data(), size_t(n));
      EXPECT_EQ(got, want);
    }
  }
  // Any position, as a client resuming or a reader asking out of order.
  const Bytes file = BirdBuilder::Random(1000, 9);
  const std::string path = write("r.bird", file);
  const std::string want = expected_body(file);
  std::string why;
  auto reply = BuildReply::Open(entry_for(path), why);
  // The file's encoding is (1000 + 2) / 3 × 4 = 1336 characters, so the body has 1340. Reading at
  // 1337 returns only the last 3 bytes, and 1338 returns 2. Offsets 0 to 7 fall inside the "ok\n"
  // prefix and the first 4-character groups.
  for (size_t at : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 500u, 1337u, 1338u}) {
    char out[7];
    const ssize_t n = reply->Read(at, out, sizeof out);
    ASSERT_GT(n, 0) << at;
    EXPECT_EQ(std::string(out, size_t(n)), want.substr(at, size_t(n))) << at;
  }
  char out[8];
  // A read exactly at the body's end returns 0, not an error.
  EXPECT_EQ(reply->Read(want.size(), out, sizeof out), 0);
}

TEST_F(ServerParts, BuildRepliesNoticeAFileThatChanged) {
  const std::string path = write("c.bird", BirdBuilder::Random(100000, 5));
  const BuildEntry entry = entry_for(path);
  std::string why;
  auto reply = BuildReply::Open(entry, why);
  ASSERT_TRUE(reply);
  // Cut short while being sent: the reply fails rather than sending less.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  std::vector<char> buffer(65536);
  ssize_t n = 0;
  // The loop ends on 0 or -1; only -1 is accepted, so a shrunken file must never look like a
  // complete reply.
  for (uint64_t at = 0; (n = reply->Read(at, buffer.data(), buffer.size())) > 0;) at += uint64_t(n);
  EXPECT_EQ(n, -1);
  // Changed since it was listed: not opened as the listed file.
  EXPECT_FALSE(BuildReply::Open(entry, why));
  EXPECT_EQ(why, "the file is being replaced");
}

TEST_F(ServerParts, TheLargestServedFileFitsTheUpdatersReplyLimit) {
  // The server's largest accepted file gives a body that just fits the updater's limit, and one
  // byte more would not, so the two limits are tied exactly.
  const uint64_t largest = Protocol::MaxBirdFileBytes();
  EXPECT_LE(BuildReply::BodySize(largest), HTTPRequest::MAX_BODY_BYTES);
  EXPECT_GT(BuildReply::BodySize(largest + 1), HTTPRequest::MAX_BODY_BYTES);
}

TEST_F(ServerParts, ReadyRepliesStayWithinTheirBudget) {
  std::vector<Bytes> files;
  std::vector<BuildEntry> entries;
  for (uint32_t i = 0; i < 3; ++i) {
    files.push_back(BirdBuilder::Random(30000, i));
    entries.push_back(entry_for(write("b" + std::to_string(i) + ".bird", files.back())));
  }
  const uint64_t body = BuildReply::BodySize(30000);
  // Room for two 30000-byte bodies plus 10 bytes, so a third can only enter by pushing one out.
  ReplyCache cache(dir_.string(), 2 * body + 10);  // room for two
  std::string why;
  ASSERT_TRUE(cache.Usable(why)) << why;

  // Looks up entry i, reads the whole held body from offset 0 and closes the descriptor. The two
  // markers make a missing or short body fail the comparison with a readable message.
  auto body_of = [&](size_t i) {
    uint64_t size = 0;
    const int fd = cache.Get(entries[i], size);
    if (fd < 0) return std::string("<not held>");
    std::string text(size, '\0');
    const bool whole = pread(fd, &text[0], size, 0) == ssize_t(size);
    close(fd);
    return whole ? text : std::string("<short>");
  };
  EXPECT_EQ(body_of(0), expected_body(files[0]));
  EXPECT_EQ(body_of(1), expected_body(files[1]));
  EXPECT_EQ(body_of(0), expected_body(files[0]));  // 0 is now the more recent
  EXPECT_EQ(body_of(2), expected_body(files[2]));  // 1 makes room
  // Exactly two bodies are held after the third pushed one out.
  EXPECT_EQ(cache.HeldBytes(), 2 * body);

  // A file changed since: its new content, not the held one.
  files[0] = BirdBuilder::Random(30000, 99);
  write("b0.bird", files[0]);
  entries[0] = entry_for(entries[0].path);
  EXPECT_EQ(body_of(0), expected_body(files[0]));
  // The new body replaces the old one rather than adding to it.
  EXPECT_EQ(cache.HeldBytes(), 2 * body);

  // Larger than the whole budget: not held; the caller encodes while sending.
  ReplyCache small(dir_.string(), body - 1);
  ASSERT_TRUE(small.Usable(why));
  uint64_t size = 0;
  EXPECT_LT(small.Get(entries[1], size), 0);
  // A cache directory that does not exist makes the cache unusable, and every Get fails.
  ReplyCache nowhere((dir_ / "missing").string(), 1 << 20);
  EXPECT_FALSE(nowhere.Usable(why));
  EXPECT_LT(nowhere.Get(entries[1], size), 0);
}

TEST(ServerLog, EscapesControlCharactersAndTheBackslash) {
  // Each byte below 0x20 and the byte 0x7F become \x with two upper-case hex digits, a backslash
  // is doubled, and other bytes pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"op=hi rv=2", "op=hi rv=2"},
      {"a\nb\rc", "a\\x0Ab\\x0Dc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1B[2J\x7F", "\\x1B[2J\\x7F"},
      {"back\\x0A", "back\\\\x0A"},  // an escape in the input cannot pass for one of ours
      {"f\xC3\xBCr", "f\xC3\xBCr"},    // text beyond ASCII is kept
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.first), c.second);
}

}  // namespace
