// The log stream: the LogLine and ReceiveResponse messages and the Webtee
// service with its client-streaming SendLog call on "/Webtee/SendLog", all
// generated from logs.proto, plus the few helpers the client side needs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "internal/rpc/logs.grpc.pb.h"  // IWYU pragma: export
#include "internal/rpc/logs.pb.h"       // IWYU pragma: export

namespace fenwarde::rpc {

// The request header that carries the host's certname on every call.
inline constexpr std::string_view kCertHeader = "quillmar-cert";
inline constexpr std::string_view kSendLogMethod = "/Webtee/SendLog";

// Wraps an open channel; the stub holds nothing else.
std::unique_ptr<::Webtee::Stub> NewWebteeClient(const std::shared_ptr<grpc::ChannelInterface>& conn);

// The message on one line in the Protocol Buffers text form, for diagnostics.
std::string LogLineText(const ::LogLine& line);

// A call's final status as "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& status);

// Whether `value` can travel as an ordinary (non-binary) header value:
// printable ASCII only.
bool IsValidHeaderValue(std::string_view value);

}  // namespace fenwarde::rpc
