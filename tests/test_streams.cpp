// Stream layer: exact reads with the read-back queue, record reads, writes,
// destruction and the file stream kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "aStream.h"

namespace {

// A scripted stream kind. The script holds bytes, or kNR / kEOF / kIO meaning
// that get answers aErrNotReady / aErrEOF / aErrIO at that point. An exhausted
// script answers aErrNotReady.
constexpr int kNR = -1, kEOF = -2, kIO = -3;

// The four static callbacks are handed to aStream_Create together with a pointer to this object as
// ref, and each casts ref back to reach its state; put and write both append to sent, so a test
// sees what reached the transport whichever path the stream chose, and the counters tell which
// path that was.
struct Fake {
  std::deque<int> script;
  std::vector<uint8_t> sent;
  int puts = 0, writes = 0, deletes = 0;
  int failPutAt = -1;  // put number (from 0) that fails with aErrIO
  // Returned by del, so a test can see whether aStream_Destroy passes the delete callback's
  // failure on.
  aErr deleteResult = aErrNone;

  // Each byte goes in as unsigned char, so 0x80 to 0xFF stay positive and cannot be taken for the
  // negative markers kNR, kEOF or kIO.
  void add(const std::string& bytes) {
    for (unsigned char c : bytes) script.push_back(c);
  }
  static aErr get(uint8_t* b, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    if (f->script.empty()) return aErrNotReady;
    int v = f->script.front();
    f->script.pop_front();
    if (v == kNR) return aErrNotReady;
    if (v == kEOF) {
      f->script.push_front(kEOF);  // a finite source stays exhausted
      return aErrEOF;
    }
    // The kIO marker is consumed, so the next get continues after it; "a transport failure drops
    // the bytes taken" relies on this to read 'z' next.
    if (v == kIO) return aErrIO;
    *b = static_cast<uint8_t>(v);
    return aErrNone;
  }
  // put counts every call, the failing one included, because the count is raised after the
  // comparison; with failPutAt 1 the first put stores 'a', the second returns aErrIO, so "put
  // failure stops at once" expects puts 2 and sent "a".
  static aErr put(uint8_t b, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    if (f->puts++ == f->failPutAt) return aErrIO;
    f->sent.push_back(b);
    return aErrNone;
  }
  // One call appends the whole block and counts once, which lets the write tests tell a block
  // write from byte-by-byte puts.
  static aErr write(const uint8_t* d, uint64_t n, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    f->writes++;
    f->sent.insert(f->sent.end(), d, d + n);
    return aErrNone;
  }
  static aErr del(void* ref) {
    auto* f = static_cast<Fake*>(ref);
    f->deletes++;
    return f->deleteResult;
  }
};

// fake is declared before s, so it already exists when its address goes to aStream_Create; members
// are destroyed in reverse order, so the destructor's aStream_Destroy still reaches a live Fake
// through del.
struct FakeStream {
  Fake fake;
  aStreamRef s;
  FakeStream() : s(aStream_Create(Fake::get, Fake::put, Fake::write, Fake::del, &fake)) {}
  ~FakeStream() { aStream_Destroy(&s); }
  // The destination is prefilled with '#', so after the call every '#' marks a byte the stream did
  // not write.
  std::string read(uint64_t n, aErr expect) {
    std::string out(n, '#');
    EXPECT_EQ(aStream_Read(s, reinterpret_cast<uint8_t*>(&out[0]), n), expect);
    return out;
  }
};

// After each step the step's arrive bytes are appended to the script. In "short read keeps its
// bytes" the first read of 4 takes a, b, c, meets the empty script and answers not ready with
// "####"; once 'd' arrives the next read returns "abcd", so the three bytes were kept, not lost.
TEST(StreamRead, ExactReadsAreAllOrNothing) {
  struct Step {
    int count;
    aErr result;
    std::string dest;    // destination afterwards ('#' = untouched)
    std::string arrive;  // bytes that arrive before the next step
  };
  struct Case {
    const char* name;
    std::vector<int> script;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"short read keeps its bytes",
       {'a', 'b', 'c'},
       {{4, aErrNotReady, "####", "d"}, {4, aErrNone, "abcd", ""}, {1, aErrNotReady, "#", ""}}},
      {"kept bytes come back before new ones, repeatedly",
       {'a', kNR, 'b', kNR},
       {{3, aErrNotReady, "###", ""}, {3, aErrNotReady, "###", "cd"}, {2, aErrNone, "ab", ""},
        {2, aErrNone, "cd", ""}}},
      {"end of source delivers what was obtained",
       {'x', 'y', kEOF},
       {{4, aErrEOF, "xy##", ""}, {1, aErrEOF, "#", ""}}},
      {"a transport failure drops the bytes taken",
       {'x', 'y', kIO, 'z'},
       {{3, aErrIO, "###", ""}, {1, aErrNone, "z", ""}}},
      {"count zero reads nothing", {'q'}, {{0, aErrNone, "", ""}, {1, aErrNone, "q", ""}}},
  };
  // Each case gets a fresh FakeStream, so bytes one case leaves queued cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream fs;
    fs.fake.script.assign(c.script.begin(), c.script.end());
    for (const Step& st : c.steps) {
      EXPECT_EQ(fs.read(st.count, st.result), st.dest);
      fs.fake.add(st.arrive);
    }
  }
}

// Bytes pushed with aStreamBufferChar are served before get is asked: 'x' and 'y' come out ahead
// of the scripted 'z'.
TEST(StreamRead, QueuedBytesComeBeforeGet) {
  FakeStream fs;
  ASSERT_EQ(aStreamBufferChar(fs.s, 'x'), aErrNone);
  ASSERT_EQ(aStreamBufferChar(fs.s, 'y'), aErrNone);
  fs.fake.add("z!");
  EXPECT_EQ(fs.read(3, aErrNone), "xyz");
  EXPECT_EQ(fs.read(1, aErrNone), "!");
  EXPECT_EQ(aStreamBufferChar(nullptr, 'x'), aErrParam);
}

// The queue grows by 512 bytes when the byte that would fill it is appended,
// keeping every byte in order even when the ring had wrapped.
TEST(StreamReadBackQueue, GrowsAcrossAWrapAndKeepsOrder) {
  struct Case {
    int offset;  // bytes appended and taken first, to move the ring's indices
    int count;   // bytes appended then
  };
  // A nonzero offset leaves the ring's indices mid-buffer, so the later appends wrap; in {511,
  // 1100} the first appended byte lands at the last slot and the rest wrap to the start before the
  // growth to 1024 and 1536.
  for (Case c : std::vector<Case>{{0, 600}, {300, 600}, {511, 1100}, {200, 300}}) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
    FakeStream fs;
    for (int i = 0; i < c.offset; i++) ASSERT_EQ(aStreamBufferChar(fs.s, 0xEE), aErrNone);
    if (c.offset) fs.read(c.offset, aErrNone);
    // A queue that has never held a byte has no storage yet; one that has held any keeps its 512
    // after being emptied.
    uint64_t capacityAtStart = c.offset ? 512 : 0;
    ASSERT_EQ(fs.s->queueCapacity, capacityAtStart);
    for (int k = 1; k <= c.count; k++) {
      ASSERT_EQ(aStreamBufferChar(fs.s, static_cast<uint8_t>(k * 7)), aErrNone);
      // k bytes queued: grown to the next 512 once k reaches the capacity.
      uint64_t expected = 512 * (1 + static_cast<uint64_t>(k) / 512);
      ASSERT_EQ(fs.s->queueCapacity, expected) << "after byte " << k;
    }
    EXPECT_EQ(fs.s->queued, static_cast<uint32_t>(c.count));
    std::vector<uint8_t> out(c.count);
    ASSERT_EQ(aStream_Read(fs.s, out.data(), c.count), aErrNone);
    for (int k = 1; k <= c.count; k++) ASSERT_EQ(out[k - 1], static_cast<uint8_t>(k * 7)) << k;
    EXPECT_EQ(fs.s->queued, 0u);
  }
}

TEST(StreamWrite, ChoosesPutOrWrite) {
  struct Case {
    const char* name;
    bool withPut, withWrite;
    int count;
    int failPutAt;
    aErr result;
    int puts, writes;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"one byte goes through put although write exists", true, true, 1, -1, aErrNone, 1, 0, "a"},
      {"a block goes to write in one call", true, true, 3, -1, aErrNone, 0, 1, "abc"},
      {"nothing to send", true, true, 0, -1, aErrNone, 0, 0, ""},
      {"without write, byte by byte", true, false, 3, -1, aErrNone, 3, 0, "abc"},
      {"put failure stops at once", true, false, 3, 1, aErrIO, 2, 0, "a"},
      {"neither put nor write", false, false, 3, -1, aErrMode, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.failPutAt = c.failPutAt;
    // No delete callback is given; the Fake lives on the stack, so nothing needs freeing.
    aStreamRef s = aStream_Create(Fake::get, c.withPut ? Fake::put : nullptr,
                                  c.withWrite ? Fake::write : nullptr, nullptr, &f);
    EXPECT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("abc"), c.count), c.result);
    EXPECT_EQ(f.puts, c.puts);
    EXPECT_EQ(f.writes, c.writes);
    EXPECT_EQ(std::string(f.sent.begin(), f.sent.end()), c.sent);
    aStream_Destroy(&s);
  }
  // A stream without get answers aErrMode to a read, and a write with null data is refused with
  // aErrParam before any put.
  aStreamRef writeOnly = aStream_Create(nullptr, Fake::put, nullptr, nullptr, nullptr);
  uint8_t b;
  EXPECT_EQ(aStream_Read(writeOnly, &b, 1), aErrMode);
  EXPECT_EQ(aStream_Write(writeOnly, nullptr, 1), aErrParam);
  aStream_Destroy(&writeOnly);
}

// A text of "?" means the buffer, filled with '?' before each read, must be untouched.
TEST(StreamRecord, ReadsDelimitedRecords) {
  struct Read {
    int size;  // buffer size of aStream_ReadCStringRecord
    aErr result;
    std::string text;
    std::string arrive;  // bytes that arrive after this read
  };
  struct Case {
    const char* name;
    std::vector<int> script;
    std::string delimiter;  // empty: one NUL byte (aStream_ReadCString)
    std::vector<Read> reads;
  };
  auto bytes = [](const std::string& s) { return std::vector<int>(s.begin(), s.end()); };
  auto withEOF = [&](const std::string& s) {
    auto v = bytes(s);
    v.push_back(kEOF);
    return v;
  };
  // In the first case a buffer of 6 holds "hello" plus its NUL; the next read takes " world" and
  // stops at the source's end with aErrNone, and only the read after that reports aErrEOF.
  const std::vector<Case> cases = {
      {"a full buffer ends the record and leaves the rest",
       withEOF("hello world"), "", {{6, aErrNone, "hello", ""}, {20, aErrNone, " world", ""},
                                    {20, aErrEOF, "", ""}}},
      {"records in a row", bytes(std::string("ab\0cd\0", 6)), "",
       {{10, aErrNone, "ab", ""}, {10, aErrNone, "cd", ""}, {10, aErrNotReady, "?", ""}}},
      {"an empty record", bytes(std::string("\0x\0", 3)), "",
       {{10, aErrNone, "", ""}, {10, aErrNone, "x", ""}}},
      {"record cut short starts again whole", {'a', 'b', kNR}, "\n",
       {{10, aErrNotReady, "?", "c\n"}, {10, aErrNone, "abc", ""}}},
      {"a delimiter cut short is not lost", {'a', 'b', '\r', kNR}, "\r\n",
       {{10, aErrNotReady, "?", "\n"}, {10, aErrNone, "ab", ""}}},
      {"a failure copies nothing", {'a', kIO, 'z', '\n'}, "\n",
       {{10, aErrIO, "?", ""}, {10, aErrNone, "z", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream fs;
    fs.fake.script.assign(c.script.begin(), c.script.end());
    for (const Read& r : c.reads) {
      char buf[32];
      std::memset(buf, '?', sizeof buf);
      aErr e = c.delimiter.empty() ? aStream_ReadCString(fs.s, buf, r.size)
                                   : aStream_ReadCStringRecord(fs.s, buf, r.size,
                                                               c.delimiter.c_str());
      EXPECT_EQ(e, r.result);
      EXPECT_EQ(std::string(buf, r.text.size()), r.text);
      // The terminating NUL is checked only when a record was delivered; other results must leave
      // the buffer as filled.
      if (e == aErrNone || e == aErrEOF) {
        EXPECT_EQ(buf[r.text.size()], '\0');
      }
      fs.fake.add(r.arrive);
    }
  }
}

// The length comes back through len (3 for "abc;"); a zero-length or null delimiter, a null buffer
// or a null stream each give aErrParam.
TEST(StreamRecord, ReportsLengthAndRejectsBadArguments) {
  FakeStream fs;
  fs.fake.add("abc;");
  uint8_t buf[8];
  uint64_t len = 99;
  const uint8_t delim = ';';
  EXPECT_EQ(aStream_ReadRecord(fs.s, buf, &len, sizeof buf, &delim, 1), aErrNone);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(aStream_ReadRecord(fs.s, buf, &len, sizeof buf, &delim, 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(fs.s, buf, &len, sizeof buf, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(fs.s, nullptr, &len, sizeof buf, &delim, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(nullptr, buf, &len, sizeof buf, &delim, 1), aErrParam);
}

// WriteCStringRecord sends the text, its delimiter and a NUL, and WriteCString sends the text and
// its NUL, so the expected bytes hold NULs and need the explicit length 12.
TEST(StreamRecord, WritesTextRecords) {
  FakeStream fs;
  EXPECT_EQ(aStream_WriteCStringRecord(fs.s, "abc", "\n"), aErrNone);
  EXPECT_EQ(aStream_WriteCString(fs.s, "hi"), aErrNone);
  EXPECT_EQ(aStream_WriteRecord(fs.s, reinterpret_cast<const uint8_t*>("xy"), 2,
                                reinterpret_cast<const uint8_t*>("--"), 2),
            aErrNone);
  EXPECT_EQ(std::string(fs.fake.sent.begin(), fs.fake.sent.end()),
            std::string("abc\n\0hi\0xy--", 12));
  EXPECT_EQ(aStream_WriteRecord(fs.s, reinterpret_cast<const uint8_t*>("xy"), 2, nullptr, 1),
            aErrParam);
}

// Destroy returns the delete callback's result, clears the caller's handle, and a second call on
// the cleared handle is refused without calling delete again.
TEST(StreamLifecycle, DestroyCallsDeleteOnceAndClearsTheHandle) {
  Fake f;
  f.deleteResult = aErrIO;
  aStreamRef s = aStream_Create(Fake::get, nullptr, nullptr, Fake::del, &f);
  ASSERT_NE(s, nullptr);
  aStreamBufferChar(s, 1);  // queued bytes go with the stream
  aStreamRef copy = s;
  EXPECT_EQ(aStream_Destroy(&s), aErrIO);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(f.deletes, 1);
  EXPECT_EQ(aStream_Destroy(&s), aErrParam);
  EXPECT_EQ(f.deletes, 1);
  (void)copy;
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
  uint8_t b;
  EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
}

// Flush returns aErrNone once the source reports its end; a not-ready source passes that result
// on.
TEST(StreamFlush, CopiesUntilTheSourceEnds) {
  FakeStream src, dst;
  src.fake.add("data");
  src.fake.script.push_back(kEOF);
  EXPECT_EQ(aStream_Flush(src.s, dst.s), aErrNone);
  EXPECT_EQ(std::string(dst.fake.sent.begin(), dst.fake.sent.end()), "data");
  src.fake.script = {'x', kNR};
  EXPECT_EQ(aStream_Flush(src.s, dst.s), aErrNotReady);
  // Setting failPutAt to the current count makes the very next put fail, so the copy of 'y' ends
  // with aErrIO.
  dst.fake.failPutAt = dst.fake.puts;
  src.fake.script = {'y', kEOF};
  EXPECT_EQ(aStream_Flush(src.s, dst.s), aErrIO);
  EXPECT_EQ(aStream_Flush(src.s, nullptr), aErrParam);
}

// Each test works in its own directory from mkdtemp, removed with everything in it afterwards.
class FileStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/streams-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

TEST_F(FileStreams, WriteThenReadRecordsBack) {
  std::string path = dir + "/records";
  aStreamRef out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_WriteCStringRecord(out, "first", "\n"), aErrNone);
  const uint8_t last[] = {'l', 'a', 's', 't'};
  EXPECT_EQ(aStream_Write(out, last, sizeof last), aErrNone);
  uint8_t b;
  EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);  // output has no get
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);     // closing writes the data

  aStreamRef in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  EXPECT_EQ(aStream_Write(in, last, 2), aErrMode);  // input has no put
  char buf[32];
  uint64_t len = 0;
  const uint8_t nl = '\n';
  EXPECT_EQ(aStream_ReadRecord(in, reinterpret_cast<uint8_t*>(buf), &len, sizeof buf, &nl, 1),
            aErrNone);
  EXPECT_EQ(std::string(buf, len), "first");
  EXPECT_EQ(aStream_ReadRecord(in, reinterpret_cast<uint8_t*>(buf), &len, sizeof buf, &nl, 1),
            aErrNone);  // NUL of the record, then the undelimited last record
  EXPECT_EQ(std::string(buf, len), std::string("\0last", 5));
  // len is set to a nonzero value first, to show that the read at the end of the file resets it to
  // 0.
  len = 7;
  EXPECT_EQ(aStream_ReadRecord(in, reinterpret_cast<uint8_t*>(buf), &len, sizeof buf, &nl, 1),
            aErrEOF);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST_F(FileStreams, FlushCopiesAFile) {
  std::string a = dir + "/a", b = dir + "/b";
  FILE* f = std::fopen(a.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The pattern i * 31 includes NUL bytes, so a copy that treated the data as text would fail.
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 31);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  aStreamRef in = nullptr, out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(a.c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput(b.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  aStream_Destroy(&in);
  aStream_Destroy(&out);
  f = std::fopen(b.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The read buffer is larger than the source, so an output longer than 3000 bytes shows up as a
  // size mismatch.
  std::string copy(4000, '?');
  copy.resize(std::fread(&copy[0], 1, copy.size(), f));
  std::fclose(f);
  EXPECT_EQ(copy, content);
}

// Each failed open leaves the caller's handle as it was; a null path or a null handle pointer also
// gives aErrResource.
TEST_F(FileStreams, FailuresGiveResourceAndLeaveTheHandle) {
  aStreamRef keep = reinterpret_cast<aStreamRef>(0x1234);
  EXPECT_EQ(aStream_CreateFileInput((dir + "/missing").c_str(), &keep), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput((dir + "/no/such/dir").c_str(), &keep), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &keep), aErrResource);
  EXPECT_EQ(keep, reinterpret_cast<aStreamRef>(0x1234));
  EXPECT_EQ(aStream_CreateFileInput((dir + "/x").c_str(), nullptr), aErrResource);
}

}  // namespace
