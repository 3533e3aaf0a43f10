// File handles, directories and path joining.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "BuildPath.h"
#include "aDirectory.h"
#include "aFile.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory made by mkdtemp under /tmp. The working directory is saved so
// that tests which chdir into that directory can be put back by TearDown.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_cwd_ = fs::current_path();
  }
  // The working directory is restored before remove_all, so the process is no longer inside the
  // tree being deleted.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is returned. An existing file is truncated.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  fs::path saved_cwd_;
};

// A regular file and a directory are each reported only by their own check. A null or over-long
// path answers false rather than failing.
TEST_F(Files, ExistsDistinguishesFilesFromDirectories) {
  std::string file = write("f", "x");
  EXPECT_TRUE(aFile_Exists(file.c_str()));
  EXPECT_FALSE(aFile_Exists(dir_.c_str()));
  EXPECT_TRUE(aDirectory_Exists(dir_.c_str()));
  EXPECT_FALSE(aDirectory_Exists(file.c_str()));
  EXPECT_FALSE(aFile_Exists(path("missing").c_str()));
  EXPECT_FALSE(aFile_Exists(nullptr));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
  // One character past the allowed path length.
  std::string tooLong(aFILE_MAX_PATH + 1, 'a');
  EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
}

TEST_F(Files, OpenRefusesBadArguments) {
  std::string file = write("f", "x");
  std::string tooLong(aFILE_MAX_PATH + 1, 'a');
  EXPECT_EQ(aFile_Open(nullptr, aFileModeRead), nullptr);
  EXPECT_EQ(aFile_Open("", aFileModeRead), nullptr);
  EXPECT_EQ(aFile_Open(tooLong.c_str(), aFileModeWrite), nullptr);
  EXPECT_EQ(aFile_Open(file.c_str(), 3), nullptr);
  EXPECT_EQ(aFile_Open(path("missing").c_str(), aFileModeRead), nullptr);
  // Open does not create missing parent directories, even for writing.
  EXPECT_EQ(aFile_Open(path("no/such/dir").c_str(), aFileModeWrite), nullptr);
}

// A handle accepts only the operations of the mode it was opened in; the rest return aErrMode.
TEST_F(Files, ModesGuardEveryOperation) {
  std::string file = write("f", "line\n");
  char buf[16];
  // n starts at 99 so the test can see a refused read set it back to 0.
  size_t n = 99;
  aFileHandle r = aFile_Open(file.c_str(), aFileModeRead);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(aFile_Write(r, "x", 1, &n), aErrMode);
  EXPECT_EQ(aFile_Printf(r, "%d", 1), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
  EXPECT_EQ(aFile_Close(&r), aErrNone);

  aFileHandle w = aFile_Open(file.c_str(), aFileModeWrite);  // truncates
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(aFile_Read(w, buf, sizeof(buf), &n), aErrMode);
  EXPECT_EQ(aFile_ReadLine(w, buf, sizeof(buf), &n), aErrMode);
  // Even the refused ReadLine clears the length and leaves an empty string in buf.
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(buf, "");
  // "ab" and 7 with %02d give "ab-07\n", six bytes, which is where the append handle starts below.
  EXPECT_EQ(aFile_Printf(w, "%s-%02d\n", "ab", 7), aErrNone);
  EXPECT_EQ(aFile_Close(&w), aErrNone);
  EXPECT_EQ(slurp(file), "ab-07\n");

  // Append: positioned at the end, readable and writable.
  aFileHandle a = aFile_Open(file.c_str(), aFileModeAppend);
  ASSERT_NE(a, nullptr);
  size_t pos = 0;
  EXPECT_EQ(aFile_GetPosition(a, &pos), aErrNone);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(aFile_Write(a, "cd", 2, &n), aErrNone);
  EXPECT_EQ(n, 2u);
  // The append handle can also read, so after seeking to 0 it returns both writes: 6 + 2 = 8
  // bytes.
  EXPECT_EQ(aFile_Seek(a, 0, aSeekStart), aErrNone);
  EXPECT_EQ(aFile_Read(a, buf, 8, &n), aErrNone);
  EXPECT_EQ(std::string(buf, n), "ab-07\ncd");
  EXPECT_EQ(aFile_Close(&a), aErrNone);
  EXPECT_EQ(slurp(file), "ab-07\ncd");
}

// Close clears the caller's handle through the pointer. Any later call with the cleared handle is
// aErrParam, including a second Close.
TEST_F(Files, ClosedHandleIsRefusedAndCleared) {
  aFileHandle h = aFile_Open(write("f", "abc").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(aFile_Close(&h), aErrNone);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(aFile_Close(&h), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(aFile_Read(h, buf, sizeof(buf), &n), aErrParam);
  EXPECT_EQ(aFile_Write(h, "x", 1, &n), aErrParam);
  EXPECT_EQ(aFile_Seek(h, 0, aSeekStart), aErrParam);
  EXPECT_EQ(aFile_GetSize(h, &n), aErrParam);
  EXPECT_EQ(aFile_GetPosition(h, &n), aErrParam);
  EXPECT_EQ(aFile_ReadLine(h, buf, sizeof(buf), &n), aErrParam);
  EXPECT_EQ(aFile_Printf(h, "x"), aErrParam);
  EXPECT_EQ(aFile_SetUnbuffered(h), aErrParam);
  EXPECT_EQ(aFile_Sync(h), aErrParam);
}

// A short read succeeds and reports the 3 bytes it got. Only the next read, at the end, returns
// aErrEOF with a count of 0.
TEST_F(Files, ReadCountsAndEndOfFile) {
  aFileHandle h = aFile_Open(write("f", "abc").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  char buf[8];
  size_t n = 99;
  EXPECT_EQ(aFile_Read(h, nullptr, 1, &n), aErrParam);
  EXPECT_EQ(aFile_Read(h, buf, sizeof(buf), &n), aErrNone);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(aFile_Read(h, buf, sizeof(buf), &n), aErrEOF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(aFile_Close(&h), aErrNone);
}

// Each case seeks to from, then applies offset against origin. A target outside 0..10 is refused
// and the position stays put. For example, from 4 with +7 against the current position is 11, so
// the result is aErrRange and the position is still 4. A target of exactly 10, the size, is
// allowed.
TEST_F(Files, SeekStaysWithinTheFile) {
  aFileHandle h = aFile_Open(write("f", "0123456789").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  struct Case { int64_t from; int64_t offset; int origin; aErr err; size_t at; };
  const Case cases[] = {
      {0, 10, aSeekStart, aErrNone, 10},  {0, 11, aSeekStart, aErrRange, 0},
      {3, -1, aSeekStart, aErrRange, 3},  {0, 0, aSeekEnd, aErrNone, 10},
      {0, 1, aSeekEnd, aErrRange, 0},     {0, -10, aSeekEnd, aErrNone, 0},
      {0, -11, aSeekEnd, aErrRange, 0},   {4, 6, aSeekCurrent, aErrNone, 10},
      {4, 7, aSeekCurrent, aErrRange, 4}, {4, -4, aSeekCurrent, aErrNone, 0},
      {4, -5, aSeekCurrent, aErrRange, 4}, {4, 2, 7, aErrNone, 2},  // unknown origin: from the start
  };
  for (const auto& c : cases) {
    // Setting the start position for every case lets the check below prove that a refused seek did
    // not move the handle.
    ASSERT_EQ(aFile_Seek(h, c.from, aSeekStart), aErrNone);
    EXPECT_EQ(aFile_Seek(h, c.offset, c.origin), c.err) << c.offset << " origin " << c.origin;
    size_t pos = 999;
    EXPECT_EQ(aFile_GetPosition(h, &pos), aErrNone);
    EXPECT_EQ(pos, c.err == aErrNone ? c.at : static_cast<size_t>(c.from)) << c.offset;
  }
  EXPECT_EQ(aFile_Close(&h), aErrNone);
}

// GetSize counts the 5 buffered bytes before any sync, and it leaves the position at 2, where Seek
// put it.
TEST_F(Files, SizeCountsBufferedWritesAndKeepsPosition) {
  aFileHandle h = aFile_Open(path("f").c_str(), aFileModeWrite);
  ASSERT_NE(h, nullptr);
  size_t size = 99;
  EXPECT_EQ(aFile_GetSize(h, nullptr), aErrParam);
  EXPECT_EQ(aFile_GetSize(h, &size), aErrNone);
  EXPECT_EQ(size, 0u);
  // Write accepts a null count pointer.
  EXPECT_EQ(aFile_Write(h, "hello", 5, nullptr), aErrNone);
  EXPECT_EQ(aFile_Seek(h, 2, aSeekStart), aErrNone);
  EXPECT_EQ(aFile_GetSize(h, &size), aErrNone);
  EXPECT_EQ(size, 5u);
  size_t pos = 0;
  EXPECT_EQ(aFile_GetPosition(h, &pos), aErrNone);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(aFile_Sync(h), aErrNone);
  EXPECT_EQ(aFile_Close(&h), aErrNone);
}

// An 8-byte buffer holds at most 7 characters plus the terminator. A longer line comes back in
// pieces, the first with aErrOverrun. "abcdefghij\n" arrives as "abcdefg" then "hij\n".
// "abcdefg\n" is 8 characters, so its newline comes alone. The last line has no newline and comes
// back whole; the call after it gets aErrEOF.
TEST_F(Files, ReadLineSplitsOverlongLines) {
  aFileHandle h = aFile_Open(write("f", "abcdefghij\nabcdef\nabcdefg\nend").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  struct Step { aErr err; const char* text; };
  const Step steps[] = {
      {aErrOverrun, "abcdefg"}, {aErrNone, "hij\n"},
      {aErrNone, "abcdef\n"},                       // seven characters with the newline fit whole
      {aErrOverrun, "abcdefg"}, {aErrNone, "\n"},   // eight do not
      {aErrNone, "end"}, {aErrEOF, ""},
  };
  char buf[8];
  for (const auto& s : steps) {
    size_t len = 99;
    EXPECT_EQ(aFile_ReadLine(h, buf, sizeof(buf), &len), s.err) << s.text;
    EXPECT_STREQ(buf, s.text);
    EXPECT_EQ(len, strlen(s.text));
  }
  // A size of 1 leaves room only for the terminator, so the call is refused. It is made with a
  // null length pointer, and buf is still emptied.
  EXPECT_EQ(aFile_ReadLine(h, buf, 1, nullptr), aErrParam);  // no room for a character
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(aFile_Close(&h), aErrNone);
}

// Each failure has its own code. A directory is refused with aErrIO and is left in place.
TEST_F(Files, DeleteReportsWhy) {
  std::string file = write("f", "x");
  EXPECT_EQ(aFile_Delete(file.c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(aFile_Delete(file.c_str()), aErrNotFound);
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(std::string(aFILE_MAX_PATH + 1, 'a').c_str()), aErrFileNameLength);
  EXPECT_EQ(aFile_Delete(dir_.c_str()), aErrIO);
  EXPECT_TRUE(fs::is_directory(dir_));
}

// A slash is added only when neither side has one at the joint, and none is removed, so "a/" +
// "/b" gives "a//b". The result must fit in size - 2 characters. For example, "ab/cd" (5) fits
// size 7 but not 6. On overrun the buffer keeps the text joined so far.
TEST(PathJoin, BoundedJoinRules) {
  struct Case { size_t size; const char* a; const char* b; const char* c; aErr err; const char* out; };
  const Case cases[] = {
      {64, "a", "b", nullptr, aErrNone, "a/b"},
      {64, "a/", "b", nullptr, aErrNone, "a/b"},
      {64, "a", "/b", nullptr, aErrNone, "a/b"},
      {64, "a/", "/b", nullptr, aErrNone, "a//b"},
      {64, "/x", "y", "z", aErrNone, "/x/y/z"},
      {64, "a", nullptr, nullptr, aErrNone, "a"},
      {5, "abc", nullptr, nullptr, aErrNone, "abc"},   // size - 2 always fits
      {4, "abc", nullptr, nullptr, aErrOverrun, ""},
      {7, "ab", "cd", nullptr, aErrNone, "ab/cd"},
      {6, "ab", "cd", nullptr, aErrOverrun, "ab/"},  // keeps what was joined
      {8, "ab", "cd", "e", aErrOverrun, "ab/cd/"},
  };
  for (const auto& c : cases) {
    char buf[64];
    // Filling with 'Z' makes a missing terminator show up in the string compare.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(aDirectory_BuildPath(buf, c.size, c.a, c.b, c.c, static_cast<const char*>(nullptr)), c.err)
        << c.a << " size " << c.size;
    EXPECT_STREQ(buf, c.out) << c.a << " size " << c.size;
  }
  char buf[32];
  EXPECT_EQ(aDirectory_JoinPath(buf, sizeof(buf), "dir", "file"), aErrNone);
  EXPECT_STREQ(buf, "dir/file");
}

// A part that points into the output buffer, whether at its start or inside it, is refused, and
// the buffer is emptied. Ten parts are joined; an eleventh is refused.
TEST(PathJoin, BoundedJoinRefusesBadArguments) {
  char buf[32] = "keep";
  EXPECT_EQ(aDirectory_BuildPath(buf, sizeof(buf), "a", buf, static_cast<const char*>(nullptr)), aErrParam);
  EXPECT_STREQ(buf, "");
  strcpy(buf, "xyz");
  EXPECT_EQ(aDirectory_BuildPath(buf, sizeof(buf), buf + 1, static_cast<const char*>(nullptr)), aErrParam);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", static_cast<const char*>(nullptr)), aErrParam);
  const char* p = "p";
  EXPECT_EQ(aDirectory_BuildPath(buf, sizeof(buf), p, p, p, p, p, p, p, p, p, p,
                                 static_cast<const char*>(nullptr)), aErrNone);
  EXPECT_STREQ(buf, "p/p/p/p/p/p/p/p/p/p");
  EXPECT_EQ(aDirectory_BuildPath(buf, sizeof(buf), p, p, p, p, p, p, p, p, p, p, p,
                                 static_cast<const char*>(nullptr)), aErrParam);
  EXPECT_STREQ(buf, "");
}

// Unlike aDirectory_BuildPath, this join always adds a slash, even after "a/", and it has no
// length limit: 5000 + "/" + "y" is 5002 characters.
TEST(PathJoin, StringJoinAlwaysInsertsTheSeparator) {
  EXPECT_EQ(BuildPath("/home/u", ".telmorix", nullptr), "/home/u/.telmorix");
  EXPECT_EQ(BuildPath("/home/u", ".telmorix", "updater", nullptr), "/home/u/.telmorix/updater");
  EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
  EXPECT_EQ(BuildPath("a", nullptr), "a");
  std::string longPart(5000, 'x');
  EXPECT_EQ(BuildPath(longPart.c_str(), "y", nullptr).size(), 5002u);
}

// The relative path is resolved against the fixture directory. With umask 022, mode 0750 is
// unchanged, so every created level must carry exactly 0750.
TEST_F(Files, EnsureCreatesEveryMissingLevel) {
  fs::current_path(dir_);
  mode_t old = umask(022);
  EXPECT_EQ(aDirectory_Ensure("x/y/z", 0750), aErrNone);
  umask(old);
  for (const char* level : {"x", "x/y", "x/y/z"}) {
    struct stat st;
    ASSERT_EQ(stat(level, &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u) << level;
  }
  // Ensure on a tree that already exists succeeds. Doubled and trailing slashes are accepted.
  EXPECT_EQ(aDirectory_Ensure("x/y/z", 0755), aErrNone);
  EXPECT_EQ(aDirectory_Ensure((dir_ + "/p//q/r/").c_str(), 0755), aErrNone);
  EXPECT_TRUE(fs::is_directory(path("p/q/r")));
}

// A regular file as the target or as an intermediate level gives aErrPermission, and the file's
// content is left alone.
TEST_F(Files, EnsureFailsWhereAFileIsInTheWay) {
  std::string file = write("f", "x");
  EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure((file + "/sub/deeper").c_str(), 0755), aErrPermission);
  EXPECT_EQ(slurp(file), "x");
}

// The lambdas capture nothing, so their state travels through the void* context. Each entry
// arrives as the full path dir/name, with its size and directory flag, and "." and ".." are
// reported too.
TEST_F(Files, ListReportsEveryEntryAndStopsOnRequest) {
  write("five", "12345");
  fs::create_directory(path("sub"));
  std::set<std::string> seen;
  std::string fiveSeen;
  struct Ctx { std::set<std::string>* seen; std::string* five; std::string dir; } ctx{&seen, &fiveSeen, dir_};
  auto collect = [](const aDirectoryListData* d, void* c) {
    auto* x = static_cast<Ctx*>(c);
    std::string p = d->path;
    std::string name = p.substr(p.rfind('/') + 1);
    x->seen->insert(name);
    EXPECT_EQ(p, x->dir + "/" + name);
    if (name == "five") *x->five = std::to_string(d->size) + (d->isDirectory ? "d" : "f");
    if (name == "sub") {
      EXPECT_EQ(d->isDirectory, 1);
    }
    return true;
  };
  EXPECT_EQ(aDirectory_List(dir_.c_str(), collect, &ctx), aErrNone);
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "five", "sub"}));
  EXPECT_EQ(fiveSeen, "5f");

  int calls = 0;
  // Returning false stops the listing after the first entry, yet the call still returns aErrNone.
  auto stop = [](const aDirectoryListData*, void* c) { ++*static_cast<int*>(c); return false; };
  EXPECT_EQ(aDirectory_List(dir_.c_str(), stop, &calls), aErrNone);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(aDirectory_List(path("missing").c_str(), stop, &calls), aErrNotFound);
}

// Delete removes only an empty directory. A non-empty or missing one gives aErrUnknown. DeleteTree
// removes a symlinked directory without following it, so outside/keep survives.
TEST_F(Files, DeleteAndDeleteTree) {
  fs::create_directories(path("tree/a/b"));
  write("tree/top", "1");
  write("tree/a/b/leaf", "2");
  fs::create_directory(path("outside"));
  write("outside/keep", "3");
  fs::create_directory_symlink(path("outside"), path("tree/a/link"));

  EXPECT_EQ(aDirectory_Delete(path("tree").c_str()), aErrUnknown);  // not empty
  EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(slurp(path("outside/keep")), "3");  // a link is removed, not followed
  EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNotFound);

  fs::create_directory(path("empty"));
  EXPECT_EQ(aDirectory_Delete(path("empty").c_str()), aErrNone);
  EXPECT_EQ(aDirectory_Delete(path("empty").c_str()), aErrUnknown);
}

// The working directory is compared with the canonical path, in case the temporary path passes
// through a symlink. A buffer too small for it is refused. The executable and home paths are
// truncated instead: a size of 5 keeps 4 characters, and a size of 3 keeps 2.
TEST_F(Files, WorkingDirectoryProgramAndHome) {
  fs::current_path(dir_);
  char buf[4096];
  EXPECT_EQ(aDirectory_CWD(buf, sizeof(buf)), aErrNone);
  EXPECT_EQ(fs::path(buf), fs::canonical(dir_));
  EXPECT_EQ(aDirectory_CWD(buf, 4), aErrParam);

  EXPECT_EQ(aDirectory_ExecutableFilePath(buf, sizeof(buf)), aErrNone);
  std::string exe = buf;
  EXPECT_EQ(fs::path(exe), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(aDirectory_ExecutableFilePath(buf, 5), aErrNone);
  EXPECT_EQ(std::string(buf), exe.substr(0, 4));

  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  EXPECT_EQ(aDirectory_GetHomeDirectory(buf, sizeof(buf)), aErrNone);
  EXPECT_EQ(std::string(buf), home);
  EXPECT_EQ(aDirectory_GetHomeDirectory(buf, 3), aErrNone);
  EXPECT_EQ(std::string(buf), home.substr(0, 2));
}

}  // namespace
