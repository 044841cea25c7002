// fendrix dry-run: tells, line by line, what a service would count in a log,
// and which addresses it would ban, without a ban manager or a firewall.

#include <unistd.h>

#include <iostream>
#include <map>
#include <optional>

#include "dry_run.h"
#include "matcher.h"
#include "source.h"
#include "subcommands.h"

namespace fendrix_tool {
namespace {

const char* const usage = "Usage: fendrix dry-run --service NAME [--log FILE] [--config FILE]";

// A linear scan that stops at the first network holding the address; an empty list white-lists
// nothing.
bool white_listed(const std::vector<ssh_watch::network>& list, const std::string& address) {
  for (const ssh_watch::network& n : list)
    if (n.contains(address)) return true;
  return false;
}

// Reads the log once, sorts each message into none, ignored, not-an-address, white-listed or
// failure, and prints the bans after the last line. Returns 2 for bad patterns, 1 when the log
// cannot be opened or read, 0 otherwise.
int dry_run_patterns(const service_definition& d, const std::string& log,
                     const std::vector<std::string>& white_list) {
  std::vector<problem> problems;
  matcher m;
  // One definition is added, so its service number is 0 and match() gives at most one hit per
  // message; that is why hits.front() is enough below.
  m.add(d, problems);
  std::string error;
  if (!m.compile(error)) problems.push_back({d.log.at, error});
  // add() and compile() both report here, so all the mistakes they found are printed in one run
  // before the log is opened.
  if (!problems.empty()) {
    for (const problem& p : problems)
      std::cerr << to_text(p) << std::endl;
    return 2;
  }
  const std::unique_ptr<ssh_watch::log_source> source = ssh_watch::open_stream(log);
  if (!source->error().empty()) {
    std::cerr << "fendrix dry-run: " << source->error() << std::endl;
    return 1;
  }
  // Loopback is put on the list whatever the configuration says. Entries of white_list that do not
  // parse as a network are skipped here.
  std::vector<ssh_watch::network> never = {*ssh_watch::parse_network("127.0.0.0/8"),
                                           *ssh_watch::parse_network("::1")};
  for (const std::string& entry : white_list)
    if (const auto n = ssh_watch::parse_network(entry)) never.push_back(*n);
  // Every line counts as though inside one window: a log's lines carry no
  // year, and a dry run asks what the patterns find.
  ssh_watch::failure_counter counter(d.fail_minutes, d.fail_limit);
  std::vector<std::string> bans;
  std::size_t lines = 0, failures = 0, ignored = 0, refused = 0;
  std::vector<matcher::hit> hits;
  ssh_watch::log_entry entry;
  while (source->next(entry, -1) == ssh_watch::next_result::entry) {
    ++lines;
    const std::string prefix = std::to_string(lines) + "\t";
    // The `true` asks for the explanation: without it match() leaves the user empty and can drop a
    // match whose <ADDR> text is no address.
    if (m.match(message_of(entry.text), hits, true) == 0) {
      std::cout << prefix << "-\tnone\n";
      continue;
    }
    const matcher::hit& h = hits.front();
    if (h.what == matcher::verdict::ignored) {
      ++ignored;
      std::cout << prefix << "-\tignored\n";
      continue;
    }
    const std::string address(h.address);
    if (h.what == matcher::verdict::not_an_address) {
      ++refused;
      std::cout << prefix << address << "\tnot-an-address\n";
      continue;
    }
    // The white list, the counter and the output all use this one form; the address as written
    // stands in when plain_address gives none.
    const std::string plain = ssh_watch::plain_address(address).value_or(address);
    if (white_listed(never, plain)) {
      std::cout << prefix << plain << "\twhite-listed\n";
      continue;
    }
    // Counted after the other verdicts are ruled out. A white-listed line therefore adds to
    // `lines` but to no other total.
    ++failures;
    std::cout << prefix << plain << "\tfailure"
              << (h.user.empty() ? "" : "\tuser=" + std::string(h.user)) << "\n";
    if (counter.fail(plain, 0)) bans.push_back(plain);
  }
  // The loop ends on any result but an entry, so the error text tells a failed read from the plain
  // end of the log. On failure no summary is printed.
  if (!source->error().empty()) {
    std::cerr << "fendrix dry-run: " << source->error() << std::endl;
    return 1;
  }
  for (const std::string& address : bans)
    std::cout << "would ban " << address << "\n";
  std::cout << "lines " << lines << ", failures " << failures << ", ignored " << ignored
            << ", not-an-address " << refused << ", would ban " << bans.size() << std::endl;
  return 0;
}

}  // namespace

int dry_run_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {"--service", "--log"}, {});
  if (!a.error.empty() || !a.words.empty() || a.values.count("--service") == 0) {
    std::cerr << "fendrix dry-run: "
              << (!a.error.empty()  ? a.error
                  : a.words.empty() ? std::string("--service is needed")
                                    : "unexpected " + a.words[0])
              << "\n"
              << usage << std::endl;
    return 2;
  }
  const std::string name = a.values.at("--service");
  // Without --log the name is "-", which is passed on as it is. A relative name is joined to the
  // working directory: "auth.log" in /var/log becomes "/var/log/auth.log". If getcwd fails, the
  // name stays relative.
  std::string log = a.values.count("--log") != 0 ? a.values.at("--log") : "-";
  if (log != "-" && log[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) log = std::string(here) + "/" + log;
  }
  std::vector<problem> problems;
  config c = read_config(a.config, problems);
  // Replaces the configured services with the one asked for, so read_definitions works on that
  // name alone, whether or not the configuration lists it.
  c.services = {{name, {c.file, 0}}};
  // The log given here is the one read: the definition's need not exist.
  c.settings[name].log = placed_text{log, {}};
  const std::vector<service_definition> services = read_definitions(c, problems);
  const std::vector<std::string> white_list = white_list_entries(c, problems);
  // Any problem stops the run, also one in the configuration or the white list, and an empty
  // result does too; services.front() relies on that.
  if (!problems.empty() || services.empty()) {
    for (const problem& p : problems)
      std::cerr << to_text(p) << std::endl;
    return 2;
  }
  const service_definition& d = services.front();
  // Built-in services do not go through the matcher: they take the ssh_watch path below, with the
  // definition's limits set over those of tool_options.
  if (!d.built_in()) return dry_run_patterns(d, log, white_list);
  ssh_watch::options o = tool_options(c);
  o.dry_run_file = log;
  o.fail_limit = d.fail_limit;
  o.fail_minutes = d.fail_minutes;
  o.mode = d.mode == "aggressive" ? ssh_log::mode::aggressive : ssh_log::mode::normal;
  o.white_list = white_list;
  return ssh_watch::dry_run(o, std::cout, std::cerr);
}

}  // namespace fendrix_tool
