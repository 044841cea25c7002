// fendrix: bans, through the firewall, the addresses that fail to log in to
// this host's services too often. `fendrix help` lists the subcommands;
// fendrix(8) and fendrix.toml(5) say the rest.

#include <iostream>
#include <string>
#include <vector>

#include "say.h"
#include "subcommands.h"

namespace {

// One row of the table: `name` is compared with the first argument, `run` gets the arguments after
// it and returns the exit status, and `usage` is the row's line in the help text.
struct subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* usage;
};

// Adding a row is enough for both dispatch and help, since main() and usage() loop over this
// table. The help keeps the order of the rows.
const subcommand subcommands[] = {
    {"watch", fendrix_tool::watch_main, "watch: watch the services' logs and ban (the daemon)"},
    {"dry-run", fendrix_tool::dry_run_main,
     "dry-run --service NAME [--log FILE]: tell per line what would count"},
    {"check", fendrix_tool::check_main, "check: check the configuration and the definitions"},
    {"list", fendrix_tool::list_main, "list [--json]: the active bans"},
    {"ban", fendrix_tool::ban_main,
     "ban ADDRESS|- [--minutes N]: ban by hand (-: the addresses of standard input)"},
    {"unban", fendrix_tool::unban_main, "unban ADDRESS | --all: lift bans by hand"},
    {"stats", fendrix_tool::stats_main, "stats: the running daemon's counters"},
    {"status", fendrix_tool::status_main, "status [--json]: what the daemon does"},
    {"explain", fendrix_tool::explain_main,
     "explain ADDRESS [--json]: why an address is banned, its lines and history"},
    {"history", fendrix_tool::history_main,
     "history [--since T] [--service S] [--json]: every ban, lifted ones too"},
    {"report", fendrix_tool::report_main, "report --html FILE: a page of the history"},
    {"version", fendrix_tool::version_main, "version: the version"},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was wrong.
void usage(std::ostream& out) {
  out << "Usage: fendrix SUBCOMMAND [--config FILE] [ARGUMENTS]\n"
      << "The configuration is " << fendrix_tool::default_config
      << " unless --config names another.\nSubcommands:\n";
  for (const subcommand& s : subcommands)
    out << "  " << s.usage << "\n";
  out << "See fendrix(8) and fendrix.toml(5).\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The units shared with ssh_watch say their messages after this name.
  ssh_watch::set_program_name("fendrix");
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  const std::string name = argv[1];
  // Help and --version are handled before the table is searched, as they have no rows of their own
  // there.
  if (name == "help" || name == "--help" || name == "-h") {
    usage(std::cout);
    return 0;
  }
  if (name == "--version") return fendrix_tool::version_main({});
  for (const subcommand& s : subcommands) {
    // argc is at least 2 here, so the range is valid, and empty when nothing follows the name.
    // `fendrix list --json` passes {"--json"}.
    if (name == s.name) return s.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Reached when no row has this name; status 2 is also what a missing subcommand gives.
  std::cerr << "fendrix: no subcommand " << name << "\n";
  usage(std::cerr);
  return 2;
}
