// Key=value settings files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KeyValueStore.h"

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

namespace {

// Matches the asctime-style stamp the store writes, such as "Thu Jan  1 00:00:00 1970"; the day
// field may start with a space.
const std::regex kStamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// Reads the whole file in binary mode, so comparisons see every byte, including any carriage
// returns.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists only the entry names directly in dir, not its subdirectories; tests compare this set to
// show that a save left no temporary file behind.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Each test gets its own fresh directory under /tmp, with the settings file named ".settings"
// inside it. The working directory is recorded because one test changes it, and TearDown must
// restore it before removing the directory.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/qv-kvs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/.settings";
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }
  // Truncates and rewrites the settings file in binary mode, so the exact bytes of each case, such
  // as CRLF endings or a missing final newline, reach the loader.
  void write(const std::string& content) const { std::ofstream(file_, std::ios::binary) << content; }

  std::string dir_, file_;
  fs::path cwd_;
};

// Constructing a store on a missing file writes CREATED_TIME and UPDATED_TIME to disk, and the
// store counts as clean afterwards.
TEST_F(Settings, LoadingAMissingFileCreatesItWithTwoStamps) {
  KeyValueStore store(file_);
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(store.GetFileName(), file_);
  std::smatch m;
  std::string text = slurp(file_);
  // The match must cover the whole text, and .* does not cross a newline, so the file must hold
  // exactly these two lines in this order.
  std::regex whole("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n");
  ASSERT_TRUE(std::regex_match(text, m, whole)) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1];
  EXPECT_TRUE(std::regex_match(m[2].str(), kStamp)) << m[2];
  EXPECT_EQ(store.GetString("CREATED_TIME"), m[1].str());

  // In a missing directory nothing is written; the stamps stay in memory, unsaved.
  KeyValueStore orphan(dir_ + "/none/.settings");
  // The stamps could not be written, so the store stays dirty and holds only those two entries.
  EXPECT_TRUE(orphan.IsDirty());
  EXPECT_EQ(orphan.GetEntries().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
}

TEST_F(Settings, LineSyntax) {
  // Keys and values are trimmed and split at the first '='. A line starting with '#' is skipped,
  // but " #B=2" is kept with key "#B", so the comment check comes before trimming. CRLF is
  // stripped, a later duplicate wins, and lines with no '=' or with an empty key are dropped.
  const struct { const char* content; Entries expected; } cases[] = {
      {"  NAME =  some value  \nA=B=C\n", {{"NAME", "some value"}, {"A", "B=C"}}},
      {"K1=v 1\r\nK2=v2\r\n", {{"K1", "v 1"}, {"K2", "v2"}}},
      {"#A=1\n #B=2\n", {{"#B", "2"}}},
      {"K=1\nK=2\n", {{"K", "2"}}},
      {"E=\nno equals here\n=orphan\n", {{"E", ""}}},
      {"Y=1\nX=", {{"Y", "1"}}},  // two characters at the end: ignored
      {"X=1", {{"X", "1"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write(c.content);
    KeyValueStore store(file_);
    EXPECT_EQ(store.GetEntries(), c.expected) << c.content;
    // Loading an existing file never leaves the store dirty, whatever the file holds.
    EXPECT_FALSE(store.IsDirty());
  }
}

// Load merges the file into the entries already held: "A" takes the file's value, while "B", which
// is absent from the file, survives. The result still counts as clean.
TEST_F(Settings, LoadKeepsEntriesItDoesNotReplace) {
  write("A=file\n");
  KeyValueStore store;
  store.Add("A", "memory");
  store.Add("B", "memory");
  store.Load(file_.c_str());
  EXPECT_EQ(store.GetEntries(), (Entries{{"A", "file"}, {"B", "memory"}}));
  EXPECT_FALSE(store.IsDirty());
}

// Keys are saved in byte order: 'A' is 0x41, 'B' is 0x42, 'U' (UPDATED_TIME) is 0x55, 'a' is 0x61,
// and 0xC3 sorts after all ASCII. This gives A, B, UPDATED_TIME, a, é, with the stamp added by the
// save itself.
TEST_F(Settings, SaveWritesKeysInByteOrder) {
  KeyValueStore store;
  store.Add("B", "2");
  store.Add("\xC3\xA9", "high");
  store.Add("a", "3");
  store.Add("A", "");
  ASSERT_TRUE(store.Save(file_.c_str()));
  EXPECT_FALSE(store.IsDirty());
  std::string text = slurp(file_);
  std::regex layout("A=\nB=2\nUPDATED_TIME=(.*)\na=3\n\xC3\xA9=high\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp));
  EXPECT_EQ(names(dir_), (std::set<std::string>{".settings"}));  // no temporary left behind
}

// Adding the same value again, whether as the int 1 or the string "1", is not a change. Saving a
// clean store then rewrites nothing, so even the old stamp survives byte for byte.
TEST_F(Settings, UnchangedValuesLeaveUpdatedTimeAlone) {
  const std::string old = "A=1\nUPDATED_TIME=Thu Jan  1 00:00:00 1970\n";
  write(old);
  KeyValueStore store(file_);
  store.Add("A", 1);
  store.Add("A", "1");
  EXPECT_FALSE(store.IsDirty());
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(slurp(file_), old);

  store.Add("A", 2);
  EXPECT_TRUE(store.IsDirty());
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(store.GetString("A"), "2");
  EXPECT_NE(store.GetString("UPDATED_TIME"), "Thu Jan  1 00:00:00 1970");
  EXPECT_TRUE(std::regex_match(store.GetString("UPDATED_TIME"), kStamp));
  // Reloading the file yields exactly the entries held in memory, stamp included.
  EXPECT_EQ(KeyValueStore(file_).GetEntries(), store.GetEntries());
}

// GetString with a default never adds a key, but a numeric getter adds an absent key with an empty
// value, without marking the store dirty. That empty entry is still written by Save, and an empty
// value reads back as the default.
TEST_F(Settings, NumericGettersAddAbsentKeysEmpty) {
  write("");
  KeyValueStore store(file_);
  EXPECT_EQ(store["LATEST"], nullptr);
  EXPECT_EQ(store.GetString("LATEST", "dflt"), "dflt");
  EXPECT_EQ(store["LATEST"], nullptr);  // GetString never adds
  EXPECT_EQ(store.GetInt("LATEST", 7), 7);
  EXPECT_STREQ(store["LATEST"], "");
  EXPECT_FALSE(store.IsDirty());
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(slurp(file_), "LATEST=\n");
  EXPECT_EQ(KeyValueStore(file_).GetInt("LATEST", 9), 9);
  EXPECT_EQ(store.GetString("LATEST", "dflt"), "");  // present, even though empty
}

// GetInt reads a leading decimal integer and stops at the first other character, so "0x1A" gives
// 0. GetHex reads hex with or without 0x and caps overflow at 0xFFFFFFFF, while "-42" wraps to
// 0xFFFFFFBE. GetBOOL is true exactly when the integer reading is nonzero. GetDouble also accepts
// hex, so "0x1A" gives 26.
TEST_F(Settings, NumericReadingAndFormatting) {
  KeyValueStore store;
  const struct { const char* value; int32_t i; uint32_t hex; bool b; double d; } cases[] = {
      {"12345.bird", 12345, 0x12345, true, 12345.0},
      {"  -42x", -42, 0xFFFFFFBE, true, -42.0},
      {"abc", 0, 0xABC, false, 0.0},
      {"0x1A", 0, 0x1A, false, 26.0},
      {"0X1FFFFFFFF", 0, 0xFFFFFFFF, false, 8589934591.0},
      {"2.5", 2, 0x2, true, 2.5},
      {"0", 0, 0, false, 0.0},
  };
  for (const auto& c : cases) {
    store.Add("V", c.value);
    EXPECT_EQ(store.GetInt("V", 99), c.i) << c.value;
    EXPECT_EQ(store.GetHex("V", 99), c.hex) << c.value;
    EXPECT_EQ(store.GetBOOL("V", true), c.b) << c.value;
    EXPECT_DOUBLE_EQ(store.GetDouble("V", 99), c.d) << c.value;
  }
  // An empty value makes every getter return its default, including a true default for GetBOOL.
  store.Add("V", "");
  EXPECT_EQ(store.GetInt("V", 5), 5);
  EXPECT_EQ(store.GetHex("V", 6u), 6u);
  EXPECT_TRUE(store.GetBOOL("V", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("V", 1.5), 1.5);

  // Numbers are stored as text: ints in decimal, doubles with six decimals, and AddHex as 0x
  // followed by eight uppercase hex digits.
  store.Add("I", -17);
  store.Add("D", 1.5);
  store.AddHex("H", 0xabu);
  store.Add("S", std::string("text"));
  EXPECT_STREQ(store["I"], "-17");
  EXPECT_STREQ(store["D"], "1.500000");
  EXPECT_STREQ(store["H"], "0x000000AB");
  EXPECT_STREQ(store["S"], "text");
}

// Keys containing '=' or empty keys, and values containing a newline, could not be read back as
// one line. Add returns false for them and leaves the store unchanged and clean.
TEST_F(Settings, TextTheFileCannotCarryIsRefused) {
  KeyValueStore store;
  EXPECT_FALSE(store.Add("A=B", "1"));
  EXPECT_FALSE(store.Add("", "1"));
  EXPECT_FALSE(store.Add("K", "line\nINJECTED=1"));
  EXPECT_TRUE(store.GetEntries().empty());
  EXPECT_FALSE(store.IsDirty());
}

// Merging an empty store succeeds and is not a change, while merging b overwrites X. The copy
// takes a's file name set by the earlier Save, and its three entries are X, Y and the UPDATED_TIME
// that Save added.
TEST_F(Settings, MergeClearAndCopy) {
  KeyValueStore a, b;
  b.Add("X", "b");
  b.Add("Y", "b");
  a.Add("X", "a");
  ASSERT_TRUE(a.Save(file_.c_str()));
  EXPECT_TRUE(a.Add(KeyValueStore()));
  EXPECT_FALSE(a.IsDirty());
  a.Add(b);
  EXPECT_TRUE(a.IsDirty());
  EXPECT_STREQ(a["X"], "b");
  EXPECT_STREQ(a["Y"], "b");
  KeyValueStore copy(a);
  EXPECT_EQ(copy.GetEntries(), a.GetEntries());
  EXPECT_EQ(copy.GetFileName(), file_);
  a.Save();
  a.Clear();
  EXPECT_TRUE(a.IsDirty());
  EXPECT_TRUE(a.GetEntries().empty());
  EXPECT_EQ(copy.GetEntries().size(), 3u);
}

// With no file named or loaded, Save writes ".settings" relative to the working directory.
TEST_F(Settings, SaveWithoutANameUsesTheDefaultInTheWorkingDirectory) {
  fs::current_path(dir_);
  KeyValueStore store;
  store.Add("K", "v");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(store.GetFileName(), ".settings");
  EXPECT_EQ(KeyValueStore(file_).GetString("K"), "v");
}

// Saves that cannot complete leave the previous file exactly as it was.
TEST_F(Settings, FailedSaveLeavesThePreviousFile) {
  // Directory of the target is a regular file: nothing can be created.
  std::string blocker = dir_ + "/plain";
  // A regular file used as the parent directory means nothing can be created below it. The save
  // fails, the store stays dirty, and the file is untouched.
  std::ofstream(blocker) << "x";
  KeyValueStore below;
  below.Add("K", "v");
  EXPECT_FALSE(below.Save((blocker + "/.settings").c_str()));
  EXPECT_TRUE(below.IsDirty());
  EXPECT_EQ(slurp(blocker), "x");

  // Target is a directory: the temporary is written but cannot replace it.
  fs::create_directory(dir_ + "/taken");
  std::ofstream(dir_ + "/taken/inside") << "keep";
  KeyValueStore over;
  over.Add("K", "v");
  // Saving onto an existing directory fails. The directory's contents survive, and no temporary is
  // left in dir_.
  EXPECT_FALSE(over.Save((dir_ + "/taken").c_str()));
  EXPECT_TRUE(over.IsDirty());
  EXPECT_EQ(slurp(dir_ + "/taken/inside"), "keep");
  EXPECT_EQ(names(dir_), (std::set<std::string>{"plain", "taken"}));
}

// A 5000-character line is read whole, and the lines after it still parse as separate entries,
// also after a rewrite.
TEST_F(Settings, LinesOfAnyLengthAreReadAndKeptWhole) {
  const std::string longValue(5000, 'v');
  write("A=1\nLONG=" + longValue + "\nZ=last\n");
  KeyValueStore store(file_);
  EXPECT_EQ(store.GetEntries(), (Entries{{"A", "1"}, {"LONG", longValue}, {"Z", "last"}}));
  store.Add("B", "2");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(KeyValueStore(file_).GetString("Z"), "last");
  EXPECT_EQ(KeyValueStore(file_).GetString("LONG"), longValue);
}

// Two stores over one file, as two updater runs hold it: each save keeps
// what the other saved in between and changes only its own keys.
TEST_F(Settings, SaveKeepsWhatAnotherWriterSavedMeanwhile) {
  // Save rereads the file and merges it: keys this store changed win, and everything else comes
  // from disk as it is now. An empty key added by GetInt is written too.
  write("LATEST_DOWNLOAD=1234.bird\nKEEP=1\n");
  KeyValueStore update(file_);    // loaded at the start of an update
  KeyValueStore download(file_);  // a download that finishes during it
  download.Add("LATEST_DOWNLOAD", "1300.bird");
  ASSERT_TRUE(download.Save());
  update.Add("LATEST_TRANSFER", "1234.bird");
  EXPECT_EQ(update.GetInt("ABSENT", 5), 5);  // adds ABSENT empty, not a change
  ASSERT_TRUE(update.Save());
  KeyValueStore disk(file_);
  EXPECT_EQ(disk.GetString("LATEST_DOWNLOAD"), "1300.bird");
  EXPECT_EQ(disk.GetString("LATEST_TRANSFER"), "1234.bird");
  EXPECT_EQ(disk.GetString("KEEP"), "1");
  EXPECT_STREQ(disk["ABSENT"], "");
  // The saving store now holds what it wrote.
  EXPECT_EQ(update.GetString("LATEST_DOWNLOAD"), "1300.bird");
  // A key this store changed wins over the file; Clear starts from nothing.
  download.Add("LATEST_DOWNLOAD", "1400.bird");
  ASSERT_TRUE(download.Save());
  EXPECT_EQ(KeyValueStore(file_).GetString("LATEST_DOWNLOAD"), "1400.bird");
  EXPECT_EQ(KeyValueStore(file_).GetString("LATEST_TRANSFER"), "1234.bird");
  download.Clear();
  download.Add("ONLY", "x");
  ASSERT_TRUE(download.Save());
  Entries left = KeyValueStore(file_).GetEntries();
  // After Clear, the save does not bring back the file's other keys; only the store's own entry
  // and the new stamp remain.
  left.erase(KeyValueStore::KEY_UPDATED_TIME);
  EXPECT_EQ(left, (Entries{{"ONLY", "x"}}));
}

// Processes that load, change and save one file at the same time lose
// nothing: the read-modify-write runs under the directory's lock.
TEST_F(Settings, ConcurrentProcessesLoseNoKey) {
  // Four processes each save 25 keys of their own, so 100 keys must all be on disk at the end.
  constexpr int kProcesses = 4, kRounds = 25;
  // This temporary store creates the file with its stamps before any child starts.
  KeyValueStore(file_.c_str());
  // Flushes stdio buffers before fork so that buffered output is not written twice, once by each
  // process.
  fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; r++) {
        KeyValueStore store(file_);
        store.Add(("P" + std::to_string(p) + "_" + std::to_string(r)).c_str(), r);
        // Children leave with _exit so that gtest's teardown and atexit handlers do not run in
        // them.
        if (!store.Save()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyValueStore disk(file_);
  for (int p = 0; p < kProcesses; p++)
    for (int r = 0; r < kRounds; r++)
      EXPECT_EQ(disk.GetString(("P" + std::to_string(p) + "_" + std::to_string(r)).c_str()), std::to_string(r))
          << p << "_" << r;
  EXPECT_EQ(names(dir_), (std::set<std::string>{".settings"}));
}

// A FIFO (or any non-regular file) under the settings name is never opened
// for reading: loading returns at once, and a read-only load creates nothing.
TEST_F(Settings, NonRegularFilesAreNotReadAndReadOnlyLoadsCreateNothing) {
  // A FIFO stands where the settings file goes, and the child must come back without blocking on
  // it.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(5);  // a blocking open would end the child here
    KeyValueStore store;
    store.Load(file_.c_str(), false);
    // Constructing on the FIFO also yields no entries and does not replace it; the check below
    // finds it still a FIFO.
    KeyValueStore created(file_);
    _exit(store.GetEntries().empty() && created.GetEntries().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "loading a FIFO blocked";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  KeyValueStore readOnly;
  // Passing false makes the load read-only, so a missing file stays missing.
  readOnly.Load((dir_ + "/missing").c_str(), false);
  EXPECT_TRUE(readOnly.GetEntries().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// Temporaries have unique names, created without following links; those of
// writers that died are removed by the next save, live ones are left alone.
TEST_F(Settings, StaleTemporariesAreRemovedAndLinksNeverFollowed) {
  // A child that has already been reaped gives a process id that is not running, for the dead
  // writer's temporaries.
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "precious";
  fs::create_directory(dir_ + "/d");
  const std::string d = dir_ + "/d/";
  // Temporary names are "." plus the file name, the writer's pid, a suffix and ".tmp". Because the
  // file name starts with '.', they begin with "..settings.".
  const std::string deadTemp = "..settings." + std::to_string(dead) + ".1.tmp";
  const std::string liveTemp = "..settings." + std::to_string(getpid()) + ".Ab3.tmp";
  std::ofstream(d + deadTemp) << "left by a crash";
  std::ofstream(d + liveTemp) << "being written";
  ASSERT_EQ(symlink(outside.c_str(), (d + ".1300.bird." + std::to_string(dead) + ".x.tmp").c_str()), 0);
  std::ofstream(d + ".notes." + std::to_string(dead) + ".1.tmp") << "not a store file";
  std::ofstream(d + ".download-1300.tmp") << "old fixed name";
  std::ofstream(d + ".download-1400.tmp") << "old fixed name, just written";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(d + ".download-1300.tmp", old);

  KeyValueStore store;
  store.Add("K", "v");
  ASSERT_TRUE(store.Save((d + ".settings").c_str()));
  // The save must remove the dead writer's temporary, the symlink (without touching its target),
  // and the two-hour-old fixed-name file. The live writer's temporary, the fresh fixed-name file
  // and the notes file all stay.
  EXPECT_EQ(names(dir_ + "/d"), (std::set<std::string>{".settings", liveTemp, ".download-1400.tmp",
                                                        ".notes." + std::to_string(dead) + ".1.tmp"}));
  EXPECT_EQ(slurp(outside), "precious");
}

// Runs in a child with its own mount namespace: a tiny tmpfs is filled up,
// then saves must fail without touching the settings file already there.
int diskFullChild(const std::string& dir) {
  // Exit code 77 marks a missing privilege, which the parent turns into a skipped test.
  if (unshare(CLONE_NEWNS) != 0) return 77;
  // Making every mount private keeps the tmpfs below out of the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // A 64 KiB tmpfs mounted over the directory hides its earlier contents in this child only.
  if (mount("qv-full", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  std::string file = dir + "/.settings";
  auto fail = [](const char* what) { fprintf(stderr, "disk-full check failed: %s\n", what); return 1; };

  KeyValueStore store;
  store.Add("A", "1");
  if (!store.Save(file.c_str())) return fail("first save");
  const std::string before = slurp(file);

  FILE* filler = fopen((dir + "/filler").c_str(), "wb");
  if (filler == nullptr) return fail("filler open");
  // Without buffering, each fwrite reaches the file system, so the loop ends exactly when the disk
  // is full.
  setvbuf(filler, nullptr, _IONBF, 0);
  static const char block[512] = {};
  while (fwrite(block, 1, sizeof(block), filler) == sizeof(block)) {
  }
  fclose(filler);

  // A small change fits the I/O buffer and fails only on flush; a large one fails on write.
  for (size_t size : {std::size_t{8}, std::size_t{20000}}) {
    store.Add("B", std::string(size, 'b'));
    if (store.Save()) return fail("save reported success on a full disk");
    if (!store.IsDirty()) return fail("store clean after failed save");
    if (slurp(file) != before) return fail("previous file changed");
    // A failed save must remove its temporary, leaving only the settings file and the filler.
    if (names(dir) != std::set<std::string>{".settings", "filler"}) return fail("temporary left behind");
  }
  return 0;
}

// The check runs in a forked child so that the mount namespace change never affects the test
// process.
TEST_F(Settings, FailedSaveOnAFullDiskLeavesThePreviousFile) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(diskFullChild(dir_));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a private tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
