#include "backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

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
    stamp += std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
  }
  return stamp;
}

// One "ufw prepend deny from A to any comment fendrix" rule per ban, one
// command at a time.
class ufw_backend : public firewall_backend {
 public:
  ufw_backend() : stamp_(rules_stamp()) {}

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

  bool may_have_changed() override {
    std::string now = rules_stamp();
    const bool changed = now != stamp_;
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
    if (!refused.empty()) throw std::runtime_error(refused);
  }
  ~nftables_backend() override { nft_.release(); }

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
    if (!error.empty()) std::cout << "[ERROR] nftables: " << error << std::endl;
    return std::vector<target_answer>(targets.size(), a);
  }

  nft_backend nft_;
};

}  // namespace

std::unique_ptr<firewall_backend> make_backend(const options& opts, const std::string& ban_list) {
  if (opts.backend == firewall::nftables)
    return std::make_unique<nftables_backend>(opts.ipv6_prefix, ban_list);
  return std::make_unique<ufw_backend>();
}

}  // namespace velkor::internal
