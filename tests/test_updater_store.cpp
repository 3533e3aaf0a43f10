// The updater's store of device directories, BIRD files and history.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "UpdaterStore.h"

using birdtest::BirdBuilder;
using birdtest::Bytes;

namespace {

// Each test gets its own fresh temporary directory, removed in TearDown, so stores never see each
// other's files.
class UpdaterStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing Xs in place, which is why the template is a writable array and
    // not a literal pointer.
    char tmpl[] = "/tmp/store_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The path is single-quoted for the shell; names from mkdtemp contain no quote characters.
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  // Reads the whole file as binary; a missing file reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // access follows links, so a link whose target is missing counts as absent.
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::string dir;
};

// Returns the message of a thrown runtime_error, or "(no exception)" if f returns; other exception
// types propagate to the test.
std::string ThrowText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST_F(UpdaterStoreTest, ConstructorMakesOrChecksTheBaseDirectory) {
  // Two missing parent levels, showing the constructor creates the whole path.
  std::string base = dir + "/a/b/store";
  UpdaterStore store(base);
  EXPECT_TRUE(IsDir(base));
  EXPECT_EQ(store.BasePath(), base);
  UpdaterStore again(base);  // an existing directory is fine

  std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  // A regular file where the base should be is refused with its path in the message.
  EXPECT_EQ(ThrowText([&] { UpdaterStore s(file); }),
            "UpdaterStore: " + file + " exists and is a file");
  // A path below a regular file cannot be created; the message carries the path and the error
  // number.
  EXPECT_EQ(ThrowText([&] { UpdaterStore s(file + "/below"); }),
            "UpdaterStore: Could not create directory " + file + "/below error 12");

  // A device name taken by a regular file cannot become a device directory.
  std::ofstream(base + "/0000BEEF") << "x";
  // Device directories are named with eight uppercase hex digits, so 0xBEEF maps to "0000BEEF",
  // here a file.
  EXPECT_EQ(ThrowText([&] { store.AddDevice(0xBEEF); }),
            "UpdaterStore: " + base + "/0000BEEF exists and is a file");
}

TEST_F(UpdaterStoreTest, AddAndFindDevice) {
  UpdaterStore store(dir);
  UpdaterStoreItem none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Kind(), STORE_ITEM_NOT_SET);
  // A failed lookup leaves the out-item untouched, still invalid.
  EXPECT_FALSE(store.FindDevice(0x1234, &none));
  EXPECT_FALSE(none.IsValid());

  UpdaterStoreItem added = store.AddDevice(0x1234);
  EXPECT_TRUE(added.IsValid());
  EXPECT_EQ(added.Kind(), STORE_ITEM_DIRECTORY);
  EXPECT_EQ(added.BasePath(), dir);
  EXPECT_EQ(added.Name(), "00001234");
  EXPECT_TRUE(IsDir(dir + "/00001234"));
  // A new device gets a .settings file of exactly two newline-terminated lines, CREATED_TIME first
  // and UPDATED_TIME second.
  std::string settings = Read(dir + "/00001234/.settings");
  EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u) << settings;
  EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos) << settings;
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 2);

  // History written through one item is seen by the next lookup.
  added.Settings().Add("LATEST_DOWNLOAD", "1300.bird");
  // The value only reaches the later lookup because it is saved to disk here.
  ASSERT_TRUE(added.Settings().Save());
  store.AddDevice(0xABCDEF01);

  UpdaterStoreItem found;
  EXPECT_TRUE(store.FindDevice(0x1234, &found));
  EXPECT_EQ(found.BasePath(), dir);
  EXPECT_EQ(found.Name(), "00001234");
  EXPECT_EQ(found.Kind(), STORE_ITEM_DIRECTORY);
  // GetInt reads the leading number of "1300.bird", giving 1300.
  EXPECT_EQ(found.Settings().GetInt("LATEST_DOWNLOAD"), 1300);
  EXPECT_TRUE(store.FindDevice(0xABCDEF01));
  // 0x12345 maps to "00012345", which was never added.
  EXPECT_FALSE(store.FindDevice(0x12345));
  EXPECT_TRUE(store.FindDevice("00001234"));

  // Adding an existing device keeps its history.
  EXPECT_EQ(store.AddDevice(0x1234).Settings().GetString("LATEST_DOWNLOAD"), "1300.bird");

  // A store whose directory has gone finds nothing.
  UpdaterStore gone(dir + "/gone");
  // The constructor created the directory, so removing it afterwards tests a store whose base has
  // vanished.
  ASSERT_EQ(rmdir((dir + "/gone").c_str()), 0);
  EXPECT_FALSE(gone.FindDevice(0x1234));
}

// Entries are found by their whole name: look-alikes listed first are never
// taken for the device or the file.
TEST_F(UpdaterStoreTest, EntriesAreFoundByTheirExactName) {
  UpdaterStore store(dir);
  for (const char* other : {"40F5849A.old", "backup-of-40F5849A-2019", "140F5849A"})
    ASSERT_EQ(mkdir((dir + "/" + other).c_str(), 0755), 0);
  // A settings file inside a look-alike directory must not be read as the device's history.
  std::ofstream(dir + "/40F5849A.old/.settings") << "LATEST_DOWNLOAD=1.bird\n";
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
  EXPECT_FALSE(item.IsValid());
  store.AddDevice(0x40F5849A);
  EXPECT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_EQ(item.Name(), "40F5849A");
  // The freshly added device starts with no download recorded, unaffected by the look-alike's
  // settings.
  EXPECT_EQ(item.Settings().GetString("LATEST_DOWNLOAD"), "");

  const uint8_t bytes[] = {1};
  // A file whose name only begins with "1300.bird" does not make "1300.bird" or "1300" exist.
  ASSERT_EQ(item.WriteFile("1300.bird.old", bytes, sizeof bytes), aErrNone);
  EXPECT_FALSE(item.FileExists("1300.bird"));
  EXPECT_FALSE(item.FileExists("1300"));
  EXPECT_TRUE(item.FileExists("1300.bird.old"));
}

// A listing reads the store and writes nothing into it, and never opens a
// FIFO that sits under a build's name.
TEST_F(UpdaterStoreTest, FindLocalBuildsWritesNothing) {
  const std::string device = dir + "/00001234";
  ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((device + "/sub").c_str(), 0755), 0);
  // Opening a FIFO for reading blocks until a writer appears, so a listing that opened it would
  // hang.
  ASSERT_EQ(mkfifo((device + "/1300.bird").c_str(), 0600), 0);
  UpdaterStore store(dir);
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x1234, items));
  // Both the subdirectory and the FIFO are listed as entries.
  EXPECT_EQ(items.size(), 2u);
  // Listing must not create settings files in the device directory or its subdirectory.
  EXPECT_FALSE(Exists(device + "/.settings"));
  EXPECT_FALSE(Exists(device + "/sub/.settings"));
}

TEST_F(UpdaterStoreTest, WriteFileNeverFollowsAPlantedLink) {
  UpdaterStore store(dir);
  UpdaterStoreItem device = store.AddDevice(0x42);
  const std::string outside = dir + "/outside";
  std::ofstream(outside) << "precious";
  // Links at the names a fixed-name temporary would have.
  for (const char* name : {".1300.bird.part", ".download-1300.tmp", "..download-1300.tmp.part"})
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/00000042/" + name).c_str()), 0);
  const uint8_t bytes[] = {7, 7};
  EXPECT_EQ(device.WriteFile("1300.bird", bytes, sizeof bytes), aErrNone);
  // The outside file is unchanged while the real file holds the new bytes.
  EXPECT_EQ(Read(outside), "precious");
  EXPECT_EQ(Read(dir + "/00000042/1300.bird"), "\x07\x07");
  // A name leading out of the device directory is refused with aErrNotFound and creates nothing.
  EXPECT_EQ(device.WriteFile("../escaped", bytes, sizeof bytes), aErrNotFound);
  EXPECT_FALSE(Exists(dir + "/escaped"));
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsVisibleEntries) {
  UpdaterStore store(dir);
  UpdaterStoreItem device = store.AddDevice(0x1234);
  Bytes bird = BirdBuilder().Firmware(0, {1, 2, 3}).Build();
  // Stored through WriteFile, the same way the listing then finds them; the dot-named file must be
  // left out.
  ASSERT_EQ(device.WriteFile("1234.bird", bird.data(), bird.size()), aErrNone);
  ASSERT_EQ(device.WriteFile("1300.bird", bird.data(), bird.size()), aErrNone);
  ASSERT_EQ(device.WriteFile(".hidden", bird.data(), bird.size()), aErrNone);

  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x1234, items));
  std::vector<std::string> names;
  for (const auto& item : items) {
    names.push_back(item.Name());
    EXPECT_EQ(item.Kind(), STORE_ITEM_FILE);
    EXPECT_EQ(item.BasePath(), dir + "/00001234");
    EXPECT_TRUE(item.IsValid());
  }
  // Sorted before comparing because directory order is not fixed.
  std::sort(names.begin(), names.end());  // directory order is the system's
  EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "1300.bird"}));

  // Appends; an unknown device leaves the list as it was.
  EXPECT_TRUE(store.FindLocalBuilds(0x9999, items));
  // An unknown device still returns true and adds nothing.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_TRUE(store.FindLocalBuilds(0x1234, items));
  // Listing the same device again appends its two files, giving four, not a replaced list.
  EXPECT_EQ(items.size(), 4u);
  // Listing never disturbed the stored files.
  EXPECT_EQ(Read(dir + "/00001234/1300.bird"), std::string(bird.begin(), bird.end()));
}

TEST_F(UpdaterStoreTest, WriteFileReplacesWholeFiles) {
  UpdaterStore store(dir);
  UpdaterStoreItem device = store.AddDevice(0x42);
  const uint8_t first[] = {1, 2, 3, 4, 5};
  const uint8_t second[] = {9};
  EXPECT_EQ(device.WriteFile("1.bird", first, sizeof first), aErrNone);
  EXPECT_EQ(device.WriteFile("1.bird", second, sizeof second), aErrNone);
  // The second, shorter write replaces the file entirely; no bytes of the first survive.
  EXPECT_EQ(Read(dir + "/00000042/1.bird"), std::string("\x09"));
  EXPECT_TRUE(device.FileExists("1.bird"));
  EXPECT_FALSE(device.FileExists("2.bird"));

  // Null data with a non-zero size is refused with aErrNotFound and no file is created.
  EXPECT_EQ(device.WriteFile("absent.bird", nullptr, 10), aErrNotFound);
  EXPECT_FALSE(Exists(dir + "/00000042/absent.bird"));
  // The directory vanished: nothing can be written, and nothing is left over.
  UpdaterStoreItem orphan(dir, "nodir", STORE_ITEM_DIRECTORY);
  EXPECT_EQ(orphan.WriteFile("1.bird", first, sizeof first), aErrNotFound);
  EXPECT_FALSE(Exists(dir + "/nodir"));
  // No temporary files remain beside the stored ones.
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(0x42, items);
  // Exactly one entry means no temporary file from the writes remains visible beside the stored
  // one.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name(), "1.bird");
}

TEST_F(UpdaterStoreTest, ReadBirdFile) {
  UpdaterStore store(dir);
  UpdaterStoreItem device = store.AddDevice(0x1234);
  // A descriptor for build 1300 and one firmware block; reading it back must give that build, its
  // full path and the single block.
  Bytes good = BirdBuilder().Descriptor(1300, "2.15.1", 0x1234, "Brin").Firmware(0x100, {7}).Build();
  ASSERT_EQ(device.WriteFile("1300.bird", good.data(), good.size()), aErrNone);
  BirdFile f = device.ReadBirdFile("1300.bird");
  EXPECT_EQ(f.GetBuild(), 1300u);
  EXPECT_EQ(f.Path(), dir + "/00001234/1300.bird");
  EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 1u);

  const uint8_t badHeader[] = {'b', 'i', 'r', 'd', 1, 0, 0x78};
  // Header bytes that fail the check give the same "Invalid bird" message as a missing file.
  ASSERT_EQ(device.WriteFile("bad.bird", badHeader, sizeof badHeader), aErrNone);
  EXPECT_EQ(ThrowText([&] { device.ReadBirdFile("bad.bird"); }),
            "Invalid bird " + dir + "/00001234/bad.bird");
  EXPECT_EQ(ThrowText([&] { device.ReadBirdFile("missing.bird"); }),
            "Invalid bird " + dir + "/00001234/missing.bird");
  // Passes the header check but the block list is not zlib.
  const uint8_t badBody[] = {'b', 'i', 'r', 'd', 1, 1, 1, 2, 3};
  // These pass the header check, so the failure comes from the block list and carries a different
  // message.
  ASSERT_EQ(device.WriteFile("body.bird", badBody, sizeof badBody), aErrNone);
  EXPECT_EQ(ThrowText([&] { device.ReadBirdFile("body.bird"); }), "Failed to load bird data");
}
