// fleet_probe: the floor of the fleet benchmark, a bare NATS publish from one
// namespace to a subscriber in another, through the same servers. The
// publisher stamps each message with the wall clock, which both ends share
// (one machine); the subscriber prints the delay of each in microseconds.
// burst publishes COUNT messages at once, each stamped with the burst's
// start: the subscriber's last delay is the whole burst's.
//
//   fleet_probe sub|pub|burst URL SUBJECT COUNT --ca FILE --cert FILE --key FILE

#include <nats/nats.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::cerr << "usage: fleet_probe sub|pub|burst URL SUBJECT COUNT --ca F --cert F --key F\n";
    return 2;
  }
  const std::string mode = argv[1], url = argv[2], subject = argv[3];
  const int count = std::stoi(argv[4]);
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, argv[6]);
  if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK) s = natsOptions_LoadCertificatesChain(opts, argv[8], argv[10]);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    std::cerr << "fleet_probe: " << natsStatus_GetText(s) << std::endl;
    return 1;
  }
  if (mode == "sub") {
    natsSubscription* sub = nullptr;
    s = natsConnection_SubscribeSync(&sub, nc, subject.c_str());
    if (s == NATS_OK) s = natsConnection_Flush(nc);
    std::cout << "ready" << std::endl;
    for (int i = 0; s == NATS_OK && i < count; ++i) {
      natsMsg* msg = nullptr;
      s = natsSubscription_NextMsg(&msg, sub, 30000);
      if (s != NATS_OK) break;
      const long long sent =
          std::stoll(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
      std::cout << now_us() - sent << std::endl;
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
  } else if (mode == "burst") {
    const std::string text = std::to_string(now_us());
    for (int i = 0; s == NATS_OK && i < count; ++i)
      s = natsConnection_PublishString(nc, subject.c_str(), text.c_str());
    if (s == NATS_OK) s = natsConnection_Flush(nc);
  } else {
    for (int i = 0; s == NATS_OK && i < count; ++i) {
      const std::string text = std::to_string(now_us());
      s = natsConnection_PublishString(nc, subject.c_str(), text.c_str());
      if (s == NATS_OK) s = natsConnection_Flush(nc);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) std::cerr << "fleet_probe: " << natsStatus_GetText(s) << std::endl;
  return s == NATS_OK ? 0 : 1;
}
