#include "backend.h"

#include <algorithm>
#include <stdexcept>

#include "message.h"
#include "nftables.h"

namespace velkor::internal {

namespace {

// One "ufw prepend deny from A to any comment fendrix" rule per ban, one
// command at a time.
class ufw_backend : public firewall_backend {
 public:
  std::vector<target_answer> add(const std::vector<ban_target>& targets) override {
    std::vector<target_answer> answers;
    for (const ban_target& target : targets) {
      target_answer a;
      a.answer = insert_rule(target.text, &a.message);
      answers.push_back(a);
    }
    return answers;
  }

  std::vector<target_answer> remove(const std::vector<ban_target>& targets) override {
    std::vector<target_answer> answers;
    for (const ban_target& target : targets) {
      target_answer a;
      a.answer = delete_rule(target.text, &a.message, true);
      answers.push_back(a);
    }
    return answers;
  }

  bool present(std::vector<ban_key>& keys, std::string& error) override {
    bool ok = false;
    for (const std::string& source : list_own_rules(ok)) {
      if (const std::optional<ban_key> key = parse_ban_key(source, 0)) keys.push_back(*key);
    }
    if (!ok) error = "ufw's rules could not be listed";
    return ok;
  }

  bool start(const std::vector<ban_target>&, std::string&) override { return false; }

  std::string enforcing() override { return ufw_inactive_reason(); }

  std::string repair(std::string& repaired, bool& emptied) override {
    repaired.clear();
    emptied = false;
    return "";
  }

  std::size_t batch_limit() const override { return 1; }
};

// Elements of the kernel sets of table inet fendrix, a batch per transaction.
class nftables_backend : public firewall_backend {
 public:
  explicit nftables_backend(unsigned ipv6_prefix) : nft_(ipv6_prefix) {}

  std::vector<target_answer> add(const std::vector<ban_target>& targets) override {
    return answers(targets, nft_.add(elements(targets)));
  }

  std::vector<target_answer> remove(const std::vector<ban_target>& targets) override {
    return answers(targets, nft_.remove(elements(targets)));
  }

  bool present(std::vector<ban_key>& keys, std::string& error) override {
    const std::vector<nft_element> listed = nft_.list(error);
    if (!error.empty()) return false;
    for (const nft_element& element : listed) {
      ban_key key;
      key.bytes = element.address.bytes;
      key.v4 = element.address.v4;
      key.prefix = element.prefix;
      keys.push_back(key);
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
      element.timeout_seconds = static_cast<std::uint32_t>(
          std::clamp<time_t>(target.timeout, 1, nft_backend::max_timeout_seconds));
      list.push_back(element);
    }
    return list;
  }

  // One transaction: every target shares its answer.
  static std::vector<target_answer> answers(const std::vector<ban_target>& targets,
                                            const std::string& error) {
    target_answer a;
    a.answer = error.empty() ? rule_answer::changed : rule_answer::refused;
    a.message = error;
    if (!error.empty()) internal::print_line("[ERROR] nftables: " + error);
    return std::vector<target_answer>(targets.size(), a);
  }

  nft_backend nft_;
};

}  // namespace

std::unique_ptr<firewall_backend> make_backend(const options& opts) {
  if (opts.backend == firewall::nftables) return std::make_unique<nftables_backend>(opts.ipv6_prefix);
  return std::make_unique<ufw_backend>();
}

}  // namespace velkor::internal
