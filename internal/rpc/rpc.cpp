/*
 * Small helpers for the client side of the log stream: making the stub, and turning messages and
 * final statuses into text for people to read.
 */
#include "internal/rpc/rpc.h"

#include <array>

namespace fenwarde::rpc {

std::unique_ptr<::Webtee::Stub> NewWebteeClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return ::Webtee::NewStub(conn);
}

std::string LogLineText(const ::LogLine& line) { return line.ShortDebugString(); }

namespace {
// The status code names as gRPC's other clients spell them in their errors.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",           "Canceled",          "Unknown",           "InvalidArgument", "DeadlineExceeded",
    "NotFound",     "AlreadyExists",     "PermissionDenied",  "ResourceExhausted", "FailedPrecondition",
    "Aborted",      "OutOfRange",        "Unimplemented",     "Internal",        "Unavailable",
    "DataLoss",     "Unauthenticated"};
}  // namespace

// The numeric code is the index into kCodeNames, so the order of that table matters: 14 gives
// "Unavailable". A number outside the table, such as 17, gives "Code(17)".
std::string StatusText(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  std::string name = code >= 0 && code < static_cast<int>(kCodeNames.size())
                         ? std::string(kCodeNames[static_cast<std::size_t>(code)])
                         : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

// An empty value passes; a tab, a line feed or a byte of a multi-byte UTF-8 character does not.
bool IsValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace fenwarde::rpc
