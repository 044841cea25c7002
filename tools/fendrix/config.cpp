/*
 * Builds one configuration from a main TOML file and its drop-ins, then finds the definition of
 * each enabled service and lays the configured overrides on it. Mistakes do not end the work: they
 * are appended, with file and line, to a problem list that the caller owns and passes from step to
 * step. read_config() comes first, because the definitions and the white list are looked up
 * through the config it returns. Once everything is gathered, sort_problems() and to_text() make
 * the list fit to print.
 */
#include "config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <toml++/toml.h>

#include "settings.h"

namespace fendrix_tool {
namespace {

// Where definitions are looked for after the operator's folders; fixed at
// build time. A binary run from its build folder reads the source tree's.
#ifndef FENDRIX_SHIPPED_SERVICES
#define FENDRIX_SHIPPED_SERVICES "/usr/share/fendrix/services.d"
#endif
#ifndef FENDRIX_LOCAL_SERVICES
// Must stay a string literal, whoever defines it: read_definitions() joins it to the neighbouring
// literals of a message.
#define FENDRIX_LOCAL_SERVICES "/etc/fendrix/services.d"
#endif

// A bare fendrix.toml gives the current directory, /x.toml gives the root rather than an empty
// string, and /etc/fendrix/x.toml gives /etc/fendrix.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The files of `folder` whose names end in ".toml", in byte order.
std::vector<std::string> drop_ins(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened counts as empty, so having no drop-ins is no problem.
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The size test comes first because the offset size() - 5 would wrap around for a shorter
    // name. Hidden files are skipped.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0 && name[0] != '.')
      names.push_back(folder + "/" + name);
  }
  closedir(dir);
  // readdir() promises no order, and the order matters: 20-b.toml is read after 10-a.toml and so
  // overrides it.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the values of one file, adding a problem for each that is wrong.
class reader {
 public:
  // Keeps a reference to the caller's list, which must outlive the reader.
  reader(std::string file, std::vector<problem>& problems)
      : file_(std::move(file)), problems_(problems) {}

  place at(const toml::node& n) const { return {file_, n.source().begin.line}; }
  // An unknown key is told where the key stands, a wrong value where the value stands; in a long
  // array the two can be lines apart.
  place at(const toml::key& k) const { return {file_, k.source().begin.line}; }

  void bad(const place& where, const std::string& text) { problems_.push_back({where, text}); }

  // The table of the file, or nothing after a problem naming the syntax error.
  std::optional<toml::table> parse() {
    try {
      return toml::parse_file(file_);
    } catch (const toml::parse_error& e) {
      const std::string what(e.description());
      // A file that cannot be opened has no line: it is told as line 0's.
      bad({file_, e.source().begin.line}, what);
    }
    return std::nullopt;
  }

  // Like the other typed readers, returns nothing once it has recorded the problem, so that a
  // caller can leave its setting as it was.
  std::optional<std::string> text(const toml::key& k, const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    bad(at(n), std::string(k.str()) + ": a string is expected");
    return std::nullopt;
  }

  // Both bounds are included. The cast at the end loses nothing because the callers pass bounds
  // between 1 and 1000000. A float such as 5.0 is not an integer to TOML and is refused.
  std::optional<unsigned> number(const toml::key& k, const toml::node& n, long long low,
                                 long long high) {
    const auto* i = n.as_integer();
    if (i == nullptr || i->get() < low || i->get() > high) {
      bad(at(n), std::string(k.str()) + ": a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + " is expected");
      return std::nullopt;
    }
    return static_cast<unsigned>(i->get());
  }

  // Only a value that is no array yields nothing. A wrong element is told and dropped while the
  // others stay: ["a", 3, "b"] gives a and b, each with its own place for later messages.
  std::optional<std::vector<placed_text>> texts(const toml::key& k, const toml::node& n) {
    const auto* a = n.as_array();
    if (a == nullptr) {
      bad(at(n), std::string(k.str()) + ": an array of strings is expected");
      return std::nullopt;
    }
    std::vector<placed_text> values;
    for (const toml::node& each : *a) {
      if (const auto* s = each.as_string()) {
        values.push_back({s->get(), at(each)});
      } else {
        bad(at(each), std::string(k.str()) + ": a string is expected");
      }
    }
    return values;
  }

  std::optional<std::vector<unsigned>> ports(const toml::key& k, const toml::node& n) {
    const auto* a = n.as_array();
    if (a == nullptr) {
      bad(at(n), std::string(k.str()) + ": an array of port numbers is expected");
      return std::nullopt;
    }
    std::vector<unsigned> values;
    for (const toml::node& each : *a) {
      // Each element is judged alone: [22, 0, 70000] gives 22 and two problems.
      if (const std::optional<unsigned> p = number(k, each, 1, 65535)) values.push_back(*p);
    }
    return values;
  }

  void unknown(const toml::key& k) { bad(at(k), "unknown key " + std::string(k.str())); }

  const std::string& file() const { return file_; }

 private:
  const std::string file_;
  std::vector<problem>& problems_;
};

// Also bounds settings that are counts, such as fail_limit and the fleet's max_per_minute.
constexpr long long most_minutes = 1000000;  // about two years

// Service names become file names: nothing that could leave the folder.
bool good_service_name(const std::string& name) {
  // Since a slash is not among the permitted characters and a leading dot is refused, neither ..
  // nor ../web can pass, while web-1 and a.b do.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast is needed because isalnum() is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Writes only the fields whose keys are present and valid. The same object is passed again when a
// later file has a table for the same service, so what that file does not mention survives.
void read_settings(reader& r, const toml::table& t, service_settings& s) {
  for (auto&& [k, n] : t) {
    const std::string key(k.str());
    if (key == "log") {
      if (const auto v = r.text(k, n)) s.log = placed_text{*v, r.at(n)};
    } else if (key == "fail_limit") {
      if (const auto v = r.number(k, n, 1, most_minutes)) s.fail_limit = v;
    } else if (key == "fail_minutes") {
      if (const auto v = r.number(k, n, 1, most_minutes)) s.fail_minutes = v;
    } else if (key == "ban_minutes") {
      if (const auto v = r.number(k, n, 1, most_minutes)) s.ban_minutes = v;
    } else if (key == "ports") {
      if (auto v = r.ports(k, n)) s.ports = std::move(*v);
    } else if (key == "from_start") {
      if (const auto* b = n.as_boolean()) {
        s.from_start = b->get();
      } else {
        r.bad(r.at(n), "from_start: true or false is expected");
      }
    } else if (key == "mode") {
      const auto v = r.text(k, n);
      // An empty v means that text() has already told the problem, so neither branch may run.
      if (v && *v != "normal" && *v != "aggressive") {
        r.bad(r.at(n), "mode: \"normal\" or \"aggressive\" is expected");
      } else if (v) {
        s.mode = *v;
      }
    } else if (!console::is_console_service_key(key)) {  // the console reads its own
      r.unknown(k);
    }
  }
}

void read_fleet(reader& r, const toml::table& t, ssh_watch::fleet_settings& f) {
  for (auto&& [k, n] : t) {
    const std::string key(k.str());
    // The keys that hold plain strings share one path: the pointer selects the field to fill, and
    // null sends the key on to the tests below.
    std::string* file = key == "creds"      ? &f.creds
                        : key == "tls_ca"   ? &f.tls_ca
                        : key == "tls_cert" ? &f.tls_cert
                        : key == "tls_key"  ? &f.tls_key
                        : key == "id"       ? &f.id
                                            : nullptr;
    if (file != nullptr) {
      if (const auto v = r.text(k, n)) *file = *v;
    } else if (key == "urls") {
      if (const auto v = r.texts(k, n)) {
        // A later file's urls replace the earlier list instead of adding to it.
        f.urls.clear();
        for (const placed_text& url : *v)
          f.urls.push_back(url.value);
      }
    } else if (key == "max_per_minute") {
      if (const auto v = r.number(k, n, 1, most_minutes)) f.max_per_minute = *v;
    } else if (key == "batch") {
      if (const auto v = r.number(k, n, 1, 256)) f.batch = *v;
    } else {
      r.unknown(k);
    }
  }
}

// Lays one file over what c already holds. Single values and lists replace earlier ones, while
// service and fleet tables merge key by key. A file with a syntax error changes nothing in c.
void read_file(const std::string& path, config& c, std::vector<problem>& problems) {
  reader r(path, problems);
  const std::optional<toml::table> parsed = r.parse();
  if (!parsed) return;
  for (auto&& [k, n] : *parsed) {
    const std::string key(k.str());
    if (key == "firewall") {
      const auto v = r.text(k, n);
      if (v && *v == "ufw") {
        c.firewall = velkor::firewall::ufw;
      } else if (v && *v == "nftables") {
        c.firewall = velkor::firewall::nftables;
      } else if (v) {
        r.bad(r.at(n), "firewall: \"ufw\" or \"nftables\" is expected");
      }
    } else if (key == "state_directory") {
      const auto v = r.text(k, n);
      // The emptiness test has to precede the look at the first character.
      if (v && (v->empty() || (*v)[0] != '/')) {
        r.bad(r.at(n), "state_directory: an absolute path is expected");
      } else if (v) {
        c.state_directory = *v;
      }
    } else if (key == "white_list") {
      if (auto v = r.texts(k, n)) {
        for (const placed_text& entry : *v) {
          if (!ssh_watch::parse_network(entry.value)) {
            r.bad(entry.at, "white_list: not an address or network: " + entry.value);
          }
        }
        c.white_list = std::move(*v);
      }
    } else if (key == "white_list_file") {
      if (const auto v = r.text(k, n)) {
        c.white_list_file = *v;
        // The file is opened only later, by white_list_entries(), which needs this place to tell
        // that it could not be read.
        c.white_list_file_at = r.at(n);
      }
    } else if (key == "services") {
      if (auto v = r.texts(k, n)) {
        for (const placed_text& name : *v) {
          if (!good_service_name(name.value)) {
            r.bad(name.at, "services: not a service name: " + name.value);
          }
        }
        // Replaces the whole list, so a drop-in that sets services has to name every one wanted.
        // Names refused above remain in it and are passed over by read_definitions().
        c.services = std::move(*v);
      }
    } else if (key == "services_directory") {
      if (const auto v = r.text(k, n)) {
        // A relative folder is taken from the file that names it, not from the working directory:
        // defs in /etc/fendrix/fendrix.d/a.toml means /etc/fendrix/fendrix.d/defs.
        c.services_directory = !v->empty() && (*v)[0] != '/' ? folder_of(path) + "/" + *v : *v;
      }
    } else if (key == "ipv6_prefix") {
      if (const auto v = r.number(k, n, 1, 128)) c.ipv6_prefix = *v;
    } else if (key == "ban_growth") {
      // value<double>() also converts integers, so both 2 and 1.5 are accepted.
      const std::optional<double> v = n.value<double>();
      // TOML can spell inf and nan. The finiteness test is what stops nan, for which the
      // comparison with 1 is false.
      if (!v || !std::isfinite(*v) || *v < 1) {
        r.bad(r.at(n), "ban_growth: a number of 1 or more is expected");
      } else {
        c.ban_growth = *v;
      }
    } else if (key == "max_ban_minutes") {
      if (const auto v = r.number(k, n, 1, most_minutes)) c.max_ban_minutes = *v;
    } else if (key == "metrics_file") {
      if (const auto v = r.text(k, n)) c.metrics_file = *v;
    } else if (key == "fleet") {
      if (const auto* t = n.as_table()) {
        read_fleet(r, *t, c.fleet);
      } else {
        r.bad(r.at(n), "fleet: a table is expected");
      }
    } else if (key == "service") {
      const auto* t = n.as_table();
      if (t == nullptr) {
        r.bad(r.at(n), "service: a table of [service.NAME] tables is expected");
        continue;
      }
      for (auto&& [name, each] : *t) {
        const auto* settings = each.as_table();
        if (!good_service_name(std::string(name.str())) || settings == nullptr) {
          r.bad(r.at(name), "service: not a [service.NAME] table: " + std::string(name.str()));
          continue;
        }
        // The subscript creates the entry on first use and finds it afterwards: if the main file
        // sets fail_limit for web and a drop-in sets ports for web, both hold.
        read_settings(r, *settings, c.settings[std::string(name.str())]);
      }
    } else if (!console::is_console_key(key)) {  // the console reads its own
      r.unknown(k);
    }
  }
}

// Returns nothing only when the file cannot be parsed. A definition with wrong or missing keys is
// still returned, so that the caller can go on to find further problems; the problem list tells
// whether it is usable.
std::optional<service_definition> read_definition(reader& r, const std::string& name) {
  const std::optional<toml::table> parsed = r.parse();
  if (!parsed) return std::nullopt;
  service_definition d;
  d.name = name;
  d.file = r.file();
  bool has_log = false;
  // Serves failure and ignore alike. Each pattern keeps its place, so that a later complaint about
  // it can name its line.
  const auto patterns = [&](const toml::key& k, const toml::node& n,
                            std::vector<pattern_text>& into) {
    const auto* tables = n.as_array();
    // This check is what allows the unchecked as_table() dereference in the loop below.
    if (tables == nullptr || !tables->is_array_of_tables()) {
      r.bad(r.at(n),
            std::string(k.str()) + ": [[" + std::string(k.str()) + "]] tables are expected");
      return;
    }
    for (const toml::node& each : *tables) {
      const toml::table& t = *each.as_table();
      bool has_pattern = false;
      for (auto&& [pk, pn] : t) {
        if (pk.str() != "pattern") {
          r.unknown(pk);
        } else if (const auto v = r.text(pk, pn)) {
          into.push_back({*v, r.at(pn)});
          has_pattern = true;
        }
      }
      if (!has_pattern) r.bad(r.at(each), std::string(k.str()) + ": a pattern is expected");
    }
  };
  for (auto&& [k, n] : *parsed) {
    const std::string key(k.str());
    if (key == "log") {
      if (const auto v = r.text(k, n)) {
        d.log = {*v, r.at(n)};
        has_log = true;
      }
    } else if (key == "fail_limit") {
      if (const auto v = r.number(k, n, 1, most_minutes)) d.fail_limit = *v;
    } else if (key == "fail_minutes") {
      if (const auto v = r.number(k, n, 1, most_minutes)) d.fail_minutes = *v;
    } else if (key == "ban_minutes") {
      if (const auto v = r.number(k, n, 1, most_minutes)) d.ban_minutes = *v;
    } else if (key == "ports") {
      if (auto v = r.ports(k, n)) d.ports = std::move(*v);
    } else if (key == "description") {
      if (const auto v = r.text(k, n)) d.description = *v;
    } else if (key == "journal_executables") {
      if (const auto v = r.texts(k, n)) {
        for (const placed_text& e : *v) {
          if (e.value.empty() || e.value[0] != '/') {
            r.bad(e.at, "journal_executables: an absolute path is expected: " + e.value);
          } else {
            d.journal_executables.push_back(e.value);
          }
        }
      }
    } else if (key == "failure") {
      patterns(k, n, d.failures);
    } else if (key == "ignore") {
      patterns(k, n, d.ignores);
    } else {
      r.unknown(k);
    }
  }
  if (!has_log) r.bad({r.file(), 1}, "log: missing");
  if (d.failures.empty()) r.bad({r.file(), 1}, "no [[failure]] pattern");
  return d;
}

// Lays the operator's settings over a definition. Fields left unset keep the definition's value,
// and a given ports list replaces the definition's list whole.
void apply(const service_settings& s, service_definition& d) {
  if (s.log) d.log = *s.log;
  if (s.fail_limit) d.fail_limit = *s.fail_limit;
  if (s.fail_minutes) d.fail_minutes = *s.fail_minutes;
  if (s.ban_minutes) d.ban_minutes = *s.ban_minutes;
  if (s.ports) d.ports = *s.ports;
  if (s.mode) d.mode = *s.mode;
  // Copied without a test, since a definition file cannot set it: read_definition() tells
  // from_start as an unknown key.
  d.from_start = s.from_start;
}

// A log file must be there when the service starts; the journal and
// standard input always are.
void check_log(const service_definition& d, std::vector<problem>& problems) {
  const std::string& log = d.log.value;
  // A definition without a log key has neither text nor place. One that says log = "" does have a
  // place, so it goes on and is refused below.
  if (d.log.at.file.empty() && log.empty()) return;  // told missing already
  // A bare journal is accepted for a built-in service only; from others it falls through to the
  // absolute path test and is refused.
  if (log == "-" || (d.built_in() && log == "journal")) return;
  if (log.rfind("journal:", 0) == 0) {
    // The prefix alone is eight characters long, so this size means that nothing follows the
    // colon.
    if (log.size() == 8) problems.push_back({d.log.at, "log: journal:UNIT needs a unit"});
    return;
  }
  if (log.empty() || log[0] != '/') {
    problems.push_back({d.log.at, "log: an absolute path, journal:UNIT or - is expected"});
    return;
  }
  struct stat info {};
  // stat() follows symbolic links, so a link to a regular file passes, while a directory or a FIFO
  // does not.
  if (stat(log.c_str(), &info) != 0) {
    problems.push_back({d.log.at, "log " + log + ": " + std::strerror(errno)});
  } else if (!S_ISREG(info.st_mode)) {
    problems.push_back({d.log.at, "log " + log + ": not a regular file"});
  }
}

}  // namespace

// Has to run after all readers have added their problems, because the order of the files is taken
// from the list itself.
void sort_problems(std::vector<problem>& problems) {
  // Files in the order they were read, lines in file order within each (a
  // table's keys are read in name order).
  std::vector<std::string> files;
  for (const problem& p : problems)
    if (std::find(files.begin(), files.end(), p.at.file) == files.end()) files.push_back(p.at.file);
  // Pairs compare by file position first, then by line: a.toml:12, b.toml:3, a.toml:4 come out as
  // a.toml:4, a.toml:12, b.toml:3.
  const auto rank = [&](const problem& p) {
    return std::make_pair(std::find(files.begin(), files.end(), p.at.file) - files.begin(),
                          p.at.line);
  };
  // Stable, so that problems of the same line stay in the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [&](const problem& a, const problem& b) { return rank(a) < rank(b); });
}

std::string to_text(const problem& p) {
  if (p.at.file.empty()) return p.text;  // the text names its file and line
  return p.at.file + ":" + std::to_string(p.at.line) + ": " + p.text;
}

// The drop-ins are read after the main file, so their values win. They are looked for beside it:
// /etc/fendrix/fendrix.toml goes with /etc/fendrix/fendrix.d. They are read even if the main file
// could not be.
config read_config(const std::string& path, std::vector<problem>& problems) {
  config c;
  c.file = path;
  read_file(path, c, problems);
  for (const std::string& file : drop_ins(folder_of(path) + "/fendrix.d"))
    read_file(file, c, problems);
  return c;
}

// The order is the precedence, as read_definitions() stops at the first folder that has the file.
std::vector<std::string> definition_folders(const config& c) {
  std::vector<std::string> folders;
  if (!c.services_directory.empty()) folders.push_back(c.services_directory);
  folders.push_back(FENDRIX_LOCAL_SERVICES);
  folders.push_back(FENDRIX_SHIPPED_SERVICES);
#if defined(FENDRIX_BUILD_DIR) && defined(FENDRIX_SOURCE_SERVICES)
  // Only the binary in its own build folder reads the source tree.
  char self[4096] = {};
  // readlink() does not end its result with a zero byte and returns -1 on failure. The length is
  // therefore tested before it is cast to an unsigned size and used to build the string.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0 &&
      folder_of(std::string(self, static_cast<std::size_t>(length))) == FENDRIX_BUILD_DIR) {
    folders.push_back(FENDRIX_SOURCE_SERVICES);
  }
#endif
  return folders;
}

// Gives the definition as the file states it; settings from the configuration and the log check
// are added only by read_definitions().
std::optional<service_definition> read_definition_file(const std::string& name,
                                                       const std::string& path,
                                                       std::vector<problem>& problems) {
  reader r(path, problems);
  return read_definition(r, name);
}

// Keeps the order of the services list. A service without a readable definition is told and left
// out; one whose log fails the check is told but still returned.
std::vector<service_definition> read_definitions(const config& c, std::vector<problem>& problems) {
  std::vector<service_definition> found;
  std::set<std::string> seen;
  const std::vector<std::string> folders = definition_folders(c);
  for (const placed_text& name : c.services) {
    if (!good_service_name(name.value)) continue;  // told when read
    // insert() reports false for a name already seen, so the first mention counts and the second
    // is told at its own place.
    if (!seen.insert(name.value).second) {
      problems.push_back({name.at, "services: " + name.value + " is named twice"});
      continue;
    }
    std::optional<service_definition> d;
    if (name.value == "sshd") {
      // This name is not looked up in the folders, so an sshd.toml there has no effect. Its log
      // gets the place of the name in services, unless a [service.sshd] table sets another.
      d = service_definition{};
      d->name = "sshd";
      d->log = {"journal", name.at};
    } else {
      std::string file;
      for (const std::string& folder : folders) {
        // Tests only that the file exists. One that exists but is broken therefore hides a
        // definition of the same name in a later folder instead of falling back to it.
        if (access((folder + "/" + name.value + ".toml").c_str(), F_OK) == 0) {
          file = folder + "/" + name.value + ".toml";
          break;
        }
      }
      if (file.empty()) {
        problems.push_back({name.at, "no definition " + name.value +
                                         ".toml in services_directory, " FENDRIX_LOCAL_SERVICES
                                         " or the shipped definitions"});
        continue;
      }
      d = read_definition_file(name.value, file, problems);
      if (!d) continue;
    }
    const auto settings = c.settings.find(name.value);
    // Must come before check_log(), so that the log checked is the one the operator chose and not
    // the one it replaces.
    if (settings != c.settings.end()) apply(settings->second, *d);
    check_log(*d, problems);
    found.push_back(std::move(*d));
  }
  return found;
}

// The entries written in the configuration come first, then those of the white list file. If that
// file gives an error, the configuration's entries are returned alone.
std::vector<std::string> white_list_entries(const config& c, std::vector<problem>& problems) {
  std::vector<std::string> entries;
  for (const placed_text& entry : c.white_list)
    entries.push_back(entry.value);
  if (c.white_list_file.empty()) return entries;
  std::string error;
  const std::vector<std::string> more = ssh_watch::read_white_list_file(c.white_list_file, error);
  if (!error.empty()) {
    // A bad line is told at its own line; a file that cannot be read where
    // the configuration names it.
    const bool has_line =
        error.compare(0, c.white_list_file.size() + 1, c.white_list_file + ":") == 0 &&
        std::isdigit(static_cast<unsigned char>(
            error[std::min(error.size() - 1, c.white_list_file.size() + 1)]));
    // An error that goes on with a digit after the file name and colon, as in /etc/w:7:, carries
    // its own line. It gets an empty place, which makes to_text() print it without a second
    // prefix.
    problems.push_back({has_line ? place{} : c.white_list_file_at, error});
    return entries;
  }
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

}  // namespace fendrix_tool
