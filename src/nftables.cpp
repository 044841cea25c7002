#include "nftables.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "nft_netlink.h"

namespace velkor::internal {

namespace {

// Every command names this table, and no other.
const std::string table = "inet fendrix";

// The key of a set: 0 for "v4", else the IPv6 prefix length (128 for "v6");
// plus tcp_sets for its "_tcp" companion, whose elements hold a port.
constexpr unsigned tcp_sets = 256;

unsigned set_key(const nft_element& element) {
  return (element.address.v4 ? 0 : element.prefix) + (element.port != 0 ? tcp_sets : 0);
}

// The source part of a key: 0, or the IPv6 prefix length.
unsigned source_of(unsigned key) {
  return key % tcp_sets;
}

bool is_tcp(unsigned key) {
  return key >= tcp_sets;
}

// Whether the set of `key` holds networks, looked up masked.
bool is_network(unsigned key) {
  return source_of(key) != 0 && source_of(key) != 128;
}

// The prefix length of the keys of a set: 32 for IPv4.
unsigned prefix_of_key(unsigned key) {
  return source_of(key) == 0 ? 32 : source_of(key);
}

std::string set_name(unsigned key) {
  const std::string tcp = is_tcp(key) ? "_tcp" : "";
  if (source_of(key) == 0) return "v4" + tcp;
  if (source_of(key) == 128) return "v6" + tcp;
  return "v6_" + std::to_string(source_of(key)) + tcp;
}

// `address` with every bit past `prefix` clear.
ip_address masked(ip_address address, unsigned prefix) {
  for (unsigned bit = 0; bit < 128; ++bit) {
    if (bit >= prefix) address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> bit % 8));
  }
  return address;
}

std::string mask_text(unsigned prefix) {
  ip_address mask;
  mask.bytes.fill(0xff);
  return to_text(masked(mask, prefix));
}

// Why `element` cannot be in a set, or "".
std::string check(const nft_element& element, bool with_timeout) {
  const auto name = [&] {
    return "element " + to_text(element.address) + "/" + std::to_string(element.prefix);
  };
  if (element.address.v4 ? element.prefix != 32 : element.prefix < 1 || element.prefix > 128) {
    return name() + ": prefix must be 32 for IPv4 and 1-128 for IPv6";
  }
  if (with_timeout &&
      (element.timeout_seconds < 1 || element.timeout_seconds > nft_backend::max_timeout_seconds)) {
    return name() + ": timeout must be 1-" + std::to_string(nft_backend::max_timeout_seconds) +
           " seconds";
  }
  return "";
}

// One set's element, masked.
struct entry {
  ip_address address;
  std::uint16_t port = 0;
  std::uint32_t timeout = 0;
};

// One set's elements, without repeats; of equal ones the longest timeout.
using entries = std::vector<entry>;

// `elements` by set key, or the reason one of them cannot be in a set.
std::string group(const std::vector<nft_element>& elements, bool with_timeout,
                  std::map<unsigned, entries>& sets) {
  for (const nft_element& element : elements) {
    const std::string reason = check(element, with_timeout);
    if (!reason.empty()) return reason;
    sets[set_key(element)].push_back(
        {masked(element.address, element.prefix), element.port, element.timeout_seconds});
  }
  for (auto& [key, list] : sets) {
    // Longest timeout first within an element, so unique() keeps it.
    std::sort(list.begin(), list.end(), [](const entry& a, const entry& b) {
      if (a.address.bytes != b.address.bytes) return a.address.bytes < b.address.bytes;
      return a.port != b.port ? a.port < b.port : a.timeout > b.timeout;
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const entry& a, const entry& b) {
                             return a.address == b.address && a.port == b.port;
                           }),
               list.end());
  }
  return "";
}

// "VERB element inet fendrix SET { A, B }\n", each address followed by its
// timeout when `with_timeout`.
void element_command(std::string& out, const char* verb, unsigned key, const entries& list,
                     bool with_timeout) {
  out += verb;
  out += " element " + table + " " + set_name(key) + " { ";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_text(list[i].address);
    if (is_tcp(key)) out += " . " + std::to_string(list[i].port);
    if (with_timeout) out += " timeout " + std::to_string(list[i].timeout) + "s";
  }
  out += " }\n";
}

std::string first_line(const char* text) {
  std::string line;
  std::istringstream in(text == nullptr ? "" : text);
  while (std::getline(in, line) && line.empty()) {
  }
  if (line.empty()) return "libnftables failed without a message";
  if (line.size() > 300) line.resize(300);
  return line;
}

// The whole seconds of "NAME Ns" in `item`, or 0 when it is not there.
std::uint32_t seconds_after(const std::string& item, const std::string& name) {
  const std::size_t at = item.find(" " + name + " ");
  if (at == std::string::npos) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = at + name.size() + 2; i < item.size() && item[i] >= '0' && item[i] <= '9';
       ++i) {
    value = std::min<std::uint64_t>(value * 10 + (item[i] - '0'), UINT32_MAX);
  }
  return static_cast<std::uint32_t>(value);
}

// `path` absolute, with every character that is not printable ASCII, a
// double quote or a backslash replaced by '?', cut to what a comment holds:
// it goes into a command as text, and may come from anywhere.
std::string mark_of(const std::string& ban_list) {
  char* resolved = realpath(ban_list.c_str(), nullptr);
  std::string path = resolved != nullptr ? resolved : ban_list;
  std::free(resolved);
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  for (char& c : path) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') c = '?';
  }
  std::string mark = "pid " + std::to_string(getpid()) + " list " + path;
  // nft keeps comments of 128 bytes at most; the end of a path tells most.
  if (mark.size() > 128) mark = mark.substr(0, 20) + "..." + mark.substr(mark.size() - 105);
  return mark;
}

// The comment of the owner set's element in `listing`, or "".
std::string mark_in(const std::string& listing) {
  const std::string head = "comment \"";
  const std::size_t at = listing.find(head);
  if (at == std::string::npos) return "";
  const std::size_t end = listing.find('"', at + head.size());
  return end == std::string::npos ? "" : listing.substr(at + head.size(), end - at - head.size());
}

}  // namespace

std::size_t leave_table(const std::string& ban_list,
                        const std::function<bool(const nft_element&)>& ours,
                        const std::function<void(const std::vector<nft_element>&)>& move,
                        std::string& error) {
  error.clear();
  const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) return 0;
  close(probe);
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!context || nft_ctx_buffer_output(context.get()) != 0 ||
      nft_ctx_buffer_error(context.get()) != 0) {
    return 0;
  }
  const auto run = [&](const std::string& commands, unsigned flags, std::string* output) {
    nft_ctx_output_set_flags(context.get(), flags);
    const int status = nft_run_cmd_from_buffer(context.get(), commands.c_str());
    const char* printed = nft_ctx_get_output_buffer(context.get());
    if (output != nullptr) *output = printed == nullptr ? "" : printed;
    const std::string reason = first_line(nft_ctx_get_error_buffer(context.get()));
    return status == 0 ? std::string() : reason;
  };
  // A table this process may not read (no CAP_NET_ADMIN) is no table of its bans.
  nft_shape shape;
  std::string unreadable;
  if (!read_shape(shape, unreadable) || !shape.table) return 0;
  std::string listing;
  const bool marked = run("list set " + table + " owner", 0, &listing).empty();
  if (marked && owned_by_another(mark_in(listing), ban_list)) return 0;
  std::vector<nft_element> found, taken;
  for (const unsigned key : shape.sets) {
    if (!dump_set(set_name(key), prefix_of_key(key), found, error)) return 0;
  }
  std::vector<nft_element> others;
  for (const nft_element& element : found)
    (ours(element) ? taken : others).push_back(element);
  if (taken.empty()) return 0;
  move(taken);
  if (others.empty()) {
    error = run("delete table " + table, 0, nullptr);
  } else {
    std::map<unsigned, entries> sets;
    group(taken, false, sets);
    std::string commands;
    for (const auto& [key, list] : sets)
      element_command(commands, "delete", key, list, false);
    error = run(commands, 0, nullptr);
  }
  if (!error.empty()) error = "nftables: " + error;
  return error.empty() ? taken.size() : 0;
}

bool owned_by_another(const std::string& mark, const std::string& ban_list) {
  std::istringstream words(mark);
  std::string pid_word, list_word;
  long pid = 0;
  if (!(words >> pid_word >> pid >> list_word) || pid_word != "pid" || pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The list is what follows "pid P list ", as mark_of() wrote it.
  const std::string ours = mark_of(ban_list);
  return mark.substr(mark.find(" list ")) != ours.substr(ours.find(" list "));
}

void nft_backend::context_deleter::operator()(nft_ctx* context) const {
  nft_ctx_free(context);
}

nft_backend::nft_backend(unsigned ipv6_prefix) {
  if (ipv6_prefix < 1 || ipv6_prefix > 128) {
    throw std::runtime_error("nftables: ipv6_prefix " + std::to_string(ipv6_prefix) +
                             " is not 1-128");
  }
  // libnftables ends the whole process when it cannot open its netlink
  // socket (no descriptor left, no netfilter netlink in the kernel); a socket
  // opened here first makes that an error. Only a thread that takes the last
  // descriptor in between can still beat it.
  const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) {
    throw std::runtime_error(std::string("nftables: cannot open a netfilter netlink socket: ") +
                             std::strerror(errno));
  }
  close(probe);
  context.reset(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context) throw std::runtime_error("nftables: cannot make a libnftables context");
  if (nft_ctx_buffer_output(context.get()) != 0 || nft_ctx_buffer_error(context.get()) != 0) {
    throw std::runtime_error("nftables: cannot buffer libnftables' output");
  }
  if (ipv6_prefix < 128) prefixes.insert(ipv6_prefix);
  // The sets of other prefix lengths, left by an earlier configuration, keep
  // their rules. Their names come through netlink: libnftables' listings
  // fetch every element, which takes most of a minute at 10^6. A table that
  // is missing, or cannot be read, has none; making it says why it cannot.
  nft_shape shape;
  std::string unreadable;
  if (read_shape(shape, unreadable)) {
    for (const unsigned key : shape.sets) {
      if (is_network(key)) prefixes.insert(source_of(key));
    }
  }
  const std::string error = make_table();
  if (!error.empty()) throw std::runtime_error("nftables: " + error);
  add_updates_timeout = probe_timeout_update();
}

bool nft_backend::probe_timeout_update() {
  // A set of its own, so that no element of ours is touched; a probe left by
  // a process that died here is made anew and removed. The add must set both
  // the timeout and the time left.
  const std::string set = table + " timeout_probe";
  const std::string element = "add element " + set + " { 192.0.2.1 timeout ";
  const std::string make = "add set " + set + " { type ipv4_addr; flags timeout; }\n";
  std::string listing;
  const bool updated = run(make + "flush set " + set + "\n" + element + "2000s }\n", 0).empty() &&
                       run(element + "1000s }", 0).empty() &&
                       run("list set " + set, NFT_CTX_OUTPUT_NUMERIC_TIME, &listing).empty() &&
                       seconds_after(listing, "timeout") == 1000 &&
                       seconds_after(listing, "expires") <= 1000;
  run("delete set " + set, 0);
  return updated;
}

nft_backend::~nft_backend() = default;

std::string nft_backend::run(const std::string& commands, unsigned output_flags,
                             std::string* output) {
  nft_ctx_output_set_flags(context.get(), output_flags);
  const int status = nft_run_cmd_from_buffer(context.get(), commands.c_str());
  // Reading a buffer empties it: both are read every time, so that nothing
  // of one command comes back with the next.
  const char* printed = nft_ctx_get_output_buffer(context.get());
  if (output != nullptr) *output = printed == nullptr ? "" : printed;
  const std::string error = first_line(nft_ctx_get_error_buffer(context.get()));
  return status == 0 ? "" : error;
}

std::string nft_backend::set_commands(const std::set<unsigned>& lengths) const {
  std::string out = "add table " + table + "\n";
  out += "add chain " + table + " input { type filter hook input priority -300; policy accept; }\n";
  out += "add set " + table + " v4 { type ipv4_addr; flags timeout; }\n";
  out += "add set " + table + " v6 { type ipv6_addr; flags timeout; }\n";
  out += "add set " + table + " v4_tcp { type ipv4_addr . inet_service; flags timeout; }\n";
  out += "add set " + table + " v6_tcp { type ipv6_addr . inet_service; flags timeout; }\n";
  for (const unsigned prefix : lengths) {
    out += "add set " + table + " " + set_name(prefix) + " { type ipv6_addr; flags timeout; }\n";
    out += "add set " + table + " " + set_name(prefix + tcp_sets) +
           " { type ipv6_addr . inet_service; flags timeout; }\n";
  }
  // The rules are written afresh, so that making the table twice, or from
  // two processes, never doubles one.
  out += "flush chain " + table + " input\n";
  out += "add rule " + table + " input ip saddr @v4 drop\n";
  out += "add rule " + table + " input ip6 saddr @v6 drop\n";
  out += "add rule " + table + " input ip saddr . tcp dport @v4_tcp drop\n";
  out += "add rule " + table + " input ip6 saddr . tcp dport @v6_tcp drop\n";
  for (const unsigned prefix : lengths) {
    out += "add rule " + table + " input ip6 saddr & " + mask_text(prefix) + " @" +
           set_name(prefix) + " drop\n";
    out += "add rule " + table + " input ip6 saddr & " + mask_text(prefix) + " . tcp dport @" +
           set_name(prefix + tcp_sets) + " drop\n";
  }
  return out;
}

std::string nft_backend::make_table() {
  return run(set_commands(prefixes), 0);
}

std::string nft_backend::change(const std::string& commands, const std::set<unsigned>& lengths) {
  std::set<unsigned> wanted = prefixes;
  wanted.insert(lengths.begin(), lengths.end());
  const bool new_sets = wanted != prefixes;
  std::string error = run(new_sets ? set_commands(wanted) + commands : commands, 0);
  // The table may be gone (a reboot's empty ruleset, "nft flush ruleset"):
  // make it again within the same transaction, once.
  if (!error.empty() && !new_sets) error = run(set_commands(wanted) + commands, 0);
  if (error.empty()) prefixes = wanted;
  return error;
}

std::string nft_backend::add(const std::vector<nft_element>& elements) {
  std::map<unsigned, entries> sets;
  const std::string reason = group(elements, true, sets);
  if (!reason.empty()) return reason;
  const std::lock_guard<std::mutex> guard(lock);
  // On older kernels an add leaves an existing element's timeout as it was;
  // there adding, deleting and adding again sets it (at about 2.7 times the
  // cost), and the first add keeps the delete from failing on a missing one.
  std::string commands;
  std::set<unsigned> lengths;
  for (const auto& [key, list] : sets) {
    if (!add_updates_timeout) {
      element_command(commands, "add", key, list, false);
      element_command(commands, "delete", key, list, false);
    }
    element_command(commands, "add", key, list, true);
    if (is_network(key)) lengths.insert(source_of(key));
  }
  return commands.empty() ? "" : change(commands, lengths);
}

std::string nft_backend::remove(const std::vector<nft_element>& elements) {
  std::map<unsigned, entries> sets;
  const std::string reason = group(elements, false, sets);
  if (!reason.empty()) return reason;
  const std::lock_guard<std::mutex> guard(lock);
  // Adding first makes a missing element's delete succeed.
  std::string commands;
  for (const auto& [key, list] : sets) {
    // A prefix length without a set has no elements to remove.
    if (is_network(key) && prefixes.count(source_of(key)) == 0) continue;
    element_command(commands, "add", key, list, false);
    element_command(commands, "delete", key, list, false);
  }
  return commands.empty() ? "" : change(commands, {});
}

std::vector<nft_element> nft_backend::list(std::string& error) {
  nft_shape shape;
  if (!read_shape(shape, error)) return {};
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (!shape.table) {
      error = make_table();
      return {};
    }
    for (const unsigned key : shape.sets) {
      if (is_network(key)) prefixes.insert(source_of(key));
    }
  }
  const std::set<unsigned>& keys = shape.sets;
  // The elements come through sockets of their own, without the lock: adds
  // and removes go on while a large set is read.
  std::vector<nft_element> out;
  for (const unsigned key : keys) {
    if (!dump_set(set_name(key), prefix_of_key(key), out, error)) return {};
  }
  error.clear();
  return out;
}

std::string nft_backend::missing(const nft_shape& shape, bool& emptied) const {
  emptied = !shape.table;
  if (!shape.table) return "table " + table;
  std::set<unsigned> wanted;
  for (const unsigned source : prefixes)
    wanted.insert({source, source + tcp_sets});
  wanted.insert({0, 128, tcp_sets, 128 + tcp_sets});
  std::string out;
  const auto name = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
  for (const unsigned key : wanted) {
    if (shape.sets.count(key) == 0) {
      name("set " + set_name(key));
      emptied = true;
    }
  }
  if (!shape.chain) name("chain input");
  if (shape.chain && !shape.hook_right) name("the hook of chain input");
  for (const unsigned key : wanted) {
    if (shape.chain && shape.rules.count(key) == 0) name("the rule of set " + set_name(key));
  }
  return out;
}

std::string nft_backend::check() {
  const std::lock_guard<std::mutex> guard(lock);
  nft_shape shape;
  std::string error;
  if (!read_shape(shape, error)) return error;
  bool emptied = false;
  const std::string gone = missing(shape, emptied);
  return gone.empty() ? "" : "nftables: missing: " + gone;
}

std::string nft_backend::repair(std::string& repaired, bool& emptied) {
  const std::lock_guard<std::mutex> guard(lock);
  nft_shape shape;
  std::string error;
  emptied = false;
  repaired.clear();
  if (!read_shape(shape, error)) return error;
  repaired = missing(shape, emptied);
  if (repaired.empty()) return "";
  // A chain of ours with another hook or priority is made anew, not left
  // beside one that filters nothing.
  const std::string remake =
      shape.chain && !shape.hook_right
          ? "flush chain " + table + " input\ndelete chain " + table + " input\n"
          : "";
  return run(remake + set_commands(prefixes), 0);
}

std::string nft_backend::claim(const std::string& ban_list) {
  const std::lock_guard<std::mutex> guard(lock);
  const std::string set = table + " owner";
  std::string listing;
  run("list set " + set, 0, &listing);
  const std::string found = mark_in(listing);
  if (!found.empty() && owned_by_another(found, ban_list)) {
    const std::size_t list = found.find(" list ");
    return "nftables: table " + table + " belongs to another ban manager: process " +
           found.substr(4, list - 4) + ", ban list " + found.substr(list + 6);
  }
  const std::string wanted = mark_of(ban_list);
  const std::string error = run("add set " + set + " { type mark; }\nflush set " + set +
                                    "\nadd element " + set + " { 1 comment \"" + wanted + "\" }\n",
                                0);
  if (error.empty()) mark = wanted;
  return error.empty() ? "" : "nftables: " + error;
}

void nft_backend::release() {
  const std::lock_guard<std::mutex> guard(lock);
  if (mark.empty()) return;
  std::string listing;
  const std::string set = table + " owner";
  if (run("list set " + set, 0, &listing).empty() && mark_in(listing) == mark)
    run("flush set " + set, 0);
  mark.clear();
}

std::string nft_backend::replace_all(const std::vector<nft_element>& elements) {
  std::map<unsigned, entries> sets;
  const std::string reason = group(elements, true, sets);
  if (!reason.empty()) return reason;
  std::set<unsigned> lengths;
  for (const auto& entry : sets) {
    if (is_network(entry.first)) lengths.insert(source_of(entry.first));
  }
  const std::lock_guard<std::mutex> guard(lock);
  std::set<unsigned> sources = prefixes;
  sources.insert(lengths.begin(), lengths.end());
  sources.insert({0, 128});
  std::set<unsigned> keys;
  for (const unsigned source : sources)
    keys.insert({source, source + tcp_sets});
  std::string commands;
  for (const unsigned key : keys)
    commands += "flush set " + table + " " + set_name(key) + "\n";
  for (const auto& [key, list] : sets)
    element_command(commands, "add", key, list, true);
  return change(commands, lengths);
}

}  // namespace velkor::internal
