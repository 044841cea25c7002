/*
 * Listens for nftables deletions in the library's table and, on request, reads that table back
 * from the kernel. The watch runs a thread that decodes notifications, gathers them by
 * transaction, joins transactions into bursts and hands each burst to the handler on that same
 * thread. dump_set() and read_shape() each open a socket of their own, so their answers never mix
 * with the notifications. All three paths decode through the same attribute helpers, and set names
 * alone tell the address family, prefix length and presence of a port. Decoded attributes point
 * into the receive buffer, so values are copied out before the next receive.
 */
#include "nft_netlink.h"

#include <endian.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace velkor::internal {

namespace {

const char* const table_name = "fendrix";

// Bytes one receive takes: larger dump messages mean fewer of them.
constexpr std::size_t buffer_size = 64 * 1024;

// The text of a string attribute, without its terminating zero.
std::string text_of(const nlattr* attr) {
  // A missing attribute reads as "", which matches neither the table's name nor a set name known
  // here. strnlen() keeps the read inside the payload even when the sender left out the
  // terminating zero.
  if (attr == nullptr) return "";
  const char* payload = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(payload, strnlen(payload, mnl_attr_get_payload_len(attr)));
}

// Attributes by type, of the types below `max`; later ones of a type win.
struct attributes {
  // Callers pass the highest type plus one (NFTA_TABLE_MAX + 1, say), so that the highest type has
  // a slot too. Types not found stay null.
  explicit attributes(unsigned max) : at(max, nullptr) {}
  std::vector<const nlattr*> at;
  const nlattr* operator[](unsigned type) const { return type < at.size() ? at[type] : nullptr; }
};

// Types beyond the table are skipped rather than refused, so attributes that a newer kernel adds
// do no harm.
int collect(const nlattr* attr, void* data) {
  auto& found = static_cast<attributes*>(data)->at;
  const unsigned type = mnl_attr_get_type(attr);
  if (type < found.size()) found[type] = attr;
  return MNL_CB_OK;
}

attributes of_message(const nlmsghdr* message, unsigned max) {
  attributes found(max);
  mnl_attr_parse(message, sizeof(nfgenmsg), collect, &found);
  return found;
}

// A null nest gives a table of nulls, which lets callers go down several levels and test only the
// last value.
attributes of_nest(const nlattr* nest, unsigned max) {
  attributes found(max);
  if (nest != nullptr) mnl_attr_parse_nested(nest, collect, &found);
  return found;
}

// Whether a set of ours by its name is a "_tcp" one, whose keys end in a
// port; `name` then loses that end.
bool tcp_set(std::string& name) {
  // A bare "_tcp" is refused, since nothing would be left of the name: "v6_64_tcp" becomes
  // "v6_64", while "_tcp" stays as it is.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, "_tcp") != 0) return false;
  name.resize(name.size() - 4);
  return true;
}

// The prefix length of a set of ours by its name ("v4" 32, "v6" 128, "v6_P"
// P, each with or without "_tcp"), or 0 when the name is none of them.
unsigned prefix_of(std::string name) {
  // The name came by value, so cutting its end here leaves the caller's string whole.
  tcp_set(name);
  if (name == "v4") return 32;
  if (name == "v6") return 128;
  // "v6_" plus one to three digits, the first not 0, gives each prefix a single spelling. The
  // length bound also keeps the number below 1000, so the sum cannot overflow.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "v6_") != 0 || name[3] == '0')
    return 0;
  unsigned prefix = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    prefix = prefix * 10 + static_cast<unsigned>(name[i] - '0');
  }
  // "v6_64" counts 6, then 6 * 10 + 4 = 64. "v6_128" gives 0, because that length goes by the name
  // "v6" alone.
  return prefix >= 1 && prefix <= 127 ? prefix : 0;
}

// The key of one element (an NFTA_LIST_ELEM nest) of a set of `prefix`, with
// its time left when it has a timeout; false when it has no key of its size.
// A "_tcp" set's key is the address, then the port in the first two bytes of
// a register of four.
bool read_element(const nlattr* nest, unsigned prefix, bool tcp, nft_element& element) {
  const attributes item = of_nest(nest, NFTA_SET_ELEM_MAX + 1);
  const attributes key = of_nest(item[NFTA_SET_ELEM_KEY], NFTA_DATA_MAX + 1);
  const nlattr* value = key[NFTA_DATA_VALUE];
  // Sets of IPv6 networks hold full 16-byte addresses whatever their prefix. With a port's
  // register the sizes are 8 and 20 bytes; the exact match below is what makes the copies that
  // follow stay inside the payload.
  const std::size_t size = prefix == 32 ? 4 : 16;
  if (value == nullptr || mnl_attr_get_payload_len(value) != size + (tcp ? 4 : 0)) return false;
  element = nft_element{};
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(value));
  std::memcpy(element.address.bytes.data(), bytes, size);
  if (tcp) {
    // The port is in network byte order: bytes 0x01 0xBB give 1 * 256 + 187 = 443. Port 0 is
    // refused, so an element of a "_tcp" set always has a real port.
    element.port = static_cast<std::uint16_t>(bytes[size] << 8 | bytes[size + 1]);
    if (element.port == 0) return false;
  }
  element.address.v4 = prefix == 32;
  element.prefix = static_cast<std::uint8_t>(prefix);
  if (const nlattr* left = item[NFTA_SET_ELEM_EXPIRATION]) {
    if (mnl_attr_get_payload_len(left) == 8) {
      // The kernel gives milliseconds as a big-endian 64-bit number. The division rounds down
      // (90500 becomes 90), and the cap keeps a very long timeout from wrapping in 32 bits.
      element.timeout_seconds = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(be64toh(mnl_attr_get_u64(left)) / 1000, UINT32_MAX));
    }
  }
  return true;
}

// Calls `each` for every element of a set-element message of our table.
template <typename Each>
void for_each_element(const nlmsghdr* message, Each each) {
  const attributes list = of_message(message, NFTA_SET_ELEM_LIST_MAX + 1);
  // The table is compared by name only; the family is the caller's concern: the watch tests it
  // beforehand, and a dump asks for inet.
  if (text_of(list[NFTA_SET_ELEM_LIST_TABLE]) != table_name) return;
  std::string name = text_of(list[NFTA_SET_ELEM_LIST_SET]);
  const bool tcp = tcp_set(name);
  const unsigned prefix = prefix_of(name);
  const nlattr* elements = list[NFTA_SET_ELEM_LIST_ELEMENTS];
  if (prefix == 0 || elements == nullptr) return;
  // libmnl takes a plain function pointer, so the lambda below cannot capture; this struct carries
  // what it needs through the void pointer. It may live on the stack because the parse ends before
  // the function returns.
  struct walk {
    unsigned prefix;
    bool tcp;
    Each* each;
  } state{prefix, tcp, &each};
  mnl_attr_parse_nested(
      elements,
      [](const nlattr* nest, void* data) -> int {
        auto* w = static_cast<walk*>(data);
        nft_element element;
        // An element that cannot be read is passed over, and the walk goes on to the next one.
        if (read_element(nest, w->prefix, w->tcp, element)) (*w->each)(element);
        return MNL_CB_OK;
      },
      &state);
}

using element_id = std::tuple<std::uint8_t, std::array<std::uint8_t, 16>, std::uint16_t>;

}  // namespace

// What one transaction's notifications have said so far.
struct nft_watch::transaction {
  bool structure = false;
  // Keyed by prefix, address and port, so that a later addition in the same transaction can find
  // and cancel the removal.
  std::map<element_id, nft_element> removed;
};

nft_watch::nft_watch(handler changed) : changed_(std::move(changed)) {
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr) {
    throw std::runtime_error(std::string("nftables: cannot open a netlink socket: ") +
                             std::strerror(errno));
  }
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) != 0 ||
      mnl_socket_setsockopt(socket_, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // Copied before the closes, which may overwrite errno. The cleanup is done by hand because the
    // destructor does not run when a constructor throws.
    const std::string cause = std::strerror(errno);
    mnl_socket_close(socket_);
    if (wake_[0] >= 0) close(wake_[0]);
    throw std::runtime_error("nftables: cannot watch the kernel's changes: " + cause);
  }
  // Room for a burst of this process's own bans: a lost notification costs a
  // check of the table. The forced size needs CAP_NET_ADMIN, which nftables
  // needs anyway; the plain one is the fallback.
  const int fd = mnl_socket_get_fd(socket_);
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Started last: the thread uses the socket and the pipe at once, and an exception thrown after
  // it had started would destroy a joinable thread, which ends the process.
  thread_ = std::thread([this] { loop(); });
}

// One byte in the pipe wakes the thread out of poll(). The join must come before the closes, or
// the loop could poll descriptors already closed and perhaps reused. The handler runs on that
// thread, so it must not destroy the watch: the thread would be joining itself.
nft_watch::~nft_watch() {
  const char stop = 0;
  while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  mnl_socket_close(socket_);
}

void nft_watch::loop() {
  using clock = std::chrono::steady_clock;
  // A burst is handled once it has been quiet for a moment, or has lasted
  // this long: a steady stream of bans must not keep a repair waiting.
  constexpr auto quiet = std::chrono::milliseconds(20);
  constexpr auto longest_wait = std::chrono::milliseconds(200);
  std::vector<char> buffer(buffer_size);
  const int fd = mnl_socket_get_fd(socket_);
  // `current` collects a transaction still arriving; `pending` holds what finished transactions
  // have left for the handler. Only the end of a transaction moves data from one to the other.
  struct state {
    nft_change pending;
    transaction current;
  } s;
  clock::time_point since{};
  const auto on_message = [](const nlmsghdr* message, void* data) -> int {
    auto& st = *static_cast<state*>(data);
    if (NFNL_SUBSYS_ID(message->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return MNL_CB_OK;
    const auto* head = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(message));
    const unsigned type = NFNL_MSG_TYPE(message->nlmsg_type);
    // The kernel sends this message after the changes of a transaction, so only now is it certain
    // that no addition will cancel a removal. The test stands before the family test because a
    // generation belongs to no table family and would be dropped there.
    if (type == NFT_MSG_NEWGEN) {
      st.pending.structure = st.pending.structure || st.current.structure;
      for (const auto& entry : st.current.removed)
        st.pending.removed.push_back(entry.second);
      st.current = transaction{};
      return MNL_CB_OK;
    }
    if (head->nfgen_family != NFPROTO_INET) return MNL_CB_OK;
    const auto in_table = [&](unsigned name_type, unsigned max) {
      return text_of(of_message(message, max)[name_type]) == table_name;
    };
    // Only deletions of a table, chain, rule or set mark the structure; creating one falls to the
    // default case and does not clear the mark.
    switch (type) {
      case NFT_MSG_DELTABLE:
        st.current.structure =
            st.current.structure || in_table(NFTA_TABLE_NAME, NFTA_TABLE_MAX + 1);
        break;
      case NFT_MSG_DELCHAIN:
        st.current.structure =
            st.current.structure || in_table(NFTA_CHAIN_TABLE, NFTA_CHAIN_MAX + 1);
        break;
      case NFT_MSG_DELRULE:
        st.current.structure = st.current.structure || in_table(NFTA_RULE_TABLE, NFTA_RULE_MAX + 1);
        break;
      case NFT_MSG_DELSET:
        st.current.structure = st.current.structure || in_table(NFTA_SET_TABLE, NFTA_SET_MAX + 1);
        break;
      case NFT_MSG_DELSETELEM:
        for_each_element(message, [&](const nft_element& e) {
          st.current.removed[{e.prefix, e.address.bytes, e.port}] = e;
        });
        break;
      case NFT_MSG_NEWSETELEM:
        // An element deleted and added again in one transaction (a lift's
        // first step, a timeout restarted on an older kernel) is there.
        if (!st.current.removed.empty()) {
          // A removal in an earlier transaction is not cancelled here: it has already moved to
          // `pending`, and the handler will hear of it.
          for_each_element(message, [&](const nft_element& e) {
            st.current.removed.erase({e.prefix, e.address.bytes, e.port});
          });
        }
        break;
      default:
        break;
    }
    return MNL_CB_OK;
  };
  for (;;) {
    // With nothing pending, poll() waits without limit for a notification or the stop byte.
    int timeout = -1;
    if (!s.pending.empty()) {
      // Waits for 20 ms of quiet, but not beyond 200 ms from the start of the burst: 190 ms in,
      // only 10 ms are left. The floor of 0 matters, since a negative timeout would make poll()
      // wait for ever.
      const auto left = std::min<clock::duration>(quiet, since + longest_wait - clock::now());
      timeout = static_cast<int>(std::max<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 0));
    }
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // Stopping comes first: changes still pending are dropped without a call to the handler.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      const bool was_empty = s.pending.empty();
      for (;;) {
        // Reads until the socket is empty, without blocking, so that one wake-up takes in the
        // whole queue.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          // The zeros turn off libmnl's checks of sequence and port numbers, as notifications
          // answer no request of this socket.
          mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, 0, on_message, &s);
        } else if (n < 0 && errno == ENOBUFS) {
          // The kernel ran out of room and dropped notifications. The transaction collected so far
          // is discarded, since its missing part may have held the end or an addition that cancels
          // a removal.
          s.pending.lost = true;
          s.current = transaction{};
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      // The burst's clock starts when the first finished change arrives and is not reset by later
      // ones; otherwise a steady stream would push the 200 ms limit ahead of itself.
      if (was_empty && !s.pending.empty()) since = clock::now();
      if (s.pending.empty() || clock::now() - since < longest_wait) continue;
    } else if (s.pending.empty()) {
      continue;
    }
    // Swapping leaves `pending` empty for the next burst. Notifications that arrive while the
    // handler runs wait in the socket's buffer, so a slow handler uses up that room.
    nft_change ready_change;
    std::swap(ready_change, s.pending);
    changed_(ready_change);
  }
}

// Appends to `out` without clearing it, and on failure may leave there the elements read so far,
// so the caller must look at the result before using them.
bool dump_set(const std::string& name, unsigned prefix, std::vector<nft_element>& out,
              std::string& error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0) {
    error = std::string("nftables: cannot open a netlink socket: ") + std::strerror(errno);
    if (socket != nullptr) mnl_socket_close(socket);
    return false;
  }
  std::vector<char> buffer(buffer_size);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  // The high byte of the type names the netfilter subsystem, the low byte the message within it.
  request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const unsigned sequence = static_cast<unsigned>(time(nullptr));
  request->nlmsg_seq = sequence;
  auto* head = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
  head->nfgen_family = NFPROTO_INET;
  head->version = NFNETLINK_V0;
  head->res_id = 0;
  mnl_attr_put_strz(request, NFTA_SET_ELEM_LIST_TABLE, table_name);
  mnl_attr_put_strz(request, NFTA_SET_ELEM_LIST_SET, name.c_str());
  struct state {
    unsigned prefix;
    std::vector<nft_element>* out;
  } s{prefix, &out};
  const auto on_message = [](const nlmsghdr* message, void* data) -> int {
    auto& st = *static_cast<state*>(data);
    for_each_element(message, [&](const nft_element& e) { st.out->push_back(e); });
    return MNL_CB_OK;
  };
  int status = MNL_CB_OK;
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
    status = MNL_CB_ERROR;
  } else {
    const unsigned portid = mnl_socket_get_portid(socket);
    // libmnl returns a value above MNL_CB_STOP while more parts are due, MNL_CB_STOP at the dump's
    // end and MNL_CB_ERROR on failure. A set changed in mid-dump also ends in an error (EINTR from
    // libmnl), so a mixed listing is not passed off as complete.
    while (status > MNL_CB_STOP) {
      const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = MNL_CB_ERROR;
        break;
      }
      status =
          mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), sequence, portid, on_message, &s);
    }
  }
  if (status == MNL_CB_ERROR) {
    error = "nftables: cannot list set " + name + ": " + std::strerror(errno);
  }
  mnl_socket_close(socket);
  return status != MNL_CB_ERROR;
}

namespace {

// One request on `socket` (a get, or a dump when `dump`), its answers given
// to `each`. False, with errno set, on an error answer or a failed socket.
template <typename Build, typename Each>
bool ask(mnl_socket* socket, unsigned type, bool dump, Build build, Each each) {
  std::vector<char> buffer(buffer_size);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | type;
  // A get asks for an acknowledgement because its single answer carries no end mark: without one
  // the loop below would block in its next receive. A dump closes with its own end message.
  request->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK);
  // Starts at 1, since libmnl takes a sequence of 0 as leave to skip the check. Atomic because
  // calls from several threads may share it.
  static std::atomic<unsigned> sequence{1};
  const unsigned seq = sequence++;
  request->nlmsg_seq = seq;
  auto* head = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
  head->nfgen_family = NFPROTO_INET;
  head->version = NFNETLINK_V0;
  head->res_id = 0;
  // Must follow both headers: attributes are appended at the message's current end and lengthen
  // it.
  build(request);
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return false;
  const unsigned portid = mnl_socket_get_portid(socket);
  int status = MNL_CB_OK;
  while (status > MNL_CB_STOP) {
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    status = mnl_cb_run(
        buffer.data(), static_cast<std::size_t>(n), seq, portid,
        [](const nlmsghdr* message, void* data) -> int {
          (*static_cast<Each*>(data))(message);
          return MNL_CB_OK;
        },
        &each);
  }
  return status != MNL_CB_ERROR;
}

// An absent or wrongly sized value gives ~0u, which equals neither NF_DROP nor the hook and
// priority looked for, so callers need no separate test.
std::uint32_t u32_of(const nlattr* attr) {
  return attr != nullptr && mnl_attr_get_payload_len(attr) == 4 ? be32toh(mnl_attr_get_u32(attr))
                                                                : ~0u;
}

// The key of a set of ours by name, as nft_shape counts it, or -1.
int key_of_set(std::string name) {
  // Prefixes stay at 128 or below, so adding 256 for a port cannot collide: "v4" is 0, "v6_64" 64,
  // "v6" 128, "v4_tcp" 256 and "v6_64_tcp" 320.
  const int tcp = tcp_set(name) ? 256 : 0;
  const unsigned prefix = prefix_of(name);
  if (prefix == 0) return -1;
  return (prefix == 32 ? 0 : static_cast<int>(prefix)) + tcp;
}

// The key of the set a rule message reads when it drops what it finds, or -1.
int rule_reads(const nlmsghdr* message) {
  // Walks the rule's expressions in order, noting the set of a lookup and whether an immediate
  // verdict is a drop. Both are needed: a rule that finds the address but accepts or only counts
  // it gives -1, as does a drop without a lookup in a known set.
  const attributes rule = of_message(message, NFTA_RULE_MAX + 1);
  const nlattr* list = rule[NFTA_RULE_EXPRESSIONS];
  if (list == nullptr) return -1;
  struct found {
    int key = -1;
    bool drop = false;
  } f;
  mnl_attr_parse_nested(
      list,
      [](const nlattr* nest, void* data) -> int {
        auto& out = *static_cast<found*>(data);
        const attributes expr = of_nest(nest, NFTA_EXPR_MAX + 1);
        const std::string name = text_of(expr[NFTA_EXPR_NAME]);
        if (name == "lookup") {
          const attributes lookup = of_nest(expr[NFTA_EXPR_DATA], NFTA_LOOKUP_MAX + 1);
          // A lookup that inverts its answer reads the set the other way.
          const nlattr* flags = lookup[NFTA_LOOKUP_FLAGS];
          // The null test comes first, as u32_of() would give ~0u for absent flags and make a
          // plain lookup look inverted.
          const bool inverted = flags != nullptr && (u32_of(flags) & NFT_LOOKUP_F_INV) != 0;
          if (!inverted) out.key = key_of_set(text_of(lookup[NFTA_LOOKUP_SET]));
        } else if (name == "immediate") {
          const attributes immediate = of_nest(expr[NFTA_EXPR_DATA], NFTA_IMMEDIATE_MAX + 1);
          const attributes value = of_nest(immediate[NFTA_IMMEDIATE_DATA], NFTA_DATA_MAX + 1);
          const attributes verdict = of_nest(value[NFTA_DATA_VERDICT], NFTA_VERDICT_MAX + 1);
          // The verdict lies four nests deep; if one is missing, the nulls carry through and the
          // rule does not count as a drop.
          out.drop = u32_of(verdict[NFTA_VERDICT_CODE]) == NF_DROP;
        }
        return MNL_CB_OK;
      },
      &f);
  return f.drop ? f.key : -1;
}

}  // namespace

// Asks for the table, its sets, its chain and the chain's rules in that order, each step only if
// the last one succeeded. On false, `shape` may be partly filled and is not to be used.
bool read_shape(nft_shape& shape, std::string& error) {
  shape = nft_shape{};
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0) {
    error = std::string("nftables: cannot open a netlink socket: ") + std::strerror(errno);
    if (socket != nullptr) mnl_socket_close(socket);
    return false;
  }
  const auto in_table = [](unsigned type) {
    // Captures `type` by value because the returned lambda is called after in_table() has ended.
    return [type](nlmsghdr* request) { mnl_attr_put_strz(request, type, table_name); };
  };
  bool ok = ask(socket, NFT_MSG_GETTABLE, false, in_table(NFTA_TABLE_NAME),
                [&](const nlmsghdr*) { shape.table = true; });
  // A missing table is an answer, not a failure: the shape stays empty, the error is cleared and
  // the result is true.
  if (!ok && errno == ENOENT) {
    mnl_socket_close(socket);
    error.clear();
    return true;
  }
  ok = ok &&
       ask(socket, NFT_MSG_GETSET, true, in_table(NFTA_SET_TABLE), [&](const nlmsghdr* message) {
         const attributes set = of_message(message, NFTA_SET_MAX + 1);
         if (text_of(set[NFTA_SET_TABLE]) != table_name) return;
         const int key = key_of_set(text_of(set[NFTA_SET_NAME]));
         // Sets with names unknown here are left out.
         if (key >= 0) shape.sets.insert(static_cast<unsigned>(key));
       });
  const auto the_chain = [](unsigned table_type, unsigned chain_type) {
    return [=](nlmsghdr* request) {
      mnl_attr_put_strz(request, table_type, table_name);
      mnl_attr_put_strz(request, chain_type, "input");
    };
  };
  if (ok) {
    const bool found = ask(
        socket, NFT_MSG_GETCHAIN, false, the_chain(NFTA_CHAIN_TABLE, NFTA_CHAIN_NAME),
        [&](const nlmsghdr* message) {
          const attributes chain = of_message(message, NFTA_CHAIN_MAX + 1);
          const attributes hook = of_nest(chain[NFTA_CHAIN_HOOK], NFTA_HOOK_MAX + 1);
          shape.chain = true;
          // The priority is signed but travels as 32 unsigned bits: 0xFFFFFED4 becomes -300
          // through the cast.
          shape.hook_right = text_of(chain[NFTA_CHAIN_TYPE]) == "filter" &&
                             u32_of(hook[NFTA_HOOK_HOOKNUM]) == NF_INET_LOCAL_IN &&
                             static_cast<std::int32_t>(u32_of(hook[NFTA_HOOK_PRIORITY])) == -300;
        });
    // A missing chain is also a valid answer; `shape.chain` then stays false and the rules are not
    // asked for.
    ok = found || errno == ENOENT;
  }
  if (ok && shape.chain) {
    ok = ask(socket, NFT_MSG_GETRULE, true, the_chain(NFTA_RULE_TABLE, NFTA_RULE_CHAIN),
             [&](const nlmsghdr* message) {
               const attributes rule = of_message(message, NFTA_RULE_MAX + 1);
               if (text_of(rule[NFTA_RULE_TABLE]) != table_name ||
                   text_of(rule[NFTA_RULE_CHAIN]) != "input")
                 return;
               const int key = rule_reads(message);
               // The result is a set of keys, so several rules dropping from the same set count
               // once, and rules of other kinds leave no trace.
               if (key >= 0) shape.rules.insert(static_cast<unsigned>(key));
             });
  }
  // The message is built before the socket is closed, while errno still holds the cause of the
  // failed request.
  if (!ok) error = std::string("nftables: cannot read table inet fendrix: ") + std::strerror(errno);
  mnl_socket_close(socket);
  return ok;
}

}  // namespace velkor::internal
