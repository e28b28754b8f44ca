#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QZ::Testing {

/// A web server on a free loopback port that records what it is asked. Shares no code with the library.
/// Thread-safe; paths without a route get a 404.
class HttpServer {
 public:
  struct Request {
    /// Each is empty when absent. Parameters are decoded, and header names are given in lower case.
    std::string Parameter(const std::string& name) const;
    std::string Header(const std::string& name) const;
    std::string Cookie(const std::string& name) const;

    std::string method;
    /// The path and the query, as they were sent.
    std::string target;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  struct Reply {
    int status = 200;
    std::string body{};
    /// Whole lines, such as "Location: /". "Content-Length" is added unless it is there.
    std::vector<std::string> headers{};
  };

  /// Handlers run one at a time, and must not call the server.
  using Handler = std::function<Reply(const Request&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// "http://127.0.0.1:port" followed by `target`.
  std::string Url(const std::string& target = {}) const;

  /// Sets or replaces what `path` answers.
  void Route(const std::string& path, Handler handler);
  void Route(const std::string& path, const Reply& reply);

  /// From Hold to Release, requests are recorded but not answered.
  void Hold();
  void Release();
  /// From now on each request is answered `latency` after it was recorded, as by a slow server that answers
  /// many at once.
  void SetLatency(std::chrono::milliseconds latency);

  /// The requests so far; with a path, only those for it.
  std::vector<Request> Requests(const std::string& path = {}) const;
  /// The most requests that were recorded and not answered yet at one time.
  std::size_t PeakUnanswered() const;

 private:
  void AcceptConnections();
  void Serve(int connection);
  Reply Answer(const Request& request);

  int listener_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  std::chrono::milliseconds latency_{0};
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::size_t unanswered_ = 0;
  std::size_t peakUnanswered_ = 0;

  /// Belong to the accepting thread until it has ended.
  std::vector<std::pair<int, std::thread>> connections_;
  std::thread acceptor_;
};

}  // namespace QZ::Testing
