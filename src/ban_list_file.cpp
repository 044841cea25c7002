#include "ban_list_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace velkor::internal {

namespace {

// Reads a decimal long at the start of [text, end) as std::stol reads a
// string (leading white space, a sign, digits up to the first other
// character), without a copy and without the locale.
long parse_time(const char* text, const char* end) {
  while (text != end && (*text == ' ' || (*text >= '\t' && *text <= '\r')))
    ++text;
  const bool negative = text != end && *text == '-';
  if (text != end && (*text == '-' || *text == '+')) ++text;
  if (text == end || *text < '0' || *text > '9') throw std::invalid_argument("stol");
  // Counted below zero, where a long reaches one further than above it. The
  // first digits10 digits cannot overflow: only later ones are checked.
  constexpr long safe_digits = std::numeric_limits<long>::digits10;
  // "42" runs through -4 to -42 and is negated at the end; "-42" is returned as it stands.
  long value = 0;
  const char* unchecked = end - text > safe_digits ? text + safe_digits : end;
  for (; text != unchecked && *text >= '0' && *text <= '9'; ++text)
    value = value * 10 - (*text - '0');
  for (; text != end && *text >= '0' && *text <= '9'; ++text) {
    const int digit = *text - '0';
    // Tests that value * 10 - digit stays in range without computing it. With a 64-bit long,
    // -922337203685477580 may still take the digit 8, which gives LONG_MIN exactly, but not 9.
    if (value < (LONG_MIN + digit) / 10) throw std::out_of_range("stol");
    value = value * 10 - digit;
  }
  if (negative) return value;
  // LONG_MIN is the one value without a positive counterpart; negating it would overflow.
  if (value == LONG_MIN) throw std::out_of_range("stol");
  return -value;
}

// Reads errno, so call it before anything else can change that.
std::runtime_error file_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as failure, or the loop could spin without progress. A short write
    // just goes round again from `done`.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The whole of an open file of `size` bytes.
std::string read_all(int fd, std::size_t size, const std::string& path) {
  std::string text(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, &text[done], size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error("cannot read ban list", path);
    // The file became shorter after its size was taken; the resize below drops the unused zero
    // bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing a file does not cover its name: a rename is sure to survive a crash only once the
// directory is synced too.
bool sync_directory(const std::string& path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

ban_line split_ban_line(std::string_view line) {
  const char* end = line.data() + line.size();
  const std::size_t hyphen = line.find('-');
  if (hyphen == std::string_view::npos) return {line, parse_time(line.data(), end)};
  return {line.substr(0, hyphen), parse_time(line.data() + hyphen + 1, end)};
}

_ban parse_ban_line(std::string_view line) {
  const ban_line split = split_ban_line(line);
  return {std::string(split.ip), split.banned_at};
}

std::string format_ban_list(const std::vector<_ban>& bans) {
  std::string text;
  text.reserve(bans.size() * 26);
  for (const _ban& entry : bans) {
    text += entry.ip;
    text += '-';
    text += std::to_string(entry.banned_at);
    text += '\n';
  }
  return text;
}

namespace {

// The descriptor of the regular file at `path`, with its status in `info`;
// -1 when there is no file. Throws std::runtime_error for a symbolic link, a
// file that is not regular or cannot be opened or read.
int open_checked(const std::string& path, struct stat& info) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return -1;
  if (fd < 0 && errno == ELOOP)
    throw std::runtime_error("ban list " + path + " is a symbolic link");
  if (fd < 0) throw file_error("cannot open ban list", path);
  if (fstat(fd, &info) != 0) {
    const std::runtime_error error = file_error("cannot read ban list", path);
    close(fd);
    throw error;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    throw std::runtime_error("ban list " + path + " is not a regular file");
  }
  return fd;
}

}  // namespace

std::string read_ban_list_text(const std::string& path) {
  struct stat info {};
  const int fd = open_checked(path, info);
  if (fd < 0) return {};
  std::string text;
  try {
    if (static_cast<std::size_t>(info.st_size) > max_ban_list_bytes) {
      throw std::runtime_error("ban list " + path + " is larger than " +
                               std::to_string(max_ban_list_bytes >> 20) + " MiB");
    }
    text = read_all(fd, static_cast<std::size_t>(info.st_size), path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return text;
}

mapped_file::mapped_file(const std::string& path) {
  struct stat info {};
  const int fd = open_checked(path, info);
  if (fd < 0 || info.st_size == 0) {
    if (fd >= 0) close(fd);
    return;
  }
  void* at = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int saved = errno;
  close(fd);
  errno = saved;
  if (at == MAP_FAILED) throw file_error("cannot read ban list", path);
  // Read once, front to back.
  madvise(at, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
  data_ = static_cast<const char*>(at);
  size_ = static_cast<std::size_t>(info.st_size);
}

mapped_file::~mapped_file() {
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

// `size` must be the file's length before the append: if it was 100 and the write fails after 7
// bytes, the file is cut back to 100. The caller finds the errno of the failed write or sync, not
// that of the cut.
bool append_synced(int fd, const std::string& text, long long size, bool sync) {
  if (write_all(fd, text) && (!sync || fdatasync(fd) == 0)) return true;
  const int saved = errno;
  // Should the cut fail as well, the loader skips an unterminated last line.
  int cut = 0;
  do {
    cut = ftruncate(fd, static_cast<off_t>(size));
  } while (cut != 0 && errno == EINTR);
  errno = saved;
  return false;
}

std::vector<_ban> load_ban_list(const std::string& path) {
  const std::string text = read_ban_list_text(path);
  std::size_t lines = 0;
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p))); ++p) {
    ++lines;
  }
  std::vector<_ban> bans;
  bans.reserve(lines + 1);
  const std::string_view all(text);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    // A line whose time cannot be read throws out of here, so the caller gets the whole list or
    // none of it.
    bans.push_back(parse_ban_line(all.substr(start, end - start)));
    start = end + 1;
  }
  return bans;
}

bool replace_file(const std::string& path, const std::string& text) {
  // Placed beside the target, so that the rename stays within one file system and readers see
  // either the old file or the new one.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Synced before the rename; otherwise a crash could leave the final name on incomplete contents.
  bool ok = write_all(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  // False from here does not mean that the old file is still there: the new one is in place, but
  // may not survive a crash.
  return sync_directory(path);
}

file_lock::file_lock(const std::string& path) {
  // The list itself cannot carry the lock: replace_file() puts a new file under its name, and the
  // lock would stay with the old one.
  const std::string lock_path = path + ".lock";
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw file_error("cannot open lock file", lock_path);
  // A holder that just ended may leave the lock, for a moment, to a child that
  // it was starting: wait a second for it.
  for (int tries = 0; flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && tries < 100;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Locking again through the same descriptor succeeds if the loop already got the lock, so this
  // one call settles the outcome however the loop ended.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    // Built before the close, which may change errno.
    const std::runtime_error error =
        busy ? std::runtime_error("ban list " + path + " is in use by another ban manager")
             : file_error("cannot lock", lock_path);
    close(fd_);
    throw error;
  }
}

// Closing the descriptor gives up the lock; the lock file stays on disk for the next holder.
file_lock::~file_lock() {
  close(fd_);
}

}  // namespace velkor::internal
