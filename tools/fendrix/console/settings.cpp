/*
 * Builds the console's settings by laying files over one another: the main file is read first,
 * then the drop-ins in name order, into the same struct. Each value is checked before it is
 * stored, and what is wrong with it goes into a list of problems instead of stopping the read. At
 * run time the settings are looked up by service, with the top level's hook as the fallback.
 */
#include "settings.h"

#include <dirent.h>

#include <algorithm>

#include <toml++/toml.h>

namespace console {
namespace {

std::string where(const std::string& file, const toml::node& n) {
  return file + ":" + std::to_string(n.source().begin.line) + ": ";
}

// The words are gathered aside and moved into `argv` only once the whole array has passed, so a
// bad element never leaves half a command behind. An empty array skips hook_problem and is stored
// as it is, because [] is how a hook is turned off.
bool read_hook(const std::string& file, const std::string& key, const toml::node& n,
               std::vector<std::string>& argv, std::vector<std::string>& problems) {
  const toml::array* a = n.as_array();
  std::vector<std::string> words;
  if (a == nullptr) {
    problems.push_back(where(file, n) + key + ": an array of strings is expected");
    return false;
  }
  for (const toml::node& each : *a) {
    const auto* s = each.as_string();
    if (s == nullptr) {
      problems.push_back(where(file, each) + key + ": an array of strings is expected");
      return false;
    }
    words.push_back(s->get());
  }
  if (!words.empty()) {
    if (const std::string problem = hook_problem(words); !problem.empty()) {
      problems.push_back(where(file, n) + key + ": " + problem);
      return false;
    }
  }
  argv = std::move(words);
  return true;
}

// On a problem `value` keeps what it had: if the main file sets history_days = 30 and a drop-in
// says 0, the problem is noted and 30 stays. The bounds also make the cast to unsigned lossless,
// so `low` must not be negative.
void read_number(const std::string& file, const std::string& key, const toml::node& n,
                 long long low, long long high, unsigned& value,
                 std::vector<std::string>& problems) {
  const auto* i = n.as_integer();
  if (i == nullptr || i->get() < low || i->get() > high) {
    problems.push_back(where(file, n) + key + ": a whole number from " + std::to_string(low) +
                       " to " + std::to_string(high) + " is expected");
    return;
  }
  value = static_cast<unsigned>(i->get());
}

void read_keys(const std::string& file, console_settings& s, std::vector<std::string>& problems) {
  toml::table top;
  try {
    top = toml::parse_file(file);
  } catch (const toml::parse_error&) {
    return;  // the configuration's reader tells it
  }
  for (const auto& [k, n] : top) {
    const std::string key(k.str());
    if (key == "on_ban") read_hook(file, key, n, s.on_ban, problems);
    if (key == "on_lift") read_hook(file, key, n, s.on_lift, problems);
    if (key == "hook_timeout_seconds")
      read_number(file, key, n, 1, 3600, s.hook_timeout_seconds, problems);
    if (key == "history_days") read_number(file, key, n, 1, 36500, s.history_days, problems);
    if (key == "history_max_megabytes")
      read_number(file, key, n, 1, 4096, s.history_max_megabytes, problems);
  }
  const toml::table* services = top["service"].as_table();
  if (services == nullptr) return;
  for (const auto& [name, table] : *services) {
    const toml::table* t = table.as_table();
    if (t == nullptr) continue;
    for (const auto& [k, n] : *t) {
      const std::string key(k.str());
      if (key == "on_ban")
        read_hook(file, key, n, s.service_on_ban[std::string(name.str())], problems);
      if (key == "on_lift")
        read_hook(file, key, n, s.service_on_lift[std::string(name.str())], problems);
    }
  }
}

// Reads one file's keys; its problems are told in the order of their lines.
void read_file(const std::string& file, console_settings& s, std::vector<std::string>& all) {
  std::vector<std::string> problems;
  read_keys(file, s, problems);
  // A toml::table iterates by key, not by position in the file, hence the sort. The number is
  // found by skipping the file name and its colon, which works even if the name holds colons;
  // every problem must therefore begin with where().
  const auto line = [&file](const std::string& p) { return std::stoul(p.substr(file.size() + 1)); };
  std::stable_sort(
      problems.begin(), problems.end(),
      [&line](const std::string& a, const std::string& b) { return line(a) < line(b); });
  all.insert(all.end(), problems.begin(), problems.end());
}

}  // namespace

// A service's entry wins even when it is empty, which is how [] silences the top level's hook for
// that service. The reference points into this object and lives no longer than it.
const std::vector<std::string>& console_settings::hook(bool ban, const std::string& service) const {
  const auto& by_service = ban ? service_on_ban : service_on_lift;
  const auto found = by_service.find(service);
  if (found != by_service.end()) return found->second;
  return ban ? on_ban : on_lift;
}

bool is_console_key(const std::string& key) {
  return key == "on_ban" || key == "on_lift" || key == "hook_timeout_seconds" ||
         key == "history_days" || key == "history_max_megabytes";
}

bool is_console_service_key(const std::string& key) {
  return key == "on_ban" || key == "on_lift";
}

console_settings read_console_settings(const std::string& path,
                                       std::vector<std::string>& problems) {
  console_settings s;
  read_file(path, s, problems);
  const std::size_t slash = path.rfind('/');
  // "/etc/x/main.toml" gives "/etc/x/fendrix.d", and a bare "main.toml" gives "./fendrix.d". A
  // folder that cannot be opened simply means no drop-ins.
  const std::string folder =
      (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/fendrix.d";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0 && name[0] != '.')
        names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir returns names in no set order, while later files override earlier ones. The order is
  // by characters, so "10-a.toml" is read before "9-b.toml".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    read_file(folder + "/" + name, s, problems);
  return s;
}

}  // namespace console
