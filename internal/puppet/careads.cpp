// The CA's unauthenticated reads, as the agent makes them, for the status
// of a host.
#include <fmt/format.h>

#include "internal/httpx/client.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/serverurl.h"

namespace fenwarde::puppet {

Result<httpx::Response> Service::GetFromCA(std::string_view endpoint, const certs::CABundle* trusted) const {
  // The agent's own host and port for its CA.
  std::string host = ServerHost(openvoxServer);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = fmt::format("https://{}:{}/puppet-ca/v1/{}", host, ServerPort(openvoxServer), endpoint);
  // Through the agent's proxy, as the agent goes.
  httpx::Request req = PuppetServerRequest(network, network.CAFor(network.servers.front()), "GET", url);
  req.statusOnly = false;
  req.maxRedirects = 0;
  req.maxBodyBytes = 1 << 20;
  req.totalTimeout = seams.probeTimeout;
  req.headers = {{"Accept", "text/plain"}};
  if (trusted) {
    req.verifyServer = true;
    req.trustedCAPem = trusted->PEM();
  }
  return httpx::Do(req);
}

}  // namespace fenwarde::puppet
