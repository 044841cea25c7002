// What the ban manager's tests stand on: a private working directory, a fake
// firewall first on PATH, and ban managers that stop on the virtual clock.

#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fendrix.h"
#include "firewall.h"
#include "virtual_clock.h"

namespace harness {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);  // "" when it cannot be read
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // names, sorted

// Runs `body` in a forked child process; true when it returned true. What the
// child prints on standard output goes to `output_file` when one is named.
bool in_child(const std::function<bool()>& body, const std::string& output_file = "");

// Runs `body` in a child whose file descriptors are all in use, so that no
// pipe can be opened; true when it returned true.
bool without_descriptors(const std::function<bool()>& body, const std::string& output_file);

// Runs `body` in a child that has dropped root, if it had it, so that file
// permissions hold; true when it returned true.
bool as_unprivileged(const std::function<bool()>& body);

// Fake `sudo` and `ufw` commands that the library runs in place of the real
// ones while the object lives. The fake sudo logs its arguments, refuses
// without -n, and runs the rest; the fake ufw logs its arguments and its
// environment, waits while a hold is set for its verb, and prints the answer
// set for its verb and address, or else for its verb: "Rule inserted\n" for
// prepend and "Rule deleted\n" for delete until a test says otherwise.
class fake_firewall {
 public:
  fake_firewall();
  // Puts the commands into `dir` (which must exist), where a child program
  // built with tests/support/fake_seam.cpp finds them as "./fake".
  explicit fake_firewall(const std::string& dir);
  ~fake_firewall();
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;

  // What `ufw <verb> ...` prints from now on.
  void answer(const std::string& verb, const std::string& output);
  // What `ufw <verb> deny from <ip> to any comment fendrix` prints from now on.
  void answer(const std::string& verb, const std::string& ip, const std::string& output);
  // While held, `ufw <verb> ...` waits after logging its call.
  void hold(const std::string& verb);
  void release(const std::string& verb);
  // Waits until ufw has received `count` calls in all.
  void wait_for_calls(std::size_t count) const;

  // Runs ufw without sudo from now on, as the library does for root.
  void as_root();
  // Ends each command that runs longer than `seconds` from now on.
  void time_limit(int seconds);

  // e.g. "prepend deny from A to any comment fendrix", and the same after
  // "-n BIN/ufw " for sudo.
  std::vector<std::string> ufw_calls() const;
  std::vector<std::string> sudo_calls() const;
  // The environment the last ufw call had, one "NAME=VALUE" a line.
  std::vector<std::string> ufw_environment() const;
  const std::string& bin() const { return bin_; }
  std::string sudo_call(const std::string& ufw_arguments) const {
    return "-n " + bin_ + "/ufw " + ufw_arguments;
  }

 private:
  void install();

  std::unique_ptr<temp_dir> own_dir_;
  std::string bin_;
  velkor::internal::firewall_setup setup_;
};

using vclock::make_manager;
using vclock::manager;

// Moves the virtual clock on one sweep period at a time, each time waiting for
// the worker's sweep, until every one of `threads` has ended and is joined.
void sweep_until_joined(std::vector<std::thread>& threads);

// A ban request for `ip` with the object's length, no reason and no origin.
inline velkor::ban_request request(const std::string& ip) {
  velkor::ban_request made;
  made.ip = ip;
  return made;
}

// A test with a private directory, a fake firewall, and a ban list file path.
class fixture : public testing::Test {
 protected:
  manager make(unsigned ban_minutes = 1, unsigned fail_minutes = 30, unsigned fail_limit = 3) {
    return make_manager(ban_minutes, fail_minutes, fail_limit, db);
  }

  temp_dir dir;
  fake_firewall firewall;
  const std::string db = dir / "fendrix.db";
};

// What the ban list file at `path` means, read as a model of its journal
// independent of the library: "A-T" bans A from T, a later line of A replaces
// an earlier one, "A-0" lifts it, and an unterminated last line (a write cut
// short) counts for nothing. The live bans as "A-T\n" lines, ordered by time,
// then address; "" when there is no file.
std::string file_bans(const std::string& path);

// `bans` as "A-T\n" lines in file_bans()'s order.
std::string as_file(std::vector<velkor::_ban> bans);

// The number of lines of the file at `path`.
std::size_t line_count(const std::string& path);

}  // namespace harness
