#include "backend.h"

#include <stdexcept>

namespace velkor::internal {

namespace {

// One "ufw prepend deny from A to any" rule per ban, one command at a time.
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
      a.answer = delete_rule(target.text, &a.message);
      answers.push_back(a);
    }
    return answers;
  }

  bool present(std::vector<ban_key>&, std::string& error) override {
    error = "ufw's rules cannot be listed";
    return false;
  }

  bool start(const std::vector<ban_target>&, std::string&) override { return false; }

  std::size_t batch_limit() const override { return 1; }
};

}  // namespace

std::unique_ptr<firewall_backend> make_backend(const options& opts) {
  if (opts.backend == firewall::ufw) return std::make_unique<ufw_backend>();
  throw std::runtime_error("the nftables backend is not built into this library");
}

}  // namespace velkor::internal
