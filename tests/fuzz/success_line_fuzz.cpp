// ufw's output counts as success only when it is exactly one success line.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const bool insert = output == "Rule added\n" || output == "Rule inserted\n" ||
                      output == "Rule added (v6)\n" || output == "Rule inserted (v6)\n";
  const bool remove = output == "Rule deleted\n" || output == "Rule deleted (v6)\n";
  if (velkor::internal::is_insert_success(output) != insert) std::abort();
  if (velkor::internal::is_delete_success(output) != remove) std::abort();
  return 0;
}
