#include "support/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

namespace QZ::Testing {
namespace {

std::string decode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

/// The value of `name` in a list of name=value pairs.
std::string findPair(const std::string& list, char separator, const std::string& name) {
  std::istringstream pairs(list);
  for (std::string pair; std::getline(pairs >> std::ws, pair, separator);) {
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
  }
  return {};
}

bool receiveMore(int connection, std::string& received) {
  char buffer[4096];
  const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
  if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
  return count > 0;
}

std::optional<HttpServer::Request> receiveRequest(int connection) {
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos) {
    if (!receiveMore(connection, received)) return std::nullopt;
  }
  const std::size_t headSize = received.find("\r\n\r\n");
  std::istringstream head(received.substr(0, headSize));

  HttpServer::Request request;
  std::string version;
  head >> request.method >> request.target >> version;
  request.path = request.target.substr(0, request.target.find('?'));
  for (std::string name, value;
       std::getline(head >> std::ws, name, ':') && std::getline(head, value, '\r');) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = value.erase(0, value.find_first_not_of(' '));
  }

  request.body = received.substr(headSize + 4);
  while (request.body.size() < std::strtoul(request.Header("content-length").c_str(), nullptr, 10)) {
    if (!receiveMore(connection, request.body)) return std::nullopt;
  }
  return request;
}

void sendReply(int connection, const HttpServer::Reply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
  for (const std::string& header : reply.headers) text += header + "\r\n";
  if (text.find("\nContent-Length:") == std::string::npos) {
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  text += "\r\n" + reply.body;
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t count = send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (count <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string HttpServer::Request::Parameter(const std::string& name) const {
  return decode(findPair(target.substr(std::min(path.size() + 1, target.size())), '&', name));
}

std::string HttpServer::Request::Header(const std::string& name) const {
  return headers.contains(name) ? headers.at(name) : "";
}

std::string HttpServer::Request::Cookie(const std::string& name) const {
  return findPair(Header("cookie"), ';', name);
}

HttpServer::HttpServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  if (bind(listener_, generic, size) != 0 || listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, generic, &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&HttpServer::AcceptConnections, this);
}

HttpServer::~HttpServer() {
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  Release();
  for (auto& [connection, thread] : connections_) {
    shutdown(connection, SHUT_RDWR);
    thread.join();
    close(connection);
  }
  close(listener_);
}

std::string HttpServer::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void HttpServer::Route(const std::string& path, Handler handler) {
  const std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void HttpServer::Route(const std::string& path, const Reply& reply) {
  Route(path, [reply](const Request&) { return reply; });
}

void HttpServer::Hold() {
  const std::lock_guard lock(mutex_);
  holding_ = true;
}

void HttpServer::Release() {
  const std::lock_guard lock(mutex_);
  holding_ = false;
  released_.notify_all();
}

void HttpServer::SetLatency(std::chrono::milliseconds latency) {
  const std::lock_guard lock(mutex_);
  latency_ = latency;
}

std::vector<HttpServer::Request> HttpServer::Requests(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  std::vector<Request> requests = requests_;
  std::erase_if(requests, [&](const Request& request) { return !path.empty() && request.path != path; });
  return requests;
}

std::size_t HttpServer::PeakUnanswered() const {
  const std::lock_guard lock(mutex_);
  return peakUnanswered_;
}

void HttpServer::AcceptConnections() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      connections_.emplace_back(connection, std::thread(&HttpServer::Serve, this, connection));
    } else if (errno != EINTR && errno != ECONNABORTED) {
      return;
    }
  }
}

void HttpServer::Serve(int connection) {
  if (const auto request = receiveRequest(connection)) sendReply(connection, Answer(*request));
  shutdown(connection, SHUT_WR);
}

HttpServer::Reply HttpServer::Answer(const Request& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  peakUnanswered_ = std::max(peakUnanswered_, ++unanswered_);
  if (const auto latency = latency_; latency.count() > 0) {
    lock.unlock();
    std::this_thread::sleep_for(latency);
    lock.lock();
  }
  released_.wait(lock, [this] { return !holding_; });
  --unanswered_;
  const auto route = routes_.find(request.path);
  return route == routes_.end() ? Reply{404, "no such page"} : route->second(request);
}

}  // namespace QZ::Testing
