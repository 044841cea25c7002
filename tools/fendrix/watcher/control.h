// The control socket of a running ssh_watch: a Unix socket beside the ban
// list (FILE.sock, mode 0600) through which root, or the account the tool
// runs as, asks the tool that holds the ban list for its bans and statistics
// and bans or lifts by hand. A peer of another account gets "refused".
//
// Requests are one text line; answers are text lines:
//   "list"             ->  one "ADDRESS\tBANNED_AT\tDURATION\tREASON\tORIGIN" line
//                          per ban, times in seconds since the epoch, and
//                          "\tunenforced" after a ban not enforced
//   "stats"            ->  one "NAME VALUE" line per counter (stats_text)
//   "ban A [MINUTES]"  ->  "banned A for N minutes", or a line saying why not
//   "unban A"          ->  "lifted A", "not banned A" or "not lifted A: ..."
//   "unban-all"        ->  "lifted N bans", after a "lifted A" line per ban
//                          when each ban is a command of its own (ufw), or a
//                          "progress: lifted N of M bans" line per kernel
//                          transaction (nftables)
//   "ban-stream BYTES" ->  followed by BYTES bytes of "ADDRESS MINUTES\n"
//                          lines (MINUTES 0: the tool's length): a "progress:
//                          banned N of M addresses" line per batch, then the
//                          outcome (see ban_stream())
//
// A "progress: ..." line may come before the answer of a long request; it
// tells the client that the work goes on.
//
// Thread safety: the server serves each client on a thread of its own, so the
// handler is called from several threads at once.

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <istream>
#include <list>
#include <optional>
#include <string>
#include <thread>

namespace ssh_watch {

// Sends one piece of the answer; false once the client is gone.
using reply_fn = std::function<bool(const std::string& text)>;
// Answers one request line (without its line end) through `reply`.
using request_handler = std::function<void(const std::string& request, const reply_fn& reply)>;

class control_server {
 public:
  // A client has this long to send its request line.
  static constexpr int request_ms = 2000;
  // Clients served at once; one more is told "busy" and closed.
  static constexpr std::size_t max_clients = 32;
  // The most a "ban-stream" request may carry, read one request at a time:
  // max_stream_addresses lines of the longest form.
  static constexpr std::size_t max_stream_bytes = std::size_t{52} * 1000000;

  // Listens on `path`, replacing what is there (the caller holds the ban
  // list, so no other tool serves it), and serves each trusted client on a
  // thread of its own with `handler`. On failure error() says why and
  // nothing is served.
  control_server(const std::string& path, request_handler handler);

  // Stops accepting, ends the clients that still send their request, waits
  // for the handlers that run, and removes the socket.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

  const std::string& error() const { return error_; }

 private:
  struct client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void serve();
  void answer(client& c);
  // Reads the rest of a request of `bytes` in all, its line and body, into
  // `request`, which holds what came so far; false when more came, or it
  // did not come whole.
  bool read_body(int fd, std::size_t bytes, std::string& request);
  void reap_finished();

  const std::string path_;
  const request_handler handler_;
  std::string error_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};     // a pipe; writing to it ends serve() and the request reads
  std::list<client> clients_;  // only the serve thread touches the list
  std::atomic<bool> streaming_{false};  // a "ban-stream" request is being read or served
  std::thread thread_;
};

enum class ask_result {
  answered,   // `answer` holds the server's whole answer
  no_server,  // nothing listens on the socket: no tool runs on this ban list
  failed,     // the socket is there but could not be used, or no answer came
              // in time; `answer` says why
};

// "progress: VERB DONE of TOTAL WHAT\n".
std::string progress_line(const std::string& verb, std::size_t done, std::size_t total,
                          const std::string& what = "bans");

// Sends `request` (one line, without its line end) to the tool listening on
// `path` and reads its answer, giving up when the tool sends nothing for
// `silence_ms` (it may be stopped or stuck): a long request's progress lines
// keep it waiting. Each progress line goes to `progress`, when given, as it
// comes, and is not part of `answer`. `body`, when given, is sent after the
// request's line.
ask_result ask(const std::string& path, const std::string& request, std::string& answer,
               int silence_ms = 10000,
               const std::function<void(const std::string& line)>& progress = {},
               const std::string& body = "");

// The most addresses one ban stream takes: the running tool then holds at
// most 52 MB of its text and 24 bytes an address (decode_ban_stream()).
constexpr std::size_t max_stream_addresses = 1000000;

// Reads a ban stream: one "ADDRESS [MINUTES]" a line (MINUTES 1 to 1000000;
// else `minutes`, 0 for the tool's length), blank lines and text from '#' on
// ignored, lines of at most 255 bytes, at most max_stream_addresses
// addresses. ADDRESS is one address, or with `networks` also an IPv6 network
// NET/P. Returns the stream as the "ban-stream" request carries it and sets
// `count`; on the first bad line returns nothing, with `error` naming it:
// "NAME:LINE: 'TEXT': WHY".
std::optional<std::string> read_ban_stream(std::istream& in, const std::string& name, bool networks,
                                           unsigned minutes, std::size_t& count,
                                           std::string& error);

struct options;

// The commands that ask the running tool when one serves `opts.db`.sock, and
// else work on the ban list file: --list (read only) and --ban, --unban and
// --unban-all (with a ban manager of their own); --stats needs the running
// tool. A state directory or, for all but --ban, a ban list that does not
// exist is an error naming its path. Each prints its outcome and returns the
// exit status: 0 when done, 1 otherwise.
int list_command(const options& opts);
int stats_command(const options& opts);
int ban_command(const options& opts);
// --ban - (fendrix ban -): every address of `in`, read by read_ban_stream()
// (`networks` as there), through the running tool or on the file; prints the
// progress lines and the outcome. A bad line bans nothing: it is said, after
// `tool`, on standard error with exit status 2.
int ban_stream_command(const options& opts, std::istream& in, bool networks,
                       const std::string& tool);
int unban_command(const options& opts);
int unban_all_command(const options& opts);

}  // namespace ssh_watch
