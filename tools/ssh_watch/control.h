// The control socket of a running ssh_watch: a Unix socket beside the ban
// list (FILE.sock, mode 0600) through which root, or the account the tool
// runs as, lifts a ban or lists the bans while the tool holds the ban list.
//
// Requests and answers are text lines:
//   "unban A"  ->  "lifted A", "not banned A" or "not lifted A: ..."
//   "list"     ->  one "ADDRESS\tSINCE\tDUE" line per ban
// A peer of another account gets "refused".

#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fendrix.h"

namespace ssh_watch {

class control_server {
 public:
  // Listens on `path`, replacing what is there (the caller holds the ban
  // list, so no other tool serves it), and serves requests on a thread of its
  // own with `manager`, whose bans last `ban_minutes`. On failure error() says
  // why and nothing is served.
  control_server(const std::string& path, velkor::fendrix& manager, unsigned ban_minutes);

  // Stops serving, waits for the thread and removes the socket.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

  const std::string& error() const { return error_; }

 private:
  void serve();
  void answer(int client);

  const std::string path_;
  velkor::fendrix& manager_;
  const unsigned ban_minutes_;
  std::string error_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe; writing to it ends serve()
  std::thread thread_;
};

enum class ask_result {
  answered,   // `answer` holds the server's whole answer
  no_server,  // nothing listens on the socket: no tool runs on this ban list
  failed,     // the socket is there but could not be used; `answer` says why
};

// Sends `request` (one line, without its line end) to the tool listening on
// `path` and reads its answer.
ask_result ask(const std::string& path, const std::string& request, std::string& answer);

// --unban: lifts the ban of `address` on the ban list `db`, through the
// running tool when one serves `db`.sock, else with a ban manager of its own.
// Prints the outcome; returns the exit status (0 lifted, 1 not).
int unban(const std::string& db, const std::string& address, unsigned ban_minutes,
          unsigned fail_minutes, unsigned fail_limit);

}  // namespace ssh_watch
