/*
 * Carries bans out through one of two firewalls behind a single interface: ufw, driven one rule at
 * a time, or nftables, given a whole batch at once. Both return one answer per target in the order
 * given, but ufw folds the answers of a ban's separate port rules into one, while nftables spreads
 * the targets into elements and hands the single result to every target. Listing runs the other
 * way, from rules or elements back to ban keys. An empty port list means every port throughout, so
 * code that handles ports must treat it as the widest ban and not as nothing to do.
 */
#include "backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "message.h"
#include "nftables.h"

namespace velkor::internal {

namespace {

// What changes whenever ufw's saved rules do: a rule deleted by hand, a
// reset, the library's own commands.
std::string rules_stamp() {
  std::string stamp;
  for (const char* path : {"/etc/ufw/user.rules", "/etc/ufw/user6.rules"}) {
    struct stat st {};
    if (stat(path, &st) != 0) {
      stamp += "-;";
      continue;
    }
    // The inode shows a file replaced by a rename even if size and time match; the nanoseconds
    // separate two writes within one second. A missing file adds "-;", so its appearing or
    // vanishing changes the stamp too.
    stamp += std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
  }
  return stamp;
}

// A ban of some ports: one rule per port. The answer of the whole is the
// first of refused, unknown, stored, changed that one of them gave, and
// unchanged only when all did.
target_answer of_ports(const ban_target& target,
                       rule_answer (*each)(const std::string&, std::uint16_t, std::string*),
                       std::vector<std::uint16_t>* changed = nullptr) {
  target_answer whole;
  // The lowest rank, so the first port with any other answer replaces it. An empty port list runs
  // no command and stays unchanged.
  whole.answer = rule_answer::unchanged;
  const auto rank = [](rule_answer a) {
    switch (a) {
      case rule_answer::refused:
        return 4;
      case rule_answer::unknown:
        return 3;
      case rule_answer::stored:
        return 2;
      case rule_answer::changed:
        return 1;
      case rule_answer::unchanged:
        break;
    }
    return 0;
  };
  for (const std::uint16_t port : target.ports) {
    std::string message;
    const rule_answer a = each(target.text, port, &message);
    // Only rules this call really changed are noted; a port that was already closed stays out, so
    // undoing a failed add leaves its rule alone.
    if (changed != nullptr && a == rule_answer::changed) changed->push_back(port);
    // Strictly greater, so among equal ranks the first port's message stays. Ports 22, 80 and 443
    // answering changed, refused, refused rank 1, 4, 4: the whole is refused with port 80's
    // message.
    if (rank(a) > rank(whole.answer)) {
      whole.answer = a;
      whole.message = message;
    }
  }
  return whole;
}

// One "ufw prepend deny from A to any comment fendrix" rule per ban, one
// command at a time; for a ban of some ports, one "... to any port P proto
// tcp ..." rule per port.
class ufw_backend : public firewall_backend {
 public:
  ufw_backend() : stamp_(rules_stamp()) {}

  std::vector<target_answer> add(const std::vector<ban_target>& targets) override {
    std::vector<target_answer> answers;
    for (const ban_target& target : targets) {
      target_answer a;
      if (target.ports.empty()) {
        a.answer = insert_rule(target.text, &a.message);
      } else {
        std::vector<std::uint16_t> added;
        a = of_ports(target, insert_port_rule, &added);
        // A ban that is not made leaves none of the rules it added behind.
        if (a.answer == rule_answer::refused) {
          // The copy keeps the address but names only the ports just added. The answers to these
          // deletions are dropped, so the caller still gets the refusal and its message.
          ban_target made = target;
          made.ports = added;
          of_ports(made, delete_port_rule);
        }
      }
      answers.push_back(a);
    }
    return answers;
  }

  std::vector<target_answer> remove(const std::vector<ban_target>& targets) override {
    std::vector<target_answer> answers;
    for (const ban_target& target : targets) {
      target_answer a;
      if (target.ports.empty()) {
        a.answer = delete_rule(target.text, &a.message, true);
      } else {
        a = of_ports(target, delete_port_rule);
      }
      answers.push_back(a);
    }
    return answers;
  }

  bool present(std::vector<held_form>& forms, std::string& error) override {
    bool ok = false;
    for (const own_rule& rule : list_own_port_rules(ok)) {
      // Prefix 0 accepts a network of any length, so rules made under an earlier prefix setting
      // are listed too. A source that does not parse is left out.
      if (const std::optional<ban_key> key = parse_ban_key(rule.source, 0))
        forms.push_back({*key, rule.port});
    }
    if (!ok) error = "ufw's rules could not be listed";
    return ok;
  }

  // False with the error untouched: nothing was attempted, as opposed to a start that failed with
  // a reason.
  bool start(const std::vector<ban_target>&, std::string&) override { return false; }

  std::string enforcing() override { return ufw_inactive_reason(); }

  std::string repair(std::string& repaired, bool& emptied) override {
    repaired.clear();
    emptied = false;
    return "";
  }

  bool may_have_changed() override {
    std::string now = rules_stamp();
    const bool changed = now != stamp_;
    // The new stamp becomes the baseline, so one change is reported once. The constructor takes
    // the first, so changes before it are not reported.
    stamp_ = std::move(now);
    return changed;
  }

  std::size_t batch_limit() const override { return 1; }

 private:
  std::string stamp_;  // of the rules when last asked
};

// Elements of the kernel sets of table inet fendrix, a batch per transaction.
class nftables_backend : public firewall_backend {
 public:
  nftables_backend(unsigned ipv6_prefix, const std::string& ban_list) : nft_(ipv6_prefix) {
    const std::string refused = nft_.claim(ban_list);
    // Throwing here means the destructor does not run, so release() is not called after a refused
    // claim.
    if (!refused.empty()) throw std::runtime_error(refused);
  }
  ~nftables_backend() override { nft_.release(); }

  std::vector<target_answer> add(const std::vector<ban_target>& targets) override {
    return answers(targets, nft_.add(elements(targets)));
  }

  std::vector<target_answer> remove(const std::vector<ban_target>& targets) override {
    return answers(targets, nft_.remove(elements(targets)));
  }

  bool present(std::vector<held_form>& forms, std::string& error) override {
    const std::vector<nft_element> listed = nft_.list(error);
    if (!error.empty()) return false;
    for (const nft_element& element : listed) {
      ban_key key;
      key.bytes = element.address.bytes;
      key.v4 = element.address.v4;
      key.prefix = element.prefix;
      forms.push_back({key, element.port});
    }
    return true;
  }

  bool start(const std::vector<ban_target>& targets, std::string& error) override {
    error = nft_.replace_all(elements(targets));
    return error.empty();
  }

  std::string enforcing() override { return nft_.check(); }

  std::string repair(std::string& repaired, bool& emptied) override {
    return nft_.repair(repaired, emptied);
  }

  bool may_have_changed() override { return false; }

  std::size_t batch_limit() const override { return 10000; }

 private:
  static std::vector<nft_element> elements(const std::vector<ban_target>& targets) {
    std::vector<nft_element> list;
    list.reserve(targets.size());
    for (const ban_target& target : targets) {
      nft_element element;
      element.address.bytes = target.key.bytes;
      element.address.v4 = target.key.v4;
      element.prefix = target.key.prefix;
      // Clamped before the cast: a ban with 0 or -5 seconds left gets 1 second, where a bare cast
      // would turn -5 into over four billion.
      element.timeout_seconds = static_cast<std::uint32_t>(
          std::clamp<time_t>(target.timeout, 1, nft_backend::max_timeout_seconds));
      // A ban of every port gives one element with its port left at the default; one of ports 22
      // and 443 gives two that differ only in port.
      if (target.ports.empty()) list.push_back(element);
      for (const std::uint16_t port : target.ports) {
        element.port = port;
        list.push_back(element);
      }
    }
    return list;
  }

  // One transaction: every target shares its answer.
  static std::vector<target_answer> answers(const std::vector<ban_target>& targets,
                                            const std::string& error) {
    target_answer a;
    // Success is reported as changed for every target, even one whose element was already there,
    // since the transaction does not tell them apart.
    a.answer = error.empty() ? rule_answer::changed : rule_answer::refused;
    a.message = error;
    if (!error.empty()) internal::print_line("[ERROR] nftables: " + error);
    return std::vector<target_answer>(targets.size(), a);
  }

  nft_backend nft_;
};

}  // namespace

// "443,22,22" gives 22 and 443. One bad word discards the ports already read: "22,x" gives an
// empty list, which is every port.
std::vector<std::uint16_t> ports_of(const std::string& text) {
  std::vector<std::uint16_t> ports;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    // The five-character limit is tested before std::stoul runs, so the conversion cannot
    // overflow; the range test then ends at 65535, which the cast below can hold.
    const std::string number = text.substr(start, end - start);
    // The ban list checked its words; anything else closes every port.
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos || std::stoul(number) < 1 ||
        std::stoul(number) > 65535)
      return {};
    ports.push_back(static_cast<std::uint16_t>(std::stoul(number)));
    start = end + 1;
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::string ports_text(std::vector<std::uint16_t> ports) {
  // Works on its own copy, so the caller's order is kept. Sorting comes first because std::unique
  // drops only neighbouring repeats: 443, 22, 443 becomes "22,443".
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string text;
  for (const std::uint16_t port : ports)
    text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

std::unique_ptr<firewall_backend> make_backend(const options& opts, const std::string& ban_list) {
  // Any other setting falls through to ufw, which needs neither the prefix nor the ban list's
  // name.
  if (opts.backend == firewall::nftables)
    return std::make_unique<nftables_backend>(opts.ipv6_prefix, ban_list);
  return std::make_unique<ufw_backend>();
}

}  // namespace velkor::internal
