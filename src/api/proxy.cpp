// The two proxies to the registry service: the revert, and the files and
// logs the console reads (live log streams among them). The registry's answer
// is streamed back unchanged through a fixed buffer, so a slow caller holds
// back the registry rather than the controller's memory.
#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "api/api.h"
#include "api/internal.h"
#include "http_clients/http_clients.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "platform/http/url.h"

namespace kopa::api {

namespace {

// Each read hands over what the registry has sent so far, so a large buffer
// takes much at once while the registry streams fast (each write to the caller
// costs a hop to the connection) and a little when it trickles.
constexpr size_t kCopyBufferBytes = 256 << 10;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header fields that describe one connection or its framing, never the
// message: a proxy must not pass them on in either direction. A caller's
// Content-Length on a request sent without body would make the registry wait
// for a body that never comes.
std::set<std::string> connectionFields(const http::Header& header) {
  std::set<std::string> fields = {"host",    "content-length", "transfer-encoding", "expect", "connection",
                                  "keep-alive", "te",          "trailer",           "upgrade"};
  for (const std::string& value : header.Values("Connection")) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view name = std::string_view(value).substr(start, comma - start);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) fields.insert(lower(name));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return fields;
}

bool passesProxy(const std::string& name, const std::set<std::string>& connection) {
  const std::string key = lower(name);
  return !connection.contains(key) && !key.starts_with("proxy-");
}

enum class ProxyKind { kRevert, kFiles };

void proxyToRegistry(http::ResponseWriter& w, http::Request& r, const std::string& registryAddress, ProxyKind kind) {
  auto parsed = http::ParseURL(registryAddress);
  if (!parsed.ok()) {
    return response::InternalError(
        w, gotext::Errorf("failed to parse registry URL %q: %w", registryAddress, parsed.error()));
  }
  http::URL target = *parsed;
  const std::string_view path = r.url.path;
  const std::string_view strip = kind == ProxyKind::kRevert ? "/api/v1/" : "/api/v1/registry";
  std::string targetPath(path.starts_with(strip) ? path.substr(strip.size()) : path);
  if (!targetPath.starts_with("/")) targetPath.insert(0, "/");
  target.path = targetPath;
  target.raw_path.clear();
  target.raw_query = r.url.raw_query;
  target.force_query = false;
  const std::string url = target.String();

  // The outgoing request lives in a child of the request's context, so that
  // it ends when the caller leaves and when copying fails.
  auto [context, cancel] = r.context().WithCancel();
  http::ClientRequest outgoing;
  outgoing.context = context;
  outgoing.method = kind == ProxyKind::kRevert ? "DELETE" : "GET";
  outgoing.url = url;
  const std::set<std::string> inConnection = connectionFields(r.header);
  for (const auto& [name, values] : r.header) {
    if (!passesProxy(name, inConnection)) continue;
    for (const std::string& value : values) outgoing.header.Add(name, value);
  }

  auto client = kind == ProxyKind::kRevert ? http_clients::GetRegistryClient()
                                           : http_clients::GetRegistryStreamingClient();
  if (!client) {
    cancel();
    return response::InternalError(
        w, gotext::Errorf("failed to send request to registry %q: %w", url, NewError("no registry client")));
  }
  auto answer = client->Do(std::move(outgoing));
  if (!answer.ok()) {
    cancel();
    return response::InternalError(w, gotext::Errorf("failed to send request to registry %q: %w", url, answer.error()));
  }

  const std::set<std::string> outConnection = connectionFields(answer->header);
  for (const auto& [name, values] : answer->header) {
    if (passesProxy(name, outConnection) && !values.empty()) w.Header().Set(name, values.back());
  }
  w.WriteHeader(answer->status_code);

  std::vector<char> buffer(kCopyBufferBytes);
  Error failure;
  bool writeFailed = false;
  for (;;) {
    Result<size_t> n = answer->body().Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = w.Write(std::string_view(buffer.data(), *n)); !err.ok()) {
      failure = err;
      writeFailed = true;
      break;
    }
    http::Flush(w);
  }
  // Whatever ended the copy, the registry's connection is closed rather than
  // read on: a live log never ends by itself.
  const bool callerLeft = writeFailed || r.context().Done();
  cancel();
  if (failure.ok() || (kind == ProxyKind::kFiles && callerLeft)) return;
  klog::Error(gotext::Errorf("failed to copy registry response: %w", failure).Message());
  // The status has gone out as the registry's: only a broken answer still
  // tells the caller that what it got is not the whole of it.
  throw http::AbortHandler{};
}

}  // namespace

void ControllerApiV1::handleRegistryRevertProxy(http::ResponseWriter& w, http::Request& r) {
  proxyToRegistry(w, r, controller->LocalRegAddr(), ProxyKind::kRevert);
}

void ControllerApiV1::handleRegistryFilesProxy(http::ResponseWriter& w, http::Request& r) {
  proxyToRegistry(w, r, controller->LocalRegAddr(), ProxyKind::kFiles);
}

}  // namespace kopa::api
