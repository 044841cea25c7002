// Running the firewall tool: one command at a time across every ban manager
// and every process that uses this library, without a shell, with fixed
// program paths and environment, and with a time limit.
//
// ufw reads its rule file before it takes its own lock, so two ufw commands
// that overlap each write back the rule set they read plus their own change,
// and one change is lost while both report success. Every command of this
// library therefore holds a process-wide mutex and an advisory lock (flock) on
// the lock directory (/run/fendrix, fixed at build time) while it runs. A ufw
// command that an operator runs by hand at the same moment takes neither, and
// can still race.
//
// The lock is the directory itself, not a file in it: removing files, as an
// administrator clearing /run would, cannot let a second command in beside a
// running one. flock needs only read access, so whoever may open the
// directory may hold the lock and stop every ban: it must be owned by root (or
// the calling account) and open to no other account, with group access at
// most, and no group write (0750 or 0700). A process that finds it missing
// makes it, mode 0750; an account that may not create it in /run gets an error
// naming it. A service account other than root is let in through the group:
// "install -d -m 0750 -g GROUP /run/fendrix" at every boot (systemd-tmpfiles:
// "d /run/fendrix 0750 root GROUP -").
//
// Every rule the library adds carries the ufw comment "fendrix", and its
// deletes name that comment, so ufw never deletes an operator's own rule for
// the same source in the library's place.
//
// Thread safety: every function may be called from any thread at once.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::internal {

// What a firewall command's answer means for the rule it names.
enum class rule_answer {
  changed,    // the rule was added, or deleted
  unchanged,  // ufw found the rule there already (insert), or gone already (delete)
  stored,     // an inactive ufw stored the new rule without enforcing it (insert)
  refused,    // anything else: the tool refused, failed, or could not be started
  unknown,    // the command ran past its time limit and was ended: its effect is unknown
};

// How the firewall tool is reached.
struct firewall_setup {
  std::string sudo;      // absolute path of sudo
  std::string ufw;       // absolute path of ufw
  std::string lock_dir;  // the directory whose flock every process of this library shares
  bool use_sudo = true;  // false: run ufw itself (the process is root)
  int time_limit = 30;   // seconds a command may run before it is ended
};

// The built-in setup: the paths fixed at build time, sudo unless the process
// runs as root.
firewall_setup default_setup();

// Replaces the setup for the whole process. For tests, which point it at fake
// commands; no firewall command may run meanwhile.
void set_firewall_setup(const firewall_setup& setup);

// The ufw comment that marks the rules of this library.
constexpr const char* rule_comment = "fendrix";

// Runs "ufw prepend deny from SOURCE to any comment fendrix" (through "sudo -n"
// unless root). SOURCE is one address or a network "NET/P", which the caller
// has checked. `unchanged` means ufw found a rule of that source there
// already: ours, or an operator's own, with or without a comment (ufw
// compares rules without their comments here); list_own_rules() tells them
// apart. `message`, when given, receives the reason of any answer but changed.
rule_answer insert_rule(const std::string& source, std::string* message = nullptr);

// As insert_rule(), for TCP port `port` (1-65535) of SOURCE alone: "ufw
// prepend deny from SOURCE to any port PORT proto tcp comment fendrix".
rule_answer insert_port_rule(const std::string& source, std::uint16_t port,
                             std::string* message = nullptr);

// Runs "ufw delete deny from SOURCE to any comment fendrix" (through "sudo -n"
// unless root). ufw deletes only a rule with that comment: `unchanged` when
// none is there, even if an operator's own rule of that source is. With
// `unmarked_too`, it then deletes the plain rule of that source: for a ban
// the caller holds, which release 0.2.0 may have made without the comment
// (ufw never holds two deny rules of one source, so that rule is the ban's).
rule_answer delete_rule(const std::string& source, std::string* message = nullptr,
                        bool unmarked_too = false);

// "ufw delete deny from SOURCE to any port PORT proto tcp comment fendrix":
// only the library's rule of that port, never an operator's.
rule_answer delete_port_rule(const std::string& source, std::uint16_t port,
                             std::string* message = nullptr);

// A deny rule of the library: its source, and its TCP port (0: every port).
struct own_rule {
  std::string source;
  std::uint16_t port = 0;
};

// The deny rules that carry the library's comment, of every port or of one
// TCP port, as list_own_rules() reads them.
std::vector<own_rule> list_own_port_rules(bool& ok);

// The sources ("A" or "NET/P", as ufw writes them) of the deny rules of
// every port that carry the library's comment, read from ufw's saved rules with "ufw show
// added" under the same locks as every command (about 0.1 s for 10^3 rules).
// An operator's own rules are left out, unless they carry exactly that
// comment. `ok` is false, and the list empty, when the command failed; its
// reason is printed.
std::vector<std::string> list_own_rules(bool& ok);

// False when ufw cannot hold a rule of the library: its program is missing,
// or its saved rules (/etc/ufw/user.rules, user6.rules) are readable here and
// carry no "fendrix" comment. True when they do, or cannot be read. Runs no
// command.
bool ufw_may_hold_own_rules();

// "" when ufw is active (its rules are enforced); else one line saying why
// not: "ufw is inactive", or why "ufw status" did not answer. Runs "ufw
// status" under the same locks as every command.
std::string ufw_inactive_reason();

// Whether `output` is exactly one of ufw's success lines for an inserted
// (prepended) or a deleted rule.
bool is_insert_success(const std::string& output);
bool is_delete_success(const std::string& output);

// What one program run gave.
struct run_result {
  bool started = false;    // false: pipes or the process could not be made; `error` says why
  bool timed_out = false;  // ended by the time limit
  int status = -1;         // exit status; -1 when killed by a signal or not started
  std::string out;         // standard output
  std::string err;         // standard error
  std::string error;       // why it did not start
};

// Runs `argv` (argv[0] an absolute path) with standard input from /dev/null,
// the environment "PATH=/usr/sbin:/usr/bin:/sbin:/bin" and "LC_ALL=C", and no
// other descriptor but `inherited` (when not -1), given to it as descriptor 3;
// reads its standard output and error until it ends. Past `time_limit`
// seconds its process group is sent SIGTERM and, a second later, SIGKILL.
run_result run_program(const std::vector<std::string>& argv, int time_limit, int inherited = -1);

}  // namespace velkor::internal
