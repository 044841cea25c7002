/*
 * Captures a shell command's output and recognises IP address text; exec() does no such check
 * itself, leaving it to callers.
 */
#include "exec.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace velkor {

namespace {

struct pipe_closer {
  // Also reaps the child, even when an append in the read loop throws.
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

std::string exec(const std::string& cmd) {
  std::unique_ptr<FILE, pipe_closer> pipe(popen(cmd.c_str(), "r"));
  if (pipe == nullptr) throw std::string("[ERROR] Cant pipe stream in execute command ");
  std::string output;
  char buffer[200];
  // A 450-byte line arrives as pieces of 199, 199 and 52, rejoined by the append.
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
    output += buffer;
  return output;
}

bool is_ip_literal(const std::string& ip) {
  // inet_pton reads a C string: a zero byte would hide whatever follows it.
  if (std::strlen(ip.c_str()) != ip.size()) return false;
  // Sixteen bytes, enough for either family; the parsed address itself is discarded.
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), address) == 1 ||
         inet_pton(AF_INET6, ip.c_str(), address) == 1;
}

}  // namespace velkor
