// A minimal client of the log server for the sandbox's own checks: one
// SendLog call over TLS (roots from a PEM bundle) with the certname header,
// one LogLine per argument "stdout:TEXT" or "stderr:TEXT".
//
//   fenwarde-e2e-logclient HOST:PORT CA_BUNDLE CERTNAME [PIPE:TEXT]...
//
// Exit status 0 when the server answered OK, 1 otherwise (the status on stderr).
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <grpcpp/grpcpp.h>

#include "internal/rpc/rpc.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " HOST:PORT CA_BUNDLE CERTNAME [PIPE:TEXT]...\n";
    return 2;
  }
  std::ifstream f(argv[2]);
  if (!f) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(f), {});
  auto channel = grpc::CreateChannel(argv[1], grpc::SslCredentials(ssl));
  auto stub = fenwarde::rpc::NewWebteeClient(channel);

  grpc::ClientContext ctx;
  ctx.AddMetadata(std::string(fenwarde::rpc::kCertHeader), argv[3]);
  ::ReceiveResponse reply;
  auto writer = stub->SendLog(&ctx, &reply);
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.find(':');
    ::LogLine line;
    line.set_timestamp(static_cast<std::uint64_t>(std::time(nullptr)));
    line.set_pipe(arg.substr(0, colon));
    line.set_line(colon == std::string::npos ? "" : arg.substr(colon + 1));
    if (!writer->Write(line)) break;
  }
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  if (!status.ok()) {
    std::cerr << fenwarde::rpc::StatusText(status) << "\n";
    return 1;
  }
  std::cout << reply.message() << "\n";
  return 0;
}
