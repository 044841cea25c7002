// fleet_publish: publishes each line of standard input as one JetStream
// message on SUBJECT, as a host (or a forger with a host's certificate)
// would, and waits for the stream's acknowledgements. For the fleet's
// end-to-end test and benchmark.
//
//   fleet_publish [--id ID --ca FILE --cert FILE --key FILE] [--one-message] URL SUBJECT <LINES
//   fleet_publish [--id ID --ca FILE --cert FILE --key FILE] URL --delete-stream [NAME]
//   fleet_publish [--id ID --ca FILE --cert FILE --key FILE] URL --delete-consumer NAME
//
// --one-message publishes all the lines as one message of many bans.
//
// The second deletes the stream FENDRIX_BANS (or NAME), as an operator might
// by mistake; the hosts make it again. The third deletes a host's consumer of
// it, so that the host starts again as one that joins.
//
// ID names the inbox (_INBOX_ID) that the servers let that host use.
//
// Prints "published N" and exits 0 when every line was stored; prints the
// servers' refusal (a permissions violation) and exits 1 otherwise.

#include <nats/nats.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

void on_error(natsConnection*, natsSubscription*, natsStatus s, void*) {
  const char* last = nats_GetLastError(nullptr);
  std::cerr << "fleet_publish: " << natsStatus_GetText(s) << ": " << (last ? last : "")
            << std::endl;
}

int fail(const std::string& what, natsStatus s) {
  std::cerr << "fleet_publish: " << what << ": " << natsStatus_GetText(s) << std::endl;
  return 1;
}

int publish(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string id, ca, cert, key;
  bool one_message = false;
  while (args.size() > 2 && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--one-message") {
      one_message = true;
      args.erase(args.begin());
      continue;
    }
    const std::string name = args[0], value = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (name == "--id") id = value;
    if (name == "--ca") ca = value;
    if (name == "--cert") cert = value;
    if (name == "--key") key = value;
  }
  const bool named =
      args.size() == 3 && (args[1] == "--delete-consumer" || args[1] == "--delete-stream");
  if (args.size() != 2 && !named) {
    std::cerr
        << "usage: fleet_publish [--id ID --ca FILE --cert FILE --key FILE] URL SUBJECT <LINES\n";
    return 2;
  }
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, args[0].c_str());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, nullptr);
  if (s == NATS_OK && !id.empty())
    s = natsOptions_SetCustomInboxPrefix(opts, ("_INBOX_" + id).c_str());
  if (s == NATS_OK && !ca.empty()) s = natsOptions_LoadCATrustedCertificates(opts, ca.c_str());
  if (s == NATS_OK && !ca.empty()) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !cert.empty())
    s = natsOptions_LoadCertificatesChain(opts, cert.c_str(), key.c_str());
  if (s != NATS_OK) return fail("options", s);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if ((s = natsConnection_Connect(&nc, opts)) != NATS_OK) return fail("connect", s);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = 4096;
  if ((s = natsConnection_JetStream(&js, nc, &jo)) != NATS_OK) return fail("jetstream", s);
  if (args[1] == "--delete-stream" || named) {
    jsErrCode code = static_cast<jsErrCode>(0);
    s = args[1] == "--delete-stream"
            ? js_DeleteStream(js, named ? args[2].c_str() : "FENDRIX_BANS", nullptr, &code)
            : js_DeleteConsumer(js, "FENDRIX_BANS", args[2].c_str(), nullptr, &code);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    // A consumer gone already (a delete whose answer was lost) is what was asked.
    const bool gone = args[1] == "--delete-consumer" && code == JSConsumerNotFoundErr;
    if (s != NATS_OK && !gone) return fail("delete (" + std::to_string(code) + ")", s);
    std::cout << "deleted" << std::endl;
    return 0;
  }
  std::size_t count = 0;
  std::string joined;
  for (std::string line; std::getline(std::cin, line); ++count) {
    if (one_message) {
      joined += (joined.empty() ? "" : "\n") + line;
      continue;
    }
    s = js_PublishAsync(js, args[1].c_str(), line.data(), static_cast<int>(line.size()), nullptr);
    if (s != NATS_OK) return fail("publish", s);
  }
  if (one_message) {
    s = js_PublishAsync(js, args[1].c_str(), joined.data(), static_cast<int>(joined.size()),
                        nullptr);
    if (s != NATS_OK) return fail("publish", s);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 5000;
  s = js_PublishAsyncComplete(js, &po);
  natsMsgList pending{};
  const bool lost = js_PublishAsyncGetPendingList(&pending, js) == NATS_OK && pending.Count > 0;
  if (lost) std::cerr << "fleet_publish: " << pending.Count << " not acknowledged" << std::endl;
  natsMsgList_Destroy(&pending);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  if (s != NATS_OK || lost) return fail("acknowledgements", s == NATS_OK ? NATS_TIMEOUT : s);
  std::cout << "published " << count << std::endl;
  return 0;
}

}  // namespace

// libnats' own threads may still run when publish() returns; OpenSSL frees
// its locks at exit under them unless the library is torn down first.
int main(int argc, char** argv) {
  const int status = publish(argc, argv);
  nats_CloseAndWait(5000);
  return status;
}
