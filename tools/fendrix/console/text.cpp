/*
 * Small text and file helpers that the console shares: times and spans to and from text, escaping
 * for HTML and for tab-separated records, and replacing a file in one step. Times are handled in
 * UTC whatever the host's time zone. For records the order matters: fields are escaped before they
 * are joined with tabs, and a line is split before its fields are unescaped.
 */
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace console {

// Gives "?" when the time cannot be broken down or does not fit the buffer, so callers always get
// something printable. 86400 gives 1970-01-02T00:00:00Z.
std::string iso_time(time_t t) {
  std::tm parts{};
  char text[32] = {};
  if (gmtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return "?";
  return text;
}

namespace {

// Takes exactly `count` digits; signs and spaces, which strtol would let through, are refused.
// There is no overflow check, so `count` must stay small; the callers ask for at most 4.
bool read_digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Accepts a date alone, meaning midnight UTC, or a date and time with a zone. `t` is written only
// on success.
bool parse_iso_time(const std::string& text, time_t& t) {
  std::tm parts{};
  int year = 0, month = 0, day = 0;
  // The order of the tests matters: the length is checked before text[4] and text[7] are read.
  if (!read_digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  long offset = 0;
  if (text.size() > 10) {
    int hour = 0, minute = 0, second = 0;
    if ((text[10] != 'T' && text[10] != ' ') || !read_digits(text, 11, 2, hour) ||
        text.size() < 19 || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
        text[16] != ':' || !read_digits(text, 17, 2, second))
      return false;
    // Second 60 is let in for leap seconds; timegm carries it into the next minute.
    if (hour > 23 || minute > 59 || second > 60) return false;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const std::string zone = text.substr(19);
    int zone_hours = 0, zone_minutes = 0;
    if (zone == "Z") {
      offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
               read_digits(zone, 1, 2, zone_hours) && zone[3] == ':' &&
               read_digits(zone, 4, 2, zone_minutes)) {
      offset = (zone_hours * 60L + zone_minutes) * 60L * (zone[0] == '-' ? -1 : 1);
    } else {
      return false;  // a time without a zone is ambiguous
    }
  }
  // The offset is subtracted because local time runs ahead of UTC by it: 12:00:00+02:00 has an
  // offset of 7200 and becomes 10:00 UTC.
  t = timegm(&parts) - offset;
  return true;
}

// Zero parts are left out: 90061 gives "1d1h1m1s" and 3600 gives "1h". Zero and negative spans
// give "0s", never an empty text.
std::string span_text(time_t seconds) {
  if (seconds < 0) seconds = 0;
  const time_t days = seconds / 86400, hours = seconds % 86400 / 3600,
               minutes = seconds % 3600 / 60, rest = seconds % 60;
  std::string text;
  if (days != 0) text += std::to_string(days) + "d";
  if (hours != 0) text += std::to_string(hours) + "h";
  if (minutes != 0) text += std::to_string(minutes) + "m";
  if (rest != 0 || text.empty()) text += std::to_string(rest) + "s";
  return text;
}

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The percent sign is escaped too, or a text that already held "%09" would come back as a tab. It
// is stored as "%2509" and restored exactly.
std::string escape_field(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "%09";
        break;
      case '\n':
        out += "%0a";
        break;
      case '\r':
        out += "%0d";
        break;
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works in one pass, so a decoded percent sign is not read again as the start of a code. Codes
// that escape_field does not write, "%0A" in capitals among them, stay as they are.
std::string unescape_field(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string code = text.substr(i + 1, 2);
      char c = 0;
      if (code == "09") c = '\t';
      if (code == "0a") c = '\n';
      if (code == "0d") c = '\r';
      if (code == "25") c = '%';
      if (c != 0) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Empty fields are kept so that positions hold: "a", two tabs and "b" give three fields. An empty
// line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string& error) {
  // The temporary file lies beside the target because rename replaces atomically only within one
  // file system. The name is fixed, so two writers of the same path must not run at once.
  const std::string temporary = path + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, or a crash could leave the new name on incomplete
  // content. The error number is saved because close may overwrite it.
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (::close(fd) != 0 || !synced) {
    error = temporary + ": " + std::strerror(synced ? errno : sync_error);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace console
