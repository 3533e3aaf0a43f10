// Whole-file replacement, stale temporaries, directory locks and safe reads.
#include "StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Log.h"

namespace StoreFiles {
namespace {

constexpr int LOCK_WAIT_MS = 10000;
constexpr int LOCK_POLL_MS = 10;
constexpr int CREATE_TRIES = 64;
constexpr time_t LEGACY_STALE_SECONDS = 3600;
constexpr const char* TEMP_SUFFIX = ".tmp";

std::string _base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool _ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool _all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string _random_token() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from O_EXCL; the token only makes collisions rare.
    static unsigned counter = 0;
    const unsigned long mix = static_cast<unsigned long>(time(nullptr)) ^ (++counter * 2654435761u);
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(mix >> (8 * (i % 4)));
  }
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string token;
  for (unsigned char b : bytes) token += alphabet[b % (sizeof alphabet - 1)];
  return token;
}

// The files of the store: settings and BIRD files. Only their temporaries
// are ever removed, wherever a settings file is saved.
bool _store_file(const std::string& target) { return target == ".settings" || _ends_with(target, ".bird"); }

// ".TARGET.PID.TOKEN.tmp": the writer's process id, or 0 for another name.
pid_t _writer_of(const std::string& name) {
  if (name.size() < 2 || name[0] != '.' || !_ends_with(name, TEMP_SUFFIX)) return 0;
  const std::string stem = name.substr(0, name.size() - 4);
  const size_t token_dot = stem.rfind('.');
  if (token_dot == std::string::npos || token_dot == 0) return 0;
  const size_t pid_dot = stem.rfind('.', token_dot - 1);
  if (pid_dot == std::string::npos || pid_dot <= 1) return 0;
  const std::string pid = stem.substr(pid_dot + 1, token_dot - pid_dot - 1);
  if (!_all_digits(pid) || pid.size() > 9 || !_store_file(stem.substr(1, pid_dot - 1))) return 0;
  return static_cast<pid_t>(std::atol(pid.c_str()));
}

// Fixed names earlier versions gave their temporaries: ".download-BUILD.tmp",
// the same with ".part" and a leading ".", and ".BUILD.bird.part".
bool _legacy_temporary(const std::string& name) {
  std::string stem = name;
  if (_ends_with(stem, ".part")) {
    stem = stem.substr(0, stem.size() - 5);
    if (stem.size() > 1 && stem[0] == '.' && _ends_with(stem, ".bird")) return true;
    if (stem.rfind("..", 0) != 0) return false;
    stem = stem.substr(1);
  }
  return stem.rfind(".download-", 0) == 0 && _ends_with(stem, TEMP_SUFFIX) &&
         _all_digits(stem.substr(10, stem.size() - 10 - 4));
}

bool _process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool _write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // nothing written and no reason given
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; failure here loses nothing already written.
void _sync_directory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& directory) {
  fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;  // nothing can be written there either
  for (int waited = 0;; waited += LOCK_POLL_MS) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= LOCK_WAIT_MS) break;
    usleep(LOCK_POLL_MS * 1000);
  }
  Log::log(DEBUG_Attributes, "Attibutes: going on without the lock of '%s' (%d)\n", directory.c_str(), errno);
  close(fd_);
  fd_ = -1;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsTemporaryName(const std::string& name) { return _writer_of(name) != 0 || _legacy_temporary(name); }

void RemoveStaleTemporaries(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t writer = _writer_of(name);
    if (writer != 0) {
      if (_process_gone(writer)) stale.push_back(name);
      continue;
    }
    struct stat st;
    if (_legacy_temporary(name) && fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        now - st.st_mtime > LEGACY_STALE_SECONDS)
      stale.push_back(name);
  }
  // unlinkat never follows a link and refuses directories.
  for (const std::string& name : stale) {
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
      Log::log(DEBUG_Updater, "UpdaterStore: removed stale temporary [%s/%s].\n", directory.c_str(), name.c_str());
  }
  closedir(dir);
}

namespace {

// ReplaceFile's work; error_number gets the errno of the call that failed.
aErr _replace_file(const std::string& path, const void* data, size_t length, int& error_number) {
  const std::string directory = DirectoryOf(path);
  RemoveStaleTemporaries(directory);
  const std::string prefix = directory + "/." + _base_name(path) + "." + std::to_string(getpid()) + ".";
  std::string temp;
  int fd = -1;
  for (int i = 0; i < CREATE_TRIES && fd < 0; i++) {
    temp = prefix + _random_token() + TEMP_SUFFIX;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error_number = errno;
    return aErrNotFound;
  }

  aErr err = aErrNone;
  if (!_write_all(fd, static_cast<const char*>(data), length)) err = aErrWrite;
  // On the disk before the rename publishes it: a power cut never leaves an
  // empty or partial file under the name.
  else if (fsync(fd) != 0) err = aErrIO;
  if (err != aErrNone) error_number = errno;
  if (close(fd) != 0 && err == aErrNone) {
    error_number = errno;
    err = aErrIO;
  }
  if (err == aErrNone && rename(temp.c_str(), path.c_str()) != 0) {
    error_number = errno;
    err = aErrIO;
  }
  if (err != aErrNone) {
    unlink(temp.c_str());
    return err;
  }
  _sync_directory(directory);
  return aErrNone;
}

}  // namespace

aErr ReplaceFile(const std::string& path, const void* data, size_t length, int* error_number) {
  int failed_with = 0;
  const aErr err = _replace_file(path, data, length, failed_with);
  if (error_number != nullptr) *error_number = failed_with;
  errno = failed_with;
  return err;
}

ReadResult ReadRegularFile(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return ReadResult::NotRegular;
  }
  char buffer[8192];
  while (contents.size() < limit) {
    const size_t want = limit - contents.size() < sizeof buffer ? limit - contents.size() : sizeof buffer;
    const ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return ReadResult::Failed;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ReadResult::Read;
}

}  // namespace StoreFiles
